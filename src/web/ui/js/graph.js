// @ts-check
// The canvas: blocks on an endless field, wires between their ports, selection, the block
// buffer, pan and zoom, and live flashes. It knows nothing about the service; the application
// loads a scenario into it and reads it back with toJSON().
import { deepCopy, el, newId, snap } from './dom.js';

export const NODE_W = 208;
export const PORT_TOP = 34;
const PORT_STEP = 20;
const ZOOM_MIN = 0.28;
const ZOOM_MAX = 2.2;
const SPLICE_RADIUS = 26;
const SVG_NS = 'http://www.w3.org/2000/svg';
const HIDDEN_PORT_HINT = 'служебный';

/**
 * @typedef {{id: string, type: string, name: string, x: number, y: number, props: any}} GNode
 * @typedef {{node: string, port: number}} GEnd
 * @typedef {{id: string, from: GEnd, to: GEnd}} GWire
 * @typedef {{t: string, k?: string}} FaceSeg
 */

export class GraphEditor {
  /**
   * @param {{stage: HTMLElement, viewport: HTMLElement, nodeLayer: HTMLElement, wireLayer: SVGGElement,
   *   pulseLayer: SVGGElement, draftWire: SVGPathElement, specs: Record<string, any>,
   *   describe: (n: GNode) => FaceSeg[][], liveOf: (n: GNode) => ({label: string, value: string}|null),
   *   onSelect: (n: GNode|null) => void, onChange: (kind?: string) => void, onRun: (n: GNode) => void,
   *   onContext: (x: number, y: number, target: {kind: string, id?: string}) => void}} opts
   */
  constructor(opts) {
    this.opts = opts;
    this.stage = opts.stage;
    this.viewport = opts.viewport;
    this.specs = opts.specs;
    /** @type {Map<string, GNode>} */
    this.nodes = new Map();
    /** @type {Map<string, GWire>} */
    this.wires = new Map();
    /** @type {Map<string, HTMLElement>} */
    this.els = new Map();
    /** @type {Map<string, {g: SVGGElement, path: SVGPathElement, hit: SVGPathElement, timer?: number}>} */
    this.wireEls = new Map();
    /** @type {Set<string>} */
    this.selectedNodes = new Set();
    /** @type {string|null} */
    this.selectedWire = null;
    /** @type {{nodes: GNode[], wires: GWire[]}|null} */
    this.clipboard = null;
    /** @type {any} */
    this.marquee = null;
    /** @type {string|null} */
    this.splicing = null;
    this.pan = { x: 120, y: 90 };
    this.zoom = 1;
    this.pointer = { x: 0, y: 0 };
    /** @type {any} the pointer gesture in progress */
    this.drag = null;
    this.marqueeEl = el('div', 'marquee');
    this.marqueeEl.hidden = true;
    this.stage.appendChild(this.marqueeEl);
    this.bind();
    this.applyView();
  }

  // ---- model ----

  /** The description of a type, or a stand-in for a type the catalogue does not know. @param {string} type */
  specOf(type) {
    return this.specs[type] || { type, title: type, icon: '▪', accent: '#64748b', inputs: 1, outputs: [{ title: '' }], unknown: true };
  }

  /** @param {{nodes?: any[]|null, wires?: any[]|null}} scenario */
  load(scenario) {
    for (const w of this.wireEls.values()) if (w.timer) clearTimeout(w.timer);
    this.nodes.clear();
    this.wires.clear();
    this.els.clear();
    this.wireEls.clear();
    this.opts.nodeLayer.replaceChildren();
    this.opts.wireLayer.replaceChildren();
    this.opts.pulseLayer.replaceChildren();
    this.selectedNodes.clear();
    this.selectedWire = null;
    this.splicing = null;
    for (const n of scenario.nodes || []) {
      this.nodes.set(n.id, { id: n.id, type: n.type, name: n.name || '', x: Number(n.x) || 0, y: Number(n.y) || 0, props: deepCopy(n.props) ?? {} });
    }
    for (const w of scenario.wires || []) {
      this.wires.set(w.id, { id: w.id, from: { node: w.from.node, port: w.from.port | 0 }, to: { node: w.to.node, port: w.to.port | 0 } });
    }
    for (const n of this.nodes.values()) this.renderNode(n);
    for (const w of this.wires.values()) this.renderWire(w);
    this.refreshPorts();
    this.selectionChanged();
  }

