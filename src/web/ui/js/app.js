// @ts-check
// Start-up and wiring: fetches the service's state, builds the editor's state, connects the
// canvas, the inspector, the dialogs and the live link to the modules that act on it, and holds
// the table of the page's controls. The modules know nothing of each other's wiring.
import { API, LiveLink, setUnauthorizedHandler } from './api.js';
import { addFromPalette, deleteSelectionAsk } from './blocks.js';
import { DeviceCatalog } from './catalog.js';
import { DevicesPanel } from './devices.js';
import { byId, errorText } from './dom.js';
import { DraftStore } from './drafts.js';
import { buildExample } from './example.js';
import { describe, liveOf } from './faces.js';
import { GraphEditor } from './graph.js';
import { showHelpWindow } from './help.js';
import { HistoryWindow } from './history.js';
import { Inspector } from './inspector.js';
import { Journal, showLineBlock } from './journal.js';
import { appendLog, onEvent, onLinkState, setValues } from './live.js';
import { ensureLogin, showLogin } from './login.js';
import { canvasCommand, closeMenus, showCanvasMenu, showPaletteMenu, showTabMenu, tabCommand } from './menus.js';
import { Modal, toast } from './modal.js';
import { renderPalette } from './palette.js';
import { DraftKeeper } from './persist.js';
import { RunsPanel } from './runs.js';
import { followStored } from './saving.js';
import * as S from './session.js';
import { SettingsDialog } from './settings.js';
import { onKey } from './shortcuts.js';
import { renameTab } from './tab_commands.js';
import { linkDetails, readHeader, renderLink, showVersion } from './topbar.js';
import { testHook } from './test_hook.js';
import { TransferDialog } from './transfer.js';

/**
 * A handler of a control: a function for a click, or one function per event type.
 * @typedef {((target: any, e: Event) => any) | Record<string, (target: any, e: Event) => any>} Action
 * @typedef {import('./session.js').Editor} Editor
 */

const EVENTS = ['click', 'dblclick', 'contextmenu', 'input', 'change', 'dragstart'];

/**
 * The editor's state from the bootstrap answer, with the canvas and the inspector on the page.
 * @param {any} boot @param {Journal} journal @returns {Editor}
 */
function createEditor(boot, journal) {
  /** @type {Record<string, any>} */
  const specs = {};
  for (const s of boot.specs || []) specs[s.type] = s;
  const values = new Map();
  const catalog = new DeviceCatalog(boot.catalog);
  /** @type {Editor} */
  const ed = {
    specs,
    catalog,
    values,
    scenarios: boot.scenarios || [],
    drafts: new DraftStore(),
    currentId: null,
    settings: boot.settings || {},
    location: boot.location || {},
    telegram: boot.telegram || {},
    status: boot.status || null,
    linkDown: false,
    linkSeen: false,
    layoutTimer: undefined,
    keeper: new DraftKeeper({ get drafts() { return ed.drafts; }, capture: () => S.capture(ed) }),
    graph: new GraphEditor({
      stage: byId('stage'), viewport: byId('viewport'), nodeLayer: byId('nodes'),
      wireLayer: byId('wire-layer'), pulseLayer: byId('pulse-layer'), draftWire: byId('draft-wire'),
      specs,
      describe: (n) => describe(n, { catalog: ed.catalog, location: ed.location }),
      liveOf: (n) => liveOf(n, ed.values),
      onSelect: (n) => ed.inspector && ed.inspector.show(n),
      onChange: (kind) => {
        if (kind === 'layout') S.onLayoutChange(ed);
        else S.markDirty(ed);
        S.updateEmpty(ed);
      },
      onRun: (n) => void ed.runs.runNode(n),
      onContext: (x, y, target) => showCanvasMenu(ed, x, y, target),
    }),
    inspector: new Inspector({
      body: byId('inspector'), title: byId('inspector-title'), deleteButton: byId('btn-delete-node'),
      specs, catalog,
      onHelp: (type) => showHelp(ed, type),
      // Every edit of the form goes through the canvas's model, which redraws the block.
      onChange: (id, patch) => ed.graph.updateNode(id, patch),
      extra: (n) => (ed.runs ? ed.runs.inspectorSection(n) : null),
    }),
    journal,
    side: new DevicesPanel({ catalog: () => ed.catalog, values }),
    runs: new RunsPanel({
      get graph() { return ed.graph; },
      specs,
      current: () => S.current(ed),
      scenarios: () => ed.scenarios,
      inspected: () => ed.inspector.node,
    }),
    menu: { target: null, tab: null, type: null },
    frame: { id: 0, faces: new Set(), rows: new Set() },
    log: { at: 0, keys: new Set() },
  };
  setValues(ed, boot.values || []);
  ed.drafts.onStale = (d) => void followStored(S.saverHost(ed), d);
  return ed;
}

