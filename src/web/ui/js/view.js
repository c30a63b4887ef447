// @ts-check
// Pan and zoom of the canvas as one immutable value: a stage point is a canvas point scaled by
// k and shifted by (x, y). Pointer positions become canvas points through invert().

/** @typedef {{x: number, y: number, k: number}} Transform */

// At the lowest zoom a stage of an ordinary laptop screen shows some twenty columns of blocks.
const ZOOM_MIN = 0.1;
const ZOOM_MAX = 2.2;
// Fitting never blows a small scenario up beyond this; a large one may shrink as far as the zoom
// goes, since seeing all of it is what the user asked for.
const FIT_MIN = ZOOM_MIN;
const FIT_MAX = 1.15;
const FIT_MARGIN = 140;

/** The view of an empty canvas. @type {Transform} */
export const HOME = Object.freeze({ x: 120, y: 90, k: 1 });

/** Canvas point to stage point. @param {Transform} t @param {number} x @param {number} y */
export function apply(t, x, y) {
  return { x: x * t.k + t.x, y: y * t.k + t.y };
}

/** Stage point to canvas point. @param {Transform} t @param {number} sx @param {number} sy */
export function invert(t, sx, sy) {
  return { x: (sx - t.x) / t.k, y: (sy - t.y) / t.k };
}

/** @param {Transform} t @param {number} dx @param {number} dy @returns {Transform} */
export function panBy(t, dx, dy) {
  return { x: t.x + dx, y: t.y + dy, k: t.k };
}

/** Zooms about a stage point, which stays where it is; the scale stays within its bounds. @param {Transform} t @param {number} mx @param {number} my @param {number} factor @returns {Transform} */
export function zoomAt(t, mx, my, factor) {
  const k = Math.max(ZOOM_MIN, Math.min(ZOOM_MAX, t.k * factor));
  return { x: mx - (mx - t.x) * (k / t.k), y: my - (my - t.y) * (k / t.k), k };
}

/** The view that centres a box of canvas points on a stage of w × h; HOME without a box. @param {{x0: number, y0: number, x1: number, y1: number}|null} box @param {number} w @param {number} h @returns {Transform} */
export function fitTo(box, w, h) {
  if (!box) return { ...HOME };
  const bw = Math.max(1, box.x1 - box.x0);
  const bh = Math.max(1, box.y1 - box.y0);
  const k = Math.max(FIT_MIN, Math.min(FIT_MAX, (w - FIT_MARGIN) / bw, (h - FIT_MARGIN) / bh));
  return { x: (w - bw * k) / 2 - box.x0 * k, y: (h - bh * k) / 2 - box.y0 * k, k };
}
