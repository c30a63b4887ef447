// Faults found by trying the editor as a new user would: each case here failed before its fix.
// The tests run in order on one service without devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openSession, closeSession, openEditor, until, expectToast, graphOf, requires, centre, drag, screenshot,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession()));

after(() => closeSession({ svc, browser }));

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

/** The texts of the toasts on the page now. */
const toasts = () => page.locator('#toasts .toast').allTextContents();
const clearToasts = () => page.evaluate(() => document.getElementById('toasts').replaceChildren());

test('a scenario applied switched off is not said to run', async () => {
  await requires(svc, { types: ['debug'] });
  // The new draft the test before left open is the only pending one.
  assert.match(await page.evaluate(() => window.__editorTestHook.currentId()), /^new_/);
  await page.evaluate(() => window.__editorTestHook.addBlock('debug', 0, 0));
  await page.locator('#scenario-enabled').uncheck({ force: true });
  await clearToasts();
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён; он выключен и не работает');
  assert.ok(!(await toasts()).some((t) => t.includes('запущен')), (await toasts()).join(' | '));
  page.assertClean();
});

test('the palette finds a block by its type id and by its group', async () => {
  const specs = (await svc.api('/api/bootstrap')).specs;
  const ofCategory = (cat) => specs.filter((s) => s.category === cat).map((s) => s.type).sort();
  const cases = [
    ['debug', (types) => types.includes('debug')],
    ['DEVICE_ACTION', (types) => types.includes('device_action')],
    ['Логика', (types) => JSON.stringify(types) === JSON.stringify(ofCategory('logic'))],
    ['условия', (types) => JSON.stringify(types) === JSON.stringify(ofCategory('condition'))],
    ['trigger', (types) => JSON.stringify(types) === JSON.stringify(ofCategory('trigger'))],
  ];
  for (const [query, ok] of cases) {
    await page.locator('#palette-search').fill(query);
    const types = (await page.locator('#palette .palette-item').evaluateAll((items) => items.map((i) => i.dataset.type))).sort();
    assert.ok(ok(types), `${query}: ${types.join(', ')}`);
  }
  await page.locator('#palette-search').fill('');
  page.assertClean();
});

test('blocks added from the palette one after another do not hide each other', async () => {
  await requires(svc, { types: ['debug'] });
  await page.evaluate(() => window.__editorTestHook.load({ nodes: [], wires: [] }));
  const item = page.locator('#palette .palette-item[data-type="debug"]');
  for (let i = 0; i < 3; i++) await item.dblclick();
  const nodes = (await graphOf(page)).nodes;
  assert.equal(nodes.length, 3);
  for (let i = 0; i < nodes.length; i++) {
    for (let j = i + 1; j < nodes.length; j++) {
      const [a, b] = [nodes[i], nodes[j]];
      assert.ok(Math.abs(a.x - b.x) >= 24 || Math.abs(a.y - b.y) >= 24, `blocks on one spot: ${JSON.stringify(nodes.map((n) => [n.x, n.y]))}`);
    }
  }
  page.assertClean();
});

test('the names of a block\'s outputs never cover its face', async () => {
  const specs = (await svc.api('/api/bootstrap')).specs;
  const spec = specs.find((s) => (s.outputs || []).filter((o) => o.title && o.hint !== 'служебный').length >= 2);
  assert.ok(spec, 'a block type with named outputs');
  const id = await page.evaluate((type) => {
    const hook = window.__editorTestHook;
    hook.load({ nodes: [], wires: [] });
    hook.setZoom(1);
    const n = hook.addBlock(type, 40, 40);
    hook.select([]);
    return n;
  }, spec.type);
  const block = page.locator(`.node[data-id="${id}"]`);
  const check = async (how) => {
    const labels = block.locator('.port-label');
    await until(async () => (await labels.evaluateAll((ls) => ls.every((l) => getComputedStyle(l).opacity === '1'))), `the labels shown on ${how}`);
    const face = await block.locator('.node-body').boundingBox();
    for (const box of await labels.evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().toJSON()))) {
      const overlap = box.left < face.x + face.width && box.right > face.x && box.top < face.y + face.height && box.bottom > face.y;
      assert.ok(!overlap, `a label covers the face on ${how}: ${JSON.stringify(box)} over ${JSON.stringify(face)}`);
    }
  };
  await block.locator('.node-head').hover();
  await check('hover');
  await page.mouse.move(5, 5);
  await page.evaluate((n) => window.__editorTestHook.select([n]), id);
  await check('selection');
  await screenshot(page, 'port-labels');
  page.assertClean();
});

test('a wire released over a block\'s body plugs into its input', async () => {
  await requires(svc, { types: ['debug', 'manual'] });
  await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.load({
      nodes: [
        { id: 'src', type: 'debug', x: 40, y: 40, props: {} },
        { id: 'dst', type: 'debug', x: 420, y: 160, props: {} },
        { id: 'trg', type: 'manual', x: 420, y: 360, props: {} },
      ],
      wires: [],
    });
    hook.setZoom(0.5);
  });
  const out = await centre(page.locator('.node[data-id="src"] .port.out'));
  const wires = async () => (await graphOf(page)).wires.map((w) => `${w.from.node}:${w.from.port}>${w.to.node}:${w.to.port}`);
  // Released on the block's face, far from its input circle.
  await drag(page, out, await centre(page.locator('.node[data-id="dst"] .node-body')));
  assert.deepEqual(await wires(), ['src:0>dst:0']);
  // A block without inputs and the wire's own block take no wire.
  await drag(page, out, await centre(page.locator('.node[data-id="trg"] .node-body')));
  await drag(page, out, await centre(page.locator('.node[data-id="src"] .node-body')));
  assert.deepEqual(await wires(), ['src:0>dst:0']);
  page.assertClean();
});

