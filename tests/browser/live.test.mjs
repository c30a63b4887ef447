// The live channel: device values from the broker, traces of a running flow, and the link
// indicator when the service goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  openSession, closeSession, screenshot, until, expectToast, requires,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession({ homesim: true, rate: 0 })));

after(() => closeSession({ svc, browser }));

test('a device value refreshes its device row and the live line of bound blocks only', async () => {
  const [relay, other] = await page.evaluate(() => window.__editorTestHook.devices().filter((d) => d.slug === 'relay').slice(0, 2).map((d) => d.id));
  const [bound, elsewhere, unbound] = await page.evaluate(([r, o]) => {
    const mk = (type, x, props) => window.__editorTestHook.addBlock(type, x, 0, props);
    return [mk('device_action', 0, { deviceId: r }), mk('device_action', 260, { deviceId: o }), mk('debug', 520, {})];
  }, [relay, other]);

  const row = page.locator(`#device-list .device-row[data-id="${relay}"] .device-value`);
  // The device list holds only the rows in view: the search brings the relay's row there.
  await page.locator('#device-search').fill(relay);
  const live = (id) => page.locator(`.node[data-id="${id}"] .node-live .live-value`);
  const liveText = async (id) => ((await live(id).count()) ? live(id).textContent() : null);
  const elsewhereBefore = await liveText(elsewhere);
  await svc.publishValue(relay, 'State', '21,5 светит');
  await until(async () => (await row.textContent()) === '21,5 светит', 'the device row');
  await until(async () => (await live(bound).count()) === 1 && (await live(bound).textContent()) === '21,5 светит', 'the live line');
  assert.equal(await page.locator(`.node[data-id="${bound}"] .live-label`).textContent(), 'сейчас');

  await svc.publishValue(relay, 'State', 'True');
  await until(async () => (await row.textContent()) === 'True', 'the next value');
  assert.ok(await row.evaluate((e) => e.classList.contains('on')), 'a true value is marked');
  await until(async () => (await live(bound).textContent()) === 'True', 'the next live value');
  assert.equal(await liveText(elsewhere), elsewhereBefore, 'a block of another device keeps its own value');
  assert.equal(await page.locator(`.node[data-id="${unbound}"] .node-live`).count(), 0);

  await svc.publishValue(relay, 'State', 'очень-длинное-значение');
  await until(async () => (await row.textContent()) === 'очень-длинно…', 'the cut value');
  await screenshot(page, 'live-values');
  await page.locator('#device-search').fill('');
  page.assertClean();
});

test('a manual run flashes the blocks and wires of the scenario on the canvas', async () => {
  const [manual, debug] = await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.load({ nodes: [], wires: [] });
    const a = hook.addBlock('manual', 0, 200);
    const b = hook.addBlock('debug', 300, 200);
    hook.connect(a, b);
    return [a, b];
  });
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён и запущен');
  const wire = await page.evaluate(() => window.__editorTestHook.doc().wires[0].id);
  // The wire is lit for 420 ms only; a watcher in the page notes it however slow the polling is.
  await page.evaluate((id) => {
    window.wireLit = false;
    const g = document.querySelector(`.wire[data-id="${id}"]`);
    new MutationObserver(() => { if (g.classList.contains('lit')) window.wireLit = true; }).observe(g, { attributes: true });
  }, wire);
  await page.locator(`.node[data-id="${manual}"] .node-run`).click();
  await until(() => page.locator(`.node[data-id="${debug}"]`).evaluate((e) => e.classList.contains('firing')), 'the block flash');
  await until(() => page.evaluate(() => window.wireLit), 'the wire flash');
  page.assertClean();
});

