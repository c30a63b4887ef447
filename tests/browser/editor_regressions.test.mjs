// Faults found by trying the editor as a new user would: each case here failed before its fix.
// The tests run in order on one service without devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser, newContext, openEditor, until, expectToast, graphOf, requires } from './harness.mjs';

let svc, browser, context, page;

before(async () => {
  svc = await startService();
  browser = await launchBrowser();
  context = await newContext(browser, svc.url);
  page = await openEditor(context, svc.url);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

/** Stores a scenario of debug blocks in a chain and gives its id. */
async function store(name, count) {
  const nodes = Array.from({ length: count }, (_, i) => ({ id: `b${i}`, type: 'debug', name: '', x: i * 260, y: 0, props: { text: `${name} ${i}` } }));
  const wires = nodes.slice(1).map((n, i) => ({ id: `w${i}`, from: { node: nodes[i].id, port: 0 }, to: { node: n.id, port: 0 } }));
  const res = await svc.api('/api/scenarios', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: '', name, enabled: true, nodes, wires }),
  });
  return res.scenario.id;
}

async function reopen() {
  await page.close();
  page = await openEditor(context, svc.url);
}

const tab = (id) => page.locator(`#tabs-scroll .tab[data-id="${id}"]`);
const tabNames = () => page.locator('#tabs-scroll .tab .tab-name').allTextContents();

test('renaming a tab that was never opened and deploying keeps its blocks and wires', async (t) => {
  await requires(svc, { types: ['debug'] });
  const first = await store('Первый', 2);
  const second = await store('Второй', 3);
  await page.evaluate(() => localStorage.clear());
  await reopen();
  await until(async () => (await page.evaluate(() => window.__editorTestHook.currentId())) === first, 'the first scenario open');

  assert.equal(await page.evaluate((id) => window.__editorTestHook.draft(id).loaded, second), false, 'the second tab was never opened');

  await tab(second).click({ button: 'right' });
  await page.locator('#context-menu [data-cmd="rename"]').click();
  await page.locator('#modal-prompt .prompt-input').fill('Второй, новое имя');
  await page.locator('#modal-prompt .prompt-input').press('Enter');
  await until(async () => (await tabNames()).includes('Второй, новое имя'), 'the renamed tab');
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён и запущен');

  const stored = await svc.api('/api/scenarios/' + second);
  assert.equal(stored.name, 'Второй, новое имя');
  assert.equal(stored.nodes.length, 3);
  assert.equal(stored.wires.length, 2);
  page.assertClean();
});

test('deleting the open applied scenario opens the next one, and a new one when none is left', async (t) => {
  await requires(svc, { types: ['debug'] });
  const ids = (await svc.api('/api/scenarios')).map((s) => s.id);
  const [first, second] = ids;
  await reopen();
  await until(async () => (await page.evaluate(() => window.__editorTestHook.currentId())) === first, 'the first scenario open');

  const remove = async (id) => {
    await tab(id).click({ button: 'right' });
    await page.locator('#context-menu [data-cmd="delete"]').click();
    await page.locator('#modal-confirm [data-answer="yes"]').click();
    await expectToast(page, 'Сценарий удалён');
  };
  await remove(first);
  await until(async () => (await page.evaluate(() => window.__editorTestHook.currentId())) === second, 'the next scenario open');
  const shown = await graphOf(page);
  const stored = await svc.api('/api/scenarios/' + second);
  assert.deepEqual(shown.nodes.map((n) => n.id), stored.nodes.map((n) => n.id));
  assert.equal(await page.locator('#scenario-name').inputValue(), stored.name);
  assert.ok(await tab(second).evaluate((e) => e.classList.contains('active')));

  await remove(second);
  await until(async () => /^new_/.test(await page.evaluate(() => window.__editorTestHook.currentId())), 'a new scenario');
  assert.deepEqual(await tabNames(), ['Сценарий 1']);
  assert.equal((await graphOf(page)).nodes.length, 0);
  assert.equal(await page.locator('#stage-empty').isVisible(), true);
  assert.deepEqual(await svc.api('/api/scenarios'), []);
  page.assertClean();
});

