// @ts-check
// The side panel: the device list with live values, and the shared variables shown instead of
// it by the 𝑥 button. The device list is virtual: a home of thousands of devices keeps only the
// rows in view in the page.
import { API } from './api.js';
import { byId, cut, el } from './dom.js';
import { VirtualList } from './vlist.js';

const DEVICE_ACCENT = '#6b8199';
const VARS_REFRESH_MS = 400;
// Height of every row of the list, group titles included; style.css draws the rows to it.
export const DEVICE_ROW_PX = 40;

/** @typedef {{title: string} | {device: any}} DeviceListItem */

export class DevicesPanel {
  /** @param {{catalog: () => import('./catalog.js').DeviceCatalog, values: Map<string, any>}} opts */
  constructor(opts) {
    this.catalog = opts.catalog;
    this.values = opts.values;
    /** @type {any[]} */
    this.vars = [];
    this.showingVars = false;
    /** @type {number|undefined} */
    this.varsTimer = undefined;
    /** @type {VirtualList<DeviceListItem>|null} built on first use, when the page is there */
    this.list = null;
    /** the search the list shows */
    this.query = '';
  }

  /** @param {any} d */
  primaryValue(d) {
    for (const p of this.catalog().properties(d.id)) {
      const v = this.values.get(d.id + '/' + p.name);
      if (v) return v;
    }
    return null;
  }

  renderDevices() {
    if (!this.list) {
      this.list = new VirtualList({
        box: byId('device-list'),
        rowHeight: DEVICE_ROW_PX,
        render: (/** @type {DeviceListItem} */ item) => ('device' in item ? this.deviceRow(item.device) : el('div', 'device-group-title', item.title)),
      });
    }
    const query = byId('device-search').value;
    /** @type {DeviceListItem[]} */
    const items = [];
    for (const g of this.catalog().search(false, query)) {
      items.push({ title: g.title });
      for (const d of g.devices) items.push({ device: d });
    }
    // A new search starts at the top; a new catalogue under the same search keeps the place.
    this.list.setItems(items, query === this.query);
    this.query = query;
  }

  /** @param {any} d */
  deviceRow(d) {
    const row = el('div', 'device-row');
    row.dataset.id = d.id;
    row.style.setProperty('--accent', d.accent || DEVICE_ACCENT);
    const names = el('div', 'device-names');
    names.append(el('div', 'device-name', d.name || d.id), el('div', 'device-id', d.id));
    const value = el('div', 'device-value');
    this.fillValueCell(value, d);
    row.append(el('span', 'device-icon', d.icon || '▪'), names, value);
    return row;
  }

  /** @param {HTMLElement} cell @param {any} d */
  fillValueCell(cell, d) {
    const v = this.primaryValue(d);
    cell.textContent = v ? cut(v.raw, 12) : '—';
    cell.classList.toggle('on', !!(v && v.hasBool && v.bool));
  }

  /** Refreshes the value cell of one device with a flash; a device out of view gets it when it scrolls in. @param {string} id */
  flashDevice(id) {
    const row = byId('device-list').querySelector(`.device-row[data-id="${CSS.escape(id)}"]`);
    const d = this.catalog().get(id);
    if (!row || !d) return;
    const cell = /** @type {HTMLElement} */ (row.querySelector('.device-value'));
    this.fillValueCell(cell, d);
    cell.classList.remove('flash');
    void cell.offsetWidth; // restart the flash animation
    cell.classList.add('flash');
  }

  /** @param {any[]} vars */
  setVars(vars) {
    this.vars = Array.isArray(vars) ? vars : [];
    this.renderVars();
  }

  renderVars() {
    const box = byId('vars-list');
    if (!this.vars.length) {
      box.replaceChildren(el('p', 'muted', 'Переменных пока нет. Их создают блоки «Задать переменную».'));
    } else {
      box.replaceChildren(...this.vars.map((v) => {
        const row = el('div', 'var-row');
        row.dataset.name = v.name;
        const name = el('span', 'var-name', v.name);
        if (v.persist) {
          const pin = el('span', 'var-pin', '📌');
          pin.title = 'хранится после перезапуска';
          name.appendChild(pin);
        }
        row.append(name, el('span', 'var-value', v.value));
        return row;
      }));
    }
    byId('known-vars').replaceChildren(...this.vars.map((v) => {
      const o = document.createElement('option');
      o.value = v.name;
      return o;
    }));
  }

  /** Asks for the variables once the requests have paused for a moment; a failure keeps the list. */
  refreshVarsSoon() {
    clearTimeout(this.varsTimer);
    this.varsTimer = window.setTimeout(async () => {
      try {
        this.setVars((await API.vars()) || []);
      } catch {
        /* the list stays as it was */
      }
    }, VARS_REFRESH_MS);
  }

  toggle() {
    this.showingVars = !this.showingVars;
    byId('vars-list').hidden = !this.showingVars;
    byId('device-list').hidden = this.showingVars;
    byId('device-search').hidden = this.showingVars;
    byId('side-title').textContent = this.showingVars ? 'Переменные' : 'Устройства';
    if (this.showingVars) this.refreshVarsSoon();
  }
}
