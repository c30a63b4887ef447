// @ts-check
// The context menus: of the canvas (blocks, wires, empty field), of a scenario's tab, and of a
// palette entry. Each remembers what it was opened over until a command is chosen.
import { byId } from './dom.js';
import { copyBlocks, cutBlocks, deleteSelectionAsk, duplicateBlocks, pasteBlocks } from './blocks.js';
import { deleteTab, duplicateTab, renameTab } from './tab_commands.js';

/** @typedef {import('./session.js').Editor} Editor */

const MENUS = ['context-menu', 'palette-menu', 'canvas-menu'];

export function closeMenus() {
  for (const id of MENUS) byId(id).hidden = true;
}

/** Shows a menu at the pointer, kept inside the window. @param {HTMLElement} menu @param {number} x @param {number} y @param {number} right @param {number} bottom */
function placeMenu(menu, x, y, right, bottom) {
  menu.style.left = Math.max(0, Math.min(x, window.innerWidth - right)) + 'px';
  menu.style.top = Math.max(0, Math.min(y, window.innerHeight - bottom)) + 'px';
  menu.hidden = false;
}

/** @param {Editor} ed @param {number} x @param {number} y @param {{kind: string, id?: string}} target */
export function showCanvasMenu(ed, x, y, target) {
  closeMenus();
  ed.menu.target = target;
  const menu = byId('canvas-menu');
  const g = ed.graph;
  const count = g.selectedNodes.size;
  const overNode = target.kind === 'node';
  const overWire = target.kind === 'wire';
  const many = count > 1;
  const hasBuffer = !!(g.clipboard && g.clipboard.nodes && g.clipboard.nodes.length);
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
  placeMenu(menu, x, y, 210, visible * 30 + 20);
}

/** @param {Editor} ed @param {string} cmd @param {(type: string) => void} showHelp */
export async function canvasCommand(ed, cmd, showHelp) {
  const target = ed.menu.target;
  closeMenus();
  if (cmd === 'copy') copyBlocks(ed);
  else if (cmd === 'cut') cutBlocks(ed);
  else if (cmd === 'paste') await pasteBlocks(ed);
  else if (cmd === 'duplicate') await duplicateBlocks(ed);
  else if (cmd === 'selectAll') ed.graph.selectAll();
  else if (cmd === 'help' && target && target.id) {
    const n = ed.graph.nodes.get(target.id);
    if (n) showHelp(n.type);
  } else if (cmd === 'delete') await deleteSelectionAsk(ed);
}

/** @param {Editor} ed @param {string} cmd */
export function tabCommand(ed, cmd) {
  const id = ed.menu.tab;
  closeMenus();
  if (!id) return;
  if (cmd === 'rename') renameTab(ed, id);
  else if (cmd === 'duplicate') duplicateTab(ed, id);
  else if (cmd === 'delete') deleteTab(ed, id);
}

/** @param {Editor} ed @param {HTMLElement} tab @param {MouseEvent} e */
export function showTabMenu(ed, tab, e) {
  e.preventDefault();
  closeMenus();
  const id = tab.dataset.id || '';
  const d = ed.drafts.get(id);
  if (!d) return;
  ed.menu.tab = id;
  const menu = byId('context-menu');
  /** @type {HTMLElement} */ (menu.querySelector('[data-cmd="duplicate"]')).hidden = !!d.isNew;
  /** @type {HTMLElement} */ (menu.querySelector('[data-cmd="delete"]')).textContent = d.isNew ? '✕ Отменить создание' : '✕ Удалить';
  placeMenu(menu, e.clientX, e.clientY, 200, 140);
}

/** @param {Editor} ed @param {HTMLElement} item @param {MouseEvent} e */
export function showPaletteMenu(ed, item, e) {
  e.preventDefault();
  closeMenus();
  ed.menu.type = item.dataset.type || null;
  placeMenu(byId('palette-menu'), e.clientX, e.clientY, 210, 50);
}
