// @ts-check
// The history window: the stored versions of the open scenario, any of which can be put back
// on the canvas as a pending change, and the scenarios that are gone (deleted, or dropped by an
// import), any of which can be reopened as a draft.
import { API } from './api.js';
import { button, byId, dateTime, el, errorText } from './dom.js';
import { Modal, toast } from './modal.js';

/**
 * @typedef {{current: import('./drafts.js').Draft|null, specs: Record<string, any>,
 *   restoreVersion: (version: any) => void, drafts: import('./drafts.js').DraftStore,
 *   openScenario: (id: string) => Promise<void>}} HistoryHost
 */

/**
 * One row of a stored version: when, what, what else the caller shows, and a button.
 * @param {any} v @param {HTMLElement} action @param {HTMLElement} [extra]
 */
function versionRow(v, action, extra) {
  const row = el('div', 'history-row');
  row.dataset.stamp = String(v.stamp);
  const text = el('div', 'history-text');
  text.append(el('div', 'history-when', dateTime(v.stamp)),
    el('div', 'history-what', `${v.name} · блоков ${v.nodeCount}, связей ${v.wireCount}`));
  if (extra) text.append(extra);
  row.append(text, action);
  return row;
}

const NAMES_SHOWN = 3;
const VALUE_CHARS = 24;

/** @param {string[]} names */
function nameList(names) {
  const shown = names.slice(0, NAMES_SHOWN).map((n) => `«${n}»`).join(', ');
  return names.length > NAMES_SHOWN ? `${shown} и ещё ${names.length - NAMES_SHOWN}` : shown;
}

/** A setting's value as a short text, or null for one too long or too complex to show. @param {any} v */
function shortValue(v) {
  if (v === undefined || v === null || v === '') return '—';
  if (typeof v !== 'string' && typeof v !== 'number' && typeof v !== 'boolean') return null;
  const text = typeof v === 'boolean' ? (v ? 'да' : 'нет') : String(v);
  return [...text].length <= VALUE_CHARS ? text : null;
}

/**
 * What a version changed against the one before it, as short Russian lines: the name and the
 * switch, blocks added and removed, blocks whose settings changed (with the values when they are
 * short), blocks only moved, and wires.
 * @param {any} older @param {any} newer @param {Record<string, any>} specs @returns {string[]}
 */
export function versionChanges(older, newer, specs) {
  /** @type {string[]} */
  const out = [];
  if ((older.name || '') !== (newer.name || '')) out.push(`имя: «${older.name || ''}» → «${newer.name || ''}»`);
  if (!!older.enabled !== !!newer.enabled) out.push(newer.enabled ? 'сценарий включён' : 'сценарий выключен');
  const before = new Map((older.nodes || []).map((/** @type {any} */ n) => [n.id, n]));
  const after = new Map((newer.nodes || []).map((/** @type {any} */ n) => [n.id, n]));
  const title = (/** @type {any} */ n) => n.name || (specs[n.type] && specs[n.type].title) || n.type;
  const added = [...after.values()].filter((n) => !before.has(n.id)).map(title);
  const removed = [...before.values()].filter((n) => !after.has(n.id)).map(title);
  if (added.length) out.push(`добавлены блоки: ${nameList(added)}`);
  if (removed.length) out.push(`удалены блоки: ${nameList(removed)}`);
  let moved = 0;
  for (const [id, n] of after) {
    const o = before.get(id);
    if (!o) continue;
    /** @type {string[]} */
    const what = [];
    if (o.type !== n.type) what.push(`тип ${o.type} → ${n.type}`);
    if ((o.name || '') !== (n.name || '')) what.push(`название «${o.name || ''}» → «${n.name || ''}»`);
    const fields = (specs[n.type] && specs[n.type].fields) || [];
    const op = o.props || {};
    const np = n.props || {};
    for (const key of new Set([...Object.keys(op), ...Object.keys(np)])) {
      if (JSON.stringify(op[key]) === JSON.stringify(np[key])) continue;
      const field = fields.find((/** @type {any} */ f) => f.key === key);
      const label = (field && field.title) || key;
      const a = shortValue(op[key]);
      const b = shortValue(np[key]);
      what.push(a !== null && b !== null ? `${label}: ${a} → ${b}` : label);
    }
    if (what.length) out.push(`«${title(n)}»: ${what.join(', ')}`);
    else if (o.x !== n.x || o.y !== n.y) moved++;
  }
  if (moved) out.push(`передвинуто блоков: ${moved}`);
  const wireKey = (/** @type {any} */ w) => `${w.from.node}:${w.from.port}>${w.to.node}:${w.to.port}`;
  const wiresBefore = new Set((older.wires || []).map(wireKey));
  const wiresAfter = new Set((newer.wires || []).map(wireKey));
  const wiresAdded = [...wiresAfter].filter((k) => !wiresBefore.has(k)).length;
  const wiresRemoved = [...wiresBefore].filter((k) => !wiresAfter.has(k)).length;
  if (wiresAdded) out.push(`новых связей: ${wiresAdded}`);
  if (wiresRemoved) out.push(`убрано связей: ${wiresRemoved}`);
  return out;
}

/** @param {HTMLElement} box @param {string[]} lines */
function showChanges(box, lines) {
  box.classList.remove('muted');
  if (!lines.length) {
    box.textContent = 'без изменений в блоках и связях';
    return;
  }
  box.replaceChildren(...lines.map((line) => el('div', 'history-change', line)));
}

/** A stored version, or null once the user has been told why there is none. @param {string} id @param {string} stamp */
async function versionOrToast(id, stamp) {
  try {
    return await API.historyVersion(id, stamp);
  } catch (err) {
    toast(errorText(err), true);
    return null;
  }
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
    /** @type {HTMLElement[]} */
    const changes = [];
    body.replaceChildren(...list.map((/** @type {any} */ v) => {
      const change = el('div', 'history-changes muted', 'сравниваю с предыдущей…');
      changes.push(change);
      const back = button('Вернуть');
      back.dataset.action = 'history-restore';
      back.dataset.id = d.id;
      back.dataset.stamp = String(v.stamp);
      return versionRow(v, back, change);
    }));
    await this.compare(d.id, list, changes, ticket);
  }

  /**
   * Fills each row with what its version changed against the one before it. The versions are
   * fetched one at a time, newest first, so the rows at the top fill first and a long history
   * never floods the service.
   * @param {string} id @param {any[]} list newest first @param {HTMLElement[]} changes @param {number} ticket
   */
  async compare(id, list, changes, ticket) {
    let newer = null;
    for (let i = 0; i < list.length; i++) {
      let version;
      try {
        version = await API.historyVersion(id, list[i].stamp);
      } catch (err) {
        if (ticket !== this.ticket) return;
        for (const c of changes.slice(Math.max(0, i - 1))) c.textContent = 'не удалось сравнить: ' + errorText(err);
        return;
      }
      if (ticket !== this.ticket) return;
      if (newer) showChanges(changes[i - 1], versionChanges(version, newer, this.app.specs));
      newer = version;
    }
    changes[list.length - 1].textContent = 'самая ранняя из сохранённых версий';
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
    const version = await versionOrToast(id, stamp);
    if (!version) return;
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
    const version = await versionOrToast(id, stamp);
    if (!version) return;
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
