// @ts-check
// The block help window: the help text of a block type, fetched from the service and shown as
// plain text only.
import { API } from './api.js';
import { el, errorText } from './dom.js';
import { Modal } from './modal.js';

let helpRequest = 0;

/**
 * Opens the help window for a block type. Texts are inserted as text only.
 * @param {any} spec @param {string} type
 */
export async function showHelpWindow(spec, type) {
  const m = /** @type {HTMLElement} */ (document.getElementById('modal-help'));
  const icon = /** @type {HTMLElement} */ (m.querySelector('.help-icon'));
  const body = /** @type {HTMLElement} */ (m.querySelector('.help-body'));
  /** @type {HTMLElement} */ (m.querySelector('.modal-title')).textContent = (spec && spec.title) || 'Справка';
  icon.textContent = (spec && spec.icon) || '▪';
  icon.style.color = (spec && spec.accent) || '#35b6f7';
  body.replaceChildren(el('p', 'muted', 'загружаю…'));
  Modal.open('modal-help');
  const ticket = ++helpRequest;
  let help;
  try {
    help = await API.help(type);
  } catch (err) {
    if (ticket === helpRequest) body.replaceChildren(el('p', 'help-error', errorText(err)));
    return;
  }
  if (ticket !== helpRequest) return;
  /** @type {HTMLElement[]} */
  const parts = [];
  const section = (/** @type {string} */ title) => parts.push(el('h4', 'help-section', title));
  if (help.summary) parts.push(el('p', 'help-lead', help.summary));
  if (Array.isArray(help.howItWorks) && help.howItWorks.length) {
    section('Как работает');
    for (const t of help.howItWorks) parts.push(el('p', '', t));
  }
  const namedList = (/** @type {any[]} */ items) => {
    const ul = el('ul', 'help-list');
    for (const it of items) {
      const li = el('li');
      li.append(el('b', '', it.name), document.createTextNode(' — ' + (it.text || '')));
      ul.appendChild(li);
    }
    parts.push(ul);
  };
  if (Array.isArray(help.fields) && help.fields.length) {
    section('Настройки');
    namedList(help.fields);
  }
  if (Array.isArray(help.outputs) && help.outputs.length) {
    section('Выходы');
    namedList(help.outputs);
  }
  if (Array.isArray(help.examples) && help.examples.length) {
    section('Примеры');
    for (const ex of help.examples) {
      const box = el('div', 'help-example');
      if (ex.title) box.appendChild(el('div', 'help-example-title', ex.title));
      if (Array.isArray(ex.chain) && ex.chain.length) {
        const chain = el('div', 'help-chain');
        ex.chain.forEach((/** @type {string} */ c, /** @type {number} */ i) => {
          if (i) chain.appendChild(el('span', 'help-arrow', '▶'));
          chain.appendChild(el('span', 'chip', c));
        });
        box.appendChild(chain);
      }
      if (ex.text) box.appendChild(el('p', '', ex.text));
      parts.push(box);
    }
  }
  if (Array.isArray(help.notes) && help.notes.length) {
    section('Стоит знать');
    const ul = el('ul', 'help-notes');
    for (const n of help.notes) ul.appendChild(el('li', '', n));
    parts.push(ul);
  }
  body.replaceChildren(...parts);
}