  toJSON() {
    return {
      nodes: [...this.nodes.values()].map((n) => ({
        id: n.id, type: n.type, name: n.name || '', x: Math.round(n.x), y: Math.round(n.y), props: deepCopy(n.props),
      })),
      wires: [...this.wires.values()].map((w) => ({ id: w.id, from: { ...w.from }, to: { ...w.to } })),
    };
  }

  isEmpty() {
    return this.nodes.size === 0;
  }

  /** @param {string} type @param {number} x @param {number} y */
  addNode(type, x, y) {
    const spec = this.specs[type];
    if (!spec) return null;
    /** @type {Record<string, any>} */
    const props = {};
    for (const f of spec.fields || []) {
      if (f.default !== undefined && f.default !== null) props[f.key] = deepCopy(f.default);
    }
    const node = { id: newId('n_'), type, name: '', x, y, props };
    this.nodes.set(node.id, node);
    this.renderNode(node);
    this.select('node', node.id);
    this.opts.onChange();
    return node;
  }

  /** @param {string} id @param {boolean} [silent] */
  removeNode(id, silent) {
    if (!this.nodes.has(id)) return;
    for (const w of [...this.wires.values()]) {
      if (w.from.node === id || w.to.node === id) this.removeWire(w.id, true);
    }
    this.nodes.delete(id);
    this.els.get(id)?.remove();
    this.els.delete(id);
    this.selectedNodes.delete(id);
    if (!silent) {
      this.refreshPorts();
      this.selectionChanged();
      this.opts.onChange();
    }
  }

  /** @param {string} id @param {boolean} [silent] */
  removeWire(id, silent) {
    const we = this.wireEls.get(id);
    if (!this.wires.has(id)) return;
    this.wires.delete(id);
    if (we) {
      if (we.timer) clearTimeout(we.timer);
      we.g.remove();
    }
    this.wireEls.delete(id);
    if (this.splicing === id) this.splicing = null;
    if (!silent) {
      if (this.selectedWire === id) {
        this.selectedWire = null;
        this.selectionChanged();
      }
      this.refreshPorts();
      this.opts.onChange();
    } else if (this.selectedWire === id) {
      this.selectedWire = null;
    }
  }

  /** @param {string} id @param {{name?: string, props?: any}} patch */
  updateNode(id, patch) {
    const node = this.nodes.get(id);
    if (!node) return;
    if ('name' in patch) node.name = patch.name || '';
    if ('props' in patch) node.props = patch.props;
    this.redrawNode(node);
    this.opts.onChange();
  }

  /** @param {GEnd} from @param {GEnd} to */
  connect(from, to) {
    for (const w of this.wires.values()) {
      if (w.from.node === from.node && w.from.port === from.port && w.to.node === to.node && w.to.port === to.port) return null;
    }
    const wire = { id: newId('w_'), from: { node: from.node, port: from.port }, to: { node: to.node, port: to.port } };
    this.wires.set(wire.id, wire);
    this.renderWire(wire);
    this.refreshPorts();
    this.opts.onChange();
    return wire;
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
    root.style.setProperty('--accent', spec.accent || '#35b6f7');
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
    root.style.left = node.x + 'px';
    root.style.top = node.y + 'px';
    this.markPorts(node.id);
  }

  /** @param {GNode} node */
  redrawNode(node) {
    this.renderNode(node);
    this.redrawWires();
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
    const d = this.wirePath(a, b);
    we.path.setAttribute('d', d);
    we.hit.setAttribute('d', d);
    const accent = this.specOf(this.nodes.get(wire.from.node)?.type || '').accent || '#35b6f7';
    we.g.style.setProperty('--accent', accent);
    we.g.classList.toggle('selected', this.selectedWire === wire.id);
    we.g.classList.toggle('splice', this.splicing === wire.id);
  }

  /** Marks the ports of one block that have a wire. @param {string} id */
  markPorts(id) {
    const root = this.els.get(id);
    if (!root) return;
    for (const p of root.querySelectorAll('.port')) {
      const port = Number(/** @type {HTMLElement} */ (p).dataset.port);
      const isIn = p.classList.contains('in');
      let used = false;
      for (const w of this.wires.values()) {
        if (isIn ? w.to.node === id : w.from.node === id && w.from.port === port) { used = true; break; }
      }
      p.classList.toggle('connected', used);
    }
  }

  refreshPorts() {
    for (const id of this.nodes.keys()) this.markPorts(id);
  }

  // ---- selection ----

