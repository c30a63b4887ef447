// @ts-check
// Unapplied drafts kept in the browser's local storage, so that a reload or a closed browser
// loses nothing: one entry per draft, keyed by its id, written a moment after the change (and at
// once when the page goes away). Several windows of the editor share the storage: each draft's
// entry is whatever window changed that draft last, and a window removes only entries it wrote
// itself and nobody changed since. A window that opens brings back only the entries of windows
// that are gone (each open window says so in an entry of its own, renewed every few seconds),
// so a second window never shows the first one's drafts twice. The stored version a draft
// started from stays with it, so that applying a draft whose scenario was changed or removed
// meanwhile asks first.
import { byId, el } from './dom.js';
import { isPending } from './drafts.js';
import { toast } from './modal.js';

const PREFIX = 'zorv.draft.';
const ALIVE_PREFIX = 'zorv.window.';
const ALIVE_MS = 5000;
/** A window silent for this long is gone (closed without a word, or the browser crashed). */
const GONE_MS = 20000;
const FORMAT = 1;
const SAVE_MS = 400;
/** Local storage holds about five million characters per site; the drafts take at most half. */
const MAX_TOTAL_CHARS = 2_500_000;
const MAX_DRAFT_CHARS = 1_000_000;
/** Bounds of what is read back: the entries may be anything another program left there. */
const MAX_DRAFTS = 100;
const MAX_NODES = 5000;
const MAX_WIRES = 10000;
const UNSTORED_TEXT = 'Неприменённые изменения не поместились в хранилище браузера: после перезагрузки страницы они пропадут. Примените их или закройте лишние вкладки сценариев.';

/**
 * @typedef {import('./drafts.js').Draft} Draft
 * @typedef {import('./drafts.js').DraftStore} DraftStore
 * @typedef {{drafts: DraftStore, capture: () => void}} KeeperHost
 */

/** @param {any} v */
const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/**
 * A stored entry: the draft, the window that wrote it and the place of its tab; null for
 * anything that is not one whole.
 * @param {string} id @param {string|null} text @returns {{d: Draft, by: string, order: number}|null}
 */
function entryOf(id, text) {
  if (!text || text.length > MAX_DRAFT_CHARS) return null;
  let rec;
  try {
    rec = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(rec) || rec.v !== FORMAT || !isObject(rec.draft)) return null;
  const d = rec.draft;
  if (d.id !== id || typeof d.name !== 'string' || !Array.isArray(d.nodes) || !Array.isArray(d.wires)) return null;
  if (d.nodes.length > MAX_NODES || d.wires.length > MAX_WIRES) return null;
  const endOk = (/** @type {any} */ e) => isObject(e) && typeof e.node === 'string';
  if (!d.nodes.every((/** @type {any} */ n) => isObject(n) && typeof n.id === 'string' && typeof n.type === 'string')) return null;
  if (!d.wires.every((/** @type {any} */ w) => isObject(w) && typeof w.id === 'string' && endOk(w.from) && endOk(w.to))) return null;
  const isNew = d.isNew === true;
  const by = typeof rec.by === 'string' ? rec.by : '';
  const order = Number(rec.order) || 0;
  return { by, order, d: {
    id,
    name: d.name,
    enabled: d.enabled !== false,
    nodes: d.nodes,
    wires: d.wires,
    loaded: true,
    // A stored scenario's entry exists only while it has changes of its own.
    dirty: isNew ? d.dirty === true : true,
    isNew,
    ...(typeof d.updatedAt === 'number' ? { updatedAt: d.updatedAt } : {}),
    ...(typeof d.saveAs === 'string' ? { saveAs: d.saveAs } : {}),
  } };
}

/** A draft worth keeping holds something: changes, or the blocks of a copy never applied. @param {Draft} d */
const worthKeeping = (d) => d.loaded && (d.dirty || (d.isNew && d.nodes.length > 0));