/** @param {Editor} ed @param {string} type */
function showHelp(ed, type) {
  showHelpWindow(ed.specs[type], type);
}

/**
 * What the dialogs see of the editor: the data they show and change, and the few commands they
 * call.
 * @param {Editor} ed
 */
function dialogHost(ed) {
  return {
    get settings() { return ed.settings; },
    set settings(v) { ed.settings = v; },
    get location() { return ed.location; },
    set location(v) { ed.location = v; },
    get telegram() { return ed.telegram; },
    set telegram(v) { ed.telegram = v; },
    get graph() { return ed.graph; },
    get current() { return S.current(ed); },
    get scenarios() { return ed.scenarios; },
    get drafts() { return ed.drafts; },
    get specs() { return ed.specs; },
    transferMode: 'export',
    transferScope: 'current',
    currentBundle: () => S.currentBundle(ed),
    currentName: () => readHeader().name,
    replaceAll: (/** @type {any[]} */ list) => S.replaceAll(ed, list),
    takeScenarios: (/** @type {any[]} */ list) => S.takeScenarios(ed, list, false),
    openScenario: (/** @type {string} */ id) => S.openScenario(ed, id),
    restoreVersion: (/** @type {any} */ version) => S.restoreVersion(ed, version),
  };
}

/** Every control of the page names its handler in data-action; this is the whole table. @param {Editor} ed @returns {Record<string, Action>} */
function buildActions(ed) {
  const host = dialogHost(ed);
  const settingsDialog = new SettingsDialog(host);
  const transfer = new TransferDialog(host);
  const history = new HistoryWindow(host);
  /** @param {Event} e */
  const item = (e) => /** @type {HTMLElement|null} */ (/** @type {HTMLElement} */ (e.target).closest('.palette-item'));
  /** @param {Event} e */
  const tab = (e) => /** @type {HTMLElement|null} */ (/** @type {HTMLElement} */ (e.target).closest('.tab'));
  return {
    deploy: () => S.deploy(ed),
    history: () => history.open(),
    export: () => transfer.open('export'),
    import: () => transfer.open('import'),
    settings: () => settingsDialog.open(),
    logout: () => logout(),
    'scenario-name': {
      input: (/** @type {HTMLInputElement} */ t) => {
        const d = S.current(ed);
        if (!d) return;
        const text = t.value.trim();
        if (text) d.name = text;
        S.markDirty(ed);
      },
    },
    'scenario-enabled': {
      change: (/** @type {HTMLInputElement} */ t) => {
        const d = S.current(ed);
        if (!d) return;
        d.enabled = t.checked;
        S.markDirty(ed);
      },
    },
    'palette-search': { input: () => renderPalette(ed.specs) },
    palette: {
      dragstart: (_t, /** @type {Event} */ e) => {
        const it = item(e);
        const dt = /** @type {DragEvent} */ (e).dataTransfer;
        if (!it || !dt) return;
        dt.setData('text/zorv-node', it.dataset.type || '');
        dt.effectAllowed = 'copy';
      },
      dblclick: (_t, /** @type {Event} */ e) => {
        const it = item(e);
        if (it) addFromPalette(ed, it.dataset.type || '');
      },
      contextmenu: (_t, /** @type {Event} */ e) => {
        const it = item(e);
        if (it) showPaletteMenu(ed, it, /** @type {MouseEvent} */ (e));
      },
    },
    'palette-help': () => {
      closeMenus();
      if (ed.menu.type) showHelp(ed, ed.menu.type);
    },
    tabs: {
      click: (_t, /** @type {Event} */ e) => {
        const t = tab(e);
        if (t) S.openScenario(ed, t.dataset.id || '');
      },
      dblclick: (_t, /** @type {Event} */ e) => {
        const t = tab(e);
        if (t) renameTab(ed, t.dataset.id || '');
      },
      contextmenu: (_t, /** @type {Event} */ e) => {
        const t = tab(e);
        if (t) showTabMenu(ed, t, /** @type {MouseEvent} */ (e));
      },
    },
    'tab-add': () => S.newScenario(ed),
    'tab-menu': (/** @type {HTMLElement} */ t) => tabCommand(ed, t.dataset.cmd || ''),
    'canvas-menu': (/** @type {HTMLElement} */ t) => canvasCommand(ed, t.dataset.cmd || '', (type) => showHelp(ed, type)),
    'zoom-fit': () => ed.graph.fit(),
    'zoom-in': () => ed.graph.zoomBy(1.15),
    'zoom-out': () => ed.graph.zoomBy(1 / 1.15),
    undo: () => S.stepHistory(ed, -1),
    redo: () => S.stepHistory(ed, 1),
    'restored-drop': () => S.dropRestored(ed),
    'restored-hide': () => ed.keeper.hideNote(),
    example: () => buildExample(ed),
    'delete-node': () => deleteSelectionAsk(ed),
    'side-toggle': () => ed.side.toggle(),
    'device-search': { input: () => ed.side.renderDevices() },
    'link-state': () => {
      const ok = !ed.linkDown && !!(ed.status && ed.status.connected);
      toast(linkDetails(ed.status, ed.linkDown), !ok);
    },
    'toggle-console': () => ed.journal.toggle(),
    'clear-log': () => ed.journal.clear(),
    'journal-filter': { input: () => ed.journal.applyFilter() },
    'journal-newest': () => ed.journal.toNewest(),
    'journal-line': (_t, /** @type {Event} */ e) => {
      const line = /** @type {HTMLElement} */ (e.target).closest('.log-line.to-block');
      if (line) void showLineBlock(ed, /** @type {HTMLElement} */ (line));
    },
    'close-dialog': (/** @type {HTMLElement} */ t) => {
      const m = t.closest('.modal');
      if (m) Modal.close(m.id);
    },
    ...settingsDialog.actions(),
    ...transfer.actions(),
    ...history.actions(),
    ...ed.runs.actions(),
  };
}