  selectionChanged() {
    for (const [id, e] of this.els) e.classList.toggle('selected', this.selectedNodes.has(id));
    for (const [id, we] of this.wireEls) we.g.classList.toggle('selected', this.selectedWire === id);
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
    if (!this.selectedNodes.size) return null;
    /** @type {GNode[]} */
    const nodes = [];
    for (const id of this.selectedNodes) {
      const n = this.nodes.get(id);
      if (n) nodes.push({ id: n.id, type: n.type, name: n.name || '', x: n.x, y: n.y, props: deepCopy(n.props) });
    }
    const wires = [...this.wires.values()]
      .filter((w) => this.selectedNodes.has(w.from.node) && this.selectedNodes.has(w.to.node))
      .map((w) => ({ id: w.id, from: { ...w.from }, to: { ...w.to } }));
    this.clipboard = { nodes, wires };
    const text = JSON.stringify({ zorvNodes: this.clipboard }, null, 2);
    // The clipboard API is refused on plain-HTTP pages from other hosts and without focus;
    // the internal buffer still works then.
    try {
      navigator.clipboard?.writeText(text).catch(() => {});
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
    const minX = Math.min(...buf.nodes.map((n) => Number(n.x) || 0));
    const minY = Math.min(...buf.nodes.map((n) => Number(n.y) || 0));
    const target = at || { x: minX + 40, y: minY + 40 };
    const dx = snap(target.x - minX);
    const dy = snap(target.y - minY);
    /** @type {Map<string, string>} */
    const idMap = new Map();
    for (const n of buf.nodes) {
      const node = { id: newId('n_'), type: n.type, name: n.name || '', x: (Number(n.x) || 0) + dx, y: (Number(n.y) || 0) + dy, props: deepCopy(n.props) ?? {} };
      idMap.set(n.id, node.id);
      this.nodes.set(node.id, node);
      this.renderNode(node);
    }
    for (const w of buf.wires || []) {
      const from = idMap.get(w.from?.node);
      const to = idMap.get(w.to?.node);
      if (!from || !to) continue;
      const wire = { id: newId('w_'), from: { node: from, port: w.from.port | 0 }, to: { node: to, port: w.to.port | 0 } };
      this.wires.set(wire.id, wire);
      this.renderWire(wire);
    }
    this.refreshPorts();
    this.redrawWires();
    this.selectNodes([...idMap.values()], false);
    this.opts.onChange();
    return idMap.size;
  }

  /** @param {string} text */
  acceptExternal(text) {
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      return false;
    }
    const buf = data && typeof data === 'object' ? data.zorvNodes : null;
    if (!buf || typeof buf !== 'object' || !Array.isArray(buf.nodes)) return false;
    // The text may come from anywhere: a bundle whose entries are not whole blocks and wires
    // is foreign, and the buffer stays as it was.
    const isObject = (/** @type {any} */ v) => !!v && typeof v === 'object' && !Array.isArray(v);
    const endOk = (/** @type {any} */ e) => isObject(e) && typeof e.node === 'string';
    const nodesOk = buf.nodes.every((/** @type {any} */ n) => isObject(n) && typeof n.id === 'string' && typeof n.type === 'string');
    const wires = buf.wires === undefined || buf.wires === null ? [] : buf.wires;
    const wiresOk = Array.isArray(wires) && wires.every((/** @type {any} */ w) => isObject(w) && endOk(w.from) && endOk(w.to));
    if (!nodesOk || !wiresOk) return false;
    this.clipboard = { nodes: buf.nodes, wires };
    return true;
  }

  // ---- view ----

  applyView() {
    this.viewport.style.transform = `translate(${this.pan.x}px, ${this.pan.y}px) scale(${this.zoom})`;
    this.stage.style.setProperty('--z', String(this.zoom));
    this.stage.style.setProperty('--px', this.pan.x + 'px');
    this.stage.style.setProperty('--py', this.pan.y + 'px');
    const label = document.getElementById('zoom-level');
    if (label) label.textContent = Math.round(this.zoom * 100) + '%';
  }

  /** Stage (screen, relative to the stage's corner) to canvas coordinates. @param {number} sx @param {number} sy */
  toWorld(sx, sy) {
    return { x: (sx - this.pan.x) / this.zoom, y: (sy - this.pan.y) / this.zoom };
  }

