// @ts-check
// The application object: builds the page, keeps the drafts, talks to the service and the
// live channel, and ties the canvas and the inspector together. Loaded last.
'use strict';

const STORAGE_KEY = 'zorv.openScenario';
const TOAST_MS = 2600;
const TOAST_ERROR_MS = 5200;
const TOAST_FADE_MS = 300;
const LAYOUT_SAVE_MS = 700;
const VARS_REFRESH_MS = 400;
const BADGE_FLASH_MS = 800;
const JOURNAL_MAX = 400;
const CONSOLE_OPEN_PX = 210;
const CONSOLE_CLOSED_PX = 34;
const DEFAULT_ACCENT = '#35b6f7';
const DEVICE_ACCENT = '#6b8199';

const PALETTE_GROUPS = [
  ['trigger', 'Источники событий'],
  ['condition', 'Условия'],
  ['logic', 'Логика'],
  ['action', 'Действия'],
];

/** @param {string} text @param {boolean} [error] */
function toast(text, error) {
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
const Modal = {
  /** @type {(() => void)[]} answers owed to dialogs that are closed from outside */
  pending: [],
  /** @param {string} id */
  open(id) {
    const m = document.getElementById(id);
    if (m) m.hidden = false;
  },
  /** @param {string} id */
  close(id) {
    const m = document.getElementById(id);
    if (!m || m.hidden) return;
    m.hidden = true;
    m.dispatchEvent(new CustomEvent('modal-closed'));
  },
  closeAll() {
    for (const m of document.querySelectorAll('.modal')) Modal.close(m.id);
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

/** The device catalogue of the service with the lookups the editor needs. */
class DeviceCatalog {
  /** @param {any} raw */
  constructor(raw) {
    this.raw = raw || {};
    /** @type {Map<string, any>} */
    this.byId = new Map();
    for (const d of [...(this.raw.devices || []), ...(this.raw.extra || [])]) {
      if (d && d.id && !this.byId.has(d.id)) this.byId.set(d.id, d);
    }
    this.prefix = this.raw.prefix || 'demo';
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

// ---- block faces ----

/** @param {any} v */
const isAbsent = (v) => v === undefined || v === null;
/** @param {any} v */
const isEmpty = (v) => isAbsent(v) || v === '' || v === 0 || v === false;
/** @param {any} v @param {any} dflt */
const orAbsent = (v, dflt) => (isAbsent(v) ? dflt : v);
/** @param {any} v @param {any} dflt */
const orEmpty = (v, dflt) => (isEmpty(v) ? dflt : v);
/** @param {any} text @param {number} n */
function cut(text, n) {
  const s = String(text ?? '');
  const chars = [...s];
  return chars.length > n ? chars.slice(0, n).join('') + '…' : s;
}

/** @param {any} v */
function formatDuration(v) {
  let n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : 0;
  if (!Number.isFinite(n)) n = 0;
  if (n >= 3600000 && n % 3600000 === 0) return `${n / 3600000} ч`;
  if (n >= 60000 && n % 60000 === 0) return `${n / 60000} мин`;
  if (n >= 1000 && n % 1000 === 0) return `${n / 1000} с`;
  return `${n} мс`;
}

const WEEKDAY_NAMES = ['Вс', 'Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб'];
/** @param {any} days */
function formatDays(days) {
  if (!Array.isArray(days) || !days.length) return 'ежедневно';
  const set = [...new Set(days.map(Number).filter((d) => Number.isInteger(d) && d >= 0 && d <= 6))];
  set.sort((a, b) => ((a + 6) % 7) - ((b + 6) % 7));
  return set.map((d) => WEEKDAY_NAMES[d]).join(' ');
}

const OP_TEXT = { eq: 'равно', ne: 'не равно', gt: 'больше', gte: 'больше или равно', lt: 'меньше', lte: 'меньше или равно', contains: 'содержит' };
/** @param {any} op */
const opText = (op) => /** @type {any} */ (OP_TEXT)[op] || 'равно';

/** Face segments: plain, bold device name, accent value, warning. @param {any} t */
const P = (t) => ({ t: String(t ?? '') });
/** @param {any} t */
const B = (t) => ({ t: String(t ?? ''), k: 'b' });
/** @param {any} t */
const A = (t) => ({ t: String(t ?? ''), k: 'a' });
/** @param {string} t */
const W = (t) => [[{ t, k: 'w' }]];

const LIVE_TYPES = new Set(['device_event', 'device_condition', 'device_action', 'toggle', 'set_value']);

class App {
  constructor() {
    /** @type {Record<string, any>} */
    this.specs = {};
    this.catalog = new DeviceCatalog(null);
    /** @type {Map<string, any>} */
    this.values = new Map();
    /** @type {any[]} */
    this.scenarios = [];
    /** @type {Map<string, any>} */
    this.drafts = new Map();
    /** @type {string|null} */
    this.currentId = null;
    this.logCount = 0;
    /** @type {any[]} */
    this.vars = [];
    this.settings = {};
    this.location = {};
    this.telegram = {};
    this.transferMode = 'export';
    this.transferScope = 'current';
    /** @type {any} */
    this.status = null;
    this.linkDown = false;
    /** @type {number|undefined} */
    this.layoutTimer = undefined;
    /** @type {number|undefined} */
    this.varsTimer = undefined;
    /** @type {number|undefined} */
    this.badgeTimer = undefined;
    this.consoleOpen = false;
    this.showingVars = false;
    /** @type {Set<string>} block ids whose faces wait for the next frame */
    this.dirtyFaces = new Set();
    /** @type {Set<string>} device ids whose list rows wait for the next frame */
    this.dirtyRows = new Set();
    this.frame = 0;
    /** @type {any} */
    this.graph = null;
    /** @type {any} */
    this.inspector = null;
    /** @type {{kind: string, id?: string}|null} */
    this.menuTarget = null;
    /** @type {string|null} */
    this.menuTab = null;
    /** @type {string|null} */
    this.menuType = null;
    /** @type {LiveLink|null} */
    this.link = null;
  }

  /** @param {string} id @returns {any} */
  $(id) {
    return document.getElementById(id);
  }

  // ---- start-up ----

  async start() {
    this.setConsole(false);
    try {
      const boot = await API.bootstrap();
      this.$('version').textContent = boot.version || '—';
      for (const s of boot.specs || []) this.specs[s.type] = s;
      this.catalog = new DeviceCatalog(boot.catalog);
      for (const v of boot.values || []) this.values.set(v.deviceId + '/' + v.property, v);
      this.scenarios = boot.scenarios || [];
      this.settings = boot.settings || {};
      this.location = boot.location || {};
      this.telegram = boot.telegram || {};
      this.vars = boot.vars || [];
      this.status = boot.status || null;

      this.graph = new GraphEditor({
        stage: this.$('stage'), viewport: this.$('viewport'), nodeLayer: this.$('nodes'),
        wireLayer: this.$('wire-layer'), pulseLayer: this.$('pulse-layer'), draftWire: this.$('draft-wire'),
        specs: this.specs,
        describe: (n) => this.describe(n),
        liveOf: (n) => this.liveOf(n),
        onSelect: (n) => this.inspector && this.inspector.show(n),
        onChange: (kind) => {
          if (kind === 'layout') this.onLayoutChange();
          else this.markDirty();
          this.updateEmpty();
        },
        onRun: (n) => this.runNode(n),
        onContext: (x, y, target) => this.showCanvasMenu(x, y, target),
      });
      this.inspector = new Inspector({
        body: this.$('inspector'), title: this.$('inspector-title'), deleteButton: this.$('btn-delete-node'),
        specs: this.specs, catalog: this.catalog, app: this,
        onChange: (/** @type {string} */ id, /** @type {any} */ patch) => {
          this.graph.updateNode(id, patch);
        },
      });

      this.renderPalette();
      this.renderTabs();
      this.renderDevices();
      this.renderVars();
      for (const entry of boot.logs || []) this.appendLog(entry, false);
      this.renderLink();
      this.bindControls();

      this.syncDrafts();
      this.updateDeploy();

      if (this.scenarios.length) {
        let remembered = null;
        try {
          remembered = localStorage.getItem(STORAGE_KEY);
        } catch {
          /* storage disabled */
        }
        const target = this.scenarios.find((s) => s.id === remembered) || this.scenarios[0];
        await this.openScenario(target.id);
      } else {
        this.newScenario();
      }

      this.link = new LiveLink((e) => this.onEvent(e), (open) => {
        this.linkDown = !open;
        if (!open) this.renderLink();
      });
    } catch (err) {
      toast('Не удалось запустить интерфейс: ' + errorText(err), true);
    }
  }

  // ---- drafts ----

  get current() {
    return this.currentId ? this.drafts.get(this.currentId) || null : null;
  }

  /** @param {any} d */
  static pending(d) {
    return !!(d && (d.dirty || d.isNew));
  }

  capture() {
    const d = this.current;
    if (!d || !d.loaded) return;
    const data = this.graph.toJSON();
    d.nodes = data.nodes;
    d.wires = data.wires;
    const name = this.$('scenario-name').value.trim();
    if (name) d.name = name;
    d.enabled = this.$('scenario-enabled').checked;
  }

  syncDrafts() {
    const ids = new Set();
    for (const s of this.scenarios) {
      ids.add(s.id);
      const d = this.drafts.get(s.id);
      if (!d) {
        this.drafts.set(s.id, { id: s.id, name: s.name, enabled: s.enabled, nodes: [], wires: [], loaded: false, dirty: false, isNew: false });
      } else if (!d.dirty && !d.isNew) {
        d.name = s.name;
        d.enabled = s.enabled;
      }
    }
    for (const [id, d] of [...this.drafts]) {
      if (!d.isNew && !ids.has(id)) this.drafts.delete(id);
    }
    const cur = this.current;
    if (cur && !cur.dirty && !cur.isNew) this.showDraftHeader(cur);
    if (this.currentId && !this.drafts.has(this.currentId)) this.currentId = null;
  }

  /** @param {any} d */
  showDraftHeader(d) {
    const field = this.$('scenario-name');
    if (document.activeElement !== field) field.value = d.name;
    this.$('scenario-enabled').checked = !!d.enabled;
  }

  /** @param {string} id */
  /**
   * Fetches a stored scenario into its draft the first time the draft is needed.
   * @returns {Promise<boolean>} false when the service could not give it (a toast says why)
   */
  async ensureLoaded(d, id) {
    if (d.loaded) return true;
    try {
      const sc = await API.scenario(id);
      d.name = sc.name;
      d.enabled = sc.enabled;
      d.nodes = sc.nodes || [];
      d.wires = sc.wires || [];
      d.loaded = true;
      return true;
    } catch (err) {
      toast(errorText(err), true);
      return false;
    }
  }

  async openScenario(id) {
    if (id === this.currentId) return;
    const d = this.drafts.get(id);
    if (!d) return;
    this.capture();
    if (!(await this.ensureLoaded(d, id))) return;
    this.currentId = id;
    if (!id.startsWith('new_')) {
      try {
        localStorage.setItem(STORAGE_KEY, id);
      } catch {
        /* storage disabled */
      }
    }
    this.showDraftHeader(d);
    this.graph.load(d);
    this.graph.fit();
    this.renderTabs();
    this.updateDeploy();
    this.updateEmpty();
  }

  newScenario() {
    this.capture();
    const names = new Set([...this.drafts.values()].map((d) => d.name));
    let n = 1;
    while (names.has(`Сценарий ${n}`)) n++;
    const id = newId('new_');
    const d = { id, name: `Сценарий ${n}`, enabled: true, nodes: [], wires: [], loaded: true, dirty: false, isNew: true };
    this.drafts.set(id, d);
    this.currentId = id;
    this.showDraftHeader(d);
    this.graph.load(d);
    this.graph.fit();
    this.renderTabs();
    this.updateDeploy();
    this.updateEmpty();
  }

  markDirty() {
    const d = this.current;
    if (d) d.dirty = true;
    this.updateDeploy();
    this.renderTabs();
  }

  onLayoutChange() {
    this.capture();
    const d = this.current;
    if (!d || App.pending(d)) return;
    clearTimeout(this.layoutTimer);
    const id = d.id;
    this.layoutTimer = window.setTimeout(() => {
      const draft = this.drafts.get(id);
      if (!draft) return;
      const positions = (draft.nodes || []).map((/** @type {any} */ n) => ({ id: n.id, x: n.x, y: n.y }));
      API.layout(id, positions).catch(() => {});
    }, LAYOUT_SAVE_MS);
  }

  async deploy() {
    this.capture();
    const pending = [...this.drafts.values()].filter(App.pending);
    if (!pending.length) {
      toast('Изменений нет — применять нечего');
      return;
    }
    /** @type {string[]} */
    const notes = [];
    let applied = 0;
    for (const d of pending) {
      try {
        const res = await API.saveScenario({
          id: d.isNew ? '' : d.id, name: d.name || 'Сценарий', enabled: d.enabled, nodes: d.nodes, wires: d.wires,
        });
        const stored = res && res.scenario ? res.scenario : {};
        if (d.isNew && stored.id) {
          const oldId = d.id;
          this.drafts.delete(oldId);
          d.id = stored.id;
          this.drafts.set(d.id, d);
          if (this.currentId === oldId) {
            this.currentId = d.id;
            try {
              localStorage.setItem(STORAGE_KEY, d.id);
            } catch {
              /* storage disabled */
            }
          }
        }
        d.isNew = false;
        d.dirty = false;
        applied++;
        for (const e of (res && res.errors) || []) {
          if (e && e.scenarioId === d.id) notes.push(`${d.name}: ${e.message}`);
        }
      } catch (err) {
        notes.push(`${d.name}: ${errorText(err)}`);
      }
    }
    try {
      this.scenarios = (await API.scenarios()) || [];
      this.syncDrafts();
    } catch (err) {
      notes.push(errorText(err));
    }
    this.renderTabs();
    this.updateDeploy();
    if (notes.length) toast(notes.join('; '), true);
    else if (applied === 1) toast('Сценарий применён и запущен');
    else toast(`Применено сценариев: ${applied}`);
  }

  updateDeploy() {
    const btn = this.$('btn-deploy');
    const n = [...this.drafts.values()].filter(App.pending).length;
    btn.classList.toggle('pending', n > 0);
    const children = [el('span', 'glyph', '▲'), document.createTextNode(' '), el('span', 'label', 'Применить')];
    if (n > 0) children.push(el('span', 'badge', String(n)));
    btn.replaceChildren(...children);
    btn.title = n > 0 ? 'Сохранить изменения и запустить сценарии (Ctrl+S)' : 'Всё применено';
  }

  /** @param {any} node */
  async runNode(node) {
    const d = this.current;
    if (!d) return;
    if (d.isNew) {
      toast('Сначала нажмите «Применить» — сценарий ещё не запущен', true);
      return;
    }
    if (d.dirty) {
      toast('Изменения не применены: служба работает по прежней версии', true);
      return;
    }
    const props = node.props || {};
    const payload = isAbsent(props.payload) ? 'True' : String(props.payload);
    try {
      await API.trigger(d.id, node.id, payload);
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  updateEmpty() {
    this.$('stage-empty').hidden = !this.graph.isEmpty();
  }

  // ---- tabs ----

  renderTabs() {
    const strip = this.$('tabs-scroll');
    const byId = new Map(this.scenarios.map((s) => [s.id, s]));
    /** @type {HTMLElement[]} */
    const tabs = [];
    for (const d of this.drafts.values()) {
      const tab = el('div', 'tab');
      tab.dataset.id = d.id;
      if (d.id === this.currentId) tab.classList.add('active');
      if (App.pending(d)) tab.classList.add('pending');
      const s = byId.get(d.id);
      const dot = el('span', 'tab-dot');
      if (s && s.error) {
        dot.classList.add('error');
        dot.title = s.error;
      } else if (s && s.running) {
        dot.classList.add('running');
        dot.title = 'работает';
      } else {
        dot.title = s ? 'выключен' : 'ещё не применён';
      }
      tab.append(dot, el('span', 'tab-name', d.name));
      if (App.pending(d)) {
        const mark = el('span', 'tab-mark', '•');
        mark.title = 'изменения не применены';
        tab.appendChild(mark);
      }
      tabs.push(tab);
    }
    strip.replaceChildren(...tabs);
    const active = strip.querySelector('.tab.active');
    if (active) active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  /** @param {string} id */
  async renameTab(id) {
    const d = this.drafts.get(id);
    if (!d) return;
    const name = await Modal.prompt(d.name, 'Переименовать сценарий');
    if (!name) return;
    d.name = name;
    d.dirty = true;
    if (id === this.currentId) this.$('scenario-name').value = name;
    this.renderTabs();
    this.updateDeploy();
  }

  /** @param {string} id */
  async duplicateTab(id) {
    this.capture();
    const src = this.drafts.get(id);
    if (!src) return;
    if (!(await this.ensureLoaded(src, id))) return;
    const copyId = newId('new_');
    this.drafts.set(copyId, {
      id: copyId, name: src.name + ' (копия)', enabled: src.enabled, nodes: deepCopy(src.nodes || []), wires: deepCopy(src.wires || []),
      loaded: true, dirty: false, isNew: true,
    });
    await this.openScenario(copyId);
    toast('Создана копия — нажмите «Применить», чтобы запустить');
  }

  /** @param {string} id */
  async deleteTab(id) {
    const d = this.drafts.get(id);
    if (!d) return;
    const text = d.isNew
      ? `Удалить сценарий «${d.name}»? Он ещё не применялся, всё собранное в нём пропадёт.`
      : `Удалить сценарий «${d.name}»? Он перестанет работать, последняя версия останется в истории.`;
    if (!(await Modal.confirm(text, 'Удаление сценария'))) return;
    if (!d.isNew) {
      try {
        await API.deleteScenario(id);
        this.scenarios = (await API.scenarios()) || [];
      } catch (err) {
        toast(errorText(err), true);
        return;
      }
    }
    const wasCurrent = id === this.currentId;
    this.drafts.delete(id);
    this.syncDrafts();
    if (wasCurrent) {
      this.currentId = null;
      const first = this.drafts.keys().next();
      if (!first.done) await this.openScenario(first.value);
      else this.newScenario();
    }
    this.renderTabs();
    this.updateDeploy();
    toast('Сценарий удалён');
  }

  // ---- palette ----

  renderPalette() {
    const q = this.$('palette-search').value.trim().toLowerCase();
    const box = this.$('palette');
    /** @type {HTMLElement[]} */
    const groups = [];
    for (const [cat, title] of PALETTE_GROUPS) {
      const items = Object.values(this.specs).filter((s) => s.category === cat &&
        (!q || `${s.title} ${s.hint || ''}`.toLowerCase().includes(q)));
      if (!items.length) continue;
      const g = el('div', 'palette-group');
      g.dataset.category = cat;
      g.appendChild(el('div', 'palette-group-title', title));
      for (const s of items) {
        const item = el('div', 'palette-item');
        item.draggable = true;
        item.dataset.type = s.type;
        item.style.setProperty('--accent', s.accent || DEFAULT_ACCENT);
        const text = el('div', 'palette-text');
        text.append(el('div', 'palette-title', s.title), el('div', 'palette-hint', s.hint || ''));
        item.append(el('span', 'palette-icon', s.icon || '▪'), text);
        g.appendChild(item);
      }
      groups.push(g);
    }
    box.replaceChildren(...groups);
  }

  /** @param {string} type */
  addFromPalette(type) {
    const stage = this.$('stage');
    const p = this.graph.toWorld(stage.clientWidth / 2, stage.clientHeight / 3);
    this.graph.addNode(type, snap(p.x), snap(p.y));
  }

  // ---- menus ----

  closeMenus() {
    for (const id of ['context-menu', 'palette-menu', 'canvas-menu']) this.$(id).hidden = true;
  }

  /** @param {HTMLElement} menu @param {number} x @param {number} y @param {number} right @param {number} bottom */
  placeMenu(menu, x, y, right, bottom) {
    menu.style.left = Math.max(0, Math.min(x, window.innerWidth - right)) + 'px';
    menu.style.top = Math.max(0, Math.min(y, window.innerHeight - bottom)) + 'px';
    menu.hidden = false;
  }

  /** @param {number} x @param {number} y @param {{kind: string, id?: string}} target */
  showCanvasMenu(x, y, target) {
    this.closeMenus();
    this.menuTarget = target;
    const menu = this.$('canvas-menu');
    const count = this.graph.selectedNodes.size;
    const overNode = target.kind === 'node';
    const overWire = target.kind === 'wire';
    const many = count > 1;
    const hasBuffer = !!(this.graph.clipboard && this.graph.clipboard.nodes && this.graph.clipboard.nodes.length);
    /** @type {Record<string, [boolean, string]>} */
    const rows = {
      copy: [overNode, many ? `⧉ Копировать (${count}) ` : '⧉ Копировать'],
      cut: [overNode, many ? `✂ Вырезать (${count}) ` : '✂ Вырезать'],
      paste: [hasBuffer, '⇩ Вставить'],
      duplicate: [overNode, '⧉⧉ Дублировать'],
      selectAll: [target.kind === 'canvas', '▦ Выделить всё'],
      help: [overNode && count <= 1, '? Помощь по блоку'],
      delete: [overNode || overWire, overWire ? '✕ Удалить связь ' : many ? `✕ Удалить (${count}) ` : '✕ Удалить'],
    };
    let visible = 0;
    for (const b of menu.querySelectorAll('button')) {
      const row = rows[/** @type {HTMLElement} */ (b).dataset.cmd || ''];
      b.hidden = !row[0];
      if (row[0]) visible++;
      /** @type {HTMLElement} */ (b.querySelector('.label')).textContent = row[1];
    }
    // A separator is shown only with a visible entry on both of its sides.
    const children = [...menu.children];
    children.forEach((c, i) => {
      if (!c.classList.contains('menu-sep')) return;
      const before = children.slice(0, i).some((x) => x.tagName === 'BUTTON' && !(/** @type {HTMLElement} */ (x).hidden));
      const after = children.slice(i + 1).some((x) => x.tagName === 'BUTTON' && !(/** @type {HTMLElement} */ (x).hidden));
      /** @type {HTMLElement} */ (c).hidden = !(before && after);
    });
    if (!visible) return;
    this.placeMenu(menu, x, y, 210, visible * 30 + 20);
  }

  /** @param {string} cmd */
  async canvasCommand(cmd) {
    const target = this.menuTarget;
    this.closeMenus();
    if (cmd === 'copy') this.copyBlocks();
    else if (cmd === 'cut') this.cutBlocks();
    else if (cmd === 'paste') await this.pasteBlocks();
    else if (cmd === 'duplicate') await this.duplicateBlocks();
    else if (cmd === 'selectAll') this.graph.selectAll();
    else if (cmd === 'help' && target && target.id) {
      const n = this.graph.nodes.get(target.id);
      if (n) this.showHelp(n.type);
    } else if (cmd === 'delete') await this.deleteSelectionAsk();
  }

  copyBlocks() {
    const data = this.graph.copy();
    if (!data) {
      toast('Сначала выделите блоки', true);
      return null;
    }
    toast(`Скопировано блоков: ${data.nodes.length}`);
    return data;
  }

  cutBlocks() {
    const data = this.graph.copy();
    if (!data) {
      toast('Сначала выделите блоки', true);
      return;
    }
    this.graph.deleteSelection();
    toast(`Вырезано блоков: ${data.nodes.length}`);
  }

  async pasteBlocks() {
    try {
      const text = await navigator.clipboard.readText();
      this.graph.acceptExternal(text);
    } catch {
      /* no permission or no text: the internal buffer is used */
    }
    const count = this.graph.paste({ ...this.graph.pointer });
    if (!count) toast('Буфер пуст — сначала скопируйте блоки', true);
    else toast(`Вставлено блоков: ${count}`);
  }

  async duplicateBlocks() {
    if (this.copyBlocks()) await this.pasteBlocks();
  }

  async deleteSelectionAsk() {
    const g = this.graph;
    if (g.selectedWire) return g.deleteSelection();
    const count = g.selectedNodes.size;
    if (!count) return;
    let text;
    if (count === 1) {
      const n = g.nodes.get([...g.selectedNodes][0]);
      const name = (n && n.name) || (n && this.specs[n.type] && this.specs[n.type].title) || 'блок';
      text = `Удалить блок «${name}»? Связи с ним тоже пропадут.`;
    } else {
      text = `Удалить выделенные блоки (${count})? Связи с ними тоже пропадут.`;
    }
    if (await Modal.confirm(text, 'Удаление блоков')) g.deleteSelection();
  }

  // ---- devices and variables ----

  /** @param {any} d */
  primaryValue(d) {
    for (const p of this.catalog.properties(d.id)) {
      const v = this.values.get(d.id + '/' + p.name);
      if (v) return v;
    }
    return null;
  }

  renderDevices() {
    const q = this.$('device-search').value.trim().toLowerCase();
    /** @type {HTMLElement[]} */
    const out = [];
    for (const g of this.catalog.grouped(false)) {
      const devices = g.devices.filter((d) => !q || `${d.name} ${d.id}`.toLowerCase().includes(q));
      if (!devices.length) continue;
      const group = el('div', 'device-group');
      group.appendChild(el('div', 'device-group-title', g.title));
      for (const d of devices) group.appendChild(this.deviceRow(d));
      out.push(group);
    }
    this.$('device-list').replaceChildren(...out);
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

  scheduleFrame() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      for (const id of this.dirtyFaces) {
        const n = this.graph.nodes.get(id);
        if (n) this.graph.redrawNode(n);
      }
      this.dirtyFaces.clear();
      for (const id of this.dirtyRows) {
        const row = this.$('device-list').querySelector(`.device-row[data-id="${CSS.escape(id)}"]`);
        const d = this.catalog.get(id);
        if (!row || !d) continue;
        const cell = /** @type {HTMLElement} */ (row.querySelector('.device-value'));
        this.fillValueCell(cell, d);
        cell.classList.remove('flash');
        void cell.offsetWidth; // restart the flash animation
        cell.classList.add('flash');
      }
      this.dirtyRows.clear();
    });
  }

  renderVars() {
    const box = this.$('vars-list');
    if (!this.vars.length) {
      box.replaceChildren(el('p', 'muted', 'Переменных пока нет. Их создают блоки «Задать переменную».'));
    } else {
      box.replaceChildren(...this.vars.map((v) => {
        const row = el('div', 'var-row');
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
    this.$('known-vars').replaceChildren(...this.vars.map((v) => {
      const o = document.createElement('option');
      o.value = v.name;
      return o;
    }));
  }

  refreshVarsSoon() {
    clearTimeout(this.varsTimer);
    this.varsTimer = window.setTimeout(async () => {
      try {
        this.vars = (await API.vars()) || [];
        this.renderVars();
      } catch {
        /* the list stays as it was */
      }
    }, VARS_REFRESH_MS);
  }

  toggleSide() {
    this.showingVars = !this.showingVars;
    this.$('vars-list').hidden = !this.showingVars;
    this.$('device-list').hidden = this.showingVars;
    this.$('device-search').hidden = this.showingVars;
    this.$('side-title').textContent = this.showingVars ? 'Переменные' : 'Устройства';
    if (this.showingVars) this.refreshVarsSoon();
  }

  // ---- journal ----

  /** @param {boolean} open */
  setConsole(open) {
    this.consoleOpen = open;
    document.documentElement.style.setProperty('--console-h', (open ? CONSOLE_OPEN_PX : CONSOLE_CLOSED_PX) + 'px');
    this.$('console').classList.toggle('open', open);
    this.$('btn-toggle-console').textContent = open ? '▾' : '▴';
  }

  /** @param {any} entry @param {boolean} live */
  appendLog(entry, live) {
    const body = this.$('console-body');
    const level = ['info', 'warn', 'error', 'action'].includes(entry.level) ? entry.level : 'info';
    const line = el('div', 'log-line ' + level);
    const at = entry.at ? new Date(entry.at) : new Date();
    const time = [at.getHours(), at.getMinutes(), at.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    let scope = entry.scenarioName || '';
    if (entry.nodeName) scope += ' · ' + entry.nodeName;
    line.append(el('span', 'log-time', time), el('span', 'log-scope', scope), el('span', 'log-text', entry.text || ''));
    body.appendChild(line);
    while (body.childElementCount > JOURNAL_MAX) body.firstElementChild?.remove();
    body.scrollTop = body.scrollHeight;
    this.logCount++;
    const badge = this.$('console-badge');
    badge.textContent = String(this.logCount);
    if (live) {
      badge.classList.add('hot');
      clearTimeout(this.badgeTimer);
      this.badgeTimer = window.setTimeout(() => badge.classList.remove('hot'), BADGE_FLASH_MS);
    }
  }

  clearLog() {
    this.$('console-body').replaceChildren();
    this.logCount = 0;
    this.$('console-badge').textContent = '0';
  }

  // ---- link status and live events ----

  renderLink() {
    const box = this.$('link-state');
    const text = /** @type {HTMLElement} */ (box.querySelector('.text'));
    const s = this.status || {};
    if (this.linkDown) {
      box.classList.remove('online');
      text.textContent = 'нет связи со службой';
      box.title = s.broker || '';
      return;
    }
    if (s.connected) {
      box.classList.add('online');
      text.textContent = (s.prefix || '') + ' · на связи';
      box.title = s.broker || '';
    } else {
      box.classList.remove('online');
      text.textContent = s.error ? cut(s.error, 26) : 'нет связи';
      box.title = s.broker || '';
    }
  }

  /** @param {any} ev */
  onEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    const data = ev.data;
    switch (ev.type) {
      case 'status':
        this.status = data || null;
        this.linkDown = false;
        this.renderLink();
        break;
      case 'devices':
        this.catalog = new DeviceCatalog(data);
        this.inspector.catalog = this.catalog;
        this.renderDevices();
        this.graph.redrawAll();
        this.inspector.show(this.inspector.node);
        break;
      case 'value': {
        if (!data || !data.deviceId) break;
        this.values.set(data.deviceId + '/' + data.property, data);
        this.dirtyRows.add(data.deviceId);
        for (const n of this.graph.nodes.values()) {
          const p = n.props || {};
          if (p.deviceId === data.deviceId && (p.property || 'State') === data.property) this.dirtyFaces.add(n.id);
        }
        this.scheduleFrame();
        break;
      }
      case 'log':
        if (!data) break;
        this.appendLog(data, true);
        if (data.level === 'action' && data.text) this.refreshVarsSoon();
        break;
      case 'trace':
        if (!data || data.scenarioId !== this.currentId) break;
        if (data.nodeId) this.graph.flashNode(data.nodeId);
        if (data.wireId) this.graph.flashWire(data.wireId);
        break;
      case 'scenarios':
        this.scenarios = data || [];
        this.syncDrafts();
        this.renderTabs();
        this.updateDeploy();
        break;
    }
  }

  // ---- block faces ----

  /** @param {any} node @returns {{t: string, k?: string}[][]} */
  describe(node) {
    const p = node.props && typeof node.props === 'object' ? node.props : {};
    const D = (/** @type {string} */ id) => B(this.catalog.name(id));
    const prop = p.property || 'State';
    const device = () => [D(p.deviceId), P(' · ' + prop)];
    switch (node.type) {
      case 'device_event': {
        if (!p.deviceId) return W('выберите устройство');
        const mode = p.mode || 'becomes';
        const texts = { becomes: 'стало', equals: 'равно', change: 'изменилось', above: 'стало больше', below: 'стало меньше', any: 'любое сообщение' };
        const line = [P(/** @type {any} */ (texts)[mode] ?? mode)];
        if (mode !== 'change' && mode !== 'any') line.push(P(' '), A(orAbsent(p.value, 'True')));
        return [device(), line];
      }
      case 'schedule':
        if (p.mode === 'interval') return [[P('каждые '), A(formatDuration(orAbsent(p.interval, 60000)))]];
        if (p.mode === 'period') {
          return [[A(orEmpty(p.from, '22:00')), P(' → '), A('True')], [A(orEmpty(p.to, '06:00')), P(' → '), A('False')], [P(formatDays(p.days))]];
        }
        return [[P('в '), A(orEmpty(p.at, '07:00')), P(' ' + formatDays(p.days))]];
      case 'sun_event': {
        /** @type {{t: string, k?: string}[]} */
        let place;
        if (p.source === 'city') place = isEmpty(p.city) ? [{ t: 'город не задан', k: 'w' }] : [P(p.city)];
        else if (p.source === 'coords') place = [P(`${orAbsent(p.lat, '?')}, ${orAbsent(p.lon, '?')}`)];
        else place = [P((this.location && /** @type {any} */ (this.location).city) || 'из настроек')];
        const offset = isEmpty(p.offset) ? 0 : Number(p.offset) || 0;
        if (offset) place.push(P(' ' + (offset > 0 ? '+' : '') + offset + ' мин'));
        return [[P('восход → '), A('True'), P(', закат → '), A('False')], place];
      }
      case 'startup':
        return [[P('через '), A(formatDuration(orAbsent(p.delay, 5000))), P(' после запуска')]];
      case 'manual':
        return [[P('кнопка ▶ · значение '), A(orAbsent(p.payload, 'True'))]];
      case 'mqtt_subscribe':
        return isEmpty(p.filter) ? W('укажите топик') : [[P(p.filter)]];
      case 'tcp_listen':
      case 'udp_listen':
        return [[P(node.type === 'tcp_listen' ? 'TCP порт ' : 'UDP порт '), A(orAbsent(p.port, ''))]];
      case 'var_event':
        return isEmpty(p.name) ? W('укажите переменную') : [[P('переменная '), A(p.name)]];
      case 'flow_on':
      case 'flow_emit':
        return isEmpty(p.name) ? W('укажите имя события') : [[P('событие '), A(p.name)]];
      case 'time_window': {
        if (!Array.isArray(p.ranges) || !p.ranges.length) return W('добавьте диапазон времени');
        const lines = p.ranges.map((/** @type {any} */ r) => [A(r && r.from), P(' → '), A(r && r.to)]);
        if (Array.isArray(p.days) && p.days.length) lines.push([P(formatDays(p.days))]);
        return lines;
      }
      case 'device_condition':
        if (!p.deviceId) return W('выберите устройство');
        return [device(), [P(opText(p.op) + ' '), A(orAbsent(p.value, ''))]];
      case 'value_condition':
        return [[P('значение ' + opText(p.op) + ' '), A(orAbsent(p.value, ''))]];
      case 'var_condition':
        return [[A(orEmpty(p.name, '?')), P(' ' + opText(p.op) + ' '), A(orAbsent(p.value, ''))]];
      case 'boot_guard':
        return [[P('молчать '), A(formatDuration(orAbsent(p.guard, 3000))), P(' после старта')]];
      case 'toggle':
        return p.deviceId ? [[P('инверсия '), D(p.deviceId), P(' · ' + prop)]] : [[P('инверсия внутреннего флага')]];
      case 'delay': {
        const texts = { delay: 'задержать на', debounce: 'тишина', throttle: 'не чаще, чем раз в' };
        const mode = p.mode || 'delay';
        return [[P((/** @type {any} */ (texts)[mode] ?? texts.delay) + ' '), A(formatDuration(orAbsent(p.duration, 1000)))]];
      }
      case 'click':
        return [[P('удержание от '), A(formatDuration(orAbsent(p.longPress, 800)))], [P('пауза '), A(formatDuration(orAbsent(p.betweenClicks, 350)))]];
      case 'set_value':
        if (p.source === 'device') return p.deviceId ? [[P('из '), D(p.deviceId), P(' · ' + prop)]] : W('выберите устройство');
        return [[P('значение '), A(orAbsent(p.value, ''))]];
      case 'counter':
        return [[P('каждое '), A(orAbsent(p.limit, 2)), P('-е срабатывание')]];
      case 'var_set':
        if (isEmpty(p.name)) return W('укажите переменную');
        return [[A(p.name), P(' ← ' + (p.source === 'const' ? String(orAbsent(p.value, '')) : 'значение'))]];
      case 'var_get':
        return isEmpty(p.name) ? W('укажите переменную') : [[P('прочитать '), A(p.name)]];
      case 'device_action': {
        if (!p.deviceId) return W('выберите устройство');
        /** @type {{t: string, k?: string}[]} */
        const line = [P('← ')];
        if (p.action === 'payload') line.push(P('пришедшее значение'));
        else if (p.action === 'toggle') line.push(P('переключить'));
        else if (p.action === 'pulse') line.push(A(orAbsent(p.value, 'True')), P(' на '), A(formatDuration(orAbsent(p.pulse, 1000))));
        else line.push(A(orAbsent(p.value, 'True')));
        return [device(), line];
      }
      case 'curtains': {
        if (!Array.isArray(p.devices) || !p.devices.length) return W('выберите шторы');
        const first = p.devices.length === 1 ? D(p.devices[0]) : B(p.devices.length + ' привода');
        const texts = { open: 'открыть', close: 'закрыть', stop: 'остановить', toggle: 'переключить', payload: 'по значению из потока' };
        const action = p.action || 'close';
        const text = action === 'position' ? `положение ${orAbsent(p.position, 50)} %` : /** @type {any} */ (texts)[action] ?? action;
        return [[first], [A(text)]];
      }
      case 'master_switch': {
        const t = p.targets;
        if (!Array.isArray(t) || !t.length) return W('отметьте устройства');
        const lines = t.slice(0, 2).map((/** @type {any} */ x) => [
          D(x && x.deviceId), P(' · ' + ((x && x.property) || '') + ' ← '), A(p.usePayload ? 'из потока' : orAbsent(x && x.value, '')),
        ]);
        if (t.length > 2) {
          const devices = new Set(t.map((/** @type {any} */ x) => x && x.deviceId)).size;
          lines.push([P(`и ещё ${t.length - 2} (устройств: ${devices})`)]);
        }
        return lines;
      }
      case 'group_action': {
        const groups = (this.catalog.raw && this.catalog.raw.groups) || [];
        const slugs = Array.isArray(p.slugs) ? p.slugs : [];
        const titles = slugs.map((/** @type {string} */ s) => (groups.find((/** @type {any} */ g) => g.slug === s) || {}).title || s);
        const first = titles.length ? [P(titles.join(', '))] : [{ t: 'выберите типы', k: 'w' }];
        return [first, [P('← '), A(orAbsent(p.value, 'False')), P(' шагом '), A(formatDuration(orAbsent(p.step, 150)))]];
      }
      case 'mqtt_publish':
        if (isEmpty(p.topic)) return W('укажите топик');
        return [[P(p.topic)], [P('← '), A(p.source === 'payload' ? 'пришедшее значение' : orAbsent(p.payload, ''))]];
      case 'telegram': {
        const chats = Array.isArray(p.chats) && p.chats.length ? `${p.chats.length} чат(ов)` : 'чаты из настроек';
        return [[P(chats)], [P(cut(orAbsent(p.text, ''), 40))]];
      }
      case 'http_request':
        if (isEmpty(p.url)) return W('укажите адрес');
        return [[A(orEmpty(p.method, 'GET')), P(' ' + cut(p.url, 34))]];
      case 'tcp_send':
        if (isEmpty(p.host)) return W('укажите адрес');
        return [[P('TCP '), A(`${p.host}:${orAbsent(p.port, '')}`)]];
      case 'udp_send':
        return [[P(p.broadcast ? 'широковещательно ' : ''), A(`${orEmpty(p.host, '255.255.255.255')}:${orAbsent(p.port, '')}`)]];
      case 'socket_reply':
        return [[P('ответ '), A(p.source === 'payload' ? 'значением' : cut(orAbsent(p.data, ''), 24))]];
      case 'debug':
        return isEmpty(p.text) ? [[P('запись значения в журнал')]] : [[P('подпись: ' + p.text)]];
      default:
        return [];
    }
  }

  /** @param {any} node */
  liveOf(node) {
    const p = node.props || {};
    if (!LIVE_TYPES.has(node.type) || !p.deviceId) return null;
    const v = this.values.get(p.deviceId + '/' + (p.property || 'State'));
    return v ? { label: 'сейчас', value: String(v.raw) } : null;
  }

  // ---- example ----

  buildExample() {
    const bySlug = (/** @type {string} */ slug) => [...this.catalog.byId.values()].find((d) => d.slug === slug);
    const input = bySlug('discrete');
    const relay = bySlug('relay');
    const g = this.graph;
    const a = g.addNode('device_event', 40, 60);
    const b = g.addNode('toggle', 330, 60);
    const c = g.addNode('device_action', 620, 60);
    if (a) g.updateNode(a.id, { props: { ...a.props, ...(input ? { deviceId: input.id } : {}), property: 'State', mode: 'becomes', value: 'True', edge: true } });
    if (b) g.updateNode(b.id, { props: { ...b.props, ...(relay ? { deviceId: relay.id } : {}), property: 'State' } });
    if (c) g.updateNode(c.id, { props: { ...c.props, ...(relay ? { deviceId: relay.id } : {}), property: 'State', action: 'payload' } });
    if (a && b) g.connect({ node: a.id, port: 0 }, { node: b.id, port: 0 });
    if (b && c) g.connect({ node: b.id, port: 0 }, { node: c.id, port: 0 });
    g.clearSelection();
    g.fit();
    this.updateEmpty();
    toast('Пример собран — проверьте устройства и сохраните');
  }

  // ---- help window ----

  /** @param {string} type */
  showHelp(type) {
    showHelpWindow(this.specs[type], type);
  }

  // ---- hooks for the settings, transfer and history dialogs ----

  openSettings() {}
  /** @param {string} mode */
  openTransfer(mode) {
    this.transferMode = mode;
  }
  openHistory() {}
  /** @param {File} file */
  importFile(file) {
    void file;
  }

  // ---- controls ----

  bindControls() {
    this.$('btn-deploy').addEventListener('click', () => this.deploy());
    this.$('btn-history').addEventListener('click', () => this.openHistory());
    this.$('btn-export').addEventListener('click', () => this.openTransfer('export'));
    this.$('btn-import').addEventListener('click', () => this.openTransfer('import'));
    this.$('btn-settings').addEventListener('click', () => this.openSettings());
    this.$('file-import').addEventListener('change', (/** @type {Event} */ e) => {
      const input = /** @type {HTMLInputElement} */ (e.target);
      if (input.files && input.files[0]) this.importFile(input.files[0]);
      input.value = '';
    });

    const name = this.$('scenario-name');
    name.addEventListener('input', () => {
      const d = this.current;
      if (!d) return;
      const text = name.value.trim();
      if (text) d.name = text;
      this.markDirty();
    });
    this.$('scenario-enabled').addEventListener('change', () => {
      const d = this.current;
      if (!d) return;
      d.enabled = this.$('scenario-enabled').checked;
      this.markDirty();
    });

    // Palette: one set of delegated listeners.
    const palette = this.$('palette');
    this.$('palette-search').addEventListener('input', () => this.renderPalette());
    palette.addEventListener('dragstart', (/** @type {DragEvent} */ e) => {
      const item = /** @type {HTMLElement} */ (e.target).closest('.palette-item');
      if (!item || !e.dataTransfer) return;
      e.dataTransfer.setData('text/zorv-node', /** @type {HTMLElement} */ (item).dataset.type || '');
      e.dataTransfer.effectAllowed = 'copy';
    });
    palette.addEventListener('dblclick', (/** @type {MouseEvent} */ e) => {
      const item = /** @type {HTMLElement} */ (e.target).closest('.palette-item');
      if (item) this.addFromPalette(/** @type {HTMLElement} */ (item).dataset.type || '');
    });
    palette.addEventListener('contextmenu', (/** @type {MouseEvent} */ e) => {
      const item = /** @type {HTMLElement} */ (e.target).closest('.palette-item');
      if (!item) return;
      e.preventDefault();
      this.closeMenus();
      this.menuType = /** @type {HTMLElement} */ (item).dataset.type || null;
      this.placeMenu(this.$('palette-menu'), e.clientX, e.clientY, 210, 50);
    });
    this.$('palette-menu').addEventListener('click', () => {
      this.closeMenus();
      if (this.menuType) this.showHelp(this.menuType);
    });

    // Tabs.
    const strip = this.$('tabs-scroll');
    strip.addEventListener('click', (/** @type {MouseEvent} */ e) => {
      const tab = /** @type {HTMLElement} */ (e.target).closest('.tab');
      if (tab) this.openScenario(/** @type {HTMLElement} */ (tab).dataset.id || '');
    });
    strip.addEventListener('dblclick', (/** @type {MouseEvent} */ e) => {
      const tab = /** @type {HTMLElement} */ (e.target).closest('.tab');
      if (tab) this.renameTab(/** @type {HTMLElement} */ (tab).dataset.id || '');
    });
    strip.addEventListener('contextmenu', (/** @type {MouseEvent} */ e) => {
      const tab = /** @type {HTMLElement} */ (e.target).closest('.tab');
      if (!tab) return;
      e.preventDefault();
      this.closeMenus();
      const id = /** @type {HTMLElement} */ (tab).dataset.id || '';
      const d = this.drafts.get(id);
      if (!d) return;
      this.menuTab = id;
      const menu = this.$('context-menu');
      /** @type {HTMLElement} */ (menu.querySelector('[data-cmd="duplicate"]')).hidden = !!d.isNew;
      /** @type {HTMLElement} */ (menu.querySelector('[data-cmd="delete"]')).textContent = d.isNew ? '✕ Отменить создание' : '✕ Удалить';
      this.placeMenu(menu, e.clientX, e.clientY, 200, 140);
    });
    strip.addEventListener('wheel', (/** @type {WheelEvent} */ e) => {
      strip.scrollLeft += e.deltaY + e.deltaX;
      e.preventDefault();
    }, { passive: false });
    this.$('tab-add').addEventListener('click', () => this.newScenario());
    this.$('context-menu').addEventListener('click', (/** @type {MouseEvent} */ e) => {
      const b = /** @type {HTMLElement} */ (e.target).closest('[data-cmd]');
      const id = this.menuTab;
      this.closeMenus();
      if (!b || !id) return;
      const cmd = /** @type {HTMLElement} */ (b).dataset.cmd;
      if (cmd === 'rename') this.renameTab(id);
      else if (cmd === 'duplicate') this.duplicateTab(id);
      else if (cmd === 'delete') this.deleteTab(id);
    });
    this.$('canvas-menu').addEventListener('click', (/** @type {MouseEvent} */ e) => {
      const b = /** @type {HTMLElement} */ (e.target).closest('[data-cmd]');
      if (b) this.canvasCommand(/** @type {HTMLElement} */ (b).dataset.cmd || '');
    });

    // Any press outside an open menu closes it.
    document.addEventListener('pointerdown', (e) => {
      if (!/** @type {HTMLElement} */ (e.target).closest('.menu')) this.closeMenus();
    }, true);
    window.addEventListener('blur', () => this.closeMenus());

    // Stage tools and the empty state.
    this.$('tool-fit').addEventListener('click', () => this.graph.fit());
    this.$('tool-zoom-in').addEventListener('click', () => this.graph.zoomBy(1.15));
    this.$('tool-zoom-out').addEventListener('click', () => this.graph.zoomBy(1 / 1.15));
    this.$('btn-example').addEventListener('click', () => this.buildExample());

    // Side panel.
    this.$('btn-side-toggle').addEventListener('click', () => this.toggleSide());
    this.$('device-search').addEventListener('input', () => this.renderDevices());

    // Journal.
    this.$('console-head').addEventListener('click', (/** @type {MouseEvent} */ e) => {
      if (/** @type {HTMLElement} */ (e.target).closest('#btn-clear-log')) return;
      this.setConsole(!this.consoleOpen);
    });
    this.$('btn-clear-log').addEventListener('click', () => this.clearLog());

    // The inspector's delete button.
    this.$('btn-delete-node').addEventListener('click', () => this.deleteSelectionAsk());

    // Dialogs: a press on the backdrop or on a close button closes the dialog.
    for (const m of document.querySelectorAll('.modal')) {
      m.addEventListener('click', (e) => {
        const t = /** @type {HTMLElement} */ (e.target);
        if (t === m || t.closest('[data-close]')) Modal.close(m.id);
      });
    }

    window.addEventListener('keydown', (e) => this.onKey(e));
    window.addEventListener('beforeunload', (e) => {
      this.capture();
      if ([...this.drafts.values()].some(App.pending)) {
        e.preventDefault();
        e.returnValue = '';
      }
    });
  }

  /** A focused text field, text area or drop-down keeps the keys for itself. @param {Element|null} active */
  static typing(active) {
    if (!active) return false;
    if (active.tagName === 'TEXTAREA' || active.tagName === 'SELECT') return true;
    if (active.tagName !== 'INPUT') return /** @type {HTMLElement} */ (active).isContentEditable;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(/** @type {HTMLInputElement} */ (active).type);
  }

  /** @param {KeyboardEvent} e */
  onKey(e) {
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && (key === 's' || e.code === 'KeyS')) {
      e.preventDefault();
      this.deploy();
      return;
    }
    if (e.key === 'Escape') {
      Modal.closeAll();
      this.closeMenus();
      this.graph.clearSelection();
      return;
    }
    if (App.typing(document.activeElement)) return;
    // Shortcuts act on the canvas only; an open dialog keeps its own keys.
    if ([...document.querySelectorAll('.modal')].some((m) => !(/** @type {HTMLElement} */ (m).hidden))) return;
    if (e.key === 'Delete' || e.key === 'Backspace') {
      e.preventDefault();
      this.deleteSelectionAsk();
      return;
    }
    if (!mod) return;
    // e.code keeps the shortcuts working on a Russian keyboard layout.
    const code = e.code.replace('Key', '').toLowerCase();
    const letter = ['c', 'x', 'v', 'a', 'd'].includes(key) ? key : code;
    if (letter === 'c') { e.preventDefault(); this.copyBlocks(); }
    else if (letter === 'x') { e.preventDefault(); this.cutBlocks(); }
    else if (letter === 'v') { e.preventDefault(); this.pasteBlocks(); }
    else if (letter === 'a') { e.preventDefault(); this.graph.selectAll(); }
    else if (letter === 'd') { e.preventDefault(); this.duplicateBlocks(); }
  }
}

/** @param {any} err */
function errorText(err) {
  return err && err.message ? err.message : String(err);
}

const app = new App();
// Exposed for the dialogs that extend the application and for browser tests.
/** @type {any} */ (window).app = app;
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => app.start());
else app.start();
