// The canvas driven with the mouse and keyboard: placing, wiring, moving, splicing, the block
// buffer across two pages, and the view limits.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  openSession, closeSession, openEditor, screenshot, canvasToPage, centre, drag, graphOf, until, expectToast,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession()));

after(() => closeSession({ svc, browser }));

beforeEach(async () => {
  // Each test starts on an empty canvas at the initial view.
  await page.evaluate(() => {
    window.__editorTestHook.load({ nodes: [], wires: [] });
    window.__editorTestHook.fit();
  });
});

/** Places blocks directly; the tests below drive what they are about with the mouse. */
function place(blocks) {
  return page.evaluate((list) => list.map(([type, x, y]) => window.__editorTestHook.addBlock(type, x, y)), blocks);
}

const port = (id, kind, index = 0) => page.locator(`.node[data-id="${id}"] .port.${kind}[data-port="${index}"]`);

/** Page point at the middle of a wire's path. */
async function wireMiddle(wireId) {
  const p = await page.evaluate((id) => {
    const path = document.querySelector(`.wire[data-id="${id}"] .wire-path`);
    const pt = path.getPointAtLength(path.getTotalLength() / 2);
    return { x: pt.x, y: pt.y };
  }, wireId);
  return canvasToPage(page, p.x, p.y);
}

test('a palette block lands by double-click and by drag, on the 8 px grid', async () => {
  await page.locator('.palette-item[data-type="manual"]').dblclick();
  const expected = await page.evaluate(() => {
    const stage = document.getElementById('stage');
    const p = window.__editorTestHook.toWorld(stage.clientWidth / 2, stage.clientHeight / 3);
    return { x: Math.round(p.x / 8) * 8, y: Math.round(p.y / 8) * 8 };
  });
  let g = await graphOf(page);
  assert.equal(g.nodes.length, 1);
  assert.deepEqual({ x: g.nodes[0].x, y: g.nodes[0].y }, expected);
  assert.equal(g.nodes[0].type, 'manual');
  assert.equal(g.nodes[0].props.payload, 'True', 'new blocks carry their field defaults');

  const stage = await page.locator('#stage').boundingBox();
  await page.locator('.palette-item[data-type="debug"]').dragTo(page.locator('#stage'), { targetPosition: { x: 413, y: 301 } });
  const world = await page.evaluate(() => window.__editorTestHook.toWorld(413, 301));
  g = await graphOf(page);
  assert.equal(g.nodes.length, 2);
  const dropped = g.nodes.find((n) => n.type === 'debug');
  assert.deepEqual({ x: dropped.x, y: dropped.y }, { x: Math.round((world.x - 104) / 8) * 8, y: Math.round((world.y - 20) / 8) * 8 });
  assert.ok(stage);
  assert.equal(await page.locator('#stage-empty').isHidden(), true);
  await screenshot(page, 'canvas-placed');
  page.assertClean();
});

