// @ts-check
// The overview map in the stage's corner: every block as a small box and the part the view shows
// as a frame. It is there only while some block lies outside the view; a press
// or a drag on it brings the point under the pointer to the middle of the stage, at the same zoom.
import { flushNow, inFrame } from './frame.js';
import * as V from './view.js';

/** @typedef {import('./graph.js').GraphEditor} GraphEditor */
/** @typedef {{x0: number, y0: number, x1: number, y1: number}} Box */
/** @typedef {{s: number, ox: number, oy: number}} MapFrame map point = canvas point × s + (ox, oy) */

const WIDTH = 200;
const HEIGHT = 136;
const PAD = 6;

export class Overview {
  /** @param {GraphEditor} g */
  constructor(g) {
    this.g = g;
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'minimap';
    this.canvas.title = 'Обзор сценария: щёлкните или ведите, чтобы перейти';
    this.canvas.hidden = true;
    g.stage.appendChild(this.canvas);
    /** Block heights as last measured; a drag changes none, so it never measures. @type {Map<string, number>} */
    this.heights = new Map();
    /** @type {MapFrame|null} the map's scale while a drag on it runs, so the map holds still under the pointer */
    this.held = null;
    /** @type {MapFrame} */
    this.frame = { s: 1, ox: 0, oy: 0 };
    // The stage's size as last seen: reading it while blocks move would lay the page out twice a frame.
    this.size = { w: g.stage.clientWidth, h: g.stage.clientHeight };
    this.bind();
    new ResizeObserver((entries) => {
      const r = entries[entries.length - 1].contentRect;
      this.size = { w: r.width, h: r.height };
      this.changed(false);
    }).observe(g.stage);
  }

  /**
   * Asks for a redraw before the next frame.
   * @param {boolean|string} resized every block (true) or this one block may have changed height
   */
  changed(resized) {
    if (resized === true) this.heights.clear();
    else if (resized) this.heights.delete(resized);
    inFrame(this, () => this.draw());
  }

  /** @param {string} id */
  heightOf(id) {
    let h = this.heights.get(id);
    if (h === undefined) {
      h = this.g.nodeHeight(id);
      this.heights.set(id, h);
    }
    return h;
  }

  /** The part of the canvas the stage shows. @returns {Box} */
  viewBox() {
    const a = V.invert(this.g.view, 0, 0);
    const b = V.invert(this.g.view, this.size.w, this.size.h);
    return { x0: a.x, y0: a.y, x1: b.x, y1: b.y };
  }

  draw() {
    const g = this.g;
    const box = g.contentBox((id) => this.heightOf(id));
    const view = this.viewBox();
    const fits = !box || (box.x0 >= view.x0 && box.y0 >= view.y0 && box.x1 <= view.x1 && box.y1 <= view.y1);
    if (fits && !this.held) {
      this.canvas.hidden = true;
      return;
    }
    this.canvas.hidden = false;
    if (!box) return;
    const all = {
      x0: Math.min(box.x0, view.x0), y0: Math.min(box.y0, view.y0),
      x1: Math.max(box.x1, view.x1), y1: Math.max(box.y1, view.y1),
    };
    if (!this.held) {
      const s = Math.min((WIDTH - 2 * PAD) / (all.x1 - all.x0), (HEIGHT - 2 * PAD) / (all.y1 - all.y0));
      this.frame = {
        s,
        ox: (WIDTH - (all.x1 - all.x0) * s) / 2 - all.x0 * s,
        oy: (HEIGHT - (all.y1 - all.y0) * s) / 2 - all.y0 * s,
      };
    }
    const { s, ox, oy } = this.frame;
    const ratio = window.devicePixelRatio || 1;
    const c = this.canvas;
    if (c.width !== Math.round(WIDTH * ratio)) {
      c.width = Math.round(WIDTH * ratio);
      c.height = Math.round(HEIGHT * ratio);
    }
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, WIDTH, HEIGHT);

    for (const n of g.nodes.values()) {
      ctx.fillStyle = g.specOf(n.type).accent || '#35b6f7';
      ctx.globalAlpha = g.selectedNodes.has(n.id) ? 1 : 0.7;
      ctx.fillRect(n.x * s + ox, n.y * s + oy, Math.max(1.5, g.nodeWidth * s), Math.max(1.5, this.heightOf(n.id) * s));
    }
    ctx.globalAlpha = 1;

    ctx.strokeStyle = '#e2e8f0';
    ctx.lineWidth = 1.2;
    ctx.strokeRect(view.x0 * s + ox, view.y0 * s + oy, (view.x1 - view.x0) * s, (view.y1 - view.y0) * s);
  }

  /** Centres the view on the canvas point under a pointer on the map. @param {PointerEvent} e */
  lookAt(e) {
    const r = this.canvas.getBoundingClientRect();
    const { s, ox, oy } = this.frame;
    const x = (e.clientX - r.left - ox) / s;
    const y = (e.clientY - r.top - oy) / s;
    const k = this.g.view.k;
    this.g.setView({ x: this.size.w / 2 - x * k, y: this.size.h / 2 - y * k, k });
  }

  bind() {
    const c = this.canvas;
    // The map is not the canvas: a press here must neither select nor start a rectangle.
    for (const type of ['contextmenu', 'dblclick', 'click']) {
      c.addEventListener(type, (e) => {
        e.stopPropagation();
        if (type === 'contextmenu') e.preventDefault();
      });
    }
    c.addEventListener('pointerdown', (e) => {
      e.stopPropagation();
      if (e.button !== 0) return;
      e.preventDefault();
      c.setPointerCapture(e.pointerId);
      this.held = { ...this.frame };
      this.lookAt(e);
    });
    c.addEventListener('pointermove', (e) => {
      if (!this.held) return;
      inFrame(c, () => this.lookAt(e));
    });
    const release = () => {
      if (!this.held) return;
      flushNow(c);
      this.held = null;
      this.changed(false);
    };
    c.addEventListener('pointerup', release);
    c.addEventListener('pointercancel', release);
    c.addEventListener('lostpointercapture', release);
  }
}
