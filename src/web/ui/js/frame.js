// @ts-check
// At most one update of the page a frame. Pointer moves and wheel turns come faster than the
// screen redraws on a big graph; each source queues its latest work under its own key, and the
// queue runs once, just before the next frame is drawn.

/** @type {Map<object, () => void>} */
const tasks = new Map();
let requested = 0;

function run() {
  requested = 0;
  // Work queued by a task (the overview map after a move) still belongs to this frame.
  for (let round = 0; tasks.size && round < 4; round++) {
    const due = [...tasks.values()];
    tasks.clear();
    for (const fn of due) fn();
  }
  if (tasks.size) requested = requestAnimationFrame(run);
}

/** Runs fn before the next frame; a later call under the same key before then replaces it. @param {object} key @param {() => void} fn */
export function inFrame(key, fn) {
  tasks.set(key, fn);
  if (!requested) requested = requestAnimationFrame(run);
}

/** Runs the work queued under key at once, if any: a release must land where the last move was. @param {object} key */
export function flushNow(key) {
  const fn = tasks.get(key);
  if (!fn) return;
  tasks.delete(key);
  fn();
}
