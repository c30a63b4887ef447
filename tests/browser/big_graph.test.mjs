// A big scenario on the canvas: 300 blocks in 20 columns with 400 wires, stored through the API and
// opened as a user would. Reports what one-block drags, all-block drags and wheel zoom cost a
// frame (figures only: no test here passes or fails on speed), and checks what keeps them cheap:
// a drag redraws only the wires of the blocks it moves, input is applied once a frame, the view
// zooms out far enough to show the whole graph, and an overview map shows where the view is.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser, newContext, openEditor, requires, until, screenshot } from './harness.mjs';

const COLUMNS = 20;
const ROWS = 15;
const WIRES = 400;
const FRAMES = 30;

let svc, browser, context, page;

/** 300 debug blocks on a grid; each wires to its right neighbour, then to the one below that, up to 400 wires. */
function bigScenario() {
  const id = (c, r) => `b${c}_${r}`;
  const nodes = [];
  for (let c = 0; c < COLUMNS; c++) {
    for (let r = 0; r < ROWS; r++) nodes.push({ id: id(c, r), type: 'debug', name: '', x: c * 260, y: r * 120, props: { text: `${c}:${r}` } });
  }
  const wires = [];
  for (const shift of [0, 1]) {
    for (let c = 0; c + 1 < COLUMNS; c++) {
      for (let r = 0; r < ROWS && wires.length < WIRES; r++) {
        wires.push({ id: `w${wires.length}`, from: { node: id(c, r), port: 0 }, to: { node: id(c + 1, (r + shift) % ROWS), port: 0 } });
      }
    }
  }
  return { nodes, wires };
}

const big = bigScenario();

before(async () => {
  svc = await startService();
  await requires(svc, { types: ['debug'] });
  await svc.api('/api/scenarios', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: '', name: 'Большой граф', enabled: false, ...big }),
  });
  browser = await launchBrowser();
  context = await newContext(browser, svc.url);
  page = await openEditor(context, svc.url);
  await until(() => page.evaluate(() => document.querySelectorAll('#nodes .node').length === 300), 'the stored graph on the canvas');
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

beforeEach(async () => {
  // Every test starts from the stored graph near its top-left corner at 30 %.
  await page.evaluate((doc) => {
    const hook = window.__editorTestHook;
    hook.load(doc);
    hook.setView({ x: 20, y: 20, k: 0.3 });
  }, big);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
});

/**
 * Runs a gesture and gives what a frame of it costs, two ways. The processor time of the page's
 * main thread from Chromium's trace, divided by the frames, holds up on a machine busy with other
 * work; the wall time a frame (the handlers plus the frame's callbacks, style, layout and paint,
 * without the idle wait for the display) is what a user would feel, but only on a quiet machine.
 * @param {'one'|'all'|'wheel'} kind
 */
