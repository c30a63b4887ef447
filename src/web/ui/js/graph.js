// @ts-check
// The canvas: draws the scenario model (model.js) as blocks and wires, keeps the selection and
// the block buffer, and shows live flashes. The view transform lives in view.js and the pointer
// gestures in gestures.js. It knows nothing about the service; the application loads a scenario
// into it and reads it back with toJSON().
import { accentKey } from './accents.js';
import { el } from './dom.js';
import { bindGestures } from './gestures.js';
import { Overview } from './minimap.js';
import * as M from './model.js';
import * as V from './view.js';

export const NODE_W = 208;
export const PORT_TOP = 34;
const PORT_STEP = 20;
const SPLICE_RADIUS = 26;
const SVG_NS = 'http://www.w3.org/2000/svg';
const HIDDEN_PORT_HINT = 'служебный';

/**
 * @typedef {import('./model.js').GNode} GNode
 * @typedef {import('./model.js').GEnd} GEnd
 * @typedef {import('./model.js').GWire} GWire
 * @typedef {{t: string, k?: string}} FaceSeg
 * @typedef {{kind: string, id?: string}} MenuTarget
 * @typedef {{x: number, y: number}} Pt
 */

/**
 * Puts a block's element at its place. A translation rather than left and top: the browser then
 * moves the block's drawing as it is instead of painting it again, which is most of what a drag
 * of many blocks used to cost.
 * @param {HTMLElement} e @param {{x: number, y: number}} at
 */
function placeEl(e, at) {
  e.style.transform = `translate(${at.x}px, ${at.y}px)`;
}

export class GraphEditor {
  /**
   * @param {{stage: HTMLElement, viewport: HTMLElement, nodeLayer: HTMLElement, wireLayer: SVGGElement,
   *   pulseLayer: SVGGElement, draftWire: SVGPathElement, specs: Record<string, any>,
   *   describe: (n: GNode) => FaceSeg[][], liveOf: (n: GNode) => ({label: string, value: string}|null),
   *   onSelect: (n: GNode|null) => void, onChange: (kind?: string) => void, onRun: (n: GNode) => void,
   *   onContext: (x: number, y: number, target: MenuTarget) => void}} opts
   */
  constructor(opts) {
    this.opts = opts;
    this.stage = opts.stage;
    this.viewport = opts.viewport;
    this.specs = opts.specs;
    this.model = M.emptyModel();
    /** @type {Map<string, HTMLElement>} */
    this.els = new Map();
    /**
     * drawn: the ends the path's course was last drawn between.
     * @type {Map<string, {g: SVGGElement, path: SVGPathElement, hit: SVGPathElement, timer?: number, drawn?: {a: Pt, b: Pt}}>}
     */
    this.wireEls = new Map();
    /** Wires carried along by a drag in progress as they are drawn, only shifted. @type {Set<string>} */
    this.shifted = new Set();
    /** @type {Set<string>} */
    this.selectedNodes = new Set();
    /** @type {string|null} */
    this.selectedWire = null;
    /** @type {M.Piece|null} */
    this.clipboard = null;
    /** @type {string|null} */
    this.splicing = null;
    /** @type {V.Transform} */
    this.view = { ...V.HOME };
    /** The last pointer position on the canvas, where a paste lands. */
    this.pointer = { x: 0, y: 0 };
    this.marqueeEl = el('div', 'marquee');
    this.marqueeEl.hidden = true;
    this.stage.appendChild(this.marqueeEl);
    bindGestures(this);
    this.overview = new Overview(this);
    this.applyView();
  }

  get nodes() {
    return this.model.nodes;
  }

  get wires() {
    return this.model.wires;
  }

  get nodeWidth() {
    return NODE_W;
  }

  // ---- model ----

  /** The description of a type, or a stand-in for a type the catalogue does not know. @param {string} type */
  specOf(type) {
    return this.specs[type] || { type, title: type, icon: '▪', accent: '#64748b', inputs: 1, outputs: [{ title: '' }], unknown: true };
  }