test('the journal keeps 400 lines while its badge counts every entry; foreign traces are ignored', async () => {
  await page.locator('#btn-clear-log').click();
  await page.evaluate(() => {
    for (let i = 0; i < 450; i++) {
      window.__editorTestHook.event({ type: 'log', data: { level: i % 2 ? 'warn' : 'info', scenarioName: 'S', nodeName: 'B', text: 'строка ' + i } });
    }
  });
  const lines = page.locator('#console-body .log-line');
  assert.equal(await lines.count(), 400);
  assert.equal(await page.locator('#console-badge').textContent(), '450');
  assert.equal(await lines.first().locator('.log-text').textContent(), 'строка 50');
  assert.equal(await lines.last().locator('.log-scope').textContent(), 'S · B');
  assert.ok(await lines.last().evaluate((l) => l.classList.contains('warn')));

  const id = await page.evaluate(() => window.__editorTestHook.addBlock('debug', 0, 500));
  await page.evaluate((n) => window.__editorTestHook.event({ type: 'trace', data: { scenarioId: 'another', nodeId: n, kind: 'node' } }), id);
  assert.equal(await page.locator(`.node[data-id="${id}"]`).evaluate((e) => e.classList.contains('firing')), false);
  page.assertClean();
});

/** Adds journal entries through the live channel's own handler. */
const addLogs = (entries) => page.evaluate((list) => {
  for (const data of list) window.__editorTestHook.event({ type: 'log', data });
}, entries);

async function openJournal() {
  if (!(await page.locator('#console').evaluate((e) => e.classList.contains('open')))) await page.locator('#btn-toggle-console').click();
  await until(() => page.locator('#console-body').evaluate((b) => b.clientHeight > 150), 'the open journal');
}

test('a reader scrolled up in the journal stays put while lines come and go; "новые записи ↓" leads back', async () => {
  await page.locator('#btn-clear-log').click();
  await openJournal();
  const lines = (from, n) => Array.from({ length: n }, (_, i) => ({ level: 'info', scenarioName: 'S', text: 'запись ' + (from + i) }));
  const body = page.locator('#console-body');
  const newest = page.locator('#btn-journal-newest');
  const atBottom = () => body.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight <= 2);
  // The line at the top edge of the journal and how far it sits from that edge.
  const topLine = () => body.evaluate((b) => {
    const r = b.getBoundingClientRect();
    const line = document.elementFromPoint(r.left + 40, r.top + 4)?.closest('.log-line');
    return line ? `${line.querySelector('.log-text').textContent} @ ${Math.round(line.getBoundingClientRect().top - r.top)}` : null;
  });

  await addLogs(lines(0, 400));
  assert.ok(await atBottom(), 'the journal follows the newest line');
  assert.ok(await newest.isHidden());

  await body.hover();
  await page.mouse.wheel(0, -400);
  await until(async () => !(await atBottom()), 'scrolled up');
  await until(async () => { const a = await topLine(); await new Promise((r) => setTimeout(r, 100)); return a === (await topLine()) && a; }, 'the wheel to settle');
  const before = await topLine();
  // New lines at the bottom, and as many of the oldest dropped above the reader.
  await addLogs(lines(400, 30));
  assert.equal(await page.locator('#console-body .log-line').count(), 400);
  assert.equal(await topLine(), before, 'the line being read stays where it was');
  await newest.waitFor();
  assert.equal(await newest.textContent(), 'новые записи ↓');
  await screenshot(page, 'journal-scrolled-up');

  await newest.click();
  await until(atBottom, 'the newest line shown');
  assert.ok(await newest.isHidden());
  await addLogs(lines(430, 3));
  assert.ok(await atBottom(), 'back at the bottom, the journal follows again');
  assert.equal(await page.locator('#console-body .log-line').last().locator('.log-text').textContent(), 'запись 432');
  page.assertClean();
});