async function gesture(kind) {
  await browser.startTracing(page, { categories: ['toplevel'] });
  const m = await inPage(kind);
  const trace = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const main = trace.find((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain');
  let cpu = 0;
  for (const e of trace) {
    if (main && e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && e.pid === main.pid && e.tid === main.tid) cpu += (e.tdur || 0) / 1000;
  }
  return { ...m, cpu: cpu / FRAMES };
}

/**
 * The gesture in the page, of synthetic pointer or wheel events, one step a frame. It also counts
 * the writes of wire paths, by wire, while the gesture runs.
 * @param {'one'|'all'|'wheel'} kind
 */
function inPage(kind) {
  return page.evaluate(async ({ kind, frames }) => {
    const hook = window.__editorTestHook;
    const stage = document.getElementById('stage');
    const box = stage.getBoundingClientRect();
    const pointer = (type, target, x, y) => target.dispatchEvent(new PointerEvent(type, {
      bubbles: true, cancelable: true, composed: true, pointerId: 1, isPrimary: true, pointerType: 'mouse',
      button: 0, buttons: type === 'pointerup' ? 0 : 1, clientX: x, clientY: y,
    }));
    const frameAfter = () => new Promise((r) => requestAnimationFrame((ts) => setTimeout(() => r({ start: ts, end: performance.now() }), 0)));

    /** @type {Map<string, number>} */
    const writes = new Map();
    const observer = new MutationObserver((records) => {
      for (const m of records) {
        const g = m.target.closest && m.target.closest('.wire');
        if (g) writes.set(g.dataset.id, (writes.get(g.dataset.id) || 0) + 1);
      }
    });
    observer.observe(document.getElementById('wire-layer'), { subtree: true, attributes: true, attributeFilter: ['d'] });

    const grab = document.querySelector('.node[data-id="b1_1"] .node-head');
    const r = grab.getBoundingClientRect();
    const x0 = r.left + r.width / 2, y0 = r.top + r.height / 2;
    let step;
    if (kind === 'wheel') {
      step = (i) => stage.dispatchEvent(new WheelEvent('wheel', {
        bubbles: true, cancelable: true, deltaY: i % 2 ? 100 : -100, clientX: box.left + 300, clientY: box.top + 200,
      }));
    } else {
      hook.select(kind === 'all' ? [...document.querySelectorAll('#nodes .node')].map((n) => n.dataset.id) : []);
      pointer('pointerdown', grab, x0, y0);
      step = (i) => pointer('pointermove', stage, x0 + 4 * (i + 1), y0 + 3 * (i + 1));
    }
    await frameAfter();
    const costs = [];
    for (let i = 0; i < frames; i++) {
      await frameAfter();
      const t0 = performance.now();
      step(i);
      const t1 = performance.now();
      const f = await frameAfter();
      costs.push(t1 - t0 + (f.end - Math.max(f.start, t1)));
    }
    if (kind !== 'wheel') pointer('pointerup', stage, x0 + 4 * frames, y0 + 3 * frames);
    await frameAfter();
    observer.disconnect();
    costs.sort((a, b) => a - b);
    const mean = costs.reduce((a, b) => a + b, 0) / costs.length;
    return { mean, median: costs[costs.length >> 1], p90: costs[Math.floor(costs.length * 0.9)], writes: Object.fromEntries(writes) };
  }, { kind, frames: FRAMES });
}

const ms = (v) => v.toFixed(1) + ' ms';

test('one-block and all-block drags and wheel zoom on 300 blocks: figures, and a drag redraws only the moved wires', async (t) => {
  const one = await gesture('one');
  const moved = await page.evaluate(() => window.__editorTestHook.block('b1_1'));
  const all = await gesture('all');
  const settled = await page.evaluate(() => {
    const start = document.querySelector('.wire[data-id="w0"] .wire-path').getPointAtLength(0);
    const n = window.__editorTestHook.block('b0_0');
    return { shifted: document.querySelectorAll('.wire[transform]').length, start: [start.x - n.x, start.y - n.y] };
  });
  assert.deepEqual(settled, { shifted: 0, start: [208, 40.5] }, 'after the drag every wire is drawn where its ports are');
  const wheel = await gesture('wheel');
  for (const [name, m] of [['one-block drag', one], ['all-block drag', all], ['wheel zoom', wheel]]) {
    const line = `${name}, 300 blocks / 400 wires, ${FRAMES} frames: main thread busy ${ms(m.cpu)} a frame (CPU); `
      + `wall time a frame mean ${ms(m.mean)}, median ${ms(m.median)}, p90 ${ms(m.p90)}`;
    console.log(line);
    t.diagnostic(line);
  }

  const own = big.wires.filter((w) => w.from.node === 'b1_1' || w.to.node === 'b1_1').map((w) => w.id).sort();
  assert.equal(own.length, 4);
  assert.deepEqual(Object.keys(one.writes).sort(), own, 'a one-block drag redraws only that block\'s wires');
  // The blocks move together, so every wire keeps its drawing, shifted, and gets its new course
  // (a path and the wider one that takes the pointer) once, on release.
  assert.deepEqual(Object.values(all.writes), Array(WIRES).fill(2), 'an all-block drag draws each wire once, on release');
  assert.deepEqual(Object.keys(wheel.writes), [], 'zooming redraws no wire');
  assert.deepEqual([moved.x, moved.y], [Math.round((260 + 4 * FRAMES / 0.3) / 8) * 8, Math.round((120 + 3 * FRAMES / 0.3) / 8) * 8], 'the drag ends where the pointer left it');
  page.assertClean();
});

test('many pointer moves or wheel turns within one frame make one update, and none is lost', async () => {
  const result = await page.evaluate(async () => {
    const stage = document.getElementById('stage');
    const viewport = document.getElementById('viewport');
    const node = document.querySelector('.node[data-id="b3_4"]');
    const start = node.getBoundingClientRect();
    const x0 = start.left + 100, y0 = start.top + 10;
    const pointer = (type, target, x, y) => target.dispatchEvent(new PointerEvent(type, {
      bubbles: true, cancelable: true, composed: true, pointerId: 1, isPrimary: true, pointerType: 'mouse',
      button: 0, buttons: type === 'pointerup' ? 0 : 1, clientX: x, clientY: y,
    }));
    const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    const counts = { node: 0, paths: 0, view: 0 };
    const observer = new MutationObserver((records) => {
      for (const m of records) {
        if (m.target === node) counts.node++;
        else if (m.target === viewport) counts.view++;
        else if (m.attributeName === 'd') counts.paths++;
      }
    });
    pointer('pointerdown', node.querySelector('.node-head'), x0, y0);
    await frame();
    observer.observe(node, { attributes: true, attributeFilter: ['style'] });
    observer.observe(viewport, { attributes: true, attributeFilter: ['style'] });
    observer.observe(document.getElementById('wire-layer'), { subtree: true, attributes: true, attributeFilter: ['d'] });
    for (let i = 1; i <= 12; i++) pointer('pointermove', stage, x0 + 3 * i, y0 + 3 * i);
    await frame();
    await new Promise((res) => setTimeout(res, 0));
    const end = node.getBoundingClientRect();
    const moves = { ...counts, by: [end.left - start.left, end.top - start.top] };
    pointer('pointerup', stage, x0 + 36, y0 + 36);
    await frame();
    counts.node = counts.paths = counts.view = 0;
    const k0 = window.__editorTestHook.view().k;
    for (let i = 0; i < 6; i++) {
      stage.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -100, clientX: x0, clientY: y0 }));
    }
    await frame();
    return { moves, wheel: { ...counts }, zoom: window.__editorTestHook.view().k / k0 };
  });
  const wires = big.wires.filter((w) => w.from.node === 'b3_4' || w.to.node === 'b3_4').length;
  assert.equal(result.moves.node, 1, 'the block is placed once for twelve moves');
  // Each wire has a path and a wider invisible one that takes the pointer.
  assert.equal(result.moves.paths, 2 * wires, 'its wires are redrawn once for twelve moves');
  assert.ok(result.moves.by.every((v) => Math.abs(v - 36) < 0.5), `the block follows the last move: ${result.moves.by}`);
  assert.equal(result.wheel.view, 1, 'six wheel turns in a frame move the view once');
  assert.ok(Math.abs(result.zoom - 1.12 ** 6) < 1e-9, `six turns zoom by 1.12⁶, got ${result.zoom}`);
  page.assertClean();
});