  /** @param {MouseEvent} e */
  stagePoint(e) {
    const r = this.stage.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  /** @param {number} mx @param {number} my @param {number} factor */
  zoomAt(mx, my, factor) {
    const old = this.zoom;
    const next = Math.max(ZOOM_MIN, Math.min(ZOOM_MAX, old * factor));
    this.pan.x = mx - (mx - this.pan.x) * (next / old);
    this.pan.y = my - (my - this.pan.y) * (next / old);
    this.zoom = next;
    this.applyView();
  }

  /** @param {number} factor */
  zoomBy(factor) {
    this.zoomAt(this.stage.clientWidth / 2, this.stage.clientHeight / 2, factor);
  }

  fit() {
    if (!this.nodes.size) {
      this.pan = { x: 120, y: 90 };
      this.zoom = 1;
      this.applyView();
      return;
    }
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const n of this.nodes.values()) {
      x0 = Math.min(x0, n.x);
      y0 = Math.min(y0, n.y);
      x1 = Math.max(x1, n.x + NODE_W);
      y1 = Math.max(y1, n.y + this.nodeHeight(n.id));
    }
    const w = this.stage.clientWidth;
    const h = this.stage.clientHeight;
    const bw = Math.max(1, x1 - x0);
    const bh = Math.max(1, y1 - y0);
    this.zoom = Math.max(0.3, Math.min(1.15, (w - 140) / bw, (h - 140) / bh));
    this.pan = { x: (w - bw * this.zoom) / 2 - x0 * this.zoom, y: (h - bh * this.zoom) / 2 - y0 * this.zoom };
    this.applyView();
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
    const wire = this.wires.get(wireId);
    const node = this.nodes.get(nodeId);
    if (!wire || !node) return false;
    if (wire.from.node === nodeId || wire.to.node === nodeId) return false;
    const spec = this.specs[node.type];
    if (!spec || !spec.inputs || !(spec.outputs || []).length) return false;
    const from = { ...wire.from };
    const to = { ...wire.to };
    this.removeWire(wireId, true);
    for (const w of [{ from, to: { node: nodeId, port: 0 } }, { from: { node: nodeId, port: 0 }, to }]) {
      const nw = { id: newId('w_'), from: w.from, to: w.to };
      this.wires.set(nw.id, nw);
      this.renderWire(nw);
    }
    this.refreshPorts();
    this.opts.onChange();
    return true;
  }

  /** @param {string} id */
  hasWires(id) {
    for (const w of this.wires.values()) if (w.from.node === id || w.to.node === id) return true;
    return false;
  }

  /** @param {GNode} n */
  anchorOf(n) {
    return { x: n.x + NODE_W / 2, y: n.y + Math.min(this.nodeHeight(n.id) / 2, 40) };
  }

  // ---- pointer handling ----

  bind() {
    const stage = this.stage;
    stage.addEventListener('pointerdown', (e) => this.onPointerDown(e));
    stage.addEventListener('pointermove', (e) => {
      const p = this.stagePoint(e);
      this.pointer = this.toWorld(p.x, p.y);
    });
    window.addEventListener('pointermove', (e) => this.onPointerMove(e));
    window.addEventListener('pointerup', (e) => this.onPointerUp(e));
    stage.addEventListener('wheel', (e) => {
      e.preventDefault();
      // Only a vertical turn zooms: a sideways scroll (tilt wheel, touchpad) leaves the view alone.
      if (!e.deltaY) return;
      const p = this.stagePoint(e);
      this.zoomAt(p.x, p.y, e.deltaY < 0 ? 1.12 : 1 / 1.12);
    }, { passive: false });
    // Browsers start autoscroll on a middle press; panning is ours.
    stage.addEventListener('mousedown', (e) => { if (e.button === 1) e.preventDefault(); });
    stage.addEventListener('auxclick', (e) => { if (e.button === 1) e.preventDefault(); });
    stage.addEventListener('contextmenu', (e) => this.onContextMenu(e));
    stage.addEventListener('click', (e) => {
      const target = /** @type {HTMLElement} */ (e.target);
      const run = target.closest('.node-run');
      if (run) {
        const id = /** @type {HTMLElement} */ (run.closest('.node')).dataset.id || '';
        const node = this.nodes.get(id);
        if (node) this.opts.onRun(node);
      }
    });
    stage.addEventListener('dblclick', (e) => {
      const target = /** @type {Element} */ (e.target);
      const g = target.closest('.wire');
      if (g) this.removeWire(/** @type {SVGGElement} */ (g).dataset.id || '');
    });
    stage.addEventListener('dragover', (e) => {
      if (!e.dataTransfer || !e.dataTransfer.types.includes('text/zorv-node')) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      const p = this.stagePoint(e);
      this.setSplicing(this.findWireNear(this.toWorld(p.x, p.y), new Set()));
    });
    stage.addEventListener('dragleave', (e) => {
      // dragleave also fires when moving onto a child element; only leaving the stage counts.
      if (!stage.contains(/** @type {Node|null} */ (e.relatedTarget))) this.setSplicing(null);
    });
    stage.addEventListener('drop', (e) => {
      const type = e.dataTransfer ? e.dataTransfer.getData('text/zorv-node') : '';
      if (!type) return;
      e.preventDefault();
      const sp = this.stagePoint(e);
      const p = this.toWorld(sp.x, sp.y);
      const target = this.splicing;
      this.setSplicing(null);
      const node = this.addNode(type, snap(p.x - NODE_W / 2), snap(p.y - 20));
      if (node && target) this.spliceIntoWire(target, node.id);
    });
    document.addEventListener('dragend', () => this.setSplicing(null));
  }

