// @ts-check
// The journal at the foot of the page: the newest entries of the service's log.
import { byId, el } from './dom.js';

const JOURNAL_MAX = 400;
const BADGE_FLASH_MS = 800;
const OPEN_PX = 210;
const CLOSED_PX = 34;
const LEVELS = ['info', 'warn', 'error', 'action'];

export class Journal {
  constructor() {
    this.count = 0;
    this.open = false;
    /** @type {number|undefined} */
    this.badgeTimer = undefined;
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
    const level = LEVELS.includes(entry.level) ? entry.level : 'info';
    const line = el('div', 'log-line ' + level);
    const at = entry.at ? new Date(entry.at) : new Date();
    const time = [at.getHours(), at.getMinutes(), at.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    let scope = entry.scenarioName || '';
    if (entry.nodeName) scope += ' · ' + entry.nodeName;
    line.append(el('span', 'log-time', time), el('span', 'log-scope', scope), el('span', 'log-text', entry.text || ''));
    body.appendChild(line);
    while (body.childElementCount > JOURNAL_MAX) body.firstElementChild?.remove();
    body.scrollTop = body.scrollHeight;
    this.count++;
    const badge = byId('console-badge');
    badge.textContent = String(this.count);
    if (live) {
      badge.classList.add('hot');
      clearTimeout(this.badgeTimer);
      this.badgeTimer = window.setTimeout(() => badge.classList.remove('hot'), BADGE_FLASH_MS);
    }
  }

  clear() {
    byId('console-body').replaceChildren();
    this.count = 0;
    byId('console-badge').textContent = '0';
  }
}
