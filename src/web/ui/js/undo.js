// @ts-check
// Undo and redo: every draft keeps the states it went through as frozen snapshots (the draft's
// name, switch, blocks and wires as JSON text). Whole states rather than inverse commands, so
// that every way of changing a draft (the canvas, the inspector, the top bar, a tab command, a
// version brought back) is covered by one mechanism, and an undo always lands on exactly a state
// the user saw. Changes made in one task of the page (a drop that splices, a paste, the example)
// form one step; keystrokes in one text field form one step until the field is left.
import { modelOf, scenarioOf } from './model.js';
/** Steps kept per draft; the oldest go first. */
export const MAX_STEPS = 200;
/** Characters of snapshots kept per draft, so that a big scenario keeps fewer steps, not more memory. */
const MAX_CHARS = 16 * 1024 * 1024;

/**
 * @typedef {import('./drafts.js').Draft} Draft
 * @typedef {{name: string, enabled: boolean, nodes: any[], wires: any[]}} State
 */

export class Steps {
  /** @param {string} base the state the history starts from */
  constructor(base) {
    /** @type {string[]} */
    this.states = [base];
    this.index = 0;
    this.chars = base.length;
    /** The focus of a text field whose typing the newest step gathers; null once anything else happened. @type {number|null} */
    this.typingIn = null;
    /** The applied state without block positions, or null while it is not known. @type {string|null} */
    this.applied = null;
  }

  get now() {
    return this.states[this.index];
  }

  canUndo() {
    return this.index > 0;
  }

  canRedo() {
    return this.index < this.states.length - 1;
  }

  /**
   * Takes a new state. Typing in the same field as the newest step changes that step instead of
   * adding one. Gives whether the history changed.
   * @param {string} state @param {number|null} typingIn
   */
  push(state, typingIn) {
    if (state === this.now) return false;
    const merge = typingIn !== null && typingIn === this.typingIn && this.index > 0 && this.index === this.states.length - 1;
    for (const s of this.states.splice(this.index + 1)) this.chars -= s.length;
    if (merge) {
      this.chars -= this.now.length;
      this.states[this.index] = state;
    } else {
      this.states.push(state);
      this.index++;
    }
    this.chars += state.length;
    this.typingIn = typingIn;
    while (this.states.length > 1 && (this.states.length > MAX_STEPS + 1 || this.chars > MAX_CHARS)) {
      this.chars -= /** @type {string} */ (this.states.shift()).length;
      this.index--;
    }
    return true;
  }

  /** @param {number} by -1 to undo, +1 to redo @returns {string|null} the state to show */
  step(by) {
    const to = this.index + by;
    if (to < 0 || to >= this.states.length) return null;
    this.index = to;
    this.typingIn = null;
    return this.now;
  }
}

/** A draft's history lives as long as the draft object: its tab, across a refile on applying. @type {WeakMap<Draft, Steps>} */
const histories = new WeakMap();

/** @param {Draft} d */
export function stepsOf(d) {
  return histories.get(d) || null;
}

/** @param {State} s */
export function stateText(s) {
  return JSON.stringify({ name: s.name, enabled: !!s.enabled, nodes: s.nodes, wires: s.wires });
}

/**
 * What the service runs of a state: everything but where the blocks stand, since moving blocks of
 * an applied scenario is saved without applying and never makes it pending.
 * @param {string} text
 */
export function appliedKey(text) {
  const s = JSON.parse(text);
  for (const n of s.nodes || []) {
    delete n.x;
    delete n.y;
  }
  return JSON.stringify(s);
}

/**
 * Starts the history of a draft at its present state, when it has none.
 * @param {Draft} d @param {State} state @param {boolean} pending
 */
export function ensureSteps(d, state, pending) {
  let h = histories.get(d);
  if (!h) {
    h = new Steps(stateText(state));
    if (!pending) h.applied = appliedKey(h.now);
    histories.set(d, h);
  }
  return h;
}

/**
 * Records the present state of a draft as a step (or as more of the typing of the newest step).
 * A draft that holds nothing unapplied is the applied state.
 * @param {Draft} d @param {State} state @param {boolean} pending @param {number|null} typingIn
 */
export function recordState(d, state, pending, typingIn) {
  const h = ensureSteps(d, state, pending);
  const text = stateText(state);
  h.push(text, typingIn);
  if (!pending) h.applied = appliedKey(text);
}

/** A draft just applied: what it holds is what the service runs. @param {Draft} d */
export function markApplied(d) {
  const h = histories.get(d);
  if (h) h.applied = appliedKey(stateText({ name: d.name, enabled: d.enabled, ...scenarioOf(modelOf(d)) }));
}

/** Every focus of the page counts, so that typing into a field again after leaving it is a step of its own. */
let focusSerial = 0;
let followingFocus = false;

/**
 * Which typing a change belongs to: the focus of the text field it came from, or null for a
 * change made otherwise (a click, a drop-down, the canvas).
 * @param {Element|null} active
 */
export function typingOf(active) {
  if (!followingFocus) {
    followingFocus = true;
    document.addEventListener('focusin', () => focusSerial++, true);
    focusSerial++;
  }
  if (active instanceof HTMLTextAreaElement) return focusSerial;
  if (active instanceof HTMLInputElement && TEXT_INPUTS.has(active.type)) return focusSerial;
  return null;
}

const TEXT_INPUTS = new Set(['text', 'search', 'number', 'email', 'url', 'tel', 'password']);

/** The two buttons by the zoom controls follow the open draft's history. @param {Draft|null} d */
export function renderUndoButtons(d) {
  const h = d ? histories.get(d) : null;
  const undo = /** @type {HTMLButtonElement|null} */ (document.getElementById('tool-undo'));
  const redo = /** @type {HTMLButtonElement|null} */ (document.getElementById('tool-redo'));
  if (undo) undo.disabled = !h || !h.canUndo();
  if (redo) redo.disabled = !h || !h.canRedo();
}
