// @ts-check
// Two windows on one scenario: every save names the stored version its draft started from, so a
// save made elsewhere meanwhile is never overwritten unseen; the user decides what happens then.
// A draft without changes of its own follows such a save at once.
import { API } from './api.js';
import { isPending } from './drafts.js';
import { Modal, toast } from './modal.js';

/**
 * What saving needs of the editor: its drafts, the open one, and showing a draft afresh.
 * @typedef {import('./drafts.js').Draft} Draft
 * @typedef {{drafts: import('./drafts.js').DraftStore, currentId: string|null,
 *   showDraft: (d: Draft) => void}} SaverHost
 */

/** Drafts whose save is under way, a question about it included. @type {WeakSet<Draft>} */
const saving = new WeakSet();
/** The newest fetch per followed draft; an older answer is dropped. @type {WeakMap<Draft, number>} */
const tickets = new WeakMap();

/** @param {Draft} d @param {any} sc */
function take(d, sc) {
  d.name = sc.name;
  d.enabled = !!sc.enabled;
  d.nodes = sc.nodes || [];
  d.wires = sc.wires || [];
  d.updatedAt = sc.updatedAt || 0;
  d.loaded = true;
}

/** The stored scenario, or null when there is none with that id. @param {string} id */
async function storedOf(id) {
  try {
    return await API.scenario(id);
  } catch (err) {
    if (/** @type {any} */ (err).status === 404) return null;
    throw err;
  }
}

/**
 * Saves a loaded draft as a whole against the version it started from. Gives the service's
 * answer, or null when nothing was saved and the user has been told why (the stored version was
 * taken instead, or the draft is being saved already). Cancelling the question is an error.
 * @param {SaverHost} host @param {Draft} d
 */
export async function saveDraft(host, d) {
  if (saving.has(d)) return null;
  saving.add(d);
  try {
    return await saveAgainst(host, d, d.isNew ? 0 : d.updatedAt || 0);
  } finally {
    saving.delete(d);
  }
}

/** @param {SaverHost} host @param {Draft} d @param {number} base */
async function saveAgainst(host, d, base) {
  for (;;) {
    const id = d.isNew ? d.saveAs || '' : d.id;
    try {
      const res = await API.saveScenario({ id, name: d.name || 'Сценарий', enabled: d.enabled, nodes: d.nodes, wires: d.wires }, base);
      if (res && res.scenario) d.updatedAt = res.scenario.updatedAt || 0;
      return res;
    } catch (err) {
      if (/** @type {any} */ (err).status !== 412) throw err;
    }
    // Answered after the question: whatever was stored while it was open counts too.
    const answer = await ask(d, id);
    if (answer.choice === 'reload') {
      take(d, answer.stored);
      d.dirty = false;
      if (host.currentId === d.id) host.showDraft(d);
      toast(`«${d.name}»: загружена сохранённая версия, ваши изменения отброшены`);
      return null;
    }
    if (answer.choice === 'overwrite') {
      base = answer.stored ? answer.stored.updatedAt || 0 : 0;
    } else if (answer.choice === 'new') {
      // Saved under a new id; the deploy files the tab under it, and the stored scenario comes
      // back as a tab of its own.
      d.isNew = true;
      d.saveAs = '';
      d.name = `${d.name} (копия)`;
      base = 0;
    } else {
      throw new Error('изменения не применены — сценарий изменён в другом окне');
    }
  }
}

/**
 * What to do with a draft whose scenario changed elsewhere since it was opened.
 * @param {Draft} d @param {string} id
 * @returns {Promise<{choice: string|null, stored: any}>}
 */
async function ask(d, id) {
  const stored = await storedOf(id);
  /** @type {{key: string, label: string}[]} */
  const choices = [];
  const lines = [];
  if (stored) {
    lines.push(`Сценарий «${stored.name}» сохранили в другом окне или другим пользователем, пока вы его меняли.`);
    // A brought-back draft has no version of its own to return to.
    if (!d.isNew) choices.push({ key: 'reload', label: 'Загрузить сохранённую версию' });
    choices.push({ key: 'overwrite', label: 'Сохранить поверх' });
  } else {
    lines.push(`Сценарий «${d.name}» удалили в другом окне или другим пользователем, пока вы его меняли.`);
    choices.push({ key: 'overwrite', label: 'Сохранить всё равно' });
  }
  lines.push('Ваши изменения пока не применены. Что с ними сделать?');
  choices.push({ key: 'new', label: 'Сохранить как новый сценарий' });
  const choice = await Modal.choose('Сценарий изменён в другом окне', lines, choices);
  return { choice, stored };
}

/**
 * Brings a loaded draft without changes of its own in line with a save made elsewhere: the open
 * one at once, any other when it is next opened. The drafts' onStale.
 * @param {SaverHost} host @param {Draft} d
 */
export async function followStored(host, d) {
  if (d.id !== host.currentId) {
    d.loaded = false;
    d.nodes = [];
    d.wires = [];
    return;
  }
  const ticket = (tickets.get(d) || 0) + 1;
  tickets.set(d, ticket);
  let sc;
  try {
    sc = await storedOf(d.id);
  } catch {
    return;  // the next change of the list tries again
  }
  if (tickets.get(d) !== ticket) return;
  tickets.delete(d);
  // Changes made while the version was on its way win: their save asks about them.
  if (!sc || host.drafts.get(d.id) !== d || isPending(d) || !d.loaded || saving.has(d)) return;
  if ((sc.updatedAt || 0) === d.updatedAt) return;
  take(d, sc);
  if (host.currentId === d.id) host.showDraft(d);
}
