// @ts-check
// Dialogs and toasts: one `.modal` element per dialog over a dark backdrop, and short notes in
// the corner.
import { button, el } from './dom.js';

const TOAST_MS = 2600;
const TOAST_ERROR_MS = 5200;
const TOAST_FADE_MS = 300;

/** @param {string} text @param {boolean} [error] */
export function toast(text, error) {
  const box = document.getElementById('toasts');
  if (!box) return;
  const t = el('div', 'toast' + (error ? ' error' : ''), text);
  box.appendChild(t);
  setTimeout(() => {
    t.classList.add('fading');
    setTimeout(() => t.remove(), TOAST_FADE_MS);
  }, error ? TOAST_ERROR_MS : TOAST_MS);
}

/** Dialogs: a `.modal` element per dialog, shown over a dark backdrop. */
export const Modal = {
  /** @param {string} id */
  open(id) {
    const m = document.getElementById(id);
    if (m) m.hidden = false;
  },
  /** @param {string} id */
  close(id) {
    const m = document.getElementById(id);
    if (!m || m.hidden) return;
    // A field of a hidden dialog would keep the focus, and with it the page's shortcuts (Ctrl+Z).
    const active = document.activeElement;
    if (active instanceof HTMLElement && m.contains(active)) active.blur();
    m.hidden = true;
    m.dispatchEvent(new CustomEvent('modal-closed'));
  },
  closeAll() {
    for (const m of document.querySelectorAll('.modal')) Modal.close(m.id);
  },
  anyOpen() {
    return [...document.querySelectorAll('.modal')].some((m) => !(/** @type {HTMLElement} */ (m).hidden));
  },
  /**
   * @param {string} text @param {string} [title] @param {boolean} [danger]
   * @returns {Promise<boolean>}
   */
  confirm(text, title = 'Подтверждение', danger = true) {
    const m = /** @type {HTMLElement} */ (document.getElementById('modal-confirm'));
    /** @type {HTMLElement} */ (m.querySelector('.modal-title')).textContent = title;
    /** @type {HTMLElement} */ (m.querySelector('.modal-text')).textContent = text;
    m.querySelector('.modal-card')?.classList.toggle('danger', danger);
    return Modal.ask(m, (answer) => answer === 'yes', false, () => {
      setTimeout(() => /** @type {HTMLElement} */ (m.querySelector('[data-answer="yes"]')).focus(), 30);
    });
  },
  /**
   * @param {string} value @param {string} [title]
   * @returns {Promise<string|null>}
   */
  prompt(value, title = 'Переименовать сценарий') {
    const m = /** @type {HTMLElement} */ (document.getElementById('modal-prompt'));
    /** @type {HTMLElement} */ (m.querySelector('.modal-title')).textContent = title;
    const input = /** @type {HTMLInputElement} */ (m.querySelector('.prompt-input'));
    input.value = value;
    return Modal.ask(m, (answer) => (answer === 'ok' ? input.value.trim() || null : null), null, () => {
      setTimeout(() => { input.focus(); input.select(); }, 30);
    });
  },
  /**
   * A question with more answers than yes and no: one paragraph per line of text, one button per
   * choice (the last one stressed) and "Отмена". Resolves with the chosen key, null when cancelled.
   * @param {string} title @param {string[]} lines @param {{key: string, label: string}[]} choices
   * @returns {Promise<string|null>}
   */
  choose(title, lines, choices) {
    const m = /** @type {HTMLElement} */ (document.getElementById('modal-choice'));
    /** @type {HTMLElement} */ (m.querySelector('.modal-title')).textContent = title;
    /** @type {HTMLElement} */ (m.querySelector('.choice-text')).replaceChildren(...lines.map((line) => el('p', '', line)));
    const buttons = choices.map((c, i) => {
      const b = button(c.label, i === choices.length - 1 ? 'btn primary' : 'btn');
      b.dataset.answer = c.key;
      return b;
    });
    const cancel = button('Отмена', 'btn');
    cancel.dataset.answer = 'cancel';
    /** @type {HTMLElement} */ (m.querySelector('.choice-actions')).replaceChildren(cancel, ...buttons);
    const keys = new Set(choices.map((c) => c.key));
    return Modal.ask(m, (answer) => (keys.has(answer) ? answer : null), null, () => {
      setTimeout(() => cancel.focus(), 30);
    });
  },
  /**
   * Shows a question dialog and resolves once with the answer of the pressed button; closing it
   * any other way (backdrop, Escape) gives the fallback.
   * @template T
   * @param {HTMLElement} m @param {(answer: string) => T} decide @param {T} fallback @param {() => void} focus
   * @returns {Promise<T>}
   */
  ask(m, decide, fallback, focus) {
    return new Promise((resolve) => {
      let done = false;
      /** @param {T} v */
      const finish = (v) => {
        if (done) return;
        done = true;
        m.removeEventListener('click', onClick);
        m.removeEventListener('keydown', onKey);
        m.removeEventListener('modal-closed', onClosed);
        resolve(v);
        Modal.close(m.id);
      };
      const onClick = (/** @type {MouseEvent} */ e) => {
        const b = /** @type {HTMLElement} */ (e.target).closest('[data-answer]');
        if (b) finish(decide(/** @type {HTMLElement} */ (b).dataset.answer || ''));
      };
      const onKey = (/** @type {KeyboardEvent} */ e) => {
        if (e.key === 'Enter' && m.id === 'modal-prompt') {
          e.preventDefault();
          finish(decide('ok'));
        }
      };
      const onClosed = () => finish(fallback);
      m.addEventListener('click', onClick);
      m.addEventListener('keydown', onKey);
      m.addEventListener('modal-closed', onClosed);
      Modal.open(m.id);
      focus();
    });
  },
};
