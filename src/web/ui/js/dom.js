// @ts-check
// Small helpers every part of the editor shares: building elements (text always as text), ids,
// the grid and plain-value copies.

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

/** A prefix followed by seven random characters of 0-9 and a-z. @param {string} prefix */
export function newId(prefix) {
  let id = prefix;
  for (let i = 0; i < 7; i++) id += ALPHABET[Math.floor(Math.random() * ALPHABET.length)];
  return id;
}

export const GRID = 8;

/** @param {number} v */
export const snap = (v) => Math.round(v / GRID) * GRID;

/** @param {any} v */
export const deepCopy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

/**
 * Builds an element with a class and optional text. Text always goes in as text.
 * @param {string} tag @param {string} [cls] @param {string} [text]
 * @returns {HTMLElement}
 */
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** @param {string} id @returns {any} */
export const byId = (id) => document.getElementById(id);

/** @param {string} text @param {string} [cls] */
export function button(text, cls) {
  const b = /** @type {HTMLButtonElement} */ (el('button', cls || 'btn small', text));
  b.type = 'button';
  return b;
}

/** @param {string} type @param {string} [cls] */
export function input(type, cls) {
  const i = /** @type {HTMLInputElement} */ (el('input', cls || 'input'));
  i.type = type;
  i.autocomplete = 'off';
  return i;
}

/**
 * @param {{value: string, title: string}[]} options @param {string} selected
 * @returns {HTMLSelectElement}
 */
export function selectOf(options, selected) {
  const s = /** @type {HTMLSelectElement} */ (el('select', 'input'));
  for (const o of options) {
    const opt = document.createElement('option');
    opt.value = o.value;
    opt.textContent = o.title;
    s.appendChild(opt);
  }
  s.value = selected;
  return s;
}

/** A list typed as text: ids separated by commas, semicolons or white space. @param {any} text */
export function splitList(text) {
  return String(text ?? '').split(/[,;\s]+/).map((s) => s.trim()).filter(Boolean);
}

/** Value text of a stored value: numbers and booleans as the service writes them. @param {any} v */
export function valueText(v) {
  if (v === undefined || v === null) return '';
  if (v === true) return 'True';
  if (v === false) return 'False';
  return String(v);
}

/** Keeps the first n characters and marks the cut with "…". @param {any} text @param {number} n */
export function cut(text, n) {
  const s = String(text ?? '');
  const chars = [...s];
  return chars.length > n ? chars.slice(0, n).join('') + '…' : s;
}

/** @param {any} err */
export function errorText(err) {
  return err && err.message ? err.message : String(err);
}

/** @param {number} n */
const two = (n) => String(n).padStart(2, '0');

/** Local HH:MM:SS of a date. @param {Date} d */
export function clock(d) {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** Local date and time of a stamp in milliseconds, as a Russian reader writes it. @param {number} ms */
export function dateTime(ms) {
  return new Date(Number(ms)).toLocaleString('ru-RU');
}