test('the link indicator shows the broker\'s whole error on hover and on a click', async () => {
  const error = 'dial tcp 192.168.100.200:1883: connect: connection refused — брокер не отвечает уже двенадцать минут';
  await page.evaluate((e) => window.__editorTestHook.event({ type: 'status', data: { connected: false, broker: 'tcp://192.168.100.200:1883', prefix: 'demo', error: e } }), error);
  const box = page.locator('#link-state');
  assert.ok((await box.locator('.text').textContent()).length < error.length, 'the indicator itself is short');
  assert.ok((await box.getAttribute('title')).includes(error), 'the tooltip holds the whole error');
  await clearToasts();
  await box.click();
  await until(async () => (await toasts()).some((t) => t.includes(error)), 'the whole error on a click');
  const real = (await svc.api('/api/bootstrap')).status;
  await page.evaluate((s) => window.__editorTestHook.event({ type: 'status', data: s }), real);
  page.assertClean();
});

test('history rows say what each version changed against the one before', async () => {
  await requires(svc, { types: ['debug'] });
  const save = async (body) => (await svc.api('/api/scenarios', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })).scenario.id;
  const block = (id, name, text, x = 0) => ({ id, type: 'debug', name, x, y: 0, props: { text } });
  const v1 = { id: '', name: 'С историей', enabled: true, nodes: [block('a', 'Первый', 'раз'), block('b', 'Второй', '', 300)], wires: [{ id: 'w', from: { node: 'a', port: 0 }, to: { node: 'b', port: 0 } }] };
  const id = await save(v1);
  const v2 = { ...v1, id, nodes: [block('a', 'Первый', 'два'), block('b', 'Второй', '', 300)] };
  await save(v2);
  const v3 = { ...v2, nodes: [block('a', 'Первый', 'два'), block('c', 'Третий', '', 600)], wires: [] };
  await save(v3);
  await save({ ...v3, enabled: false });
  await until(() => page.evaluate((x) => !!window.__editorTestHook.draft(x), id), 'the scenario in the tabs');
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await page.evaluate(() => window.__editorTestHook.currentId())) === id, 'the scenario open');
  await page.locator('#btn-history').click();
  const rows = page.locator('#history-body .history-row .history-changes');
  await until(async () => (await rows.count()) === 3 && !(await rows.allTextContents()).some((t) => t.includes('сравниваю')), 'every row compared');
  const [newest, middle, oldest] = await rows.allTextContents();
  assert.ok(newest.includes('добавлены блоки: «Третий»') && newest.includes('удалены блоки: «Второй»') && newest.includes('убрано связей: 1'), newest);
  assert.ok(middle.includes('«Первый»: Подпись: раз → два'), middle);
  assert.ok(!middle.includes('Второй'), middle);
  assert.equal(oldest, 'самая ранняя из сохранённых версий');
  await screenshot(page, 'history-changes');
  await page.locator('#modal-history [data-action="close-dialog"]').click();
  page.assertClean();
});

test('with the service down, deploy and history say once, in Russian, that it cannot be reached', async () => {
  await requires(svc, { types: ['debug'] });
  const id = await store('Без службы', 1);
  await until(() => page.evaluate((x) => !!window.__editorTestHook.draft(x), id), 'the scenario in the tabs');
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await page.evaluate(() => window.__editorTestHook.currentId())) === id, 'the scenario open');
  await page.locator('#tab-add').click();
  await page.evaluate(() => window.__editorTestHook.addBlock('debug', 0, 0));
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await page.locator('#scenario-name').fill('Без службы, новое имя');
  assert.equal(await page.evaluate(() => window.__editorTestHook.draft(window.__editorTestHook.currentId()).dirty), true);
  const pending = Number(await page.locator('#btn-deploy .badge').textContent());
  assert.ok(pending >= 2);

  page.allowConsole(/WebSocket|ERR_CONNECTION_REFUSED|Failed to load resource/);
  await svc.halt();
  const status = page.locator('#link-state .text');
  await until(async () => (await status.textContent()) === 'нет связи со службой', 'the lost link');
  await clearToasts();
  await page.locator('#btn-deploy').click();
  await until(async () => (await toasts()).length > 0, 'the answer of the deploy');
  const said = (await toasts()).join(' | ');
  assert.equal(said.split('Не удаётся связаться со службой').length - 1, 1, said);
  assert.ok(!/fetch/i.test(said), said);
  assert.ok(said.includes(`не применено сценариев: ${pending}, изменения остались в редакторе`), said);

  await page.locator('#btn-history').click();
  await until(async () => (await page.locator('#history-body').textContent()).startsWith('Не удаётся связаться со службой'), 'the history\'s answer');
  assert.ok(!/fetch/i.test(await page.locator('#history-body').textContent()));
  await page.locator('#modal-history [data-action="close-dialog"]').click();

  await svc.resume();
  await until(() => page.evaluate(() => window.__editorTestHook.linkOpen()), 'the link back', 20000);
  page.assertClean();
});
