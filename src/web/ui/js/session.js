// @ts-check
// The drafts' lifecycle: which scenario is open, what the canvas holds of it, applying pending
// drafts, and bringing the drafts in line with the service's list. Every function works on the
// editor's state (plain data, built by app.js).
import { API, UNREACHABLE_TEXT, isUnreachable } from './api.js';
import { byId, errorText } from './dom.js';
import { isPending } from './drafts.js';
import { toast } from './modal.js';
import { saveDraft } from './saving.js';
import { modelOf, scenarioOf } from './model.js';
import { renderTabs as drawTabs } from './tabs.js';
import { readHeader, renderDeploy, showHeader, showHeaderNow } from './topbar.js';

/**
 * The editor's state. Only app.js builds it; the modules read and change it through their
 * functions.
 * @typedef {{
 *   specs: Record<string, any>,
 *   catalog: import('./catalog.js').DeviceCatalog,
 *   values: Map<string, any>,
 *   scenarios: any[],
 *   drafts: import('./drafts.js').DraftStore,
 *   currentId: string|null,
 *   settings: any, location: any, telegram: any,
 *   status: any, linkDown: boolean, linkSeen: boolean,
 *   layoutTimer: number|undefined,
 *   graph: import('./graph.js').GraphEditor,
 *   inspector: import('./inspector.js').Inspector,
 *   journal: import('./journal.js').Journal,
 *   side: import('./devices.js').DevicesPanel,
 *   runs: import('./runs.js').RunsPanel,
 *   menu: {target: {kind: string, id?: string}|null, tab: string|null, type: string|null},
 *   frame: {id: number, faces: Set<string>, rows: Set<string>},
 *   log: {at: number, keys: Set<string>},
 * }} Editor
 */

const STORAGE_KEY = 'zorv.openScenario';
const LAYOUT_SAVE_MS = 700;

/** @param {string} id */
function remember(id) {
  try {
    localStorage.setItem(STORAGE_KEY, id);
  } catch {
    /* storage disabled */
  }
}

