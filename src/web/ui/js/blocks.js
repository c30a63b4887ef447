// @ts-check
// Block commands of the canvas: adding from the palette, the block clipboard, and deleting
// the selection after a question.
import { byId, snap } from './dom.js';
import { Modal, toast } from './modal.js';

/** @typedef {import('./session.js').Editor} Editor */

const PALETTE_STEP = 32;
const PALETTE_TRIES = 64;

/**
 * A palette block lands in the upper middle of the visible canvas, or a step down and right of
 * a block already there, so that blocks added one after another never hide each other.
 * @param {Editor} ed @param {string} type
 */
export function addFromPalette(ed, type) {
  const stage = byId('stage');
  const p = ed.graph.toWorld(stage.clientWidth / 2, stage.clientHeight / 3);
  let x = snap(p.x);
  let y = snap(p.y);
  const taken = (/** @type {number} */ px, /** @type {number} */ py) => [...ed.graph.nodes.values()]
    .some((n) => Math.abs(n.x - px) < PALETTE_STEP && Math.abs(n.y - py) < PALETTE_STEP);
  for (let i = 0; i < PALETTE_TRIES && taken(x, y); i++) {
    x += PALETTE_STEP;
    y += PALETTE_STEP;
  }
  ed.graph.addNode(type, x, y);
}

/** @param {Editor} ed */
export function copyBlocks(ed) {
  const data = ed.graph.copy();
  if (!data) {
    toast('Сначала выделите блоки', true);
    return null;
  }
  toast(`Скопировано блоков: ${data.nodes.length}`);
  return data;
}

/** @param {Editor} ed */
export function cutBlocks(ed) {
  const data = ed.graph.copy();
  if (!data) {
    toast('Сначала выделите блоки', true);
    return;
  }
  ed.graph.deleteSelection();
  toast(`Вырезано блоков: ${data.nodes.length}`);
}

/** Pastes at the pointer; a piece copied in another window comes through the system clipboard. @param {Editor} ed */
export async function pasteBlocks(ed) {
  try {
    const text = await navigator.clipboard.readText();
    ed.graph.acceptExternal(text);
  } catch {
    /* no permission or no text: the internal buffer is used */
  }
  const count = ed.graph.paste({ ...ed.graph.pointer });
  if (!count) toast('Буфер пуст — сначала скопируйте блоки', true);
  else toast(`Вставлено блоков: ${count}`);
}

/** @param {Editor} ed */
export async function duplicateBlocks(ed) {
  if (copyBlocks(ed)) await pasteBlocks(ed);
}

/** @param {Editor} ed */
export async function deleteSelectionAsk(ed) {
  const g = ed.graph;
  if (g.selectedWire) return g.deleteSelection();
  const count = g.selectedNodes.size;
  if (!count) return;
  let text;
  if (count === 1) {
    const n = g.nodes.get([...g.selectedNodes][0]);
    const name = (n && n.name) || (n && ed.specs[n.type] && ed.specs[n.type].title) || 'блок';
    text = `Удалить блок «${name}»? Связи с ним тоже пропадут.`;
  } else {
    text = `Удалить выделенные блоки (${count})? Связи с ними тоже пропадут.`;
  }
  if (await Modal.confirm(text, 'Удаление блоков')) g.deleteSelection();
}