  /** @param {{nodes?: any[]|null, wires?: any[]|null}} scenario */
  load(scenario) {
    for (const w of this.wireEls.values()) if (w.timer) clearTimeout(w.timer);
    this.model = M.modelOf(scenario);
    this.els.clear();
    this.wireEls.clear();
    this.shifted.clear();
    this.opts.nodeLayer.replaceChildren();
    this.opts.wireLayer.replaceChildren();
    this.opts.pulseLayer.replaceChildren();
    this.selectedNodes.clear();
    this.selectedWire = null;
    this.splicing = null;
    for (const n of this.nodes.values()) this.renderNode(n);
    for (const w of this.wires.values()) this.renderWire(w);
    this.refreshPorts();
    this.selectionChanged();
    this.overview.changed(true);
  }

  toJSON() {
    return M.scenarioOf(this.model);
  }

  isEmpty() {
    return this.nodes.size === 0;
  }

  /** @param {string} type @param {number} x @param {number} y */
  addNode(type, x, y) {
    const node = M.addBlock(this.model, this.specs, type, x, y);
    if (!node) return null;
    this.renderNode(node);
    this.select('node', node.id);
    this.opts.onChange();
    return node;
  }

  /** @param {string} id @param {boolean} [silent] */
  removeNode(id, silent) {
    if (!this.nodes.has(id)) return;
    for (const wid of M.removeBlock(this.model, id)) this.dropWireEl(wid);
    this.els.get(id)?.remove();
    this.els.delete(id);
    this.selectedNodes.delete(id);
    this.overview.changed(id);
    if (!silent) {
      this.refreshPorts();
      this.selectionChanged();
      this.opts.onChange();
    }
  }

  /** Forgets the drawing of a wire that left the model. @param {string} id */
  dropWireEl(id) {
    const we = this.wireEls.get(id);
    if (we) {
      if (we.timer) clearTimeout(we.timer);
      we.g.remove();
    }
    this.wireEls.delete(id);
    this.shifted.delete(id);
    if (this.splicing === id) this.splicing = null;
    if (this.selectedWire === id) this.selectedWire = null;
  }

  /** @param {string} id @param {boolean} [silent] */
  removeWire(id, silent) {
    if (!this.wires.has(id)) return;
    const selected = this.selectedWire === id;
    this.wires.delete(id);
    this.dropWireEl(id);
    if (!silent) {
      if (selected) this.selectionChanged();
      this.refreshPorts();
      this.opts.onChange();
    }
  }

  /** @param {string} id @param {{name?: string, props?: any}} patch */
  updateNode(id, patch) {
    const node = M.updateBlock(this.model, id, patch);
    if (!node) return;
    this.redrawNode(node);
    this.opts.onChange();
  }

  /** @param {GEnd} from @param {GEnd} to */
  connect(from, to) {
    const wire = M.connect(this.model, from, to);
    if (!wire) return null;
    this.renderWire(wire);
    this.refreshPorts();
    this.opts.onChange();
    return wire;
  }

  /**
   * Moves blocks to the given places. Only the wires of the moved blocks change shape: on a big
   * graph, redrawing the others is what made a drag slow. While a drag is in progress (live), a
   * wire between two blocks that move together keeps its drawing and is only shifted; any other
   * call draws those wires' courses afresh, so that their paths again hold canvas points.
   * @param {{id: string, x: number, y: number}[]} places @param {boolean} [live]
   */
  placeNodes(places, live = false) {
    /** @type {Set<string>} */
    const moved = new Set();
    for (const p of places) {
      const n = this.nodes.get(p.id);
      if (!n || (n.x === p.x && n.y === p.y)) continue;
      n.x = p.x;
      n.y = p.y;
      moved.add(p.id);
      const ne = this.els.get(p.id);
      if (ne) placeEl(ne, n);
    }
    for (const w of this.wiresOf(moved)) {
      if (!(live && moved.has(w.from.node) && moved.has(w.to.node) && this.shiftWire(w))) this.shapeWire(w);
    }
    if (!live) for (const id of [...this.shifted]) this.reshape(id);
    if (moved.size) this.overview.changed(false);
  }

  /** @param {string} id */
  reshape(id) {
    const w = this.wires.get(id);
    if (w) this.shapeWire(w);
    else this.shifted.delete(id);
  }

  /**
   * Shifts a drawn wire whose two ends moved by the same step since its course was drawn; false
   * when it must be drawn afresh. @param {GWire} wire
   */
  shiftWire(wire) {
    const we = this.wireEls.get(wire.id);
    const a = this.outPoint(wire.from);
    const b = this.inPoint(wire.to);
    if (!we || !we.drawn || !a || !b) return false;
    const dx = a.x - we.drawn.a.x;
    const dy = a.y - we.drawn.a.y;
    if (Math.abs(b.x - we.drawn.b.x - dx) > 1e-6 || Math.abs(b.y - we.drawn.b.y - dy) > 1e-6) return false;
    we.g.setAttribute('transform', `translate(${dx} ${dy})`);
    this.shifted.add(wire.id);
    return true;
  }