test('wires: one per pair of ports, none to the own input, removed by a press on the input', async () => {
  const [a, b, c] = await place([['debug', 0, 0], ['debug', 320, 0], ['debug', 320, 160]]);
  const wireFromTo = async (from, to) => drag(page, await centre(port(from, 'out')), await centre(port(to, 'in')));

  await wireFromTo(a, b);
  await wireFromTo(a, b);
  await wireFromTo(a, a);
  let g = await graphOf(page);
  assert.equal(g.wires.length, 1, 'the duplicate and the loop onto the own input are refused');
  assert.deepEqual([g.wires[0].from, g.wires[0].to], [{ node: a, port: 0 }, { node: b, port: 0 }]);
  assert.ok(await port(b, 'in').evaluate((e) => e.classList.contains('connected')));

  await wireFromTo(c, b);
  assert.equal((await graphOf(page)).wires.length, 2);
  await port(b, 'in').click();
  assert.equal((await graphOf(page)).wires.length, 1, 'a press on an input removes one of its wires');
  await port(b, 'in').click();
  g = await graphOf(page);
  assert.equal(g.wires.length, 0);
  assert.equal(await port(b, 'in').evaluate((e) => e.classList.contains('connected')), false);

  // A wire is selected by a press on it and deleted at once; a double-click deletes it too.
  await wireFromTo(a, b);
  await wireFromTo(c, b);
  const [ab, cb] = (await graphOf(page)).wires.map((w) => w.id);
  const mid = await wireMiddle(ab);
  await page.mouse.click(mid.x, mid.y, { button: 'right' });
  assert.equal(await page.locator('#canvas-menu [data-cmd="delete"] .label').textContent(), '✕ Удалить связь ');
  await page.keyboard.press('Escape');
  await page.mouse.click(mid.x, mid.y);
  assert.equal(await page.evaluate(() => window.__editorTestHook.selection().wire), ab);
  await page.keyboard.press('Delete');
  assert.deepEqual((await graphOf(page)).wires.map((w) => w.id), [cb]);
  const mid2 = await wireMiddle(cb);
  await page.mouse.dblclick(mid2.x, mid2.y);
  assert.equal((await graphOf(page)).wires.length, 0);
  page.assertClean();
});

test('moving rounds to the 8 px grid on release; a press without movement keeps the place', async () => {
  const [a] = await place([['debug', 40, 64]]);
  const head = page.locator(`.node[data-id="${a}"] .node-title`);
  const from = await centre(head);
  await drag(page, from, { x: from.x + 13, y: from.y + 21 });
  let n = (await graphOf(page)).nodes[0];
  assert.deepEqual({ x: n.x, y: n.y }, { x: 56, y: 88 });

  await head.click();
  n = (await graphOf(page)).nodes[0];
  assert.deepEqual({ x: n.x, y: n.y }, { x: 56, y: 88 });
  page.assertClean();
});

test('a block dropped or moved onto a wire goes into the gap; a trigger block does not', async () => {
  const [a, b] = await place([['manual', 0, 0], ['debug', 560, 0]]);
  await page.evaluate(([x, y]) => window.__editorTestHook.connect(x, y), [a, b]);
  let wire = (await graphOf(page)).wires[0];

  // A trigger has no input and never splices.
  const mid = await wireMiddle(wire.id);
  const stageBox = await page.locator('#stage').boundingBox();
  const target = { x: mid.x - stageBox.x, y: mid.y - stageBox.y };
  await page.locator('.palette-item[data-type="startup"]').dragTo(page.locator('#stage'), { targetPosition: target });
  let g = await graphOf(page);
  assert.equal(g.wires.length, 1);
  assert.equal(g.wires[0].id, wire.id);
  await page.evaluate((id) => window.__editorTestHook.removeBlock(id), g.nodes.find((n) => n.type === 'startup').id);

  await page.locator('.palette-item[data-type="delay"]').dragTo(page.locator('#stage'), { targetPosition: target });
  g = await graphOf(page);
  const delay = g.nodes.find((n) => n.type === 'delay').id;
  const pairs = g.wires.map((w) => `${w.from.node}>${w.to.node}`).sort();
  assert.deepEqual(pairs, [`${a}>${delay}`, `${delay}>${b}`].sort());

  // Moving a free block onto a wire splices it too.
  const [free] = await place([['set_value', 200, 300]]);
  wire = g.wires.find((w) => w.from.node === a);
  const head = await centre(page.locator(`.node[data-id="${free}"] .node-title`));
  const anchor = await page.evaluate((id) => window.__editorTestHook.anchorOf(id), free);
  const anchorPage = await canvasToPage(page, anchor.x, anchor.y);
  const dest = await wireMiddle(wire.id);
  await drag(page, head, { x: head.x + (dest.x - anchorPage.x), y: head.y + (dest.y - anchorPage.y) });
  g = await graphOf(page);
  assert.deepEqual(g.wires.map((w) => `${w.from.node}>${w.to.node}`).sort(),
    [`${a}>${free}`, `${free}>${delay}`, `${delay}>${b}`].sort());
  await screenshot(page, 'canvas-spliced');
  page.assertClean();
});