test('the journal narrows to a level, a scenario and a text, also for lines that come later', async () => {
  await page.locator('#btn-clear-log').click();
  await openJournal();
  await addLogs([
    { level: 'info', scenarioId: 's1', scenarioName: 'Свет', text: 'включил лампу' },
    { level: 'warn', scenarioId: 's2', scenarioName: 'Полив', nodeName: 'Датчик', text: 'датчик молчит' },
    { level: 'error', scenarioId: 's1', scenarioName: 'Свет', text: 'реле не ответило' },
    { level: 'info', text: 'получена конфигурация' },
  ]);
  const shown = () => page.locator('#console-body .log-line:visible .log-text').allTextContents();
  const cases = [
    [{ level: 'error' }, ['реле не ответило']],
    [{ level: 'info' }, ['включил лампу', 'получена конфигурация']],
    [{ scenario: 's1' }, ['включил лампу', 'реле не ответило']],
    [{ scenario: '-' }, ['получена конфигурация']],
    [{ scenario: 's1', level: 'info' }, ['включил лампу']],
    [{ text: 'ПОЛИВ' }, ['датчик молчит']],
    [{ text: 'датчик' }, ['датчик молчит']],
    [{ text: 'лампу', level: 'warn' }, []],
    [{}, ['включил лампу', 'датчик молчит', 'реле не ответило', 'получена конфигурация']],
  ];
  assert.deepEqual(await page.locator('#journal-scenario option').allTextContents(), ['все сценарии', 'без сценария', 'Полив', 'Свет']);
  for (const [f, want] of cases) {
    await page.locator('#journal-level').selectOption(f.level || '');
    await page.locator('#journal-scenario').selectOption(f.scenario || '');
    await page.locator('#journal-search').fill(f.text || '');
    assert.deepEqual(await shown(), want, JSON.stringify(f));
  }
  await page.locator('#journal-scenario').selectOption('s2');
  await addLogs([{ level: 'info', scenarioId: 's1', scenarioName: 'Свет', text: 'выключил лампу' }, { level: 'info', scenarioId: 's2', scenarioName: 'Полив', text: 'полил' }]);
  assert.deepEqual(await shown(), ['датчик молчит', 'полил'], 'a later line obeys the filter too');
  assert.equal(await page.locator('#console-badge').textContent(), '6', 'the badge counts every entry');
  await page.locator('#journal-scenario').selectOption('');
  page.assertClean();
});

test('a click on a journal line that names a block opens its scenario and selects the block', async () => {
  await requires(svc, { types: ['manual', 'http_request'] });
  const nodes = [
    { id: 'go', type: 'manual', name: '', x: 0, y: 0, props: {} },
    // A request without an address writes an error that names its block.
    { id: 'far', type: 'http_request', name: 'Дальний', x: 5200, y: 2600, props: { url: '' } },
  ];
  const res = await svc.api('/api/scenarios', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: '', name: 'Из журнала', enabled: true, nodes, wires: [{ id: 'w', from: { node: 'go', port: 0 }, to: { node: 'far', port: 0 } }] }),
  });
  const id = res.scenario.id;
  await until(() => page.evaluate((x) => !!window.__editorTestHook.draft(x), id), 'the new scenario in the tabs');
  assert.notEqual(await page.evaluate(() => window.__editorTestHook.currentId()), id);
  await page.locator('#btn-clear-log').click();
  await openJournal();
  await svc.api(`/api/scenarios/${id}/trigger`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ nodeId: 'go', payload: 'True' }),
  });
  const line = page.locator('#console-body .log-line', { hasText: 'Дальний' }).first();
  await line.waitFor();
  await line.click();
  await until(async () => (await page.evaluate(() => window.__editorTestHook.currentId())) === id, 'the scenario of the line open');
  await until(async () => JSON.stringify((await page.evaluate(() => window.__editorTestHook.selection())).nodes) === '["far"]', 'the block selected');
  assert.equal((await page.evaluate(() => window.__editorTestHook.inspected())).id, 'far');
  const [blockBox, stageBox] = [await page.locator('.node[data-id="far"]').boundingBox(), await page.locator('#stage').boundingBox()];
  assert.ok(blockBox.x >= stageBox.x && blockBox.y >= stageBox.y && blockBox.x + blockBox.width <= stageBox.x + stageBox.width &&
    blockBox.y + blockBox.height <= stageBox.y + stageBox.height, 'the block is in view');

  // Lines whose scenario or block has gone since say so.
  await addLogs([
    { level: 'info', scenarioId: 'no-such-scenario', scenarioName: 'Старый', nodeId: 'x', nodeName: 'Пропавший', text: 'давно' },
    { level: 'info', scenarioId: id, scenarioName: 'Из журнала', nodeId: 'gone', nodeName: 'Удалённый', text: 'раньше' },
  ]);
  await page.locator('#console-body .log-line', { hasText: 'Пропавший' }).click();
  await expectToast(page, 'Этого сценария больше нет', true);
  await page.locator('#console-body .log-line', { hasText: 'Удалённый' }).click();
  await expectToast(page, 'Этого блока больше нет в сценарии', true);
  // A line without a block leads nowhere.
  assert.equal(await page.locator('#console-body .log-line.to-block', { hasText: 'получена' }).count(), 0);
  page.assertClean();
});

