// @ts-check
// The journal at the foot of the page: the newest entries of the service's log. It follows the
// newest line only while the reader is at the bottom; scrolled up, the view stays put and a
// button offers the way back down. Lines can be narrowed by level, scenario and text, and a
// line that names a block leads to it.
import { byId, clock, el } from './dom.js';
import { toast } from './modal.js';
import { openScenario } from './session.js';

const JOURNAL_MAX = 400;
const BADGE_FLASH_MS = 800;
const OPEN_PX = 210;
const CLOSED_PX = 34;
const LEVELS = ['info', 'warn', 'error', 'action'];
// Sub-pixel layout leaves a scrolled-down body a fraction short of its end.
const BOTTOM_SLACK_PX = 2;
/** The scenario filter's value for entries of the service itself. */
const NO_SCENARIO = '-';

/** @typedef {import('./session.js').Editor} Editor */

export class Journal {
  constructor() {
    this.count = 0;
    this.open = false;
    /** @type {number|undefined} */
    this.badgeTimer = undefined;
    /** The view shows the newest line and keeps showing it as lines come. */
    this.follow = true;
    this.filter = { level: '', scenario: '', text: '' };
    /** Names of the scenarios the entries came from, by id, for the scenario filter. @type {Map<string, string>} */
    this.scenarios = new Map();
    this.serviceSeen = false;
    byId('console-body').addEventListener('scroll', () => this.onScroll());
  }

  /** @param {boolean} open */
  setOpen(open) {
    this.open = open;
    document.documentElement.style.setProperty('--console-h', (open ? OPEN_PX : CLOSED_PX) + 'px');
    byId('console').classList.toggle('open', open);
    // The glyph stays ▾; the stylesheet turns it over while the journal is open.
    byId('btn-toggle-console').textContent = '▾';
  }

  toggle() {
    this.setOpen(!this.open);
  }

  /** @param {any} entry @param {boolean} live */
  append(entry, live) {
    const body = byId('console-body');
    const line = this.lineOf(entry);
    line.hidden = !this.matches(line);
    body.appendChild(line);
    const excess = body.childElementCount - JOURNAL_MAX;
    if (excess > 0) {
      // Lines dropped above a reader who scrolled up would pull the text under the eyes
      // upwards: the first line that stays is held where it was.
      const keep = body.children[excess];
      const was = keep.getBoundingClientRect().top;
      for (let i = 0; i < excess; i++) body.firstElementChild?.remove();
      if (!this.follow) body.scrollTop += keep.getBoundingClientRect().top - was;
    }
    if (this.follow) this.toNewest();
    else if (!line.hidden) byId('btn-journal-newest').hidden = false;
    this.count++;
    const badge = byId('console-badge');
    badge.textContent = String(this.count);
    if (live) {
      badge.classList.add('hot');
      clearTimeout(this.badgeTimer);
      this.badgeTimer = window.setTimeout(() => badge.classList.remove('hot'), BADGE_FLASH_MS);
    }
  }

  /** @param {any} entry */
  lineOf(entry) {
    const level = LEVELS.includes(entry.level) ? entry.level : 'info';
    const line = el('div', 'log-line ' + level);
    const at = entry.at ? new Date(entry.at) : new Date();
    const time = clock(at);
    let scope = entry.scenarioName || '';
    if (entry.nodeName) scope += ' · ' + entry.nodeName;
    const text = entry.text || '';
    line.append(el('span', 'log-time', time), el('span', 'log-scope', scope), el('span', 'log-text', text));
    const scenarioId = typeof entry.scenarioId === 'string' ? entry.scenarioId : '';
    line.dataset.level = level;
    line.dataset.scenario = scenarioId || NO_SCENARIO;
    line.dataset.search = (scope + ' ' + text).toLowerCase();
    if (scenarioId && typeof entry.nodeId === 'string' && entry.nodeId) {
      line.dataset.node = entry.nodeId;
      line.classList.add('to-block');
      line.title = 'Показать блок на поле';
    }
    this.noteScenario(scenarioId, entry.scenarioName || '');
    return line;
  }

