// The page shell against the real service: start-up, palette, the example, deploy, manual runs,
// tabs and reloads. The tests run in order on one service and share its stored scenarios.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  openSession, closeSession, screenshot, until, expectToast, graphOf, centre, drag,
} from './harness.mjs';

const TRIGGER_ORDER = ['mqtt_subscribe', 'tcp_listen', 'udp_listen', 'sun_event', 'device_event', 'schedule', 'startup', 'manual', 'var_event', 'flow_on'];

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession({ homesim: true, rate: 0 })));

after(() => closeSession({ svc, browser }));

const tabNames = () => page.locator('#tabs-scroll .tab .tab-name').allTextContents();
const activeTab = () => page.locator('#tabs-scroll .tab.active');
const currentId = () => page.evaluate(() => window.__editorTestHook.currentId());
/** Waits until the open scenario has been applied (toasts of earlier deploys may still show). */
const applied = () => until(() => page.evaluate(() => {
  const d = window.__editorTestHook.draft(window.__editorTestHook.currentId());
  return d && !d.dirty && !d.isNew;
}), 'the deploy');

test('a first visit opens a new pending scenario; the palette groups and filters the catalogue', async () => {
  assert.deepEqual(await tabNames(), ['Сценарий 1']);
  assert.match(await currentId(), /^new_[0-9a-z]{7}$/);
  assert.ok(await activeTab().evaluate((t) => t.classList.contains('pending')));
  assert.equal(await page.locator('#btn-deploy .badge').textContent(), '1');
  // The version is written once, in the build; the page must show that one.
  const built = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8').match(/project\(dororiruvi VERSION (\S+)/)[1];
  assert.equal(await page.locator('#version').textContent(), built);
  assert.equal(await page.title(), 'ZORV Script — сценарии умного дома');
  await until(async () => (await page.locator('#link-state').getAttribute('class')).includes('online'), 'the broker link');
  assert.equal(await page.locator('#link-state .text').textContent(), 'demo · на связи');

  assert.deepEqual(await page.locator('.palette-group-title').allTextContents(), ['Источники событий', 'Условия', 'Логика', 'Действия']);
  const triggers = await page.locator('.palette-group[data-category="trigger"] .palette-item').evaluateAll((items) => items.map((i) => i.dataset.type));
  // The catalogue order, whichever of the types this build registers.
  const specs = (await svc.api('/api/bootstrap')).specs;
  const known = new Set(specs.map((s) => s.type));
  assert.deepEqual(triggers, TRIGGER_ORDER.filter((x) => known.has(x)));
  await page.locator('#palette-search').fill('  В ЖУРНАЛ ');
  assert.deepEqual(await page.locator('.palette-group-title').allTextContents(), ['Действия']);
  assert.deepEqual(await page.locator('.palette-item .palette-title').allTextContents(), ['В журнал']);
  await page.locator('#palette-search').fill('');
  const shown = specs.filter((s) => ['trigger', 'condition', 'logic', 'action'].includes(s.category)).length;
  assert.equal(await page.locator('.palette-item').count(), shown);
  page.assertClean();
});

test('the example wires an input, a toggle and a relay action; deploy stores it on the service', async () => {
  assert.equal(await page.locator('#stage-empty').isVisible(), true);
  await page.locator('#btn-example').click();
  await expectToast(page, 'Пример собран — проверьте устройства и сохраните');
  assert.equal(await page.locator('#stage-empty').isHidden(), true);
  const g = await graphOf(page);
  assert.deepEqual(g.nodes.map((n) => [n.type, n.x, n.y]), [['device_event', 40, 60], ['toggle', 330, 60], ['device_action', 620, 60]]);
  const discrete = await page.evaluate(() => window.__editorTestHook.devices().find((d) => d.slug === 'discrete').id);
  const relay = await page.evaluate(() => window.__editorTestHook.devices().find((d) => d.slug === 'relay').id);
  assert.equal(g.nodes[0].props.deviceId, discrete);
  assert.equal(g.nodes[0].props.mode, 'becomes');
  assert.equal(g.nodes[1].props.deviceId, relay);
  assert.equal(g.nodes[2].props.action, 'payload');
  assert.deepEqual(g.wires.map((w) => [w.from.node, w.to.node]), [[g.nodes[0].id, g.nodes[1].id], [g.nodes[1].id, g.nodes[2].id]]);
  await screenshot(page, 'shell-example');

  await page.keyboard.press('Control+S');
  await expectToast(page, 'Сценарий применён и запущен');
  const id = await currentId();
  assert.ok(!id.startsWith('new_'), 'the tab takes the service id');
  const stored = await svc.api('/api/scenarios/' + id);
  assert.equal(stored.name, 'Сценарий 1');
  assert.equal(stored.nodes.length, 3);
  assert.equal(stored.wires.length, 2);
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0);
  assert.equal(await page.locator('#btn-deploy').getAttribute('title'), 'Всё применено');
  assert.equal(await page.evaluate(() => localStorage.getItem('zorv.openScenario')), id);
  await until(async () => (await activeTab().locator('.tab-dot').getAttribute('class')).includes('running'), 'the running dot');

  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Изменений нет — применять нечего');
  page.assertClean();
});