/** @param {string} key */
function read(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** @param {string} key */
function remove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    /* storage disabled */
  }
}

/** The rest of every stored key that starts with the prefix, in no particular order. @param {string} prefix */
function storedKeys(prefix) {
  /** @type {string[]} */
  const ids = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (key && key.startsWith(prefix)) ids.push(key.slice(prefix.length));
    }
  } catch {
    /* storage disabled */
  }
  return ids;
}

/** Whether the window with this mark is open, by its last word. @param {string} token */
function isOpen(token) {
  const at = Number(read(ALIVE_PREFIX + token));
  return at > 0 && Math.abs(Date.now() - at) < GONE_MS;
}

export class DraftKeeper {
  /** @param {KeeperHost} host */
  constructor(host) {
    this.host = host;
    /** Marks this window's entries. */
    this.token = Math.random().toString(36).slice(2, 10);
    /** @type {number|undefined} */
    this.timer = undefined;
    /** The text of each entry as this window last wrote or read it. @type {Map<string, string>} */
    this.mine = new Map();
    /** Whether the last write kept every draft worth keeping. */
    this.kept = true;
    this.warned = false;
    /** The drafts brought back by this visit, while the note about them shows. @type {Draft[]} */
    this.restored = [];
    /** @type {number|undefined} */
    this.aliveTimer = undefined;
  }

  /** Says this window is open, and keeps saying it while it is; the page going away writes the drafts. */
  watchPage() {
    this.sayOpen();
    window.addEventListener('pagehide', () => {
      this.flush();
      clearInterval(this.aliveTimer);
      this.aliveTimer = undefined;
      remove(ALIVE_PREFIX + this.token);
    });
    // A page kept in the browser's back-forward cache comes back open.
    window.addEventListener('pageshow', (e) => {
      if (e.persisted) this.sayOpen();
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.flush();
    });
  }

  sayOpen() {
    const say = () => {
      try {
        localStorage.setItem(ALIVE_PREFIX + this.token, String(Date.now()));
      } catch {
        /* storage full or disabled: other windows take this one for gone */
      }
    };
    say();
    clearInterval(this.aliveTimer);
    this.aliveTimer = window.setInterval(say, ALIVE_MS);
  }

  /** Writes the drafts a moment after the last change of a series. */
  schedule() {
    clearTimeout(this.timer);
    this.timer = window.setTimeout(() => this.flush(), SAVE_MS);
    this.updateNote();
  }

  /** Writes every draft worth keeping now; gives whether all of them are kept. */
  flush() {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.host.capture();
    let kept = true;
    let total = 0;
    const keep = new Set();
    let order = 0;
    for (const d of this.host.drafts.values()) {
      order++;
      if (!worthKeeping(d)) continue;
      const text = JSON.stringify({
        v: FORMAT, by: this.token, order,
        draft: {
          id: d.id, name: d.name, enabled: d.enabled, isNew: d.isNew, dirty: d.dirty,
          updatedAt: d.updatedAt, saveAs: d.saveAs, nodes: d.nodes, wires: d.wires,
        },
      });
      if (text.length > MAX_DRAFT_CHARS || total + text.length > MAX_TOTAL_CHARS) {
        kept = false;
        continue;
      }
      total += text.length;
      keep.add(d.id);
      // Only a change made here is written: an entry another window changed since stays its.
      if (this.mine.get(d.id) === text) continue;
      try {
        localStorage.setItem(PREFIX + d.id, text);
        this.mine.set(d.id, text);
      } catch {
        // Full or switched off: what was kept before stays, and leaving the page asks first.
        keep.delete(d.id);
        kept = false;
      }
    }
    // Drafts applied, dropped or closed here lose their entries, unless another window has
    // written them since.
    for (const [id, text] of [...this.mine]) {
      if (keep.has(id)) continue;
      if (read(PREFIX + id) === text) remove(PREFIX + id);
      this.mine.delete(id);
    }
    this.kept = kept;
    if (!kept && !this.warned) {
      this.warned = true;
      toast(UNSTORED_TEXT, true);
    }
    if (kept) this.warned = false;
    return kept;
  }

