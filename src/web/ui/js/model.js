// @ts-check
// The scenario on the canvas as plain data: blocks and wires keyed by id. Nothing here touches
// the page; each change reports what it touched, so the canvas redraws only that.
import { deepCopy, newId, snap } from './dom.js';

/**
 * @typedef {{id: string, type: string, name: string, x: number, y: number, props: any}} GNode
 * @typedef {{node: string, port: number}} GEnd
 * @typedef {{id: string, from: GEnd, to: GEnd}} GWire
 * @typedef {{nodes: Map<string, GNode>, wires: Map<string, GWire>}} Model
 * @typedef {{nodes: GNode[], wires: GWire[]}} Piece a set of blocks with the wires among them
 */

/** @returns {Model} */
export function emptyModel() {
  return { nodes: new Map(), wires: new Map() };
}

/** A model holding a copy of a stored scenario. @param {{nodes?: any[]|null, wires?: any[]|null}} scenario @returns {Model} */
export function modelOf(scenario) {
  const m = emptyModel();
  for (const n of scenario.nodes || []) {
    m.nodes.set(n.id, { id: n.id, type: n.type, name: n.name || '', x: Number(n.x) || 0, y: Number(n.y) || 0, props: deepCopy(n.props) ?? {} });
  }
  for (const w of scenario.wires || []) {
    m.wires.set(w.id, { id: w.id, from: { node: w.from.node, port: w.from.port | 0 }, to: { node: w.to.node, port: w.to.port | 0 } });
  }
  return m;
}

/** The model as the service stores it: positions rounded, nothing shared with the model. @param {Model} m */
export function scenarioOf(m) {
  return {
    nodes: [...m.nodes.values()].map((n) => ({
      id: n.id, type: n.type, name: n.name || '', x: Math.round(n.x), y: Math.round(n.y), props: deepCopy(n.props),
    })),
    wires: [...m.wires.values()].map((w) => ({ id: w.id, from: { ...w.from }, to: { ...w.to } })),
  };
}

/**
 * Adds a block of a known type carrying its fields' defaults; null for a type without a description.
 * @param {Model} m @param {Record<string, any>} specs @param {string} type @param {number} x @param {number} y
 * @returns {GNode|null}
 */
export function addBlock(m, specs, type, x, y) {
  const spec = specs[type];
  if (!spec) return null;
  /** @type {Record<string, any>} */
  const props = {};
  for (const f of spec.fields || []) {
    if (f.default !== undefined && f.default !== null) props[f.key] = deepCopy(f.default);
  }
  const node = { id: newId('n_'), type, name: '', x, y, props };
  m.nodes.set(node.id, node);
  return node;
}

/** Removes a block and its wires; gives the ids of the wires that went. @param {Model} m @param {string} id */
export function removeBlock(m, id) {
  /** @type {string[]} */
  const gone = [];
  if (!m.nodes.has(id)) return gone;
  for (const w of [...m.wires.values()]) {
    if (w.from.node === id || w.to.node === id) {
      m.wires.delete(w.id);
      gone.push(w.id);
    }
  }
  m.nodes.delete(id);
  return gone;
}

/** @param {Model} m @param {string} id @param {{name?: string, props?: any}} patch */
export function updateBlock(m, id, patch) {
  const node = m.nodes.get(id);
  if (!node) return null;
  if ('name' in patch) node.name = patch.name || '';
  if ('props' in patch) node.props = deepCopy(patch.props) ?? {};
  return node;
}

/** A new wire, or null when the same ports are wired already. @param {Model} m @param {GEnd} from @param {GEnd} to */
export function connect(m, from, to) {
  for (const w of m.wires.values()) {
    if (w.from.node === from.node && w.from.port === from.port && w.to.node === to.node && w.to.port === to.port) return null;
  }
  const wire = { id: newId('w_'), from: { node: from.node, port: from.port }, to: { node: to.node, port: to.port } };
  m.wires.set(wire.id, wire);
  return wire;
}

/** @param {Model} m @param {string} id */
export function hasWires(m, id) {
  for (const w of m.wires.values()) if (w.from.node === id || w.to.node === id) return true;
  return false;
}

/** @param {Model} m @param {string} nodeId @param {number} port an input when negative, else an output */
export function isPortUsed(m, nodeId, port) {
  for (const w of m.wires.values()) {
    if (port < 0 ? w.to.node === nodeId : w.from.node === nodeId && w.from.port === port) return true;
  }
  return false;
}

