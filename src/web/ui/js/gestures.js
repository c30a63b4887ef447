// @ts-check
// The pointer on the canvas: panning with the middle button, moving blocks (and splicing a lone
// block into the wire under it), drawing wires from port to port, the selection rectangle, the
// context menu, and blocks dropped from the palette. The gesture in progress lives here only;
// every change goes through the canvas's own methods.
import { snap } from './dom.js';
import { flushNow, inFrame } from './frame.js';
import * as V from './view.js';

/**
 * @typedef {import('./graph.js').GraphEditor} GraphEditor
 * @typedef {import('./model.js').GEnd} GEnd
 * @typedef {{kind: 'pan', sx: number, sy: number, view: V.Transform}
 *   | {kind: 'move', sx: number, sy: number, moving: {id: string, x: number, y: number}[]}
 *   | {kind: 'wire', from: GEnd, target: Element|null}
 *   | {kind: 'marquee', start: {x: number, y: number}, base: Set<string>, moved: boolean}} Gesture
 */

/** Blocks pointer presses on the canvas's own tools and on the empty-canvas card. @param {Element} target */
const outsideCanvas = (target) => !!(target.closest('.stage-tools') || target.closest('.empty-card'));

/** Wires the canvas's stage to the pointer. @param {GraphEditor} g */
export function bindGestures(g) {
  const stage = g.stage;
  /** @type {Gesture|null} */
  let drag = null;
  // Keys of the work queued for the next frame: the last pointer move, the wheel turns since it.
  const MOVE = {};
  const WHEEL = {};
  /** @type {{x: number, y: number, factor: number}|null} */
  let zoom = null;

  /**
   * The input a wire from `from` would plug into when released here: the input port under the
   * pointer, or the first input of the block under it (a small circle is hard to hit, at a low
   * zoom above all). Never an input of the wire's own block.
   * @param {GEnd} from @param {PointerEvent} e @returns {HTMLElement|null}
   */
  const inputUnder = (from, e) => {
    const over = document.elementFromPoint(e.clientX, e.clientY);
    const nodeEl = over && /** @type {HTMLElement|null} */ (over.closest('.node'));
    if (!over || !nodeEl || nodeEl.dataset.id === from.node) return null;
    return /** @type {HTMLElement|null} */ (over.closest('.port.in') || nodeEl.querySelector('.port.in'));
  };

  /** @param {{from: GEnd, target: Element|null}} d @param {PointerEvent} e */
  const updateDraft = (d, e) => {
    const a = g.outPoint(d.from);
    if (!a) return;
    const sp = g.stagePoint(e);
    const b = g.toWorld(sp.x, sp.y);
    g.opts.draftWire.setAttribute('d', g.wirePath(a, b));
    g.opts.draftWire.classList.add('active');
    const port = inputUnder(d.from, e);
    if (d.target && d.target !== port) d.target.classList.remove('target');
    d.target = port;
    if (port) port.classList.add('target');
  };

  /** A press on an input port unplugs its wire; one on an output starts a new wire. @param {string} nodeId @param {HTMLElement} port @param {PointerEvent} e */
  const startWire = (nodeId, port, e) => {
    const index = Number(port.dataset.port);
    if (port.classList.contains('in')) {
      for (const w of g.wires.values()) {
        if (w.to.node === nodeId && w.to.port === index) {
          g.removeWire(w.id);
          break;
        }
      }
      return;
    }
    const d = { kind: /** @type {const} */ ('wire'), from: { node: nodeId, port: index }, target: null };
    drag = d;
    updateDraft(d, e);
  };

  /** @param {PointerEvent} e */
  const onPointerDown = (e) => {
    const target = /** @type {Element} */ (e.target);
    if (outsideCanvas(target)) return;
    const sp = g.stagePoint(e);
    if (e.button === 1) {
      e.preventDefault();
      drag = { kind: 'pan', sx: e.clientX, sy: e.clientY, view: g.view };
      return;
    }
    if (e.button !== 0) return;
    const modifier = e.shiftKey || e.ctrlKey || e.metaKey;
    const port = target.closest('.port');
    const nodeEl = target.closest('.node');
    if (port && nodeEl) {
      e.preventDefault();
      startWire(/** @type {HTMLElement} */ (nodeEl).dataset.id || '', /** @type {HTMLElement} */ (port), e);
      return;
    }
    if (target.closest('.node-run')) return;
    if (nodeEl) {
      const id = /** @type {HTMLElement} */ (nodeEl).dataset.id || '';
      if (modifier) g.toggleNode(id);
      else if (!g.selectedNodes.has(id)) g.selectNodes([id], false);
      if (!g.selectedNodes.has(id)) return;
      const moving = [...g.selectedNodes].flatMap((nid) => {
        const n = g.nodes.get(nid);
        return n ? [{ id: nid, x: n.x, y: n.y }] : [];
      });
      drag = { kind: 'move', sx: e.clientX, sy: e.clientY, moving };
      return;
    }
    const wireG = target.closest('.wire');
    if (wireG) {
      g.selectWire(/** @type {SVGGElement} */ (wireG).dataset.id || '');
      return;
    }
    // Empty canvas: a selection rectangle.
    if (!modifier) g.clearSelection();
    drag = { kind: 'marquee', start: sp, base: new Set(g.selectedNodes), moved: false };
  };

  /** Follows the pointer once a frame, however many moves came since the last one. @param {PointerEvent} e */
  const onPointerMove = (e) => {
    if (drag) inFrame(MOVE, () => followPointer(e));
  };

  /** @param {PointerEvent} e */
  const followPointer = (e) => {
    const d = drag;
    if (!d) return;
    if (d.kind === 'pan') {
      g.setView(V.panBy(d.view, e.clientX - d.sx, e.clientY - d.sy));
    } else if (d.kind === 'wire') {
      updateDraft(d, e);
    } else if (d.kind === 'move') {
      const dx = (e.clientX - d.sx) / g.view.k;
      const dy = (e.clientY - d.sy) / g.view.k;
      g.placeNodes(d.moving.map((m) => ({ id: m.id, x: m.x + dx, y: m.y + dy })), true);
      if (d.moving.length === 1 && !g.hasWires(d.moving[0].id)) {
        const n = g.nodes.get(d.moving[0].id);
        if (n) g.setSplicing(g.findWireNear(g.anchorOf(n), new Set([n.id])));
      }
    } else if (d.kind === 'marquee') {
      const sp = g.stagePoint(e);
      if (Math.abs(sp.x - d.start.x) > 3 || Math.abs(sp.y - d.start.y) > 3) d.moved = true;
      if (!d.moved) return;
      const x0 = Math.min(sp.x, d.start.x), y0 = Math.min(sp.y, d.start.y);
      const x1 = Math.max(sp.x, d.start.x), y1 = Math.max(sp.y, d.start.y);
      Object.assign(g.marqueeEl.style, { left: x0 + 'px', top: y0 + 'px', width: x1 - x0 + 'px', height: y1 - y0 + 'px' });
      g.marqueeEl.hidden = false;
      const a = g.toWorld(x0, y0), b = g.toWorld(x1, y1);
      const picked = new Set(d.base);
      for (const n of g.nodes.values()) {
        const h = g.nodeHeight(n.id);
        if (n.x < b.x && n.x + g.nodeWidth > a.x && n.y < b.y && n.y + h > a.y) picked.add(n.id);
      }
      g.pickNodes(picked);
    }
  };

  /** @param {PointerEvent} e */
  const onPointerUp = (e) => {
    if (!drag) return;
    flushNow(MOVE);
    const d = drag;
    drag = null;
    if (d.kind === 'wire') {
      g.opts.draftWire.setAttribute('d', '');
      g.opts.draftWire.classList.remove('active');
      if (d.target) d.target.classList.remove('target');
      const port = inputUnder(d.from, e);
      const nodeEl = port && /** @type {HTMLElement|null} */ (port.closest('.node'));
      const toId = nodeEl ? nodeEl.dataset.id : '';
      if (toId) g.connect(d.from, { node: toId, port: Number(port && port.dataset.port) || 0 });
    } else if (d.kind === 'move') {
      g.placeNodes(d.moving.flatMap((m) => {
        const n = g.nodes.get(m.id);
        return n ? [{ id: m.id, x: snap(n.x), y: snap(n.y) }] : [];
      }));
      const target = g.splicing;
      g.setSplicing(null);
      if (target && d.moving.length === 1 && g.spliceIntoWire(target, d.moving[0].id)) return;
      g.opts.onChange('layout');
    } else if (d.kind === 'marquee') {
      g.marqueeEl.hidden = true;
    }
  };

  /** @param {MouseEvent} e */
  const onContextMenu = (e) => {
    const target = /** @type {Element} */ (e.target);
    if (outsideCanvas(target)) return;
    e.preventDefault();
    const sp = g.stagePoint(e);
    g.pointer = g.toWorld(sp.x, sp.y);
    const nodeEl = target.closest('.node');
    if (nodeEl) {
      const id = /** @type {HTMLElement} */ (nodeEl).dataset.id || '';
      if (!g.selectedNodes.has(id)) g.selectNodes([id], false);
      g.opts.onContext(e.clientX, e.clientY, { kind: 'node', id });
      return;
    }
    const wireG = target.closest('.wire');
    if (wireG) {
      const id = /** @type {SVGGElement} */ (wireG).dataset.id || '';
      g.selectWire(id);
      g.opts.onContext(e.clientX, e.clientY, { kind: 'wire', id });
      return;
    }
    g.opts.onContext(e.clientX, e.clientY, { kind: 'canvas' });
  };

  stage.addEventListener('pointerdown', onPointerDown);
  stage.addEventListener('pointermove', (e) => {
    const p = g.stagePoint(e);
    g.pointer = g.toWorld(p.x, p.y);
  });
  // Moves and releases are followed on the window, so a drag that leaves the stage still ends.
  window.addEventListener('pointermove', onPointerMove);
  window.addEventListener('pointerup', onPointerUp);
  stage.addEventListener('wheel', (e) => {
    e.preventDefault();
    // Only a vertical turn zooms: a sideways scroll (tilt wheel, touchpad) leaves the view alone.
    if (!e.deltaY) return;
    const p = g.stagePoint(e);
    const factor = (zoom ? zoom.factor : 1) * (e.deltaY < 0 ? 1.12 : 1 / 1.12);
    zoom = { x: p.x, y: p.y, factor };
    inFrame(WHEEL, () => {
      if (zoom) g.zoomAt(zoom.x, zoom.y, zoom.factor);
      zoom = null;
    });
  }, { passive: false });
  // Browsers start autoscroll on a middle press; panning is ours.
  stage.addEventListener('mousedown', (e) => { if (e.button === 1) e.preventDefault(); });
  stage.addEventListener('auxclick', (e) => { if (e.button === 1) e.preventDefault(); });
  stage.addEventListener('contextmenu', onContextMenu);
  stage.addEventListener('click', (e) => {
    const run = /** @type {HTMLElement} */ (e.target).closest('.node-run');
    if (!run) return;
    const id = /** @type {HTMLElement} */ (run.closest('.node')).dataset.id || '';
    const node = g.nodes.get(id);
    if (node) g.opts.onRun(node);
  });
  stage.addEventListener('dblclick', (e) => {
    const wire = /** @type {Element} */ (e.target).closest('.wire');
    if (wire) g.removeWire(/** @type {SVGGElement} */ (wire).dataset.id || '');
  });
  stage.addEventListener('dragover', (e) => {
    if (!e.dataTransfer || !e.dataTransfer.types.includes('text/zorv-node')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    const p = g.stagePoint(e);
    g.setSplicing(g.findWireNear(g.toWorld(p.x, p.y), new Set()));
  });
  stage.addEventListener('dragleave', (e) => {
    // dragleave also fires when moving onto a child element; only leaving the stage counts.
    if (!stage.contains(/** @type {Node|null} */ (e.relatedTarget))) g.setSplicing(null);
  });
  stage.addEventListener('drop', (e) => {
    const type = e.dataTransfer ? e.dataTransfer.getData('text/zorv-node') : '';
    if (!type) return;
    e.preventDefault();
    const sp = g.stagePoint(e);
    const p = g.toWorld(sp.x, sp.y);
    const target = g.splicing;
    g.setSplicing(null);
    const node = g.addNode(type, snap(p.x - g.nodeWidth / 2), snap(p.y - 20));
    if (node && target) g.spliceIntoWire(target, node.id);
  });
  document.addEventListener('dragend', () => g.setSplicing(null));
}