  /**
   * Brings back the drafts kept by an earlier visit, after the drafts follow the service's list.
   * A kept draft of a stored scenario replaces its tab's content; one whose scenario is gone
   * comes back as a draft of its own, whose save asks what to do. Broken entries are removed.
   * @param {any[]} summaries
   */
  restore(summaries) {
    const store = this.host.drafts;
    const byIdMap = new Map(summaries.map((s) => [s.id, s]));
    for (const token of storedKeys(ALIVE_PREFIX)) {
      if (token !== this.token && !isOpen(token)) remove(ALIVE_PREFIX + token);
    }
    /** @type {{d: Draft, order: number}[]} */
    const found = [];
    for (const id of storedKeys(PREFIX)) {
      if (found.length >= MAX_DRAFTS) break;
      const text = read(PREFIX + id);
      const entry = entryOf(id, text);
      if (!entry || !text) {
        remove(PREFIX + id);
        continue;
      }
      // The drafts of a window still open are that window's.
      if (entry.by !== this.token && isOpen(entry.by)) continue;
      this.mine.set(id, text);
      found.push(entry);
    }
    found.sort((a, b) => a.order - b.order);
    /** @type {string[]} */
    const changed = [];
    /** @type {string[]} */
    const gone = [];
    for (const { d } of found) {
      const s = byIdMap.get(d.id);
      if (!d.isNew && !s) gone.push(d.name);
      else if (s && typeof s.updatedAt === 'number' && s.updatedAt !== d.updatedAt) changed.push(d.name);
      const tab = store.get(d.id);
      if (tab) Object.assign(tab, d);
      else store.put(d);
      this.restored.push(tab || d);
    }
    if (this.restored.length) this.showNote(changed, gone);
    return this.restored.length;
  }

  /** @param {string[]} changed @param {string[]} gone */
  showNote(changed, gone) {
    const note = byId('restored-note');
    const names = (/** @type {string[]} */ list) => list.map((n) => `«${n}»`).join(', ');
    const lines = [`Восстановлены неприменённые изменения: ${names(this.restored.map((d) => d.name))}.`];
    if (changed.length) lines.push(`С тех пор изменены в другом окне или другим пользователем: ${names(changed)} — при применении редактор спросит, что с ними сделать.`);
    if (gone.length) lines.push(`С тех пор удалены: ${names(gone)}.`);
    const text = el('div', 'restored-text');
    for (const line of lines) text.appendChild(el('div', '', line));
    const drop = el('button', 'btn small', 'Отбросить');
    drop.dataset.action = 'restored-drop';
    drop.title = 'Вернуть сохранённые версии этих сценариев';
    drop.setAttribute('type', 'button');
    const close = el('button', 'btn small icon', '×');
    close.dataset.action = 'restored-hide';
    close.title = 'Оставить изменения и скрыть';
    close.setAttribute('type', 'button');
    note.replaceChildren(text, drop, close);
    note.hidden = false;
  }

  hideNote() {
    this.restored = [];
    byId('restored-note').hidden = true;
  }

  /** The note goes once nothing it speaks of is pending any more. */
  updateNote() {
    if (!this.restored.length) return;
    if (!this.restored.some((d) => this.host.drafts.get(d.id) === d && isPending(d))) this.hideNote();
  }

  /**
   * Drops the brought-back changes: the stored scenarios are fetched again when shown, new
   * drafts and drafts of removed scenarios close. Gives the drafts that were dropped.
   */
  dropRestored() {
    const store = this.host.drafts;
    const dropped = this.restored.filter((d) => store.get(d.id) === d);
    for (const d of dropped) {
      remove(PREFIX + d.id);
      this.mine.delete(d.id);
    }
    this.hideNote();
    return dropped;
  }
}