test('a wire ends at the centres of its port dots', async (t) => {
  await requires(svc, { types: ['debug'] });
  await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.load({
      nodes: [{ id: 'a', type: 'debug', x: 40, y: 40, props: {} }, { id: 'b', type: 'debug', x: 400, y: 160, props: {} }],
      wires: [{ id: 'w', from: { node: 'a', port: 0 }, to: { node: 'b', port: 0 } }],
    });
    hook.fit();
  });
  const gap = await page.evaluate(() => {
    const zoom = window.__editorTestHook.view().k;
    const path = document.querySelector('.wire[data-id="w"] .wire-path');
    const m = path.getScreenCTM();
    const at = (len) => new DOMPoint(path.getPointAtLength(len).x, path.getPointAtLength(len).y).matrixTransform(m);
    const centre = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    };
    const start = at(0);
    const end = at(path.getTotalLength());
    const out = centre('.node[data-id="a"] .port.out');
    const inp = centre('.node[data-id="b"] .port.in');
    return [start.x - out.x, start.y - out.y, end.x - inp.x, end.y - inp.y].map((v) => Math.abs(v) / zoom);
  });
  for (const v of gap) assert.ok(v < 0.75, `wire end off its port by ${gap.map((x) => x.toFixed(2)).join(', ')} px`);
  page.assertClean();
});

test('a clipboard piece with a broken entry is refused like foreign text', async (t) => {
  await requires(svc, { types: ['debug'] });
  const good = { id: 'x', type: 'debug', name: '', x: 0, y: 0, props: {} };
  const cases = [
    { nodes: [null], wires: [] },
    { nodes: [good, 7], wires: [] },
    { nodes: [good], wires: [null] },
    { nodes: [good], wires: [{ id: 'w', from: null, to: { node: 'x', port: 0 } }] },
  ];
  await page.evaluate(() => { window.__editorTestHook.load({ nodes: [], wires: [] }); window.__editorTestHook.clearClipboard(); });
  const stage = await page.locator('#stage').boundingBox();
  await page.mouse.move(stage.x + 300, stage.y + 200);
  for (const piece of cases) {
    await page.evaluate((text) => navigator.clipboard.writeText(text), JSON.stringify({ zorvNodes: piece }));
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    await page.keyboard.press('Control+V');
    await expectToast(page, 'Буфер пуст — сначала скопируйте блоки', true);
    assert.equal((await graphOf(page)).nodes.length, 0, JSON.stringify(piece));
  }
  page.assertClean();
});

test('the journal toggle shows ▾ while closed', async () => {
  const height = (px) => until(() => page.locator('#console').evaluate((e, h) => e.getBoundingClientRect().height === h, px), `the journal at ${px} px`);
  assert.equal(await page.locator('#btn-toggle-console').textContent(), '▾');
  await height(34);
  await page.locator('#console-head').click({ position: { x: 5, y: 5 } });
  await height(210);
  await page.locator('#btn-toggle-console').click();
  await height(34);
  assert.equal(await page.locator('#btn-toggle-console').textContent(), '▾');
  page.assertClean();
});

test('only a vertical wheel zooms', async () => {
  await page.evaluate(() => {
    window.__editorTestHook.setZoom(1);
    window.wheels = 0;
    document.getElementById('stage').addEventListener('wheel', () => { window.wheels++; });
  });
  const stage = await page.locator('#stage').boundingBox();
  await page.mouse.move(stage.x + 300, stage.y + 200);
  await page.mouse.wheel(120, 0);
  await page.mouse.wheel(-120, 0);
  await until(() => page.evaluate(() => window.wheels === 2), 'both sideways turns handled');
  assert.equal(await page.evaluate(() => window.__editorTestHook.view().k), 1);
  assert.equal(await page.locator('#zoom-level').textContent(), '100%');
  await page.mouse.wheel(0, 120);
  await until(() => page.evaluate(() => window.__editorTestHook.view().k < 1), 'zoom out');
  page.assertClean();
});