/** The scenario open when the page was last left. */
export function remembered() {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

/** @param {Editor} ed */
export function current(ed) {
  return ed.currentId ? ed.drafts.get(ed.currentId) || null : null;
}

/** Copies what is on the canvas and in the top bar into the open draft. @param {Editor} ed */
export function capture(ed) {
  const d = current(ed);
  if (!d || !d.loaded) return;
  const data = ed.graph.toJSON();
  d.nodes = data.nodes;
  d.wires = data.wires;
  const head = readHeader();
  if (head.name) d.name = head.name;
  d.enabled = head.enabled;
}

/** Brings the drafts in line with the summaries; a vanished open draft hands over to the next. @param {Editor} ed */
export function syncDrafts(ed) {
  ed.drafts.sync(ed.scenarios);
  const cur = current(ed);
  if (cur && !isPending(cur)) showHeader(cur);
  if (ed.currentId && !cur) {
    ed.currentId = null;
    void openFallback(ed);
  }
}

/** Opens the first draft, or a new one when none is left, unless a draft is open already. @param {Editor} ed */
export async function openFallback(ed) {
  if (current(ed)) return;
  const first = ed.drafts.first();
  if (first) await openScenario(ed, first);
  else newScenario(ed);
}

/** @param {Editor} ed @param {string} id */
export async function openScenario(ed, id) {
  if (id === ed.currentId) return;
  const d = ed.drafts.get(id);
  if (!d) return;
  capture(ed);
  try {
    await ed.drafts.ensureLoaded(d);
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  // Another open may have finished meanwhile, or the draft may have gone with a live update.
  if (id === ed.currentId || ed.drafts.get(id) !== d) return;
  ed.currentId = id;
  if (!id.startsWith('new_')) remember(id);
  showDraft(ed, d);
}

/** @param {Editor} ed @param {import('./drafts.js').Draft} d */
export function showDraft(ed, d) {
  showHeaderNow(d);
  ed.graph.load(d);
  ed.graph.fit();
  renderTabs(ed);
  updateDeploy(ed);
  updateEmpty(ed);
}

/** @param {Editor} ed */
export function newScenario(ed) {
  capture(ed);
  const d = ed.drafts.create();
  ed.currentId = d.id;
  showDraft(ed, d);
}

/** @param {Editor} ed */
export function markDirty(ed) {
  const d = current(ed);
  if (d) d.dirty = true;
  updateDeploy(ed);
  renderTabs(ed);
}

/** Blocks moved in an applied scenario: their places are saved a moment later without applying. @param {Editor} ed */
export function onLayoutChange(ed) {
  capture(ed);
  const d = current(ed);
  if (!d || isPending(d)) return;
  clearTimeout(ed.layoutTimer);
  const id = d.id;
  ed.layoutTimer = window.setTimeout(() => {
    const draft = ed.drafts.get(id);
    if (!draft) return;
    const positions = (draft.nodes || []).map((n) => ({ id: n.id, x: n.x, y: n.y }));
    API.layout(id, positions).catch(() => {});
  }, LAYOUT_SAVE_MS);
}

/**
 * What saving sees of the editor: its drafts, the open one, and showing a draft afresh.
 * @param {Editor} ed @returns {import('./saving.js').SaverHost}
 */
export function saverHost(ed) {
  return {
    drafts: ed.drafts,
    get currentId() { return ed.currentId; },
    showDraft: (d) => showDraft(ed, d),
  };
}

/** Saves and starts every pending draft. @param {Editor} ed */
export async function deploy(ed) {
  capture(ed);
  const pending = ed.drafts.pending();
  if (!pending.length) {
    toast('Изменений нет — применять нечего');
    return;
  }
  /** @type {string[]} */
  const notes = [];
  let applied = 0;
  let switchedOff = 0;
  // A service that cannot be reached is said once, not once per draft: the rest would fail alike.
  let unreachable = false;
  for (const d of pending) {
    try {
      // A draft is never saved without its blocks: one that was only renamed is fetched first.
      await ed.drafts.ensureLoaded(d);
      const res = await saveDraft(saverHost(ed), d);
      if (!res) continue;
      const stored = res && res.scenario ? res.scenario : {};
      if (d.isNew && stored.id) {
        const wasCurrent = ed.currentId === d.id;
        ed.drafts.refile(d, stored.id);
        if (wasCurrent) {
          ed.currentId = d.id;
          remember(d.id);
        }
      }
      d.isNew = false;
      d.dirty = false;
      applied++;
      if (!d.enabled) switchedOff++;
      for (const e of (res && res.errors) || []) {
        if (e && e.scenarioId === d.id) notes.push(`${d.name}: ${e.message}`);
      }
    } catch (err) {
      if (isUnreachable(err)) {
        unreachable = true;
        break;
      }
      notes.push(`${d.name}: ${errorText(err)}`);
    }
  }
  if (!unreachable) {
    try {
      ed.scenarios = (await API.scenarios()) || [];
      syncDrafts(ed);
    } catch (err) {
      if (isUnreachable(err)) unreachable = true;
      else notes.push(errorText(err));
    }
  }
  renderTabs(ed);
  updateDeploy(ed);
  if (unreachable) {
    const left = ed.drafts.pending().length;
    notes.unshift(UNREACHABLE_TEXT + (left ? ` — не применено сценариев: ${left}, изменения остались в редакторе` : ''));
  }
  if (notes.length) toast(notes.join('; '), true);
  else if (applied) toast(appliedText(applied, switchedOff));
}

/** What a deploy without errors did; a scenario that is switched off is applied but does not run. @param {number} applied @param {number} off */
function appliedText(applied, off) {
  if (applied === 1) return off ? 'Сценарий применён; он выключен и не работает' : 'Сценарий применён и запущен';
  return off ? `Применено сценариев: ${applied}, из них выключены: ${off}` : `Применено сценариев: ${applied}`;
}

/** @param {Editor} ed */
export function updateDeploy(ed) {
  renderDeploy(ed.drafts.pending().length);
}

/** @param {Editor} ed */
export function updateEmpty(ed) {
  byId('stage-empty').hidden = !ed.graph.isEmpty();
}

/** @param {Editor} ed */
export function renderTabs(ed) {
  drawTabs(ed.drafts.values(), ed.scenarios, ed.currentId);
  ed.runs.follow();
}

/** The open scenario as a bundle of its own, applied or not. @param {Editor} ed */
export function currentBundle(ed) {
  capture(ed);
  const d = current(ed);
  const data = ed.graph.toJSON();
  const head = readHeader();
  return {
    version: 1,
    scenarios: [{
      id: d && !d.isNew ? d.id : '', name: head.name || 'Сценарий', enabled: head.enabled, nodes: data.nodes, wires: data.wires,
    }],
  };
}

/** After an import: every draft goes, the stored list comes in. @param {Editor} ed @param {any[]} summaries */
export async function replaceAll(ed, summaries) {
  ed.drafts.clear();
  ed.currentId = null;
  ed.scenarios = summaries;
  ed.drafts.sync(summaries);
  await openFallback(ed);
  renderTabs(ed);
  updateDeploy(ed);
}

/** Puts a stored version into the open draft as a change still to apply. @param {Editor} ed @param {any} version */
export function restoreVersion(ed, version) {
  const d = current(ed);
  if (!d) return;
  d.name = version.name || d.name;
  d.enabled = !!version.enabled;
  d.nodes = version.nodes || [];
  d.wires = version.wires || [];
  d.loaded = true;
  d.dirty = true;
  showDraft(ed, d);
}

/**
 * A new list of stored scenarios (a live update or a reload). Drafts without pending changes
 * follow it; with `refetch`, loaded ones are fetched again when next shown, and the open one at
 * once, since the service may have changed them while the editor could not hear of it.
 * @param {Editor} ed @param {any[]} summaries @param {boolean} refetch
 */
export async function takeScenarios(ed, summaries, refetch) {
  ed.scenarios = summaries;
  if (refetch) {
    for (const d of ed.drafts.values()) if (!isPending(d)) d.loaded = false;
  }
  syncDrafts(ed);
  const d = current(ed);
  if (refetch && d && !d.loaded) {
    try {
      await ed.drafts.ensureLoaded(d);
      // The user may have switched tabs or started editing while the fetch ran; an unchanged
      // scenario keeps its view.
      const changed = JSON.stringify(scenarioOf(modelOf(d))) !== JSON.stringify(ed.graph.toJSON());
      if (current(ed) === d && !isPending(d) && changed) showDraft(ed, d);
    } catch (err) {
      toast(errorText(err), true);
    }
  }
  renderTabs(ed);
  updateDeploy(ed);
}
