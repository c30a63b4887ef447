// @ts-check
// The history window: the stored versions of the open scenario, any of which can be put back
// on the canvas as a pending change, and the scenarios that are gone (deleted, or dropped by an
// import), any of which can be reopened as a draft.
import { API } from './api.js';
import { button, byId, dateTime, el, errorText } from './dom.js';
import { Modal, toast } from './modal.js';

/**
 * @typedef {{current: import('./drafts.js').Draft|null, restoreVersion: (version: any) => void,
 *   drafts: import('./drafts.js').DraftStore, openScenario: (id: string) => Promise<void>}} HistoryHost
 */

/** One row of a stored version: when, what, and a button. @param {any} v @param {HTMLElement} action */
function versionRow(v, action) {
  const row = el('div', 'history-row');
  const text = el('div', 'history-text');
  text.append(el('div', 'history-when', dateTime(v.stamp)),
    el('div', 'history-what', `${v.name} · блоков ${v.nodeCount}, связей ${v.wireCount}`));
  row.append(text, action);
  return row;
}

export class HistoryWindow {
  /** @param {HistoryHost} app */
  constructor(app) {
    this.app = app;
    this.ticket = 0;
  }

  async open() {
    const body = byId('history-body');
    body.replaceChildren(el('p', 'muted', 'загружаю…'));
    Modal.open('modal-history');
    const ticket = ++this.ticket;
    void this.fillRemoved(ticket);
    const d = this.app.current;
    if (!d || d.isNew) {
      body.replaceChildren(el('p', 'muted', 'Это новый сценарий — история появится после первого применения.'));
      return;
    }
    let list;
    try {
      list = (await API.history(d.id)) || [];
    } catch (err) {
      if (ticket === this.ticket) body.replaceChildren(el('p', 'field-error', errorText(err)));
      return;
    }
    if (ticket !== this.ticket) return;
    if (!list.length) {
      body.replaceChildren(el('p', 'muted', 'Пока нет сохранённых версий — они появятся после следующего сохранения.'));
      return;
    }
    list.sort((/** @type {any} */ a, /** @type {any} */ b) => Number(b.stamp) - Number(a.stamp));
    body.replaceChildren(...list.map((/** @type {any} */ v) => {
      const back = button('Вернуть');
      back.dataset.action = 'history-restore';
      back.dataset.id = d.id;
      back.dataset.stamp = String(v.stamp);
      return versionRow(v, back);
    }));
  }

  /** The scenarios that are gone, newest removal first; hidden when there are none. @param {number} ticket */
  async fillRemoved(ticket) {
    const box = byId('history-removed');
    box.hidden = true;
    box.replaceChildren();
    let list;
    try {
      list = (await API.removedScenarios()) || [];
    } catch (err) {
      if (ticket !== this.ticket) return;
      box.replaceChildren(el('p', 'field-error', errorText(err)));
      box.hidden = false;
      return;
    }
    if (ticket !== this.ticket || !list.length) return;
    box.hidden = false;
    box.replaceChildren(el('h4', 'history-head', 'Удалённые сценарии'),
      el('p', 'dialog-note', 'Удалены вручную или импортом; любой можно открыть как черновик и вернуть «Применить».'),
      ...list.map((/** @type {any} */ v) => {
        const open = button('Открыть');
        open.dataset.action = 'history-reopen';
        open.dataset.id = v.id;
        open.dataset.stamp = String(v.stamp);
        return versionRow(v, open);
      }));
  }

  /** Opens a removed scenario's last version as a draft that is saved under its old id. @param {HTMLElement} b */
  async reopen(b) {
    const id = b.dataset.id || '';
    const stamp = b.dataset.stamp || '';
    const open = [...this.app.drafts.values()].find((d) => d.isNew && d.saveAs === id);
    if (open) {
      Modal.close('modal-history');
      await this.app.openScenario(open.id);
      toast('Этот сценарий уже открыт как черновик');
      return;
    }
    let version;
    try {
      version = await API.historyVersion(id, stamp);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    const d = this.app.drafts.add({
      name: version.name || 'Сценарий', enabled: !!version.enabled, nodes: version.nodes || [], wires: version.wires || [],
    });
    d.saveAs = id;
    Modal.close('modal-history');
    await this.app.openScenario(d.id);
    toast(`«${d.name}» открыт как черновик — нажмите «Применить», чтобы вернуть его`);
  }

  /** @param {HTMLElement} b */
  async restore(b) {
    const id = b.dataset.id || '';
    const stamp = b.dataset.stamp || '';
    const when = dateTime(Number(stamp));
    const ok = await Modal.confirm(`Вернуть версию от ${when}? Она ляжет на поле; служба переключится на неё после «Применить».`,
      'Возврат к версии', false);
    if (!ok) return;
    let version;
    try {
      version = await API.historyVersion(id, stamp);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    // The window may have been left for another scenario while the question was open.
    const d = this.app.current;
    if (!d || d.id !== id) return;
    this.app.restoreVersion(version);
    Modal.close('modal-history');
    toast('Версия загружена на поле — нажмите «Применить»');
  }

  actions() {
    return {
      'history-restore': (/** @type {HTMLElement} */ t) => this.restore(t),
      'history-reopen': (/** @type {HTMLElement} */ t) => this.reopen(t),
    };
  }
}