  /** The wires with an end on one of these blocks. @param {Set<string>} ids @returns {GWire[]} */
  wiresOf(ids) {
    const found = [];
    for (const w of this.wires.values()) if (ids.has(w.from.node) || ids.has(w.to.node)) found.push(w);
    return found;
  }

  // ---- drawing ----

  /** @param {GNode} node */
  renderNode(node) {
    const spec = this.specOf(node.type);
    let root = this.els.get(node.id);
    if (!root) {
      root = el('div', 'node');
      root.dataset.id = node.id;
      this.els.set(node.id, root);
      this.opts.nodeLayer.appendChild(root);
    }
    root.dataset.accent = accentKey(spec.accent || '#35b6f7');
    root.classList.toggle('selected', this.selectedNodes.has(node.id));
    root.classList.toggle('unknown', !!spec.unknown);
    root.dataset.type = node.type;

    const head = el('div', 'node-head');
    head.append(el('span', 'node-icon', spec.icon || '▪'), el('span', 'node-title', node.name || spec.title || node.type));
    const canRun = spec.category === 'trigger' && (node.type === 'manual' || !spec.inputs);
    if (canRun) {
      const run = el('button', 'node-run', '▶');
      run.title = 'Запустить отсюда';
      run.setAttribute('type', 'button');
      head.appendChild(run);
    }

    const body = el('div', 'node-body');
    const face = el('div', 'node-face');
    for (const line of this.opts.describe(node) || []) {
      const lineEl = el('div', 'face-line');
      for (const seg of line) lineEl.appendChild(el('span', seg.k ? 'face-' + seg.k : '', seg.t));
      face.appendChild(lineEl);
    }
    body.appendChild(face);
    const live = this.opts.liveOf(node);
    if (live) {
      const liveEl = el('div', 'node-live');
      liveEl.append(el('span', 'live-label', live.label), el('span', 'live-value', live.value));
      body.appendChild(liveEl);
    }

    const ports = el('div', 'node-ports');
    if (spec.inputs) {
      const p = el('span', 'port in');
      p.dataset.port = '0';
      ports.appendChild(p);
    }
    (spec.outputs || []).forEach((/** @type {any} */ out, /** @type {number} */ i) => {
      if (out.hint === HIDDEN_PORT_HINT) return;
      const p = el('span', 'port out');
      p.dataset.port = String(i);
      p.style.top = PORT_TOP + PORT_STEP * i + 'px';
      if (out.title === 'Да') p.classList.add('yes');
      if (out.title === 'Нет') p.classList.add('no');
      ports.appendChild(p);
      if (out.title) {
        const label = el('span', 'port-label', out.title);
        label.style.top = PORT_TOP + PORT_STEP * i + 'px';
        ports.appendChild(label);
      }
    });
    root.replaceChildren(head, body, ports);
    // The block is at least as tall as its last output port, so no port hangs below it.
    const outs = (spec.outputs || []).length;
    root.style.minHeight = outs > 1 ? PORT_TOP + PORT_STEP * (outs - 1) + 24 + 'px' : '';
    placeEl(root, node);
    this.markPorts(node.id);
    this.overview.changed(node.id);
  }

  /** A block drawn afresh: its face may have changed, its wires' ends have not moved. @param {GNode} node */
  redrawNode(node) {
    this.renderNode(node);
    for (const w of this.wiresOf(new Set([node.id]))) this.renderWire(w);
  }

  redrawAll() {
    for (const n of this.nodes.values()) this.renderNode(n);
    this.redrawWires();
  }

  redrawWires() {
    for (const w of this.wires.values()) this.renderWire(w);
  }

  /** Block height in canvas units; 80 until it has been laid out. @param {string} id */
  nodeHeight(id) {
    const e = this.els.get(id);
    return e && e.offsetHeight ? e.offsetHeight : 80;
  }

