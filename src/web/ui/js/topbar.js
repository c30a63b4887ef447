// @ts-check
// The top bar: version, the open scenario's name and switch, the deploy button and the link
// indicator.
import { byId, cut, el } from './dom.js';

/** @param {string} version */
export function showVersion(version) {
  byId('version').textContent = version || '—';
}

/** Name and switch of a draft; a name being typed is left alone. @param {{name: string, enabled: boolean}} d */
export function showHeader(d) {
  const field = byId('scenario-name');
  if (document.activeElement !== field) field.value = d.name;
  byId('scenario-enabled').checked = !!d.enabled;
}

/** @param {{name: string, enabled: boolean}} d */
export function showHeaderNow(d) {
  byId('scenario-name').value = d.name;
  byId('scenario-enabled').checked = !!d.enabled;
}

/** The trimmed name (empty while the field is empty) and the switch. */
export function readHeader() {
  return { name: byId('scenario-name').value.trim(), enabled: !!byId('scenario-enabled').checked };
}

/** @param {number} pending */
export function renderDeploy(pending) {
  const btn = byId('btn-deploy');
  btn.classList.toggle('pending', pending > 0);
  const children = [el('span', 'glyph', '▲'), document.createTextNode(' '), el('span', 'label', 'Применить')];
  if (pending > 0) children.push(el('span', 'badge', String(pending)));
  btn.replaceChildren(...children);
  btn.title = pending > 0 ? 'Сохранить изменения и запустить сценарии (Ctrl+S)' : 'Всё применено';
}

/**
 * The whole state of the links, for the indicator's tooltip and its click: the indicator itself
 * has room for a few words only.
 * @param {any} status @param {boolean} linkDown
 */
export function linkDetails(status, linkDown) {
  const s = status || {};
  const lines = [];
  if (linkDown) lines.push('Нет связи со службой: редактор переподключится сам, когда она ответит.');
  if (s.broker) lines.push('Брокер: ' + s.broker);
  if (!linkDown) lines.push(s.connected ? 'Связь с брокером есть.' : 'Связи с брокером нет.');
  if (s.error) lines.push('Ошибка брокера: ' + s.error);
  return lines.join('\n');
}

/** @param {any} status @param {boolean} linkDown */
export function renderLink(status, linkDown) {
  const box = byId('link-state');
  const text = /** @type {HTMLElement} */ (box.querySelector('.text'));
  const s = status || {};
  box.title = linkDetails(status, linkDown);
  if (linkDown) {
    box.classList.remove('online');
    text.textContent = 'нет связи со службой';
  } else if (s.connected) {
    box.classList.add('online');
    text.textContent = (s.prefix || '') + ' · на связи';
  } else {
    box.classList.remove('online');
    text.textContent = s.error ? cut(s.error, 26) : 'нет связи';
  }
}