test('moving blocks of an applied scenario saves the layout on its own; a pending one waits for deploy', async () => {
  const id = await currentId();
  const layouts = [];
  page.on('request', (r) => { if (r.url().endsWith('/layout')) layouts.push(r.postDataJSON()); });
  const node = (await graphOf(page)).nodes[0];
  const head = page.locator(`.node[data-id="${node.id}"] .node-title`);
  let from = await centre(head);
  await drag(page, from, { x: from.x + 45, y: from.y + 70 });
  const moved = (await graphOf(page)).nodes[0];
  assert.notDeepEqual([moved.x, moved.y], [node.x, node.y]);
  // The request is awaited too: the stored place alone can match before the timer has fired.
  await until(async () => {
    if (layouts.length === 0) return false;
    const stored = (await svc.api('/api/scenarios/' + id)).nodes.find((n) => n.id === node.id);
    return stored.x === moved.x && stored.y === moved.y;
  }, 'the saved layout');
  assert.equal(layouts.length, 1);
  assert.equal(layouts[0].positions.length, 3);
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0, 'a move is not a change to apply');
  assert.equal(await activeTab().evaluate((t) => t.classList.contains('pending')), false);

  await page.locator('#scenario-name').fill('Сценарий 1 правка');
  from = await centre(head);
  await drag(page, from, { x: from.x - 45, y: from.y - 70 });
  await page.waitForTimeout(1200);
  assert.equal(layouts.length, 1, 'the positions of a pending scenario travel with its deploy');
  await page.locator('#scenario-name').fill('Сценарий 1');
  await page.keyboard.press('Control+S');
  await applied();
  page.assertClean();
});

test('the ▶ button refuses pending scenarios and writes a journal line once applied', async () => {
  await page.locator('#tab-add').click();
  assert.deepEqual(await tabNames(), ['Сценарий 1', 'Сценарий 2']);
  const [manual, debug] = await page.evaluate(() => {
    const hook = window.__editorTestHook;
    const a = hook.addBlock('manual', 0, 0);
    const b = hook.addBlock('debug', 320, 0);
    hook.connect(a, b);
    return [a, b];
  });
  const run = page.locator(`.node[data-id="${manual}"] .node-run`);
  assert.equal(await page.locator(`.node[data-id="${debug}"] .node-run`).count(), 0, 'only triggers have the run button');
  await run.click();
  await expectToast(page, 'Сначала нажмите «Применить» — сценарий ещё не запущен', true);

  await page.keyboard.press('Control+S');
  await expectToast(page, 'Сценарий применён и запущен');
  await applied();
  await page.locator('#scenario-name').fill('Проверка кнопки');
  await run.click();
  await expectToast(page, 'Изменения не применены: служба работает по прежней версии', true);
  await page.locator('#btn-deploy').click();
  await applied();

  const before = Number(await page.locator('#console-badge').textContent());
  await run.click();
  // The journal block writes the payload under the scenario's name.
  const line = page.locator('#console-body .log-line')
    .filter({ has: page.locator('.log-scope', { hasText: 'Проверка кнопки' }) })
    .filter({ has: page.locator('.log-text', { hasText: 'True' }) });
  await line.first().waitFor({ timeout: 5000 });
  assert.ok(Number(await page.locator('#console-badge').textContent()) > before);
  await page.locator('#console-head .console-title').click();
  await screenshot(page, 'shell-journal');
  await page.locator('#btn-clear-log').click();
  assert.equal(await page.locator('#console-badge').textContent(), '0');
  assert.equal(await page.locator('#console-body .log-line').count(), 0);
  page.assertClean();
});

