// @ts-check
// API client and live link of the editor.

/** @type {(() => void) | null} */
let onUnauthorized = null;

/**
 * Called whenever the service answers 401 outside the login itself: the session ended (logout
 * in another tab, restart of the service, expiry) and the user has to log in again.
 * @param {() => void} handler
 */
export function setUnauthorizedHandler(handler) {
  onUnauthorized = handler;
}

/**
 * One request to the service. Replies are read as text first so that an empty body or a
 * non-JSON error page from a proxy still gives the user a readable message.
 * @param {string} method
 * @param {string} path
 * @param {any} [body]
 * @param {Record<string, string>} [headers]
 * @returns {Promise<any>}
 */
export async function apiRequest(method, path, body, headers) {
  /** @type {Record<string, string>} */
  const sent = { ...headers };
  /** @type {RequestInit} */
  const init = { method, headers: sent };
  if (body !== undefined) {
    sent['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res, text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch {
    // The browser names a refused or broken connection in its own words ("Failed to fetch").
    throw unreachable();
  }
  let data = null;
  if (text !== '') {
    try {
      data = JSON.parse(text);
    } catch {
      data = { raw: text };
    }
  }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' ? data.error : `${res.status} ${res.statusText}`;
    if (res.status === 401 && path !== '/api/login' && onUnauthorized) onUnauthorized();
    const err = /** @type {Error & {status?: number}} */ (new Error(message));
    err.status = res.status;
    throw err;
  }
  return data;
}

export const UNREACHABLE_TEXT = 'Не удаётся связаться со службой: она остановлена или сеть недоступна';

/** The error of a request that never got an answer. */
function unreachable() {
  const err = /** @type {Error & {status?: number, unreachable?: boolean}} */ (new Error(UNREACHABLE_TEXT));
  err.status = 0;
  err.unreachable = true;
  return err;
}

/** Whether a failed request never reached the service. @param {any} err */
export const isUnreachable = (err) => !!(err && err.unreachable);

/** @param {Record<string, any>} params */
function formEncode(params) {
  const form = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null) form.append(key, String(value));
  }
  return form.toString();
}

export const API = {
  /** @returns {Promise<{enabled: boolean, session: boolean}>} */
  loginStatus: () => apiRequest('GET', '/api/login'),
  /** @param {string} password */
  login: (password) => apiRequest('POST', '/api/login', { password }),
  logout: () => apiRequest('POST', '/api/logout'),
  bootstrap: () => apiRequest('GET', '/api/bootstrap'),
  catalog: () => apiRequest('GET', '/api/catalog'),
  scenarios: () => apiRequest('GET', '/api/scenarios'),
  /** @param {string} id */
  scenario: (id) => apiRequest('GET', '/api/scenarios/' + id),
  /**
   * A save that the service refuses with 412 when the stored scenario's updatedAt is no longer
   * base (0: the scenario must not exist yet); without base it is made whatever is stored.
   * @param {any} scenario @param {number} [base]
   */
  saveScenario: (scenario, base) => apiRequest('POST', '/api/scenarios', scenario,
    base === undefined ? undefined : { 'If-Match': `"${base}"` }),
  /** @param {string} id */
  deleteScenario: (id) => apiRequest('DELETE', '/api/scenarios/' + id),
  /** @param {string} id @param {string} nodeId @param {string} payload */
  trigger: (id, nodeId, payload) => apiRequest('POST', `/api/scenarios/${id}/trigger`, { nodeId, payload }),
  /** The kept runs of a scenario, newest first, and the events its triggers filtered out. @param {string} id */
  runs: (id) => apiRequest('GET', `/api/scenarios/${id}/runs`),
  /** One run with its steps. @param {string} id @param {number} run */
  run: (id, run) => apiRequest('GET', `/api/scenarios/${id}/runs/${run}`),
  /** @param {string} id @param {{id: string, x: number, y: number}[]} positions */
  layout: (id, positions) => apiRequest('POST', `/api/scenarios/${id}/layout`, { positions }),
  /** @param {any} settings */
  settings: (settings) => apiRequest('POST', '/api/settings', settings),
  /** @param {any} command */
  publish: (command) => apiRequest('POST', '/api/publish', command),
  exportUrl: () => '/api/export',
  exportBundle: () => apiRequest('GET', '/api/export'),
  /** Replaces every stored scenario, or with merge adds and updates only. @param {any} bundle @param {boolean} [merge] */
  importBundle: (bundle, merge) => apiRequest('POST', '/api/import' + (merge ? '?mode=merge' : ''), bundle),
  /** @param {any} location */
  location: (location) => apiRequest('POST', '/api/settings/location', location),
  /** @param {string} query */
  geoSearch: (query) => apiRequest('GET', '/api/geo/search?q=' + encodeURIComponent(query)),
  /** @param {Record<string, any>} params */
  sunPreview: (params) => apiRequest('GET', '/api/sun/preview?' + formEncode(params)),
  /** @param {{token: string, chats: string[]}} body */
  telegramSave: (body) => apiRequest('POST', '/api/settings/telegram', body),
  /** @param {string} token */
  telegramChats: (token) => apiRequest('GET', '/api/telegram/chats' + (token ? '?token=' + encodeURIComponent(token) : '')),
  /** @param {{token: string, chats: string[]}} body */
  telegramTest: (body) => apiRequest('POST', '/api/telegram/test', body),
  /** @param {string} type */
  help: (type) => apiRequest('GET', '/api/help/' + encodeURIComponent(type)),
  vars: () => apiRequest('GET', '/api/vars'),
  /** @param {any} variable */
  setVar: (variable) => apiRequest('POST', '/api/vars', variable),
  /** @param {string} id */
  history: (id) => apiRequest('GET', `/api/scenarios/${id}/history`),
  /** Scenarios that are gone but kept in the history, each with its newest version. */
  removedScenarios: () => apiRequest('GET', '/api/history'),
  /** @param {string} id @param {number|string} stamp */
  historyVersion: (id, stamp) => apiRequest('GET', `/api/scenarios/${id}/history/${stamp}`),
};

/**
 * The live channel: reconnects forever with a capped exponential back-off. It never sends.
 */
export class LiveLink {
  /**
   * @param {(event: any) => void} onEvent
   * @param {(open: boolean) => void} onState
   */
  constructor(onEvent, onState) {
    this.onEvent = onEvent;
    this.onState = onState;
    this.retries = 0;
    /** @type {WebSocket|null} */
    this.socket = null;
    /** @type {number|undefined} */
    this.timer = undefined;
    this.connect();
  }

  /** Wait before the next attempt after n failed ones. @param {number} n */
  static delay(n) {
    return Math.min(8000, 500 * Math.pow(2, n));
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(`${scheme}//${location.host}/ws`);
    this.socket = socket;
    socket.onopen = () => {
      this.retries = 0;
      this.onState(true);
    };
    socket.onmessage = (msg) => {
      let event;
      try {
        event = JSON.parse(msg.data);
      } catch {
        return;
      }
      this.onEvent(event);
    };
    // An error is always followed by close in browsers, but closing here makes sure of it.
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.onState(false);
      const wait = LiveLink.delay(this.retries);
      this.retries += 1;
      this.timer = window.setTimeout(() => this.connect(), wait);
    };
  }
}
