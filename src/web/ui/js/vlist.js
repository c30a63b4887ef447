// @ts-check
// A list that keeps in the page only the rows in view: every row has the same height, a spacer
// gives the scroll box the height of the whole list, and the rows of the visible window (plus a
// few on each side) are built again when the window moves. A home with thousands of devices then
// costs the page a few dozen rows, and a new filter costs one pass over plain data.
import { el } from './dom.js';

// Rows built on each side of the view, so that a short scroll shows no blank edge.
const OVERSCAN = 6;
// A box not laid out yet (hidden, or built before it is attached) draws as if this tall.
const FALLBACK_HEIGHT = 480;
// Whatever the box's height, the page never holds more rows than this.
export const MAX_ROWS = 150;

/** @template T */
export class VirtualList {
  /**
   * @param {{box: HTMLElement, rowHeight: number, render: (item: T, index: number) => HTMLElement}} opts
   * box scrolls (overflow-y: auto) and gets the list inside; render builds one row.
   */
  constructor(opts) {
    this.box = opts.box;
    this.rowHeight = opts.rowHeight;
    this.render = opts.render;
    /** @type {T[]} */
    this.items = [];
    this.spacer = el('div', 'vlist-spacer');
    this.spacer.style.position = 'relative';
    this.box.replaceChildren(this.spacer);
    this.first = -1;
    this.last = -1;
    this.frame = 0;
    this.box.addEventListener('scroll', () => {
      if (this.frame) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.draw(false);
      });
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.draw(false)).observe(this.box);
  }

  /** Shows a new list from its top. @param {T[]} items */
  setItems(items) {
    this.items = items;
    this.spacer.style.height = `${items.length * this.rowHeight}px`;
    this.box.scrollTop = 0;
    this.draw(true);
  }

  /** Builds the visible rows again, e.g. after their data changed, keeping the scroll. */
  refresh() {
    this.draw(true);
  }

  /** Scrolls so that the row is in view. @param {number} index */
  reveal(index) {
    const top = index * this.rowHeight;
    const height = this.box.clientHeight || FALLBACK_HEIGHT;
    if (top < this.box.scrollTop) this.box.scrollTop = top;
    else if (top + this.rowHeight > this.box.scrollTop + height) this.box.scrollTop = top + this.rowHeight - height;
    this.draw(false);
  }

  /** @param {boolean} force */
  draw(force) {
    const height = Math.min(this.box.clientHeight || FALLBACK_HEIGHT, MAX_ROWS * this.rowHeight);
    const top = Math.floor(this.box.scrollTop / this.rowHeight);
    const first = Math.max(0, top - OVERSCAN);
    const last = Math.min(this.items.length, first + Math.min(MAX_ROWS, Math.ceil(height / this.rowHeight) + 2 * OVERSCAN + 1));
    if (!force && first === this.first && last === this.last) return;
    this.first = first;
    this.last = last;
    /** @type {HTMLElement[]} */
    const rows = [];
    for (let i = first; i < last; i++) {
      const row = this.render(this.items[i], i);
      row.style.position = 'absolute';
      row.style.top = `${i * this.rowHeight}px`;
      row.style.left = '0';
      row.style.right = '0';
      row.style.height = `${this.rowHeight}px`;
      row.dataset.index = String(i);
      rows.push(row);
    }
    this.spacer.replaceChildren(...rows);
  }
}
