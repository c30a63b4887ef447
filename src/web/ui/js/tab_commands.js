// @ts-check
// Commands of a scenario's tab: rename, duplicate, delete.
import { API } from './api.js';
import { byId, deepCopy, errorText } from './dom.js';
import { Modal, toast } from './modal.js';
import { capture, noteChange, openFallback, openScenario, renderTabs, startHistory, syncDrafts, updateDeploy } from './session.js';

/** @typedef {import('./session.js').Editor} Editor */

/** @param {Editor} ed @param {string} id */
export async function renameTab(ed, id) {
  const d = ed.drafts.get(id);
  if (!d) return;
  const name = await Modal.prompt(d.name, 'Переименовать сценарий');
  if (!name) return;
  // The new name is a change of the draft, so its blocks must be there before it is recorded.
  try {
    await ed.drafts.ensureLoaded(d);
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  startHistory(ed, d);
  d.name = name;
  d.dirty = true;
  noteChange(ed, d);
  if (id === ed.currentId) byId('scenario-name').value = name;
  renderTabs(ed);
  updateDeploy(ed);
}

/** @param {Editor} ed @param {string} id */
export async function duplicateTab(ed, id) {
  capture(ed);
  const src = ed.drafts.get(id);
  if (!src) return;
  try {
    await ed.drafts.ensureLoaded(src);
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  const copy = ed.drafts.add({
    name: src.name + ' (копия)', enabled: src.enabled, nodes: deepCopy(src.nodes || []), wires: deepCopy(src.wires || []),
  });
  await openScenario(ed, copy.id);
  toast('Создана копия — нажмите «Применить», чтобы запустить');
}

/** @param {Editor} ed @param {string} id */
export async function deleteTab(ed, id) {
  const d = ed.drafts.get(id);
  if (!d) return;
  const text = d.isNew
    ? `Удалить сценарий «${d.name}»? Он ещё не применялся, всё собранное в нём пропадёт.`
    : `Удалить сценарий «${d.name}»? Он перестанет работать, последняя версия останется в истории.`;
  if (!(await Modal.confirm(text, 'Удаление сценария'))) return;
  // Decided before the request: the live update of the list may drop the draft first.
  const wasCurrent = id === ed.currentId;
  if (!d.isNew) {
    try {
      await API.deleteScenario(id);
      ed.scenarios = (await API.scenarios()) || [];
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
  }
  ed.drafts.delete(id);
  if (wasCurrent && ed.currentId === id) ed.currentId = null;
  syncDrafts(ed);
  await openFallback(ed);
  renderTabs(ed);
  updateDeploy(ed);
  toast('Сценарий удалён');
}
