// @ts-check
// The palette of block types in the left rail.
import { byId, el } from './dom.js';

const DEFAULT_ACCENT = '#35b6f7';
const GROUPS = [
  ['trigger', 'Источники событий'],
  ['condition', 'Условия'],
  ['logic', 'Логика'],
  ['action', 'Действия'],
];

/** @param {Record<string, any>} specs */
export function renderPalette(specs) {
  const q = byId('palette-search').value.trim().toLowerCase();
  /** @type {HTMLElement[]} */
  const groups = [];
  for (const [cat, title] of GROUPS) {
    // A block is found by its title, its hint, its type id (as help and exports name it) and its
    // group, under the group's title or its id.
    const items = Object.values(specs).filter((s) => s.category === cat &&
      (!q || `${s.title} ${s.hint || ''} ${s.type} ${cat} ${title}`.toLowerCase().includes(q)));
    if (!items.length) continue;
    const g = el('div', 'palette-group');
    g.dataset.category = cat;
    g.appendChild(el('div', 'palette-group-title', title));
    for (const s of items) {
      const item = el('div', 'palette-item');
      item.draggable = true;
      item.dataset.type = s.type;
      item.style.setProperty('--accent', s.accent || DEFAULT_ACCENT);
      const text = el('div', 'palette-text');
      text.append(el('div', 'palette-title', s.title), el('div', 'palette-hint', s.hint || ''));
      item.append(el('span', 'palette-icon', s.icon || '▪'), text);
      g.appendChild(item);
    }
    groups.push(g);
  }
  byId('palette').replaceChildren(...groups);
}
