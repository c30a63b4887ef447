// @ts-check
// The application object: builds the page, keeps the drafts, talks to the service and the
// live channel, and ties the canvas, the inspector and the dialogs together.
import { API, LiveLink, setUnauthorizedHandler } from './api.js';
import { DeviceCatalog } from './catalog.js';
import { DevicesPanel } from './devices.js';
import { byId, deepCopy, errorText, snap } from './dom.js';
import { DraftStore, isPending } from './drafts.js';
import { describe, liveOf } from './faces.js';
import { GraphEditor } from './graph.js';
import { showHelpWindow } from './help.js';
import { HistoryWindow } from './history.js';
import { Inspector } from './inspector.js';
import { Journal } from './journal.js';
import { ensureLogin, showLogin } from './login.js';
import { Modal, toast } from './modal.js';
import { renderPalette } from './palette.js';
import { followStored, saveDraft } from './saving.js';
import { SettingsDialog } from './settings.js';
import { renderTabs } from './tabs.js';
import { renderDeploy, renderLink, readHeader, showHeader, showHeaderNow, showVersion } from './topbar.js';
import { TransferDialog } from './transfer.js';

const STORAGE_KEY = 'zorv.openScenario';
const LAYOUT_SAVE_MS = 700;
const MENUS = ['context-menu', 'palette-menu', 'canvas-menu'];

/** @param {string} id */
function remember(id) {
  try {
    localStorage.setItem(STORAGE_KEY, id);
  } catch {
    /* storage disabled */
  }
}