  /** @param {PointerEvent} e */
  onPointerDown(e) {
    const target = /** @type {Element} */ (e.target);
    if (target.closest('.stage-tools') || target.closest('.empty-card')) return;
    const sp = this.stagePoint(e);
    if (e.button === 1) {
      e.preventDefault();
      this.drag = { kind: 'pan', sx: e.clientX, sy: e.clientY, pan: { ...this.pan } };
      return;
    }
    if (e.button !== 0) return;
    const modifier = e.shiftKey || e.ctrlKey || e.metaKey;
    const port = target.closest('.port');
    const nodeEl = target.closest('.node');
    if (port && nodeEl) {
      e.preventDefault();
      this.startWire(/** @type {HTMLElement} */ (nodeEl).dataset.id || '', /** @type {HTMLElement} */ (port), e);
      return;
    }
    if (target.closest('.node-run')) return;
    if (nodeEl) {
      const id = /** @type {HTMLElement} */ (nodeEl).dataset.id || '';
      if (modifier) this.toggleNode(id);
      else if (!this.selectedNodes.has(id)) this.selectNodes([id], false);
      if (!this.selectedNodes.has(id)) return;
      const moving = [...this.selectedNodes].map((nid) => {
        const n = /** @type {GNode} */ (this.nodes.get(nid));
        return { id: nid, x: n.x, y: n.y };
      });
      this.drag = { kind: 'move', sx: e.clientX, sy: e.clientY, moving };
      return;
    }
    const wireG = target.closest('.wire');
    if (wireG) {
      this.selectWire(/** @type {SVGGElement} */ (wireG).dataset.id || '');
      return;
    }
    // Empty canvas: a selection rectangle.
    if (!modifier) this.clearSelection();
    this.drag = { kind: 'marquee', start: sp, base: new Set(this.selectedNodes), modifier, moved: false };
  }

  /** @param {string} nodeId @param {HTMLElement} port @param {PointerEvent} e */
  startWire(nodeId, port, e) {
    const index = Number(port.dataset.port);
    if (port.classList.contains('in')) {
      for (const w of this.wires.values()) {
        if (w.to.node === nodeId && w.to.port === index) {
          this.removeWire(w.id);
          break;
        }
      }
      return;
    }
    this.drag = { kind: 'wire', from: { node: nodeId, port: index } };
    this.updateDraft(e);
  }

  /** @param {PointerEvent} e */
  updateDraft(e) {
    const a = this.outPoint(this.drag.from);
    if (!a) return;
    const sp = this.stagePoint(e);
    const b = this.toWorld(sp.x, sp.y);
    this.opts.draftWire.setAttribute('d', this.wirePath(a, b));
    this.opts.draftWire.classList.add('active');
    const over = document.elementFromPoint(e.clientX, e.clientY);
    const port = over && over.closest('.port.in');
    if (this.drag.target && this.drag.target !== port) this.drag.target.classList.remove('target');
    this.drag.target = port;
    if (port) port.classList.add('target');
  }

