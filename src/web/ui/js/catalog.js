// @ts-check
// The device catalogue of the service with the lookups the editor needs.

export class DeviceCatalog {
  /** @param {any} raw */
  constructor(raw) {
    this.raw = raw || {};
    /** @type {Map<string, any>} */
    this.byId = new Map();
    for (const d of [...(this.raw.devices || []), ...(this.raw.extra || [])]) {
      if (d && d.id && !this.byId.has(d.id)) this.byId.set(d.id, d);
    }
    this.prefix = this.raw.prefix || 'demo';
    /** @type {Map<boolean, {title: string, devices: any[]}[]>} the catalogue never changes, so its groups are sorted once */
    this.groupedCache = new Map();
    /** @type {Map<string, string>} lower-case "name id" of each device, what a search matches against */
    this.searchKeys = new Map();
  }

  /** @param {string} id */
  get(id) {
    return this.byId.get(id) || null;
  }

  /** @param {string} id */
  name(id) {
    if (!id) return '—';
    const d = this.byId.get(id);
    return (d && d.name) || id;
  }

  /** @param {any} d */
  static writable(d) {
    const props = d.props || [];
    return props.length === 0 || props.some((/** @type {any} */ p) => p.writable);
  }

  /** @param {boolean} writableOnly @returns {{title: string, devices: any[]}[]} */
  grouped(writableOnly) {
    const known = this.groupedCache.get(writableOnly);
    if (known) return known;
    const built = this.group(writableOnly);
    this.groupedCache.set(writableOnly, built);
    return built;
  }

  /**
   * The groups with only the devices whose name or id holds the query (any case); empty groups
   * are left out. @param {boolean} writableOnly @param {string} query
   * @returns {{title: string, devices: any[]}[]}
   */
  search(writableOnly, query) {
    const q = query.trim().toLowerCase();
    const all = this.grouped(writableOnly);
    if (!q) return all;
    /** @type {{title: string, devices: any[]}[]} */
    const out = [];
    for (const g of all) {
      const devices = g.devices.filter((d) => this.searchKey(d).includes(q));
      if (devices.length) out.push({ title: g.title, devices });
    }
    return out;
  }

  /** @param {any} d */
  searchKey(d) {
    let key = this.searchKeys.get(d.id);
    if (key === undefined) {
      key = `${d.name || ''} ${d.id}`.toLowerCase();
      this.searchKeys.set(d.id, key);
    }
    return key;
  }

  /** @param {boolean} writableOnly @returns {{title: string, devices: any[]}[]} */
  group(writableOnly) {
    /** @type {Map<string, any[]>} */
    const groups = new Map();
    for (const d of this.byId.values()) {
      if (writableOnly && !DeviceCatalog.writable(d)) continue;
      const title = d.groupTitle || 'Прочее';
      if (!groups.has(title)) groups.set(title, []);
      /** @type {any[]} */ (groups.get(title)).push(d);
    }
    const collator = new Intl.Collator('ru');
    return [...groups.entries()].sort((a, b) => collator.compare(a[0], b[0])).map(([title, devices]) => ({ title, devices }));
  }

  /** @param {string} deviceId @returns {any[]} */
  properties(deviceId) {
    const d = this.byId.get(deviceId);
    const described = (d && d.props) || [];
    const names = new Set(described.map((/** @type {any} */ p) => p.name));
    const list = [...described];
    for (const s of (d && d.seen) || []) {
      if (!names.has(s)) {
        names.add(s);
        list.push({ name: s, title: s, kind: 'string' });
      }
    }
    if (!list.length) return [{ name: 'State', title: 'Состояние', kind: 'bool' }];
    return list;
  }

  /** @param {string} deviceId @param {string} property */
  propertySpec(deviceId, property) {
    return this.properties(deviceId).find((p) => p.name === property) || null;
  }
}
