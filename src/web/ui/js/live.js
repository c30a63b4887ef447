// @ts-check
// What the service tells the editor: live events (values, journal lines, traces, the list of
// scenarios, the broker's state), and the state of the live link itself. When the link comes
// back after a break, everything the editor shows from the service is fetched again, since
// events of the gap are gone; open drafts with pending changes stay as they are.
import { API } from './api.js';
import { DeviceCatalog } from './catalog.js';
import { errorText } from './dom.js';
import { toast } from './modal.js';
import { takeScenarios } from './session.js';
import { renderLink } from './topbar.js';

/** @typedef {import('./session.js').Editor} Editor */

/** @param {any} entry */
const logKey = (entry) => [entry.at, entry.level, entry.scenarioId, entry.nodeId, entry.text].join('\u0001');

/**
 * Adds a journal line and notes the newest time seen, so that a reload adds only what is new.
 * @param {Editor} ed @param {any} entry @param {boolean} live
 */
export function appendLog(ed, entry, live) {
  ed.journal.append(entry, live);
  const at = Number(entry.at) || 0;
  if (at > ed.log.at) {
    ed.log.at = at;
    ed.log.keys = new Set();
  }
  if (at === ed.log.at) ed.log.keys.add(logKey(entry));
}

/** Journal lines of a fresh list that the editor has not shown yet. @param {Editor} ed @param {any[]} entries */
export function unseenLogs(ed, entries) {
  return entries.filter((e) => {
    const at = Number(e && e.at) || 0;
    return at > ed.log.at || (at === ed.log.at && !ed.log.keys.has(logKey(e)));
  });
}

/** @param {Editor} ed @param {any[]} list */
export function setValues(ed, list) {
  ed.values.clear();
  for (const v of list) ed.values.set(v.deviceId + '/' + v.property, v);
}

/** Redraws the faces and device rows that changed, once a frame. @param {Editor} ed */
function scheduleFrame(ed) {
  const f = ed.frame;
  if (f.id) return;
  f.id = requestAnimationFrame(() => {
    f.id = 0;
    for (const id of f.faces) {
      const n = ed.graph.nodes.get(id);
      if (n) ed.graph.redrawNode(n);
    }
    f.faces.clear();
    for (const id of f.rows) ed.side.flashDevice(id);
    f.rows.clear();
  });
}

/** @param {Editor} ed @param {any} data */
function takeCatalog(ed, data) {
  ed.catalog = new DeviceCatalog(data);
  ed.inspector.catalog = ed.catalog;
  ed.side.renderDevices();
  ed.graph.redrawAll();
  ed.inspector.show(ed.inspector.node);
}

/** @param {Editor} ed @param {any} ev */
export function onEvent(ed, ev) {
  if (!ev || typeof ev !== 'object') return;
  const data = ev.data;
  switch (ev.type) {
    case 'status':
      ed.status = data || null;
      ed.linkDown = false;
      renderLink(ed.status, false);
      break;
    case 'devices':
      takeCatalog(ed, data);
      break;
    case 'value': {
      if (!data || !data.deviceId) break;
      ed.values.set(data.deviceId + '/' + data.property, data);
      ed.frame.rows.add(data.deviceId);
      for (const n of ed.graph.nodes.values()) {
        const p = n.props || {};
        if (p.deviceId === data.deviceId && (p.property || 'State') === data.property) ed.frame.faces.add(n.id);
      }
      scheduleFrame(ed);
      break;
    }
    case 'log':
      if (!data) break;
      appendLog(ed, data, true);
      if (data.level === 'action' && data.text) ed.side.refreshVarsSoon();
      break;
    case 'trace':
      if (!data || data.scenarioId !== ed.currentId) break;
      if (data.nodeId) ed.graph.flashNode(data.nodeId);
      if (data.wireId) ed.graph.flashWire(data.wireId);
      break;
    case 'scenarios':
      void takeScenarios(ed, data || [], false);
      break;
    case 'run':
      ed.runs.onRun(data);
      break;
    case 'filtered':
      ed.runs.onFiltered(data);
      break;
  }
}

/**
 * The live link opened or closed. The first opening follows the page's own bootstrap; every
 * later one follows a break, so the state is fetched again.
 * @param {Editor} ed @param {boolean} open
 */
export function onLinkState(ed, open) {
  if (!open) {
    ed.linkDown = true;
    renderLink(ed.status, true);
    return;
  }
  const again = ed.linkSeen;
  ed.linkSeen = true;
  if (!again) {
    ed.linkDown = false;
    renderLink(ed.status, false);
    return;
  }
  void reload(ed);
}

/** Fetches the service's state again after a break of the live link. @param {Editor} ed */
export async function reload(ed) {
  let boot;
  try {
    boot = await API.bootstrap();
  } catch (err) {
    // The link may already be down again; its next opening tries once more.
    if (!ed.linkDown) toast('Не удалось обновить данные после переподключения: ' + errorText(err), true);
    return;
  }
  ed.settings = boot.settings || {};
  ed.location = boot.location || {};
  ed.telegram = boot.telegram || {};
  ed.status = boot.status || null;
  ed.linkDown = false;
  renderLink(ed.status, false);
  setValues(ed, boot.values || []);
  takeCatalog(ed, boot.catalog);
  ed.side.setVars(boot.vars || []);
  for (const entry of unseenLogs(ed, boot.logs || [])) appendLog(ed, entry, true);
  await takeScenarios(ed, boot.scenarios || [], true);
  // Runs that started or ended during the break were not heard of.
  void ed.runs.refresh();
}