  /** @param {PointerEvent} e */
  onPointerMove(e) {
    const d = this.drag;
    if (!d) return;
    if (d.kind === 'pan') {
      this.pan = { x: d.pan.x + e.clientX - d.sx, y: d.pan.y + e.clientY - d.sy };
      this.applyView();
    } else if (d.kind === 'wire') {
      this.updateDraft(e);
    } else if (d.kind === 'move') {
      const dx = (e.clientX - d.sx) / this.zoom;
      const dy = (e.clientY - d.sy) / this.zoom;
      for (const m of d.moving) {
        const n = this.nodes.get(m.id);
        if (!n) continue;
        n.x = m.x + dx;
        n.y = m.y + dy;
        const ne = this.els.get(m.id);
        if (ne) {
          ne.style.left = n.x + 'px';
          ne.style.top = n.y + 'px';
        }
      }
      this.redrawWires();
      if (d.moving.length === 1 && !this.hasWires(d.moving[0].id)) {
        const n = this.nodes.get(d.moving[0].id);
        if (n) this.setSplicing(this.findWireNear(this.anchorOf(n), new Set([n.id])));
      }
    } else if (d.kind === 'marquee') {
      const sp = this.stagePoint(e);
      if (Math.abs(sp.x - d.start.x) > 3 || Math.abs(sp.y - d.start.y) > 3) d.moved = true;
      if (!d.moved) return;
      const x0 = Math.min(sp.x, d.start.x), y0 = Math.min(sp.y, d.start.y);
      const x1 = Math.max(sp.x, d.start.x), y1 = Math.max(sp.y, d.start.y);
      Object.assign(this.marqueeEl.style, { left: x0 + 'px', top: y0 + 'px', width: x1 - x0 + 'px', height: y1 - y0 + 'px' });
      this.marqueeEl.hidden = false;
      this.marquee = { x0, y0, x1, y1 };
      const a = this.toWorld(x0, y0), b = this.toWorld(x1, y1);
      const picked = new Set(d.base);
      for (const n of this.nodes.values()) {
        const h = this.nodeHeight(n.id);
        if (n.x < b.x && n.x + NODE_W > a.x && n.y < b.y && n.y + h > a.y) picked.add(n.id);
      }
      const same = picked.size === this.selectedNodes.size && [...picked].every((id) => this.selectedNodes.has(id));
      if (!same || this.selectedWire) {
        this.selectedNodes = picked;
        this.selectedWire = null;
        this.selectionChanged();
      }
    }
  }

  /** @param {PointerEvent} e */
  onPointerUp(e) {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    if (d.kind === 'wire') {
      this.opts.draftWire.setAttribute('d', '');
      this.opts.draftWire.classList.remove('active');
      if (d.target) d.target.classList.remove('target');
      const over = document.elementFromPoint(e.clientX, e.clientY);
      const port = over && over.closest('.port.in');
      const nodeEl = port && port.closest('.node');
      const toId = nodeEl ? /** @type {HTMLElement} */ (nodeEl).dataset.id : '';
      if (toId && toId !== d.from.node) this.connect(d.from, { node: toId, port: 0 });
    } else if (d.kind === 'move') {
      for (const m of d.moving) {
        const n = this.nodes.get(m.id);
        if (!n) continue;
        n.x = snap(n.x);
        n.y = snap(n.y);
        const ne = this.els.get(m.id);
        if (ne) {
          ne.style.left = n.x + 'px';
          ne.style.top = n.y + 'px';
        }
      }
      this.redrawWires();
      const target = this.splicing;
      this.setSplicing(null);
      if (target && d.moving.length === 1 && this.spliceIntoWire(target, d.moving[0].id)) return;
      this.opts.onChange('layout');
    } else if (d.kind === 'marquee') {
      this.marqueeEl.hidden = true;
      this.marquee = null;
    }
  }

  /** @param {MouseEvent} e */
  onContextMenu(e) {
    const target = /** @type {Element} */ (e.target);
    if (target.closest('.stage-tools') || target.closest('.empty-card')) return;
    e.preventDefault();
    const sp = this.stagePoint(e);
    this.pointer = this.toWorld(sp.x, sp.y);
    const nodeEl = target.closest('.node');
    if (nodeEl) {
      const id = /** @type {HTMLElement} */ (nodeEl).dataset.id || '';
      if (!this.selectedNodes.has(id)) this.selectNodes([id], false);
      this.opts.onContext(e.clientX, e.clientY, { kind: 'node', id });
      return;
    }
    const wireG = target.closest('.wire');
    if (wireG) {
      const id = /** @type {SVGGElement} */ (wireG).dataset.id || '';
      this.selectWire(id);
      this.opts.onContext(e.clientX, e.clientY, { kind: 'wire', id });
      return;
    }
    this.opts.onContext(e.clientX, e.clientY, { kind: 'canvas' });
  }
}