  /** Centre of an output port, or the right edge at PORT_TOP when the port is not drawn. @param {GEnd} end */
  outPoint(end) {
    const n = this.nodes.get(end.node);
    if (!n) return null;
    const out = (this.specOf(n.type).outputs || [])[end.port];
    if (!out || out.hint === HIDDEN_PORT_HINT) return { x: n.x + NODE_W, y: n.y + PORT_TOP };
    return { x: n.x + NODE_W, y: n.y + PORT_TOP + PORT_STEP * end.port + 6.5 };
  }

  /** @param {GEnd} end */
  inPoint(end) {
    const n = this.nodes.get(end.node);
    if (!n) return null;
    if (!this.specOf(n.type).inputs) return { x: n.x, y: n.y + PORT_TOP };
    return { x: n.x, y: n.y + 16 + 6.5 };
  }

  /** @param {{x: number, y: number}} a @param {{x: number, y: number}} b */
  wirePath(a, b) {
    const dx = Math.max(40, Math.min(170, 0.55 * Math.abs(b.x - a.x)));
    return `M ${a.x} ${a.y} C ${a.x + dx} ${a.y}, ${b.x - dx} ${b.y}, ${b.x} ${b.y}`;
  }

  /** @param {GWire} wire */
  renderWire(wire) {
    const a = this.outPoint(wire.from);
    const b = this.inPoint(wire.to);
    if (!a || !b) return;
    let we = this.wireEls.get(wire.id);
    if (!we) {
      const g = /** @type {SVGGElement} */ (document.createElementNS(SVG_NS, 'g'));
      g.setAttribute('class', 'wire');
      g.dataset.id = wire.id;
      const hit = /** @type {SVGPathElement} */ (document.createElementNS(SVG_NS, 'path'));
      hit.setAttribute('class', 'wire-hit');
      const path = /** @type {SVGPathElement} */ (document.createElementNS(SVG_NS, 'path'));
      path.setAttribute('class', 'wire-path');
      g.append(hit, path);
      this.opts.wireLayer.appendChild(g);
      we = { g, path, hit };
      this.wireEls.set(wire.id, we);
    }
    this.shapeWire(wire, a, b);
    const accent = this.specOf(this.nodes.get(wire.from.node)?.type || '').accent || '#35b6f7';
    we.g.style.setProperty('--accent', accent);
    we.g.classList.toggle('selected', this.selectedWire === wire.id);
    we.g.classList.toggle('splice', this.splicing === wire.id);
  }

  /**
   * Gives a drawn wire the course between its ports, and nothing else: the part of a redraw
   * that a moving block needs.
   * @param {GWire} wire @param {{x: number, y: number}|null} [a] @param {{x: number, y: number}|null} [b]
   */
  shapeWire(wire, a = this.outPoint(wire.from), b = this.inPoint(wire.to)) {
    const we = this.wireEls.get(wire.id);
    if (!we || !a || !b) return;
    const d = this.wirePath(a, b);
    we.path.setAttribute('d', d);
    we.hit.setAttribute('d', d);
    we.drawn = { a, b };
    if (this.shifted.delete(wire.id)) we.g.removeAttribute('transform');
  }

  /** Marks the ports of one block that have a wire. @param {string} id */
  markPorts(id) {
    const root = this.els.get(id);
    if (!root) return;
    for (const p of root.querySelectorAll('.port')) {
      const port = Number(/** @type {HTMLElement} */ (p).dataset.port);
      const isIn = p.classList.contains('in');
      p.classList.toggle('connected', M.isPortUsed(this.model, id, isIn ? -1 : port));
    }
  }

  refreshPorts() {
    for (const id of this.nodes.keys()) this.markPorts(id);
  }

  // ---- selection ----

  selectionChanged() {
    for (const [id, e] of this.els) e.classList.toggle('selected', this.selectedNodes.has(id));
    for (const [id, we] of this.wireEls) we.g.classList.toggle('selected', this.selectedWire === id);
    this.overview.changed(false);
    const one = this.selectedNodes.size === 1 ? this.nodes.get([...this.selectedNodes][0]) || null : null;
    this.opts.onSelect(one);
  }

  /** @param {string|null} kind @param {string} [id] */
  select(kind, id) {
    if (!kind) return this.clearSelection();
    if (kind === 'node' && id) return this.selectNodes([id], false);
    if (id) this.selectWire(id);
  }

  /** @param {string[]} ids @param {boolean} additive */
  selectNodes(ids, additive) {
    if (!additive) {
      this.selectedNodes.clear();
      this.selectedWire = null;
    }
    for (const id of ids) if (this.nodes.has(id)) this.selectedNodes.add(id);
    this.selectionChanged();
  }

