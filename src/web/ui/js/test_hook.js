// @ts-check
// The hook the browser tests use to reach the running editor. Nothing of the editor calls it.
import { deepCopy } from './dom.js';
import { onEvent } from './live.js';
import * as S from './session.js';

/** @typedef {import('./session.js').Editor} Editor */

/**
 * The browser tests' way into the running editor: a few named functions over plain data, so
 * that the tests never depend on how the modules keep their state.
 * @param {Editor} ed @param {string[]} actionNames @param {import('./api.js').LiveLink} link
 * @param {(type: string) => void} showHelp
 */
export function testHook(ed, actionNames, link, showHelp) {
  const g = ed.graph;
  return {
    currentId: () => ed.currentId,
    /** @param {string} id */
    draft: (id) => {
      const d = ed.drafts.get(id);
      return d ? { id: d.id, name: d.name, enabled: d.enabled, loaded: d.loaded, dirty: d.dirty, isNew: d.isNew, updatedAt: d.updatedAt } : null;
    },
    devices: () => deepCopy([...ed.catalog.byId.values()]),
    actionNames: () => [...actionNames],
    config: () => deepCopy({ settings: ed.settings, location: ed.location }),
    linkOpen: () => !!(link.socket && link.socket.readyState === WebSocket.OPEN),
    /** @param {any} ev */
    event: (ev) => onEvent(ed, ev),
    /** @param {string} type */
    showHelp: (type) => showHelp(type),
    markDirty: () => S.markDirty(ed),
    /** Writes the drafts to the browser's storage now instead of a moment later; gives whether all fit. */
    keepDrafts: () => ed.keeper.flush(),
    /** Puts a scenario on the canvas as stored blocks, without changing the open draft's state. @param {{nodes?: any[], wires?: any[]}} doc */
    load: (doc) => {
      g.load(doc);
      S.updateEmpty(ed);
    },
    fit: () => g.fit(),
    doc: () => g.toJSON(),
    /** Adds a block, selected, with extra props; gives its id. @param {string} type @param {number} x @param {number} y @param {any} [props] */
    addBlock: (type, x, y, props) => {
      const n = g.addNode(type, x, y);
      if (!n) return null;
      if (props) g.updateNode(n.id, { props: { ...n.props, ...props } });
      g.selectNodes([n.id], false);
      return n.id;
    },
    /** @param {string} id @param {any} props merged into the block's props */
    setProps: (id, props) => {
      const n = g.nodes.get(id);
      if (n) g.updateNode(id, { props: { ...n.props, ...props } });
    },
    /** @param {string} id */
    block: (id) => deepCopy(g.nodes.get(id)) || null,
    /** @param {string} id */
    removeBlock: (id) => g.removeNode(id),
    /** @param {string} from @param {string} to */
    connect: (from, to) => g.connect({ node: from, port: 0 }, { node: to, port: 0 })?.id || null,
    /** @param {string[]} ids */
    select: (ids) => (ids.length ? g.selectNodes(ids, false) : g.clearSelection()),
    selection: () => ({ nodes: [...g.selectedNodes], wire: g.selectedWire }),
    clearClipboard: () => { g.clipboard = null; },
    /** @param {string} id */
    anchorOf: (id) => {
      const n = g.nodes.get(id);
      return n ? g.anchorOf(n) : null;
    },
    /** Shows the block in the inspector again, as a new selection would. @param {string} id */
    inspect: (id) => ed.inspector.show(g.nodes.get(id) || null),
    inspected: () => deepCopy(ed.inspector.node),
    view: () => ({ ...g.view }),
    /** @param {number} k */
    setZoom: (k) => g.setView({ ...g.view, k }),
    /** @param {{x: number, y: number, k: number}} t */
    setView: (t) => g.setView({ ...t }),
    /** @param {number} sx @param {number} sy */
    toWorld: (sx, sy) => g.toWorld(sx, sy),
  };
}