/**
 * The one listener per event type: the nearest element with data-action names the handler.
 * @param {Record<string, Action>} actions @param {Event} e
 */
function dispatch(actions, e) {
  const target = /** @type {HTMLElement} */ (e.target);
  if (e.type === 'click' && target.classList && target.classList.contains('modal')) {
    // A press on the dark backdrop closes the dialog.
    Modal.close(target.id);
    return;
  }
  const owner = target.closest && /** @type {HTMLElement|null} */ (target.closest('[data-action]'));
  if (!owner) return;
  const action = actions[owner.dataset.action || ''];
  if (!action) return;
  const handler = typeof action === 'function' ? (e.type === 'click' ? action : null) : action[e.type];
  if (handler) handler(owner, e);
}

/** @param {Editor} ed @param {Record<string, Action>} actions */
function bind(ed, actions) {
  for (const type of EVENTS) document.addEventListener(type, (e) => dispatch(actions, e));
  const strip = byId('tabs-scroll');
  strip.addEventListener('wheel', (/** @type {WheelEvent} */ e) => {
    strip.scrollLeft += e.deltaY + e.deltaX;
    e.preventDefault();
  }, { passive: false });
  // Any press outside an open menu closes it.
  document.addEventListener('pointerdown', (e) => {
    if (!/** @type {HTMLElement} */ (e.target).closest('.menu')) closeMenus();
  }, true);
  window.addEventListener('blur', () => closeMenus());
  window.addEventListener('keydown', (e) => onKey(ed, e));
  // The drafts are kept for the next visit; only when that failed does leaving ask first.
  window.addEventListener('beforeunload', (e) => {
    if (!ed.keeper.flush() && ed.drafts.pending().length) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  ed.keeper.watchPage();
}

async function logout() {
  try {
    await API.logout();
  } catch (err) {
    toast('Не удалось выйти: ' + errorText(err), true);
    return;
  }
  location.reload();
}

async function start() {
  const journal = new Journal();
  journal.setOpen(false);
  try {
    // A session that ends while the editor is open (expiry, logout elsewhere, a restart of the
    // service) brings the form back over the page; the drafts stay.
    setUnauthorizedHandler(() => void showLogin());
    const login = await ensureLogin();
    byId('btn-logout').hidden = !login.enabled;
    const boot = await API.bootstrap();
    showVersion(boot.version);
    const ed = createEditor(boot, journal);

    renderPalette(ed.specs);
    S.renderTabs(ed);
    ed.side.renderDevices();
    ed.side.setVars(boot.vars || []);
    for (const entry of boot.logs || []) appendLog(ed, entry, false);
    renderLink(ed.status, ed.linkDown);
    const actions = buildActions(ed);
    bind(ed, actions);

    ed.drafts.sync(ed.scenarios);
    ed.keeper.restore(ed.scenarios);
    S.updateDeploy(ed);

    const first = ed.drafts.first();
    if (first) {
      const last = S.remembered();
      await S.openScenario(ed, last && ed.drafts.has(last) ? last : first);
    } else {
      S.newScenario(ed);
    }

    const link = new LiveLink((e) => onEvent(ed, e), (open) => onLinkState(ed, open));
    /** @type {any} */ (window).__editorTestHook = testHook(ed, Object.keys(actions), link, (type) => showHelp(ed, type));
  } catch (err) {
    toast('Не удалось запустить интерфейс: ' + errorText(err), true);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => start());
else start();