/**
 * Puts a block into the gap of a wire: the wire goes, two new ones pass through the block's first
 * input and first output. Null when the block cannot take the place (no input, no output, or an
 * end of that very wire).
 * @param {Model} m @param {Record<string, any>} specs @param {string} wireId @param {string} nodeId
 * @returns {{removed: string, added: GWire[]}|null}
 */
export function splice(m, specs, wireId, nodeId) {
  const wire = m.wires.get(wireId);
  const node = m.nodes.get(nodeId);
  if (!wire || !node) return null;
  if (wire.from.node === nodeId || wire.to.node === nodeId) return null;
  const spec = specs[node.type];
  if (!spec || !spec.inputs || !(spec.outputs || []).length) return null;
  const from = { ...wire.from };
  const to = { ...wire.to };
  m.wires.delete(wireId);
  const added = [{ from, to: { node: nodeId, port: 0 } }, { from: { node: nodeId, port: 0 }, to }].map((w) => {
    const nw = { id: newId('w_'), from: w.from, to: w.to };
    m.wires.set(nw.id, nw);
    return nw;
  });
  return { removed: wireId, added };
}

/** The chosen blocks and the wires between two of them, as copies. @param {Model} m @param {Set<string>} ids @returns {Piece|null} */
export function copyPiece(m, ids) {
  if (!ids.size) return null;
  /** @type {GNode[]} */
  const nodes = [];
  for (const id of ids) {
    const n = m.nodes.get(id);
    if (n) nodes.push({ id: n.id, type: n.type, name: n.name || '', x: n.x, y: n.y, props: deepCopy(n.props) });
  }
  const wires = [...m.wires.values()]
    .filter((w) => ids.has(w.from.node) && ids.has(w.to.node))
    .map((w) => ({ id: w.id, from: { ...w.from }, to: { ...w.to } }));
  return { nodes, wires };
}

/**
 * Adds a copy of a piece with new ids, its top-left corner at `at` (on the grid), or shifted a
 * little from where it was. Gives the new blocks' ids; wires whose ends are not in the piece drop.
 * @param {Model} m @param {Piece} piece @param {{x: number, y: number}} [at]
 */
export function pastePiece(m, piece, at) {
  /** @type {string[]} */
  const ids = [];
  if (!piece.nodes.length) return ids;
  const minX = Math.min(...piece.nodes.map((n) => Number(n.x) || 0));
  const minY = Math.min(...piece.nodes.map((n) => Number(n.y) || 0));
  const target = at || { x: minX + 40, y: minY + 40 };
  const dx = snap(target.x - minX);
  const dy = snap(target.y - minY);
  /** @type {Map<string, string>} */
  const idMap = new Map();
  for (const n of piece.nodes) {
    const node = { id: newId('n_'), type: n.type, name: n.name || '', x: (Number(n.x) || 0) + dx, y: (Number(n.y) || 0) + dy, props: deepCopy(n.props) ?? {} };
    idMap.set(n.id, node.id);
    m.nodes.set(node.id, node);
    ids.push(node.id);
  }
  for (const w of piece.wires || []) {
    const from = idMap.get(w.from?.node);
    const to = idMap.get(w.to?.node);
    if (!from || !to) continue;
    const wire = { id: newId('w_'), from: { node: from, port: w.from.port | 0 }, to: { node: to, port: w.to.port | 0 } };
    m.wires.set(wire.id, wire);
  }
  return ids;
}

/**
 * Reads a piece from clipboard text; null for anything else. The text may come from anywhere:
 * a bundle whose entries are not whole blocks and wires counts as foreign.
 * @param {string} text @returns {Piece|null}
 */
export function parsePiece(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  const buf = data && typeof data === 'object' ? data.zorvNodes : null;
  if (!buf || typeof buf !== 'object' || !Array.isArray(buf.nodes)) return null;
  const isObject = (/** @type {any} */ v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const endOk = (/** @type {any} */ e) => isObject(e) && typeof e.node === 'string';
  const nodesOk = buf.nodes.every((/** @type {any} */ n) => isObject(n) && typeof n.id === 'string' && typeof n.type === 'string');
  const wires = buf.wires === undefined || buf.wires === null ? [] : buf.wires;
  const wiresOk = Array.isArray(wires) && wires.every((/** @type {any} */ w) => isObject(w) && endOk(w.from) && endOk(w.to));
  if (!nodesOk || !wiresOk) return null;
  return { nodes: buf.nodes, wires };
}

/** The clipboard text of a piece. @param {Piece} piece */
export function pieceText(piece) {
  return JSON.stringify({ zorvNodes: piece }, null, 2);
}
