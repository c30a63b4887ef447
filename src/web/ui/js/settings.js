// @ts-check
// The settings dialog: broker, location (city search and sun check) and Telegram (chat finder
// and test message).
import { API } from './api.js';
import { button, byId, el, errorText, splitList } from './dom.js';
import { Modal, toast } from './modal.js';

const CITY_SEARCH_MS = 350;

/** @param {any} v A coordinate of 0 (nothing known) shows as an empty field. */
const coordText = (v) => (Number(v) ? String(v) : '');
/** @param {string} text 0 for an empty or unreadable field. */
const coordValue = (text) => {
  const n = Number(String(text).trim());
  return String(text).trim() !== '' && Number.isFinite(n) ? n : 0;
};

/**
 * What tells brokers apart, as the service compares them before it keeps a stored password:
 * scheme (aliases merged, tcp when none), host without case, port (the scheme's own when none).
 * @param {string} text
 */
export function brokerIdentity(text) {
  let rest = String(text || '').trim();
  let scheme = 'tcp';
  const sep = rest.indexOf('://');
  if (sep >= 0) {
    scheme = rest.slice(0, sep).toLowerCase();
    rest = rest.slice(sep + 3);
  }
  /** @type {Record<string, [string, string]>} */
  const schemes = { tcp: ['tcp', '1883'], mqtt: ['tcp', '1883'], ssl: ['ssl', '8883'], tls: ['ssl', '8883'],
    mqtts: ['ssl', '8883'], ws: ['ws', '80'], wss: ['wss', '443'] };
  if (!schemes[scheme]) return String(text || '').trim();
  let port;
  [scheme, port] = schemes[scheme];
  if (scheme === 'ws' || scheme === 'wss') rest = rest.split('/')[0];
  rest = rest.replace(/\/+$/, '');
  let host = rest;
  const m = /^\[([^\]]*)\](?::(.*))?$/.exec(rest);
  if (m) {
    host = m[1];
    if (m[2] !== undefined) port = m[2];
  } else if (rest.lastIndexOf(':') >= 0) {
    host = rest.slice(0, rest.lastIndexOf(':'));
    port = rest.slice(rest.lastIndexOf(':') + 1);
  }
  port = port.replace(/^0+(?=.)/, '');
  return `${scheme}://${host.toLowerCase()}:${port}`;
}

/**
 * @typedef {{settings: any, location: any, telegram: any, graph: any}} SettingsHost
 */

export class SettingsDialog {
  /** @param {SettingsHost} app */
  constructor(app) {
    this.app = app;
    this.pane = 'broker';
    /** @type {number|undefined} */
    this.cityTimer = undefined;
  }

  open() {
    const s = this.app.settings || {};
    byId('set-broker').value = s.broker || '';
    byId('set-prefix').value = s.prefix || '';
    byId('set-login').value = s.username || '';
    byId('set-password').value = '';
    byId('set-client').value = s.clientId || '';
    this.showPrefix();
    this.showPasswordHint();
    const loc = this.app.location || {};
    byId('loc-city').value = loc.city || '';
    byId('loc-lat').value = coordText(loc.lat);
    byId('loc-lon').value = coordText(loc.lon);
    byId('loc-preview').textContent = '';
    byId('loc-preview').classList.remove('field-error');
    byId('tg-token').value = '';
    byId('tg-chats').value = ((this.app.telegram && this.app.telegram.chats) || []).join(', ');
    this.showTokenState();
    byId('tg-found').replaceChildren();
    this.showPane(this.pane);
    Modal.open('modal-settings');
  }

  /** @param {string} pane */
  showPane(pane) {
    this.pane = pane;
    for (const t of byId('modal-settings').querySelectorAll('.dialog-tab')) {
      t.classList.toggle('active', /** @type {HTMLElement} */ (t).dataset.pane === pane);
    }
    for (const p of byId('modal-settings').querySelectorAll('.pane')) {
      /** @type {HTMLElement} */ (p).hidden = /** @type {HTMLElement} */ (p).dataset.pane !== pane;
    }
  }

  showPrefix() {
    byId('set-prefix-preview').textContent = byId('set-prefix').value.trim() || 'demo';
  }

  /** A new address with an empty password loses the stored one: say so before it is saved. */
  showPasswordHint() {
    const saved = (this.app.settings && this.app.settings.broker) || '';
    const moved = brokerIdentity(byId('set-broker').value) !== brokerIdentity(saved);
    byId('set-password-hint').hidden = !moved || byId('set-password').value !== '';
  }

  showTokenState() {
    byId('tg-state').textContent = this.app.telegram && this.app.telegram.hasToken
      ? 'токен сохранён — оставьте поле пустым, чтобы не менять'
      : 'токен ещё не задан';
  }