test('after a restart of the service the editor fetches what changed during the gap and shows the link again', async () => {
  const hook = () => page.evaluate(() => window.__editorTestHook.currentId());
  // An applied scenario open on the canvas, whose start writes a journal line, and a pending
  // draft in another tab that the reload must leave alone.
  await page.locator('#tab-add').click();
  await page.evaluate(() => {
    const h = window.__editorTestHook;
    h.load({ nodes: [], wires: [] });
    h.connect(h.addBlock('startup', 0, 0), h.addBlock('debug', 300, 0, { text: 'старт' }));
  });
  await page.locator('#scenario-name').fill('До перерыва');
  await page.locator('#btn-deploy').click();
  const id = await until(async () => { const x = await hook(); return x.startsWith('new_') ? null : x; }, 'the deploy');
  await page.locator('#tab-add').click();
  const draft = await hook();
  await page.evaluate(() => window.__editorTestHook.addBlock('debug', 0, 0));
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await hook()) === id, 'the applied scenario open');
  const [relay] = await page.evaluate(() => window.__editorTestHook.devices().filter((d) => d.slug === 'relay').map((d) => d.id));
  const row = page.locator(`#device-list .device-row[data-id="${relay}"] .device-value`);
  await page.locator('#device-search').fill(relay);
  const status = page.locator('#link-state .text');
  await until(async () => (await status.textContent()) === 'demo · на связи', 'the link before');

  page.allowConsole(/WebSocket|ERR_CONNECTION_REFUSED/);
  await svc.halt();
  await until(async () => (await status.textContent()) === 'нет связи со службой', 'the lost link');
  // The gap: a value, and a changed scenario (renamed, one block more) that the service reads
  // at its start, where the scenario's start writes a journal line under the new name.
  await svc.publishValue(relay, 'State', 'в перерыве', { retain: true });
  const file = path.join(svc.dir, 'data', 'scenarios.json');
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  const sc = stored.scenarios.find((x) => x.id === id);
  sc.name = 'После перерыва';
  sc.nodes.push({ id: 'gap', type: 'debug', name: '', x: 0, y: 300, props: {} });
  fs.writeFileSync(file, JSON.stringify(stored));
  await svc.resume();

  await until(async () => (await status.textContent()) === 'demo · на связи', 'the link after', 20000);
  await until(async () => (await row.textContent()) === 'в перерыве', 'the value of the gap');
  await until(async () => (await page.locator('#scenario-name').inputValue()) === 'После перерыва', 'the new name');
  await until(async () => (await page.locator('.node[data-id="gap"]').count()) === 1, 'the block of the gap');
  await until(async () => (await page.locator('#console-body .log-line .log-scope', { hasText: /^После перерыва/ }).count()) >= 1, 'the journal line of the gap');
  const kept = await page.evaluate((d) => window.__editorTestHook.draft(d), draft);
  assert.ok(kept && kept.isNew && kept.dirty, 'the pending draft stays');
  await page.locator('#device-search').fill('');
  page.assertClean();
});

test('a lost service shows in the link indicator', async () => {
  page.allowConsole(/WebSocket|ERR_CONNECTION_REFUSED/);
  await svc.stop();
  await until(async () => (await page.locator('#link-state .text').textContent()) === 'нет связи со службой', 'the lost link');
  assert.ok(!(await page.locator('#link-state').getAttribute('class')).includes('online'));
  page.assertClean();
});
