// @ts-check
// Keyboard shortcuts of the editor.
import { copyBlocks, cutBlocks, deleteSelectionAsk, duplicateBlocks, pasteBlocks } from './blocks.js';
import { closeMenus } from './menus.js';
import { Modal } from './modal.js';
import { deploy, stepHistory } from './session.js';

/** A focused text field, text area or drop-down keeps the keys for itself. @param {Element|null} active */
export function typing(active) {
  if (!active) return false;
  if (active.tagName === 'TEXTAREA' || active.tagName === 'SELECT') return true;
  if (active.tagName !== 'INPUT') return /** @type {HTMLElement} */ (active).isContentEditable;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(/** @type {HTMLInputElement} */ (active).type);
}

/** @param {import('./session.js').Editor} ed @param {KeyboardEvent} e */
export function onKey(ed, e) {
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  if (mod && (key === 's' || e.code === 'KeyS')) {
    e.preventDefault();
    deploy(ed);
    return;
  }
  if (e.key === 'Escape') {
    Modal.closeAll();
    closeMenus();
    ed.graph.clearSelection();
    return;
  }
  if (typing(document.activeElement)) return;
  // Shortcuts act on the canvas only; an open dialog keeps its own keys.
  if (Modal.anyOpen()) return;
  if (e.key === 'Delete' || e.key === 'Backspace') {
    e.preventDefault();
    deleteSelectionAsk(ed);
    return;
  }
  if (!mod) return;
  // e.code keeps the shortcuts working on a Russian keyboard layout.
  const code = e.code.replace('Key', '').toLowerCase();
  const letter = ['c', 'x', 'v', 'a', 'd', 'z', 'y'].includes(key) ? key : code;
  if (letter === 'c') { e.preventDefault(); copyBlocks(ed); }
  else if (letter === 'x') { e.preventDefault(); cutBlocks(ed); }
  else if (letter === 'v') { e.preventDefault(); pasteBlocks(ed); }
  else if (letter === 'a') { e.preventDefault(); ed.graph.selectAll(); }
  else if (letter === 'd') { e.preventDefault(); duplicateBlocks(ed); }
  else if (letter === 'z') { e.preventDefault(); stepHistory(ed, e.shiftKey ? 1 : -1); }
  else if (letter === 'y') { e.preventDefault(); stepHistory(ed, 1); }
}