  async connect() {
    const body = {
      broker: byId('set-broker').value.trim(),
      prefix: byId('set-prefix').value.trim(),
      username: byId('set-login').value.trim(),
      password: byId('set-password').value,
      clientId: byId('set-client').value.trim(),
    };
    try {
      const res = await API.settings(body);
      this.app.settings = (res && res.settings) || this.app.settings;
      Modal.close('modal-settings');
      toast('Настройки применены, подключаюсь…');
      // The service dropped the stored password (another broker); shown as long as an error.
      if (res && res.note) toast(res.note, true);
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  /** Every keystroke restarts the wait; the search runs once typing pauses. */
  cityTyped() {
    clearTimeout(this.cityTimer);
    this.cityTimer = window.setTimeout(async () => {
      const q = byId('loc-city').value.trim();
      if ([...q].length < 2) return;
      try {
        const places = (await API.geoSearch(q)) || [];
        byId('loc-city-list').replaceChildren(...places.map((/** @type {any} */ p) => {
          const o = document.createElement('option');
          o.value = p.name;
          o.label = `${p.country || ''} ${Number(p.lat).toFixed(2)}, ${Number(p.lon).toFixed(2)}`;
          return o;
        }));
      } catch {
        /* the suggestions stay as they were */
      }
    }, CITY_SEARCH_MS);
  }

  async checkSun() {
    const preview = byId('loc-preview');
    preview.classList.remove('field-error');
    preview.textContent = 'считаю…';
    const lat = byId('loc-lat').value.trim();
    const lon = byId('loc-lon').value.trim();
    const params = lat !== '' && lon !== '' ? { lat, lon } : { city: byId('loc-city').value.trim() };
    try {
      const r = await API.sunPreview(params);
      byId('loc-lat').value = String(r.lat);
      byId('loc-lon').value = String(r.lon);
      preview.textContent = r.sunrise ? `сегодня: восход ${r.sunrise} · полдень ${r.noon} · закат ${r.sunset}` : r.note || '';
    } catch (err) {
      preview.classList.add('field-error');
      preview.textContent = errorText(err);
    }
  }

  async saveLocation() {
    const body = {
      city: byId('loc-city').value.trim(),
      lat: coordValue(byId('loc-lat').value),
      lon: coordValue(byId('loc-lon').value),
    };
    try {
      const res = await API.location(body);
      this.app.location = (res && res.location) || body;
      byId('loc-lat').value = coordText(this.app.location.lat);
      byId('loc-lon').value = coordText(this.app.location.lon);
      toast('Местоположение сохранено');
      // Sun blocks that follow the service's location show its city.
      if (this.app.graph) this.app.graph.redrawAll();
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  chats() {
    return splitList(byId('tg-chats').value);
  }

  async findChats() {
    const found = byId('tg-found');
    found.replaceChildren(el('span', 'muted', 'ищу…'));
    try {
      const list = (await API.telegramChats(byId('tg-token').value.trim())) || [];
      if (!list.length) {
        found.replaceChildren(el('span', 'muted', 'пусто: напишите боту сообщение и повторите'));
        return;
      }
      const chosen = this.chats();
      found.replaceChildren(...list.map((/** @type {any} */ c) => {
        const id = String(c.id);
        const chip = button(`${c.title || ''} (${id})`, 'chip');
        chip.dataset.action = 'telegram-chip';
        chip.dataset.chat = id;
        chip.classList.toggle('on', chosen.includes(id));
        return chip;
      }));
    } catch (err) {
      found.replaceChildren(el('span', 'field-error', errorText(err)));
    }
  }

  /** @param {HTMLElement} chip */
  addChat(chip) {
    const id = chip.dataset.chat || '';
    const chats = this.chats();
    if (id && !chats.includes(id)) chats.push(id);
    byId('tg-chats').value = chats.join(', ');
    chip.classList.add('on');
  }

  async testTelegram() {
    try {
      const res = await API.telegramTest({ token: byId('tg-token').value.trim(), chats: this.chats() });
      if (res && res.sent !== undefined && res.sent !== null) toast(`Бот ${res.bot}: сообщение отправлено`);
      else toast(`Бот ${res && res.bot}: ` + ((res && res.note) || 'токен верен'));
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  async saveTelegram() {
    try {
      const res = await API.telegramSave({ token: byId('tg-token').value.trim(), chats: this.chats() });
      this.app.telegram = (res && res.telegram) || this.app.telegram;
      byId('tg-state').textContent = this.app.telegram && this.app.telegram.hasToken ? 'токен сохранён' : 'токен ещё не задан';
      byId('tg-token').value = '';
      toast('Настройки Telegram сохранены');
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  /** The controls of the dialog, by their data-action. */
  actions() {
    return {
      'settings-pane': (/** @type {HTMLElement} */ t) => this.showPane(t.dataset.pane || 'broker'),
      'settings-prefix': { input: () => this.showPrefix() },
      'settings-broker': { input: () => this.showPasswordHint() },
      'settings-connect': () => this.connect(),
      'location-city': { input: () => this.cityTyped() },
      'location-check': () => this.checkSun(),
      'location-save': () => this.saveLocation(),
      'telegram-find': () => this.findChats(),
      'telegram-chip': (/** @type {HTMLElement} */ t) => this.addChat(t),
      'telegram-test': () => this.testTelegram(),
      'telegram-save': () => this.saveTelegram(),
    };
  }
}