function remembered() {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

/**
 * A handler of a control: a function for a click, or one function per event type.
 * @typedef {((target: any, e: Event) => any) | Record<string, (target: any, e: Event) => any>} Action
 */

export class App {
  constructor() {
    /** @type {Record<string, any>} */
    this.specs = {};
    this.catalog = new DeviceCatalog(null);
    /** @type {Map<string, any>} */
    this.values = new Map();
    /** @type {any[]} */
    this.scenarios = [];
    this.drafts = new DraftStore();
    /** @type {string|null} */
    this.currentId = null;
    /** @type {any} */
    this.settings = {};
    /** @type {any} */
    this.location = {};
    /** @type {any} */
    this.telegram = {};
    this.transferMode = 'export';
    this.transferScope = 'current';
    /** @type {any} */
    this.status = null;
    this.linkDown = false;
    /** @type {number|undefined} */
    this.layoutTimer = undefined;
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
    this.journal = new Journal();
    this.side = new DevicesPanel({ catalog: () => this.catalog, values: this.values });
    this.settingsDialog = new SettingsDialog(this);
    this.transfer = new TransferDialog(this);
    this.history = new HistoryWindow(this);
    this.drafts.onStale = (d) => void followStored(this, d);
    /** @type {Record<string, Action>} */
    this.actions = this.buildActions();
  }

  get logCount() {
    return this.journal.count;
  }

  get vars() {
    return this.side.vars;
  }

  // ---- start-up ----

  async start() {
    this.journal.setOpen(false);
    try {
      // A session that ends while the editor is open (expiry, logout elsewhere, a restart of the
      // service) brings the form back over the page; the drafts stay.
      setUnauthorizedHandler(() => void showLogin());
      const login = await ensureLogin();
      byId('btn-logout').hidden = !login.enabled;
      const boot = await API.bootstrap();
      showVersion(boot.version);
      for (const s of boot.specs || []) this.specs[s.type] = s;
      this.catalog = new DeviceCatalog(boot.catalog);
      for (const v of boot.values || []) this.values.set(v.deviceId + '/' + v.property, v);
      this.scenarios = boot.scenarios || [];
      this.settings = boot.settings || {};
      this.location = boot.location || {};
      this.telegram = boot.telegram || {};
      this.status = boot.status || null;

      this.graph = new GraphEditor({
        stage: byId('stage'), viewport: byId('viewport'), nodeLayer: byId('nodes'),
        wireLayer: byId('wire-layer'), pulseLayer: byId('pulse-layer'), draftWire: byId('draft-wire'),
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
        body: byId('inspector'), title: byId('inspector-title'), deleteButton: byId('btn-delete-node'),
        specs: this.specs, catalog: this.catalog,
        onHelp: (type) => this.showHelp(type),
        onChange: (id, patch) => this.graph.updateNode(id, patch),
      });

      renderPalette(this.specs);
      this.renderTabs();
      this.side.renderDevices();
      this.side.setVars(boot.vars || []);
      for (const entry of boot.logs || []) this.journal.append(entry, false);
      renderLink(this.status, this.linkDown);
      this.bind();

      this.drafts.sync(this.scenarios);
      this.updateDeploy();

      if (this.scenarios.length) {
        const last = remembered();
        const target = this.scenarios.find((s) => s.id === last) || this.scenarios[0];
        await this.openScenario(target.id);
      } else {
        this.newScenario();
      }

      this.link = new LiveLink((e) => this.onEvent(e), (open) => {
        this.linkDown = !open;
        if (!open) renderLink(this.status, true);
      });
    } catch (err) {
      toast('Не удалось запустить интерфейс: ' + errorText(err), true);
    }
  }

  async logout() {
    try {
      await API.logout();
    } catch (err) {
      toast('Не удалось выйти: ' + errorText(err), true);
      return;
    }
    location.reload();
  }

  // ---- drafts ----

  get current() {
    return this.currentId ? this.drafts.get(this.currentId) || null : null;
  }

  /** Copies what is on the canvas and in the top bar into the open draft. */
  capture() {
    const d = this.current;
    if (!d || !d.loaded) return;
    const data = this.graph.toJSON();
    d.nodes = data.nodes;
    d.wires = data.wires;
    const head = readHeader();
    if (head.name) d.name = head.name;
    d.enabled = head.enabled;
  }

  /** Brings the drafts in line with the summaries; a vanished open draft hands over to the next. */
  syncDrafts() {
    this.drafts.sync(this.scenarios);
    const cur = this.current;
    if (cur && !isPending(cur)) showHeader(cur);
    if (this.currentId && !cur) {
      this.currentId = null;
      void this.openFallback();
    }
  }

  /** Opens the first draft, or a new one when none is left, unless a draft is open already. */
  async openFallback() {
    if (this.current) return;
    const first = this.drafts.first();
    if (first) await this.openScenario(first);
    else this.newScenario();
  }

  /** @param {string} id */
  async openScenario(id) {
    if (id === this.currentId) return;
    const d = this.drafts.get(id);
    if (!d) return;
    this.capture();
    try {
      await this.drafts.ensureLoaded(d);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    // Another open may have finished meanwhile, or the draft may have gone with a live update.
    if (id === this.currentId || this.drafts.get(id) !== d) return;
    this.currentId = id;
    if (!id.startsWith('new_')) remember(id);
    this.showDraft(d);
  }

  /** @param {import('./drafts.js').Draft} d */
  showDraft(d) {
    showHeaderNow(d);
    this.graph.load(d);
    this.graph.fit();
    this.renderTabs();
    this.updateDeploy();
    this.updateEmpty();
  }

  newScenario() {
    this.capture();
    const d = this.drafts.create();
    this.currentId = d.id;
    this.showDraft(d);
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
    if (!d || isPending(d)) return;
    clearTimeout(this.layoutTimer);
    const id = d.id;
    this.layoutTimer = window.setTimeout(() => {
      const draft = this.drafts.get(id);
      if (!draft) return;
      const positions = (draft.nodes || []).map((n) => ({ id: n.id, x: n.x, y: n.y }));
      API.layout(id, positions).catch(() => {});
    }, LAYOUT_SAVE_MS);
  }

  async deploy() {
    this.capture();
    const pending = this.drafts.pending();
    if (!pending.length) {
      toast('Изменений нет — применять нечего');
      return;
    }
    /** @type {string[]} */
    const notes = [];
    let applied = 0;
    for (const d of pending) {
      try {
        // A draft is never saved without its blocks: one that was only renamed is fetched first.
        await this.drafts.ensureLoaded(d);
        const res = await saveDraft(this, d);
        if (!res) continue;
        const stored = res && res.scenario ? res.scenario : {};
        if (d.isNew && stored.id) {
          const wasCurrent = this.currentId === d.id;
          this.drafts.refile(d, stored.id);
          if (wasCurrent) {
            this.currentId = d.id;
            remember(d.id);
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
    else if (applied) toast(`Применено сценариев: ${applied}`);
  }

  updateDeploy() {
    renderDeploy(this.drafts.pending().length);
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
    const payload = props.payload === undefined || props.payload === null ? 'True' : String(props.payload);
    try {
      await API.trigger(d.id, node.id, payload);
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  updateEmpty() {
    byId('stage-empty').hidden = !this.graph.isEmpty();
  }

  renderTabs() {
    renderTabs(this.drafts.values(), this.scenarios, this.currentId);
  }

  // ---- tab menu ----

  /** @param {string} id */
  async renameTab(id) {
    const d = this.drafts.get(id);
    if (!d) return;
    const name = await Modal.prompt(d.name, 'Переименовать сценарий');
    if (!name) return;
    // The new name is a change of the draft, so its blocks must be there before it is recorded.
    try {
      await this.drafts.ensureLoaded(d);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    d.name = name;
    d.dirty = true;
    if (id === this.currentId) byId('scenario-name').value = name;
    this.renderTabs();
    this.updateDeploy();
  }

  /** @param {string} id */
  async duplicateTab(id) {
    this.capture();
    const src = this.drafts.get(id);
    if (!src) return;
    try {
      await this.drafts.ensureLoaded(src);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    const copy = this.drafts.add({
      name: src.name + ' (копия)', enabled: src.enabled, nodes: deepCopy(src.nodes || []), wires: deepCopy(src.wires || []),
    });
    await this.openScenario(copy.id);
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
    // Decided before the request: the live update of the list may drop the draft first.
    const wasCurrent = id === this.currentId;
    if (!d.isNew) {
      try {
        await API.deleteScenario(id);
        this.scenarios = (await API.scenarios()) || [];
      } catch (err) {
        toast(errorText(err), true);
        return;
      }
    }
    this.drafts.delete(id);
    if (wasCurrent && this.currentId === id) this.currentId = null;
    this.syncDrafts();
    await this.openFallback();
    this.renderTabs();
    this.updateDeploy();
    toast('Сценарий удалён');
  }

  // ---- dialogs ----

  /** The open scenario as a bundle of its own, applied or not. */
  currentBundle() {
    this.capture();
    const d = this.current;
    const data = this.graph.toJSON();
    const head = readHeader();
    return {
      version: 1,
      scenarios: [{
        id: d && !d.isNew ? d.id : '', name: head.name || 'Сценарий', enabled: head.enabled, nodes: data.nodes, wires: data.wires,
      }],
    };
  }

  currentName() {
    return readHeader().name;
  }

  /** After an import: every draft goes, the stored list comes in. @param {any[]} summaries */
  async replaceAll(summaries) {
    this.drafts.clear();
    this.currentId = null;
    this.scenarios = summaries;
    this.drafts.sync(summaries);
    await this.openFallback();
    this.renderTabs();
    this.updateDeploy();
  }

  /** A new list of stored scenarios: drafts without pending changes follow it. @param {any[]} summaries */
  takeScenarios(summaries) {
    this.scenarios = summaries;
    this.syncDrafts();
    this.renderTabs();
    this.updateDeploy();
  }

  /** Puts a stored version into the open draft as a change still to apply. @param {any} version */
  restoreVersion(version) {
    const d = this.current;
    if (!d) return;
    d.name = version.name || d.name;
    d.enabled = !!version.enabled;
    d.nodes = version.nodes || [];
    d.wires = version.wires || [];
    d.loaded = true;
    d.dirty = true;
    this.showDraft(d);
  }

  /** @param {string} type */
  showHelp(type) {
    showHelpWindow(this.specs[type], type);
  }

  // ---- palette and menus ----

  /** @param {string} type */
  addFromPalette(type) {
    const stage = byId('stage');
    const p = this.graph.toWorld(stage.clientWidth / 2, stage.clientHeight / 3);
    this.graph.addNode(type, snap(p.x), snap(p.y));
  }

  closeMenus() {
    for (const id of MENUS) byId(id).hidden = true;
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
    const menu = byId('canvas-menu');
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
      /** @type {HTMLElement} */ (b).hidden = !row[0];
      if (row[0]) visible++;
      /** @type {HTMLElement} */ (b.querySelector('.label')).textContent = row[1];
    }
    // A separator is shown only with a visible entry on both of its sides.
    const children = [...menu.children];
    children.forEach((c, i) => {
      if (!c.classList.contains('menu-sep')) return;
      const shown = (/** @type {Element} */ x) => x.tagName === 'BUTTON' && !(/** @type {HTMLElement} */ (x).hidden);
      /** @type {HTMLElement} */ (c).hidden = !(children.slice(0, i).some(shown) && children.slice(i + 1).some(shown));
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

  /** @param {string} cmd */
  tabCommand(cmd) {
    const id = this.menuTab;
    this.closeMenus();
    if (!id) return;
    if (cmd === 'rename') this.renameTab(id);
    else if (cmd === 'duplicate') this.duplicateTab(id);
    else if (cmd === 'delete') this.deleteTab(id);
  }

  /** @param {HTMLElement} tab @param {MouseEvent} e */
  showTabMenu(tab, e) {
    e.preventDefault();
    this.closeMenus();
    const id = tab.dataset.id || '';
    const d = this.drafts.get(id);
    if (!d) return;
    this.menuTab = id;
    const menu = byId('context-menu');
    /** @type {HTMLElement} */ (menu.querySelector('[data-cmd="duplicate"]')).hidden = !!d.isNew;
    /** @type {HTMLElement} */ (menu.querySelector('[data-cmd="delete"]')).textContent = d.isNew ? '✕ Отменить создание' : '✕ Удалить';
    this.placeMenu(menu, e.clientX, e.clientY, 200, 140);
  }

  /** @param {HTMLElement} item @param {MouseEvent} e */
  showPaletteMenu(item, e) {
    e.preventDefault();
    this.closeMenus();
    this.menuType = item.dataset.type || null;
    this.placeMenu(byId('palette-menu'), e.clientX, e.clientY, 210, 50);
  }

  // ---- block clipboard ----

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

  // ---- live values and events ----

  scheduleFrame() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      for (const id of this.dirtyFaces) {
        const n = this.graph.nodes.get(id);
        if (n) this.graph.redrawNode(n);
      }
      this.dirtyFaces.clear();
      for (const id of this.dirtyRows) this.side.flashDevice(id);
      this.dirtyRows.clear();
    });
  }

  /** @param {any} ev */
  onEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    const data = ev.data;
    switch (ev.type) {
      case 'status':
        this.status = data || null;
        this.linkDown = false;
        renderLink(this.status, false);
        break;
      case 'devices':
        this.catalog = new DeviceCatalog(data);
        this.inspector.catalog = this.catalog;
        this.side.renderDevices();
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
        this.journal.append(data, true);
        if (data.level === 'action' && data.text) this.side.refreshVarsSoon();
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

  /** @param {any} node */
  describe(node) {
    return describe(node, { catalog: this.catalog, location: this.location });
  }

  /** @param {any} node */
  liveOf(node) {
    return liveOf(node, this.values);
  }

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

  // ---- controls ----

  /** Every control of the page names its handler in data-action; this is the whole table. */
  buildActions() {
    /** @param {Event} e */
    const item = (e) => /** @type {HTMLElement|null} */ (/** @type {HTMLElement} */ (e.target).closest('.palette-item'));
    /** @param {Event} e */
    const tab = (e) => /** @type {HTMLElement|null} */ (/** @type {HTMLElement} */ (e.target).closest('.tab'));
    return {
      deploy: () => this.deploy(),
      history: () => this.history.open(),
      export: () => this.transfer.open('export'),
      import: () => this.transfer.open('import'),
      settings: () => this.settingsDialog.open(),
      logout: () => this.logout(),
      'scenario-name': {
        input: (/** @type {HTMLInputElement} */ t) => {
          const d = this.current;
          if (!d) return;
          const text = t.value.trim();
          if (text) d.name = text;
          this.markDirty();
        },
      },
      'scenario-enabled': {
        change: (/** @type {HTMLInputElement} */ t) => {
          const d = this.current;
          if (!d) return;
          d.enabled = t.checked;
          this.markDirty();
        },
      },
      'palette-search': { input: () => renderPalette(this.specs) },
      palette: {
        dragstart: (_t, e) => {
          const it = item(e);
          const dt = /** @type {DragEvent} */ (e).dataTransfer;
          if (!it || !dt) return;
          dt.setData('text/zorv-node', it.dataset.type || '');
          dt.effectAllowed = 'copy';
        },
        dblclick: (_t, e) => {
          const it = item(e);
          if (it) this.addFromPalette(it.dataset.type || '');
        },
        contextmenu: (_t, e) => {
          const it = item(e);
          if (it) this.showPaletteMenu(it, /** @type {MouseEvent} */ (e));
        },
      },
      'palette-help': () => {
        this.closeMenus();
        if (this.menuType) this.showHelp(this.menuType);
      },
      tabs: {
        click: (_t, e) => {
          const t = tab(e);
          if (t) this.openScenario(t.dataset.id || '');
        },
        dblclick: (_t, e) => {
          const t = tab(e);
          if (t) this.renameTab(t.dataset.id || '');
        },
        contextmenu: (_t, e) => {
          const t = tab(e);
          if (t) this.showTabMenu(t, /** @type {MouseEvent} */ (e));
        },
      },
      'tab-add': () => this.newScenario(),
      'tab-menu': (/** @type {HTMLElement} */ t) => this.tabCommand(t.dataset.cmd || ''),
      'canvas-menu': (/** @type {HTMLElement} */ t) => this.canvasCommand(t.dataset.cmd || ''),
      'zoom-fit': () => this.graph.fit(),
      'zoom-in': () => this.graph.zoomBy(1.15),
      'zoom-out': () => this.graph.zoomBy(1 / 1.15),
      example: () => this.buildExample(),
      'delete-node': () => this.deleteSelectionAsk(),
      'side-toggle': () => this.side.toggle(),
      'device-search': { input: () => this.side.renderDevices() },
      'toggle-console': () => this.journal.toggle(),
      'clear-log': () => this.journal.clear(),
      'close-dialog': (/** @type {HTMLElement} */ t) => {
        const m = t.closest('.modal');
        if (m) Modal.close(m.id);
      },
      ...this.settingsDialog.actions(),
      ...this.transfer.actions(),
      ...this.history.actions(),
    };
  }

  /**
   * The one listener per event type: the nearest element with data-action names the handler.
   * @param {Event} e
   */
  dispatch(e) {
    const target = /** @type {HTMLElement} */ (e.target);
    if (e.type === 'click' && target.classList && target.classList.contains('modal')) {
      // A press on the dark backdrop closes the dialog.
      Modal.close(target.id);
      return;
    }
    const owner = target.closest && /** @type {HTMLElement|null} */ (target.closest('[data-action]'));
    if (!owner) return;
    const action = this.actions[owner.dataset.action || ''];
    if (!action) return;
    const handler = typeof action === 'function' ? (e.type === 'click' ? action : null) : action[e.type];
    if (handler) handler(owner, e);
  }

  bind() {
    for (const type of ['click', 'dblclick', 'contextmenu', 'input', 'change', 'dragstart']) {
      document.addEventListener(type, (e) => this.dispatch(e));
    }
    const strip = byId('tabs-scroll');
    strip.addEventListener('wheel', (/** @type {WheelEvent} */ e) => {
      strip.scrollLeft += e.deltaY + e.deltaX;
      e.preventDefault();
    }, { passive: false });
    // Any press outside an open menu closes it.
    document.addEventListener('pointerdown', (e) => {
      if (!/** @type {HTMLElement} */ (e.target).closest('.menu')) this.closeMenus();
    }, true);
    window.addEventListener('blur', () => this.closeMenus());
    window.addEventListener('keydown', (e) => this.onKey(e));
    window.addEventListener('beforeunload', (e) => {
      this.capture();
      if (this.drafts.pending().length) {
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
    if (Modal.anyOpen()) return;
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

const app = new App();
// The one global: browser tests reach the running editor through it.
/** @type {any} */ (window).app = app;
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => app.start());
else app.start();
