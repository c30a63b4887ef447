// @ts-check
// A list that keeps in the page only the rows in view: every row's height is known beforehand
// (one fixed height, or one computed from the row's data, never measured), a spacer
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
   * @param {{box: HTMLElement, rowHeight: number, heightOf?: (item: T) => number, render: (item: T, index: number) => HTMLElement}} opts
   * box scrolls (overflow-y: auto) and gets the list inside; render builds one row; heightOf
   * gives a row's height where rows differ, rowHeight being the smallest of them.
   */
  constructor(opts) {
    this.box = opts.box;
    this.rowHeight = opts.rowHeight;
    this.heightOf = opts.heightOf || null;
    this.render = opts.render;
    /** @type {T[]} */
    this.items = [];
    /** @type {number[]} top of each row, and the list's height at the end */
    this.tops = [0];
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

  /** Shows a new list, from its top unless keepScroll. @param {T[]} items @param {boolean} [keepScroll] */
  setItems(items, keepScroll = false) {
    this.items = items;
    const tops = new Array(items.length + 1);
    tops[0] = 0;
    for (let i = 0; i < items.length; i++) tops[i + 1] = tops[i] + (this.heightOf ? this.heightOf(items[i]) : this.rowHeight);
    this.tops = tops;
    this.spacer.style.height = `${tops[items.length]}px`;
    if (!keepScroll) this.box.scrollTop = 0;
    this.draw(true);
  }

  /** The row at this height of the list. @param {number} y */
  rowAt(y) {
    let lo = 0;
    let hi = this.items.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.tops[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  /** Builds the visible rows again, e.g. after their data changed, keeping the scroll. */
  refresh() {
    this.draw(true);
  }

  /** Scrolls so that the row is in view. @param {number} index */
  reveal(index) {
    const top = this.tops[index];
    const bottom = this.tops[index + 1];
    const height = this.box.clientHeight || FALLBACK_HEIGHT;
    if (top < this.box.scrollTop) this.box.scrollTop = top;
    else if (bottom > this.box.scrollTop + height) this.box.scrollTop = bottom - height;
    this.draw(false);
  }

  /** @param {boolean} force */
  draw(force) {
    const height = Math.min(this.box.clientHeight || FALLBACK_HEIGHT, MAX_ROWS * this.rowHeight);
    const top = this.rowAt(this.box.scrollTop);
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
      row.style.top = `${this.tops[i]}px`;
      row.style.left = '0';
      row.style.right = '0';
      row.style.height = `${this.tops[i + 1] - this.tops[i]}px`;
      row.dataset.index = String(i);
      rows.push(row);
    }
    this.spacer.replaceChildren(...rows);
  }
}
