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
import { appliedKey, ensureSteps, markApplied, recordState, renderUndoButtons, stepsOf, typingOf } from './undo.js';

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
 *   keeper: import('./persist.js').DraftKeeper,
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
  showDraft(ed, d);
}

/** @param {Editor} ed @param {import('./drafts.js').Draft} d */
export function showDraft(ed, d) {
  // A new draft is remembered too: a reload brings it back when it holds something.
  remember(d.id);
  showHeaderNow(d);
  ed.graph.load(d);
  ed.graph.fit();
  // The first showing starts the draft's history; a later one may bring a state that came from
  // elsewhere (a version brought back, a save made in another window), which becomes a step.
  ensureSteps(d, stateOf(ed, d), isPending(d));
  noteChange(ed, d);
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
  noteChange(ed);
  updateDeploy(ed);
  renderTabs(ed);
}

/** Blocks moved in an applied scenario: their places are saved a moment later without applying. @param {Editor} ed */
export function onLayoutChange(ed) {
  capture(ed);
  noteChange(ed);
  ed.keeper.schedule();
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
      markApplied(d);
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
  // Every change of a draft redraws the tabs, so this is where the drafts are kept for a reload.
  ed.keeper.schedule();
  ed.runs.follow();
}

/**
 * A draft's state as its history keeps it: the open one as the canvas holds it, any other as
 * the canvas would give it back.
 * @param {Editor} ed @param {import('./drafts.js').Draft} d
 * @returns {import('./undo.js').State}
 */
function stateOf(ed, d) {
  const data = d === current(ed) ? ed.graph.toJSON() : scenarioOf(modelOf(d));
  return { name: d.name, enabled: d.enabled, nodes: data.nodes, wires: data.wires };
}

/** Starts a draft's history at its present state before a change of it, unless it has one. @param {Editor} ed @param {import('./drafts.js').Draft} d */
export function startHistory(ed, d) {
  if (d.loaded) ensureSteps(d, stateOf(ed, d), isPending(d));
}

/** Drafts changed in this task of the page, with the typing each change came from. @type {Map<import('./drafts.js').Draft, number|null>} */
const unrecorded = new Map();

/**
 * Records a change of a draft (the open one by default) in its history once the present task
 * is over, so that what one gesture or command changes is one step.
 * @param {Editor} ed @param {import('./drafts.js').Draft|null} [d]
 */
export function noteChange(ed, d = current(ed)) {
  if (!d || !d.loaded) return;
  if (!unrecorded.has(d)) unrecorded.set(d, typingOf(document.activeElement));
  if (unrecorded.size === 1) queueMicrotask(() => recordChanges(ed));
}

/** @param {Editor} ed */
function recordChanges(ed) {
  for (const [d, typingIn] of unrecorded) if (d.loaded) recordState(d, stateOf(ed, d), isPending(d), typingIn);
  unrecorded.clear();
  renderUndoButtons(current(ed));
}

/**
 * Steps the open draft back (-1) or forth (+1) in its history. The pending mark follows the
 * applied state: a step onto it clears the mark, a step away sets it again.
 * @param {Editor} ed @param {number} by
 */
export function stepHistory(ed, by) {
  const d = current(ed);
  if (!d || !d.loaded) return;
  recordChanges(ed);
  const h = stepsOf(d);
  if (!h) return;
  // A draft applied since its last change is the applied state as it stands.
  if (!isPending(d)) h.applied = appliedKey(h.now);
  const text = h.step(by);
  if (text === null) return;
  const s = JSON.parse(text);
  const g = ed.graph;
  const before = new Set(g.nodes.keys());
  const selected = [...g.selectedNodes];
  d.name = s.name;
  d.enabled = s.enabled;
  d.nodes = s.nodes;
  d.wires = s.wires;
  d.dirty = h.applied === null || appliedKey(text) !== h.applied;
  showHeaderNow(d);
  g.load(d);
  // The selection stays where it can; otherwise the blocks the step brought back are selected.
  const kept = selected.filter((id) => g.nodes.has(id));
  const back = [...g.nodes.keys()].filter((id) => !before.has(id));
  if (kept.length || back.length) g.selectNodes(kept.length ? kept : back, false);
  renderUndoButtons(d);
  updateEmpty(ed);
  updateDeploy(ed);
  renderTabs(ed);
  // Back on the applied state, the blocks' places are saved as a move of them would be.
  if (!isPending(d)) onLayoutChange(ed);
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

/**
 * Drops the changes a reload brought back: their scenarios return to the stored versions, and
 * new drafts and drafts of scenarios removed meanwhile close.
 * @param {Editor} ed
 */
export async function dropRestored(ed) {
  const stored = new Set(ed.scenarios.map((s) => s.id));
  for (const d of ed.keeper.dropRestored()) {
    if (d.isNew || !stored.has(d.id)) {
      ed.drafts.delete(d.id);
      continue;
    }
    d.dirty = false;
    d.loaded = false;
    d.nodes = [];
    d.wires = [];
  }
  if (ed.currentId && !ed.drafts.has(ed.currentId)) ed.currentId = null;
  syncDrafts(ed);
  const d = current(ed);
  if (d && !d.loaded) {
    try {
      await ed.drafts.ensureLoaded(d);
      if (current(ed) === d) showDraft(ed, d);
    } catch (err) {
      toast(errorText(err), true);
    }
  }
  await openFallback(ed);
  renderTabs(ed);
  updateDeploy(ed);
  toast('Восстановленные изменения отброшены');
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
