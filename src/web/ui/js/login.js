// @ts-check
// The login form: shown when the service has a password and this browser has no session, and
// again whenever a request is answered 401 later on. The session itself is an HttpOnly cookie
// the page never sees.
import { API } from './api.js';
import { byId, errorText } from './dom.js';

/** @type {Promise<void> | null} */
let shown = null;

/**
 * Resolves once the service lets this browser in: at once when the login is off or a session
 * is open, otherwise after the form was filled in with the right password.
 * @returns {Promise<{enabled: boolean}>}
 */
export async function ensureLogin() {
  const status = await API.loginStatus();
  if (status.enabled && !status.session) await showLogin();
  return { enabled: !!status.enabled };
}

/**
 * Covers the editor with the form until a login succeeds. Calls while it is shown share it.
 * @returns {Promise<void>}
 */
export function showLogin() {
  if (shown) return shown;
  const screen = byId('login');
  const form = /** @type {HTMLFormElement} */ (byId('login-form'));
  const input = /** @type {HTMLInputElement} */ (byId('login-password'));
  const error = byId('login-error');
  const submit = /** @type {HTMLButtonElement} */ (byId('login-submit'));
  error.textContent = '';
  input.value = '';
  screen.hidden = false;
  input.focus();
  shown = new Promise((resolve) => {
    form.onsubmit = async (e) => {
      e.preventDefault();
      submit.disabled = true;
      error.textContent = '';
      try {
        await API.login(input.value);
        input.value = '';
        screen.hidden = true;
        form.onsubmit = null;
        shown = null;
        resolve();
      } catch (err) {
        error.textContent = errorText(err);
        input.select();
      } finally {
        submit.disabled = false;
      }
    };
  });
  return shown;
}
