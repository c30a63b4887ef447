// @ts-check
// Drafts: every open scenario kept in memory until it is applied. The order of the table is the
// order of the tabs.
import { API } from './api.js';
import { newId } from './dom.js';

/**
 * updatedAt is the stored version a draft started from, sent with its save so that a save made
 * elsewhere meanwhile is not overwritten unseen; saveAs is the id a new draft is saved under
 * (that of a removed scenario brought back), empty for a new id.
 * @typedef {{id: string, name: string, enabled: boolean, nodes: any[], wires: any[],
 *   loaded: boolean, dirty: boolean, isNew: boolean, updatedAt?: number, saveAs?: string}} Draft
 */

/** A draft is pending while it holds something the service does not run yet. @param {Draft|null|undefined} d */
export const isPending = (d) => !!(d && (d.dirty || d.isNew));

export class DraftStore {
  constructor() {
    /** @type {Map<string, Draft>} */
    this.map = new Map();
    /**
     * Told of a loaded draft without changes of its own whose scenario was saved elsewhere.
     * @type {((d: Draft) => void) | null}
     */
    this.onStale = null;
  }

  /** @param {string} id */
  get(id) {
    return this.map.get(id);
  }

  /** @param {string} id */
  has(id) {
    return this.map.has(id);
  }

  /** @param {string} id */
  delete(id) {
    return this.map.delete(id);
  }

  values() {
    return this.map.values();
  }

  keys() {
    return this.map.keys();
  }

  get size() {
    return this.map.size;
  }

  clear() {
    this.map.clear();
  }

  first() {
    const it = this.map.keys().next();
    return it.done ? null : it.value;
  }

  pending() {
    return [...this.map.values()].filter(isPending);
  }

  /** Brings the drafts in line with the service's summaries. @param {any[]} summaries */
  sync(summaries) {
    const ids = new Set();
    for (const s of summaries) {
      ids.add(s.id);
      const d = this.map.get(s.id);
      if (!d) {
        this.map.set(s.id, { id: s.id, name: s.name, enabled: s.enabled, nodes: [], wires: [], loaded: false, dirty: false, isNew: false });
      } else if (!d.dirty && !d.isNew) {
        d.name = s.name;
        d.enabled = s.enabled;
        if (d.loaded && typeof s.updatedAt === 'number' && s.updatedAt !== d.updatedAt && this.onStale) this.onStale(d);
      }
    }
    // A draft holding changes outlives its scenario's removal elsewhere: its save asks what to do.
    for (const [id, d] of [...this.map]) {
      if (!d.isNew && !d.dirty && !ids.has(id)) this.map.delete(id);
    }
  }

  /** Puts back a draft kept from an earlier visit; its tab goes to the end. @param {Draft} d */
  put(d) {
    this.map.set(d.id, d);
  }

  /** A new, empty draft named with the smallest free number. */
  create() {
    const names = new Set([...this.map.values()].map((d) => d.name));
    let n = 1;
    while (names.has(`Сценарий ${n}`)) n++;
    return this.add({ name: `Сценарий ${n}`, enabled: true, nodes: [], wires: [] });
  }

  /** Adds a never-applied draft holding the given content. @param {{name: string, enabled: boolean, nodes: any[], wires: any[]}} content */
  add(content) {
    const id = newId('new_');
    /** @type {Draft} */
    const d = { id, ...content, loaded: true, dirty: false, isNew: true };
    this.map.set(id, d);
    return d;
  }

  /** Files an applied draft under the id the service gave it; the tab moves to the end. @param {Draft} d @param {string} id */
  refile(d, id) {
    this.map.delete(d.id);
    d.id = id;
    this.map.set(id, d);
  }

  /**
   * Fetches a stored scenario into its draft the first time it is needed, so that no change is
   * ever recorded on a draft whose blocks are not there.
   * @param {Draft} d
   */
  async ensureLoaded(d) {
    if (d.loaded) return;
    const sc = await API.scenario(d.id);
    d.name = sc.name;
    d.enabled = sc.enabled;
    d.nodes = sc.nodes || [];
    d.wires = sc.wires || [];
    d.updatedAt = sc.updatedAt || 0;
    d.loaded = true;
  }
}