  /** Keeps the scenario filter's list in step with the entries seen. @param {string} id @param {string} name */
  noteScenario(id, name) {
    if (!id) {
      if (this.serviceSeen) return;
      this.serviceSeen = true;
    } else {
      if (this.scenarios.get(id) === (name || id)) return;
      this.scenarios.set(id, name || id);
    }
    this.renderScenarios();
  }

  renderScenarios() {
    const select = byId('journal-scenario');
    const options = [{ value: '', title: 'все сценарии' }];
    if (this.serviceSeen) options.push({ value: NO_SCENARIO, title: 'без сценария' });
    const named = [...this.scenarios].sort((a, b) => a[1].localeCompare(b[1], 'ru'));
    for (const [value, title] of named) options.push({ value, title });
    select.replaceChildren(...options.map((o) => {
      const opt = document.createElement('option');
      opt.value = o.value;
      opt.textContent = o.title;
      return opt;
    }));
    select.value = this.filter.scenario;
  }

  /** @param {HTMLElement} line */
  matches(line) {
    const f = this.filter;
    if (f.level && line.dataset.level !== f.level) return false;
    if (f.scenario && line.dataset.scenario !== f.scenario) return false;
    return !f.text || (line.dataset.search || '').includes(f.text);
  }

  /** Reads the filter controls and shows the lines that pass them. */
  applyFilter() {
    this.filter = {
      level: byId('journal-level').value,
      scenario: byId('journal-scenario').value,
      text: byId('journal-search').value.trim().toLowerCase(),
    };
    const body = byId('console-body');
    for (const line of body.children) {
      const l = /** @type {HTMLElement} */ (line);
      l.hidden = !this.matches(l);
    }
    if (this.follow) this.toNewest();
  }

  /** Shows the newest line and follows the lines that come after it. */
  toNewest() {
    const body = byId('console-body');
    body.scrollTop = body.scrollHeight;
    this.follow = true;
    byId('btn-journal-newest').hidden = true;
  }

  onScroll() {
    const body = byId('console-body');
    this.follow = body.scrollHeight - body.scrollTop - body.clientHeight <= BOTTOM_SLACK_PX;
    if (this.follow) byId('btn-journal-newest').hidden = true;
  }

  clear() {
    byId('console-body').replaceChildren();
    this.count = 0;
    byId('console-badge').textContent = '0';
    this.follow = true;
    byId('btn-journal-newest').hidden = true;
    // The scenario filter offers the scenarios of the lines there are; the one chosen stays.
    const chosen = this.filter.scenario;
    const name = this.scenarios.get(chosen);
    this.scenarios.clear();
    this.serviceSeen = chosen === NO_SCENARIO;
    if (name !== undefined) this.scenarios.set(chosen, name);
    this.renderScenarios();
  }
}

/**
 * A click on a journal line that names a block: its scenario opens and the block is selected
 * and brought into view.
 * @param {Editor} ed @param {HTMLElement} line
 */
export async function showLineBlock(ed, line) {
  const scenarioId = line.dataset.scenario || '';
  const nodeId = line.dataset.node || '';
  if (!nodeId || scenarioId === NO_SCENARIO) return;
  if (!ed.drafts.has(scenarioId)) {
    toast('Этого сценария больше нет', true);
    return;
  }
  await openScenario(ed, scenarioId);
  // The scenario failed to load (said already) or the user went elsewhere meanwhile.
  if (ed.currentId !== scenarioId) return;
  const g = ed.graph;
  const node = g.nodes.get(nodeId);
  if (!node) {
    toast('Этого блока больше нет в сценарии', true);
    return;
  }
  g.selectNodes([nodeId], false);
  revealBlock(g, node);
}

/**
 * Centres a block in the canvas's view, at the same zoom, when any of it lies outside.
 * @param {import('./graph.js').GraphEditor} g @param {import('./model.js').GNode} node
 */
export function revealBlock(g, node) {
  const k = g.view.k;
  const w = g.stage.clientWidth;
  const h = g.stage.clientHeight;
  const left = node.x * k + g.view.x;
  const top = node.y * k + g.view.y;
  const outside = left < 0 || top < 0 || left + g.nodeWidth * k > w || top + g.nodeHeight(node.id) * k > h;
  if (outside) {
    const c = g.anchorOf(node);
    g.setView({ x: w / 2 - c.x * k, y: h / 2 - c.y * k, k });
  }
}