test('copy and paste keep the layout and travel to another page through the clipboard text', async () => {
  const [a, b, c] = await place([['debug', 16, 24], ['debug', 336, 104], ['debug', 656, 24]]);
  await page.evaluate(([x, y, z]) => {
    const hook = window.__editorTestHook;
    hook.connect(x, y);
    hook.connect(y, z);
  }, [a, b, c]);

  await page.locator(`.node[data-id="${a}"] .node-title`).click();
  await page.locator(`.node[data-id="${b}"] .node-title`).click({ modifiers: ['Shift'] });
  await page.locator(`.node[data-id="${b}"] .node-title`).click({ button: 'right' });
  const copyItem = page.locator('#canvas-menu [data-cmd="copy"]');
  assert.equal(await copyItem.locator('.label').textContent(), '⧉ Копировать (2) ');
  assert.equal(await page.locator('#canvas-menu [data-cmd="selectAll"]').isHidden(), true);
  await copyItem.click();
  await expectToast(page, 'Скопировано блоков: 2');

  const text = await page.evaluate(() => navigator.clipboard.readText());
  const copied = JSON.parse(text).zorvNodes;
  assert.equal(copied.nodes.length, 2);
  assert.equal(copied.wires.length, 1, 'only the wire between two copied blocks');
  assert.match(text, /^\{\n {2}"zorvNodes"/);

  // Another window of the editor pastes the same piece with new ids at the pointer.
  const other = await openEditor(context, svc.url);
  await other.evaluate(() => window.__editorTestHook.load({ nodes: [], wires: [] }));
  const at = await other.evaluate(() => window.__editorTestHook.toWorld(300, 200));
  const stage = await other.locator('#stage').boundingBox();
  await other.mouse.move(stage.x + 300, stage.y + 200);
  await other.keyboard.press('Control+V');
  await expectToast(other, 'Вставлено блоков: 2');
  const g = await graphOf(other);
  assert.equal(g.nodes.length, 2);
  assert.equal(g.wires.length, 1);
  assert.ok(g.nodes.every((n) => n.id !== a && n.id !== b));
  const [first, second] = [...g.nodes].sort((p, q) => p.x - q.x);
  const dx = Math.round((at.x - 16) / 8) * 8;
  const dy = Math.round((at.y - 24) / 8) * 8;
  assert.deepEqual([first.x, first.y, second.x, second.y], [16 + dx, 24 + dy, 336 + dx, 104 + dy]);
  assert.deepEqual([g.wires[0].from.node, g.wires[0].to.node], [first.id, second.id]);

  // Text that is not a copied piece leaves the buffer as it was.
  await other.evaluate(() => navigator.clipboard.writeText('просто текст'));
  await other.keyboard.press('Control+V');
  await until(async () => (await graphOf(other)).nodes.length === 4, 'the second paste');
  await screenshot(other, 'canvas-pasted');
  other.assertClean();
  await other.close();
  page.assertClean();
});

test('a rectangle selects blocks; Delete asks before removing them with their wires', async () => {
  const [a, b, c] = await place([['debug', 0, 0], ['debug', 260, 0], ['debug', 0, 400]]);
  await page.evaluate(([x, y]) => window.__editorTestHook.connect(x, y), [a, b]);
  const from = await canvasToPage(page, -30, -30);
  const to = await canvasToPage(page, 300, 60);
  await drag(page, from, to);
  assert.deepEqual(await page.evaluate(() => window.__editorTestHook.selection().nodes.sort()), [a, b].sort());
  assert.equal(await page.locator('#btn-delete-node').isHidden(), true, 'the inspector shows single blocks only');

  await page.keyboard.press('Delete');
  assert.equal(await page.locator('#modal-confirm .modal-text').textContent(), 'Удалить выделенные блоки (2)? Связи с ними тоже пропадут.');
  await page.locator('#modal-confirm .modal-actions [data-answer="no"]').click();
  assert.equal((await graphOf(page)).nodes.length, 3);
  await page.keyboard.press('Delete');
  await page.locator('#modal-confirm [data-answer="yes"]').click();
  const g = await graphOf(page);
  assert.deepEqual(g.nodes.map((n) => n.id), [c]);
  assert.equal(g.wires.length, 0);

  // A single block is named in the question; a selected wire goes at once.
  await page.locator(`.node[data-id="${c}"] .node-title`).click();
  await page.locator('#btn-delete-node').click();
  assert.equal(await page.locator('#modal-confirm .modal-text').textContent(), 'Удалить блок «В журнал»? Связи с ним тоже пропадут.');
  await page.keyboard.press('Escape');
  assert.equal((await graphOf(page)).nodes.length, 1);
  page.assertClean();
});

test('block faces summarise the settings', async () => {
  const cases = [
    ['startup', { delay: 3600000 }, 'через 1 ч после запуска'],
    ['startup', { delay: 120000 }, 'через 2 мин после запуска'],
    ['startup', { delay: 1000 }, 'через 1 с после запуска'],
    ['startup', { delay: 999 }, 'через 999 мс после запуска'],
    ['startup', { delay: 5400000 }, 'через 90 мин после запуска'],
    ['startup', { delay: null }, 'через 5 с после запуска'],
    ['boot_guard', {}, 'молчать 3 с после старта'],
    ['schedule', { mode: 'daily', at: '', days: [0, 6, 1] }, 'в 07:00 Пн Сб Вс'],
    ['schedule', { mode: 'period', from: '21:30', to: '' }, '21:30 → True|06:00 → False|ежедневно'],
    ['schedule', { mode: 'interval', interval: 90000 }, 'каждые 90 с'],
    ['device_event', {}, 'выберите устройство'],
    ['device_event', { deviceId: 'gone_7', mode: 'change' }, 'gone_7 · State|изменилось'],
    ['device_event', { deviceId: 'gone_7', property: 'Temp', mode: 'above', value: 25 }, 'gone_7 · Temp|стало больше 25'],
    ['device_condition', { deviceId: 'gone_7', op: 'lte', value: '3' }, 'gone_7 · State|меньше или равно 3'],
    ['value_condition', { op: 'weird', value: 'x' }, 'значение равно x'],
    ['var_condition', { name: '', op: 'contains', value: 'a' }, '? содержит a'],
    ['manual', { payload: '' }, 'кнопка ▶ · значение '],
    ['toggle', {}, 'инверсия внутреннего флага'],
    ['delay', { mode: 'throttle', duration: 2000 }, 'не чаще, чем раз в 2 с'],
    ['click', {}, 'удержание от 800 мс|пауза 350 мс'],
    ['counter', { limit: 3 }, 'каждое 3-е срабатывание'],
    ['time_window', { ranges: [] }, 'добавьте диапазон времени'],
    ['time_window', { ranges: [{ from: '06:00', to: '10:00' }], days: [5] }, '06:00 → 10:00|Пт'],
    ['device_action', { deviceId: 'gone_7', action: 'pulse' }, 'gone_7 · State|← True на 1 с'],
    ['curtains', { devices: ['a', 'b'], action: 'position' }, '2 привода|положение 50 %'],
    ['master_switch', { targets: [{ deviceId: 'a', property: 'State', value: 'False' }, { deviceId: 'b', property: 'State', value: 'True' }, { deviceId: 'a', property: 'Level', value: '1' }] },
      'a · State ← False|b · State ← True|и ещё 1 (устройств: 2)'],
    ['mqtt_publish', { topic: 't/1', source: 'payload' }, 't/1|← пришедшее значение'],
    ['mqtt_subscribe', { filter: '' }, 'укажите топик'],
    ['http_request', { method: '', url: 'https://example.org/a/very/long/path?v=1' }, 'GET https://example.org/a/very/long/pa…'],
    ['telegram', { chats: [], text: 'x' }, 'чаты из настроек|x'],
    ['tcp_send', { host: 'h', port: 5 }, 'TCP h:5'],
    ['udp_send', { broadcast: true, host: '' }, 'широковещательно 255.255.255.255:'],
    ['socket_reply', { source: 'const', data: 'OK' }, 'ответ OK'],
    ['var_set', { name: 'v', source: 'const', value: 'on' }, 'v ← on'],
    ['var_get', { name: '' }, 'укажите переменную'],
    ['flow_emit', { name: 'go' }, 'событие go'],
    ['debug', { text: '<b>' }, 'подпись: <b>'],
  ];
  // Loaded as stored blocks: the face comes from the props alone, defaults included.
  const faces = await page.evaluate((list) => {
    window.__editorTestHook.load({ nodes: list.map(([type, props], i) => ({ id: 'f' + i, type, x: 0, y: 120 * i, props })), wires: [] });
    return list.map((_, i) => [...document.querySelectorAll(`.node[data-id="f${i}"] .face-line`)].map((l) => l.textContent).join('|'));
  }, cases);
  assert.deepEqual(faces, cases.map((c) => c[2]));
  page.assertClean();
});

test('zoom stops at 10 % and 220 %; fit stays within 10 % to 115 %', async () => {
  const stage = await page.locator('#stage').boundingBox();
  await page.mouse.move(stage.x + 200, stage.y + 200);
  for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -100);
  await until(async () => (await page.locator('#zoom-level').textContent()) === '220%', 'zoom 220%');
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 100);
  await until(async () => (await page.locator('#zoom-level').textContent()) === '10%', 'zoom 10%');

  await page.locator('#tool-fit').click();
  assert.equal(await page.locator('#zoom-level').textContent(), '100%');
  assert.deepEqual(await page.evaluate(() => window.__editorTestHook.view()), { x: 120, y: 90, k: 1 });

  await place([['debug', 0, 0]]);
  await page.locator('#tool-fit').click();
  assert.equal(await page.locator('#zoom-level').textContent(), '115%');

  // The middle button pans, also over a block.
  const pan = await page.evaluate(() => window.__editorTestHook.view());
  const over = await centre(page.locator('.node').first());
  await page.mouse.move(over.x, over.y);
  await page.mouse.down({ button: 'middle' });
  await page.mouse.move(over.x + 50, over.y - 30, { steps: 3 });
  await page.mouse.up({ button: 'middle' });
  const moved = await page.evaluate(() => window.__editorTestHook.view());
  assert.deepEqual([Math.round(moved.x - pan.x), Math.round(moved.y - pan.y)], [50, -30]);

  await place([['debug', 20000, 12000]]);
  await page.locator('#tool-fit').click();
  assert.equal(await page.locator('#zoom-level').textContent(), '10%');
  await page.locator('#tool-zoom-in').click();
  assert.equal(await page.locator('#zoom-level').textContent(), '12%');

  page.assertClean();
});

test('unknown types and hidden outputs keep their ports and props', async () => {
  await page.evaluate(() => window.__editorTestHook.load({
    nodes: [
      { id: 'u1', type: 'mystery_block', x: 0, y: 0, props: { keep: [1, 2] } },
      { id: 'c1', type: 'click', x: 300, y: 0 },
    ],
    wires: [],
  }));
  const unknown = page.locator('.node[data-id="u1"]');
  assert.equal(await unknown.locator('.node-title').textContent(), 'mystery_block');
  assert.equal(await unknown.locator('.port.in').count(), 1);
  assert.equal(await unknown.locator('.port.out').count(), 1);
  assert.deepEqual((await graphOf(page)).nodes[0].props, { keep: [1, 2] });

  const outs = page.locator('.node[data-id="c1"] .port.out');
  assert.deepEqual(await outs.evaluateAll((ps) => ps.map((p) => [p.dataset.port, p.style.top])),
    [['0', '34px'], ['1', '54px'], ['2', '74px']], 'the service output of the click block is not drawn');
  page.assertClean();
});
