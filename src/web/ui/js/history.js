// @ts-check
// The history window: the stored versions of the open scenario, any of which can be put back
// on the canvas as a pending change.
import { API } from './api.js';
import { button, byId, dateTime, el, errorText } from './dom.js';
import { Modal, toast } from './modal.js';

/**
 * @typedef {{current: import('./drafts.js').Draft|null, restoreVersion: (version: any) => void}} HistoryHost
 */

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
      const row = el('div', 'history-row');
      const text = el('div', 'history-text');
      text.append(el('div', 'history-when', dateTime(v.stamp)),
        el('div', 'history-what', `${v.name} · блоков ${v.nodeCount}, связей ${v.wireCount}`));
      const back = button('Вернуть');
      back.dataset.action = 'history-restore';
      back.dataset.id = d.id;
      back.dataset.stamp = String(v.stamp);
      row.append(text, back);
      return row;
    }));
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
    return { 'history-restore': (/** @type {HTMLElement} */ t) => this.restore(t) };
  }
}