  /** Selects exactly these blocks, telling the listeners only when that changes anything. @param {Set<string>} picked */
  pickNodes(picked) {
    const same = picked.size === this.selectedNodes.size && [...picked].every((id) => this.selectedNodes.has(id));
    if (same && !this.selectedWire) return;
    this.selectedNodes = picked;
    this.selectedWire = null;
    this.selectionChanged();
  }

  /** @param {string} id */
  toggleNode(id) {
    if (this.selectedNodes.has(id)) this.selectedNodes.delete(id);
    else if (this.nodes.has(id)) this.selectedNodes.add(id);
    this.selectedWire = null;
    this.selectionChanged();
  }

  /** @param {string} id */
  selectWire(id) {
    this.selectedNodes.clear();
    this.selectedWire = this.wires.has(id) ? id : null;
    this.selectionChanged();
  }

  clearSelection() {
    this.selectedNodes.clear();
    this.selectedWire = null;
    this.selectionChanged();
  }

  selectAll() {
    this.selectedWire = null;
    for (const id of this.nodes.keys()) this.selectedNodes.add(id);
    this.selectionChanged();
  }

  deleteSelection() {
    if (this.selectedWire) {
      this.removeWire(this.selectedWire);
      return;
    }
    if (!this.selectedNodes.size) return;
    for (const id of [...this.selectedNodes]) this.removeNode(id, true);
    this.selectedNodes.clear();
    this.refreshPorts();
    this.selectionChanged();
    this.opts.onChange();
  }

  // ---- block buffer ----

  copy() {
    const piece = M.copyPiece(this.model, this.selectedNodes);
    if (!piece) return null;
    this.clipboard = piece;
    // The clipboard API is refused on plain-HTTP pages from other hosts and without focus;
    // the internal buffer still works then.
    try {
      navigator.clipboard?.writeText(M.pieceText(piece)).catch(() => {});
    } catch {
      /* refused */
    }
    return this.clipboard;
  }

  cut() {
    const data = this.copy();
    if (data) this.deleteSelection();
    return data;
  }

  /** @param {{x: number, y: number}} [at] */
  paste(at) {
    const buf = this.clipboard;
    if (!buf || !buf.nodes || !buf.nodes.length) return 0;
    const ids = M.pastePiece(this.model, buf, at);
    for (const id of ids) {
      const n = this.nodes.get(id);
      if (n) this.renderNode(n);
    }
    this.refreshPorts();
    this.redrawWires();
    this.selectNodes(ids, false);
    this.opts.onChange();
    return ids.length;
  }

  /** Takes a piece copied in another window; foreign text leaves the buffer as it was. @param {string} text */
  acceptExternal(text) {
    const piece = M.parsePiece(text);
    if (!piece) return false;
    this.clipboard = piece;
    return true;
  }

  // ---- view ----

  applyView() {
    const t = this.view;
    this.viewport.style.transform = `translate(${t.x}px, ${t.y}px) scale(${t.k})`;
    // The dotted grid follows the view through the stage's own background. Custom properties
    // would be inherited by every block, and changing one restyled the whole graph on each turn
    // of the wheel.
    const s = this.stage.style;
    // Far out the fine dots would blur into a grey haze; they then lie under the coarse ones.
    const fine = (t.k < 0.4 ? 96 : 24) * t.k;
    s.backgroundSize = `${96 * t.k}px ${96 * t.k}px, ${fine}px ${fine}px`;
    s.backgroundPosition = `${t.x}px ${t.y}px, ${t.x}px ${t.y}px`;
    const label = document.getElementById('zoom-level');
    if (label) label.textContent = Math.round(t.k * 100) + '%';
    this.overview.changed(false);
  }

  /** @param {V.Transform} t */
  setView(t) {
    this.view = t;
    this.applyView();
  }

  /** Stage (screen, relative to the stage's corner) to canvas coordinates. @param {number} sx @param {number} sy */
  toWorld(sx, sy) {
    return V.invert(this.view, sx, sy);
  }

