// @ts-check
// The strip of scenario tabs above the canvas.
import { byId, el } from './dom.js';
import { isPending } from './drafts.js';

/**
 * @param {Iterable<import('./drafts.js').Draft>} drafts @param {any[]} summaries
 * @param {string|null} currentId
 */
export function renderTabs(drafts, summaries, currentId) {
  const strip = byId('tabs-scroll');
  const byIdMap = new Map(summaries.map((s) => [s.id, s]));
  /** @type {HTMLElement[]} */
  const tabs = [];
  for (const d of drafts) {
    const tab = el('div', 'tab');
    tab.dataset.id = d.id;
    if (d.id === currentId) tab.classList.add('active');
    if (isPending(d)) tab.classList.add('pending');
    const s = byIdMap.get(d.id);
    const dot = el('span', 'tab-dot');
    if (s && s.error) {
      dot.classList.add('error');
      dot.title = s.error;
    } else if (s && s.running) {
      dot.classList.add('running');
      dot.title = 'работает';
    } else {
      dot.title = s ? 'выключен' : 'ещё не применён';
    }
    tab.append(dot, el('span', 'tab-name', d.name));
    if (isPending(d)) {
      const mark = el('span', 'tab-mark', '•');
      mark.title = 'изменения не применены';
      tab.appendChild(mark);
    }
    tabs.push(tab);
  }
  strip.replaceChildren(...tabs);
  const active = strip.querySelector('.tab.active');
  if (active) active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}
