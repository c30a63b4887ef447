// @ts-check
// Block colours as style rules, one per colour, that a block names by its data-accent attribute.
// A colour set on the block's own inline style would be a custom property there, and the browser
// then restyles the whole block, inside and all, each time the block moves; with the colour in a
// rule, a move restyles the block's box alone.

/** @type {CSSStyleSheet|null} */
let sheet = null;
/** @type {Map<string, string>} */
const keys = new Map();

/** The attribute value that gives an element this --accent, adding its rule the first time. @param {string} color */
export function accentKey(color) {
  let key = keys.get(color);
  if (key !== undefined) return key;
  if (!sheet) {
    sheet = new CSSStyleSheet();
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  key = String(keys.size);
  const rule = /** @type {CSSStyleRule} */ (sheet.cssRules[sheet.insertRule(`[data-accent="${key}"] {}`, sheet.cssRules.length)]);
  // Through the style object, so a colour from the service can never be read as more CSS.
  rule.style.setProperty('--accent', color);
  keys.set(color, key);
  return key;
}