test('tabs: "+" fills the gap in the names, rename, duplicate and delete', async () => {
  // Сценарий 1 was applied and Сценарий 2 renamed: "+" takes the free name Сценарий 2.
  await page.locator('#tab-add').click();
  assert.deepEqual(await tabNames(), ['Сценарий 1', 'Проверка кнопки', 'Сценарий 2']);

  await activeTab().dblclick();
  const input = page.locator('#modal-prompt .prompt-input');
  await until(() => input.evaluate((i) => document.activeElement === i), 'the focused rename field');
  await input.fill('Ночной свет');
  await input.press('Enter');
  assert.deepEqual(await tabNames(), ['Сценарий 1', 'Проверка кнопки', 'Ночной свет']);
  assert.equal(await page.locator('#scenario-name').inputValue(), 'Ночной свет');

  // A never-applied scenario offers no duplicate, and deleting it sends nothing.
  await activeTab().click({ button: 'right' });
  assert.equal(await page.locator('#context-menu [data-cmd="duplicate"]').isHidden(), true);
  assert.equal(await page.locator('#context-menu [data-cmd="delete"]').textContent(), '✕ Отменить создание');
  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); });
  await page.locator('#context-menu [data-cmd="delete"]').click();
  assert.equal(await page.locator('#modal-confirm .modal-text').textContent(),
    'Удалить сценарий «Ночной свет»? Он ещё не применялся, всё собранное в нём пропадёт.');
  await page.locator('#modal-confirm [data-answer="yes"]').click();
  await expectToast(page, 'Сценарий удалён');
  assert.deepEqual(await tabNames(), ['Сценарий 1', 'Проверка кнопки']);
  assert.deepEqual(deletes, []);

  // Duplicate an applied scenario that is not open: it is fetched, copied and opened as new.
  const firstId = await page.locator('#tabs-scroll .tab', { hasText: 'Сценарий 1' }).getAttribute('data-id');
  const first = page.locator(`#tabs-scroll .tab[data-id="${firstId}"]`);
  await first.click({ button: 'right' });
  await page.locator('#context-menu [data-cmd="duplicate"]').click();
  await expectToast(page, 'Создана копия — нажмите «Применить», чтобы запустить');
  assert.deepEqual(await tabNames(), ['Сценарий 1', 'Проверка кнопки', 'Сценарий 1 (копия)']);
  assert.match(await currentId(), /^new_/);
  const copy = await graphOf(page);
  const original = await svc.api('/api/scenarios/' + firstId);
  assert.deepEqual(copy.nodes.map((n) => n.id), original.nodes.map((n) => n.id));

  // Deleting an applied scenario removes it on the service.
  await first.click({ button: 'right' });
  await page.locator('#context-menu [data-cmd="delete"]').click();
  assert.equal(await page.locator('#modal-confirm .modal-text').textContent(),
    'Удалить сценарий «Сценарий 1»? Он перестанет работать, последняя версия останется в истории.');
  await page.locator('#modal-confirm [data-answer="yes"]').click();
  await until(async () => (await tabNames()).length === 2, 'the deleted tab');
  assert.deepEqual(await tabNames(), ['Проверка кнопки', 'Сценарий 1 (копия)']);
  const ids = (await svc.api('/api/scenarios')).map((s) => s.id);
  assert.ok(!ids.includes(firstId));
  page.assertClean();
});

test('a compile error still applies and shows on the tab; a reload reopens the last applied scenario', async () => {
  await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.addBlock('debug', 0, 300);
    hook.load({ nodes: [...hook.doc().nodes, { id: 'bad', type: 'no_such_block', x: 0, y: 400 }], wires: hook.doc().wires });
    hook.markDirty();
  });
  await page.locator('#btn-deploy').click();
  await page.locator('#toasts .toast.error', { hasText: 'Сценарий 1 (копия): ' }).first().waitFor({ timeout: 5000 });
  const broken = await currentId();
  assert.ok(!broken.startsWith('new_'));
  await until(async () => (await activeTab().locator('.tab-dot').getAttribute('class')).includes('error'), 'the red dot');
  assert.ok((await activeTab().locator('.tab-dot').getAttribute('title')).length > 0);

  const keep = await page.locator('#tabs-scroll .tab', { hasText: 'Проверка кнопки' }).getAttribute('data-id');
  await page.locator('#tabs-scroll .tab', { hasText: 'Проверка кнопки' }).click();
  await until(async () => (await currentId()) === keep, 'the opened tab');

  // A pending change is kept in the browser, so leaving asks nothing and the reload brings it back.
  await page.locator('#scenario-name').fill('Проверка кнопки 2');
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.type()); d.accept(); });
  // Leaving the page may cut the live link while it opens; that is not the editor's fault.
  page.allowConsole(/WebSocket is closed before the connection is established/);
  await page.reload();
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  assert.deepEqual(asked, []);
  assert.equal(await currentId(), keep);
  assert.equal(await page.locator('#scenario-name').inputValue(), 'Проверка кнопки 2', 'the draft survived the reload');

  // A remembered id that is gone falls back to the first scenario.
  await page.evaluate(() => localStorage.setItem('zorv.openScenario', 'gone'));
  await page.reload();
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  const first = (await svc.api('/api/scenarios'))[0].id;
  assert.equal(await currentId(), first);
  await screenshot(page, 'shell-reloaded');
  page.assertClean();
});