test('zoom reaches 10 % and «Вписать» shows all 20 columns', async () => {
  const stage = await page.locator('#stage').boundingBox();
  await page.mouse.move(stage.x + 300, stage.y + 200);
  for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 100);
  await until(async () => (await page.locator('#zoom-level').textContent()) === '10%', 'zoom 10%');

  await page.evaluate(() => window.__editorTestHook.setZoom(1));
  await page.locator('#tool-fit').click();
  const outside = await page.evaluate(() => {
    const s = document.getElementById('stage').getBoundingClientRect();
    return [...document.querySelectorAll('#nodes .node')].filter((n) => {
      const r = n.getBoundingClientRect();
      return r.left < s.left || r.top < s.top || r.right > s.right || r.bottom > s.bottom;
    }).map((n) => n.dataset.id);
  });
  assert.deepEqual(outside, [], 'every block is inside the stage after «Вписать»');
  const k = await page.evaluate(() => window.__editorTestHook.view().k);
  assert.ok(k >= 0.1 && k < 0.3, `the fit zoom is below 30 %: ${k}`);
  await screenshot(page, 'big-graph-fit');
  page.assertClean();
});

test('the overview map: shown while the graph is larger than the view, moves the view, gone when all fits or for a small graph', async () => {
  const map = page.locator('#stage .minimap');
  await page.evaluate(() => {
    window.__editorTestHook.setView({ x: 20, y: 20, k: 1 });
    window.__editorTestHook.select(['b0_0']);
  });
  await map.waitFor({ state: 'visible', timeout: 2000 });
  await screenshot(page, 'big-graph-minimap');

  // A press near the map's lower right corner brings that end of the graph into the middle of the stage.
  const box = await map.boundingBox();
  await page.mouse.click(box.x + box.width - 6, box.y + box.height - 6);
  const seen = await page.evaluate(() => {
    const s = document.getElementById('stage');
    return window.__editorTestHook.toWorld(s.clientWidth / 2, s.clientHeight / 2).x;
  });
  assert.ok(seen > 260 * (COLUMNS - 4), `the view moved to the right end of the graph: centre at x ${seen}`);
  const view = await page.evaluate(() => window.__editorTestHook.view());
  assert.equal(view.k, 1, 'the map moves the view without zooming');
  assert.deepEqual(await page.evaluate(() => window.__editorTestHook.selection()), { nodes: ['b0_0'], wire: null },
    'a press on the map is not a press on the empty canvas, which would drop the selection');

  // Dragging on the map follows the pointer.
  await page.mouse.move(box.x + box.width - 6, box.y + box.height - 6);
  await page.mouse.down();
  await page.mouse.move(box.x + 6, box.y + 6, { steps: 5 });
  await page.mouse.up();
  const back = await page.evaluate(() => {
    const s = document.getElementById('stage');
    return window.__editorTestHook.toWorld(s.clientWidth / 2, s.clientHeight / 2);
  });
  assert.ok(back.x < 260 * 3 && back.y < 120 * 3, `a drag on the map moved the view to the top-left: ${JSON.stringify(back)}`);

  await page.locator('#tool-fit').click();
  await map.waitFor({ state: 'hidden', timeout: 2000 });

  await page.evaluate(() => {
    window.__editorTestHook.load({ nodes: [{ id: 's1', type: 'debug', x: 0, y: 0 }, { id: 's2', type: 'debug', x: 300, y: 0 }], wires: [] });
    window.__editorTestHook.setView({ x: 20, y: 20, k: 1 });
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await map.isVisible(), false, 'no map for a graph that fits');
  page.assertClean();
});