  /** @param {MouseEvent} e */
  stagePoint(e) {
    const r = this.stage.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  /** @param {number} mx @param {number} my @param {number} factor */
  zoomAt(mx, my, factor) {
    this.setView(V.zoomAt(this.view, mx, my, factor));
  }

  /** @param {number} factor */
  zoomBy(factor) {
    this.zoomAt(this.stage.clientWidth / 2, this.stage.clientHeight / 2, factor);
  }

  /** The box around every block in canvas units, null for an empty canvas. @param {(id: string) => number} [height] */
  contentBox(height = (id) => this.nodeHeight(id)) {
    let box = null;
    for (const n of this.nodes.values()) {
      box = box || { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
      box.x0 = Math.min(box.x0, n.x);
      box.y0 = Math.min(box.y0, n.y);
      box.x1 = Math.max(box.x1, n.x + NODE_W);
      box.y1 = Math.max(box.y1, n.y + height(n.id));
    }
    return box;
  }

  fit() {
    this.setView(V.fitTo(this.contentBox(), this.stage.clientWidth, this.stage.clientHeight));
  }

  // ---- live trace ----

  /** @param {string} id */
  flashNode(id) {
    const e = this.els.get(id);
    if (!e) return;
    e.classList.remove('firing');
    void e.offsetWidth; // restart the CSS animation
    e.classList.add('firing');
  }

  /** @param {string} id */
  flashWire(id) {
    const we = this.wireEls.get(id);
    if (!we) return;
    we.g.classList.add('lit');
    if (we.timer) clearTimeout(we.timer);
    we.timer = window.setTimeout(() => we.g.classList.remove('lit'), 420);
    const path = we.path;
    const len = path.getTotalLength();
    const dot = /** @type {SVGCircleElement} */ (document.createElementNS(SVG_NS, 'circle'));
    dot.setAttribute('r', '3.4');
    dot.setAttribute('class', 'pulse-dot');
    this.opts.pulseLayer.appendChild(dot);
    const start = performance.now();
    const step = (/** @type {number} */ now) => {
      const t = Math.min(1, (now - start) / 450);
      const p = path.getPointAtLength(len * t);
      dot.setAttribute('cx', String(p.x));
      dot.setAttribute('cy', String(p.y));
      if (t < 1 && dot.isConnected) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    setTimeout(() => dot.remove(), 500);
  }

  // ---- geometry helpers ----

  /**
   * @param {{x: number, y: number}} pt canvas point
   * @param {Set<string>} exclude blocks whose wires are not candidates
   * @param {number} [radius]
   */
  findWireNear(pt, exclude, radius = SPLICE_RADIUS) {
    let best = null;
    let bestDist = radius;
    for (const w of this.wires.values()) {
      if (exclude.has(w.from.node) || exclude.has(w.to.node)) continue;
      const a = this.outPoint(w.from);
      const b = this.inPoint(w.to);
      const we = this.wireEls.get(w.id);
      if (!a || !b || !we) continue;
      const grow = radius + 60;
      if (pt.x < Math.min(a.x, b.x) - grow || pt.x > Math.max(a.x, b.x) + grow ||
          pt.y < Math.min(a.y, b.y) - grow || pt.y > Math.max(a.y, b.y) + grow) continue;
      const len = we.path.getTotalLength();
      const steps = Math.max(12, Math.min(60, Math.round(len / 12)));
      for (let i = 0; i <= steps; i++) {
        const p = we.path.getPointAtLength((len * i) / steps);
        const d = Math.hypot(p.x - pt.x, p.y - pt.y);
        if (d < bestDist) {
          bestDist = d;
          best = w.id;
        }
      }
    }
    return best;
  }

  /** @param {string|null} id */
  setSplicing(id) {
    if (this.splicing === id) return;
    const old = this.splicing && this.wireEls.get(this.splicing);
    if (old) old.g.classList.remove('splice');
    this.splicing = id;
    const now = id && this.wireEls.get(id);
    if (now) now.g.classList.add('splice');
  }

  /** @param {string} wireId @param {string} nodeId */
  spliceIntoWire(wireId, nodeId) {
    const done = M.splice(this.model, this.specs, wireId, nodeId);
    if (!done) return false;
    this.dropWireEl(done.removed);
    for (const w of done.added) this.renderWire(w);
    this.refreshPorts();
    this.opts.onChange();
    return true;
  }

  /** @param {string} id */
  hasWires(id) {
    return M.hasWires(this.model, id);
  }

  /** @param {GNode} n */
  anchorOf(n) {
    return { x: n.x + NODE_W / 2, y: n.y + Math.min(this.nodeHeight(n.id) / 2, 40) };
  }
}
