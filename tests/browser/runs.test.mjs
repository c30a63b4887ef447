// The run history in the editor: runs of the open scenario listed live, a chosen run's path lit
// on the canvas and stepped through, ▶ with a chosen value on a device trigger, the events a
// trigger filtered out, and runs whose blocks have gone from the draft.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openSession, closeSession, screenshot, until, expectToast,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession({ homesim: true, rate: 0 })));

after(() => closeSession({ svc, browser }));

const rows = () => page.locator('#runs-list .run-row');
const detail = () => page.locator('#runs-run > .run-detail');
/** The text of a line of the shown step's message, by its title. */
const line = (title) => detail().locator('.run-kv', { has: page.locator('.run-k', { hasText: new RegExp(`^${title}$`) }) }).locator('.run-v');
const marked = (cls) => page.locator(cls).evaluateAll((list) => list.map((e) => e.dataset.id).sort());

test('a device event → condition → action: the run shows live, lights its path and steps through its messages', async () => {
  const [source, target] = await page.evaluate(() => window.__editorTestHook.devices().filter((d) => d.slug === 'relay').slice(0, 2).map((d) => d.id));
  assert.ok(source && target, 'the simulator has two relays');
  const ids = await page.evaluate(([s, t]) => {
    const h = window.__editorTestHook;
    h.load({ nodes: [], wires: [] });
    const ev = h.addBlock('device_event', 0, 0, { deviceId: s, mode: 'becomes', value: 'True', edge: true });
    const cond = h.addBlock('value_condition', 300, 0, { op: 'eq', value: 'True' });
    const act = h.addBlock('device_action', 600, 0, { deviceId: t, action: 'set', value: 'True' });
    return { ev, cond, act, w1: h.connect(ev, cond), w2: h.connect(cond, act) };
  }, [source, target]);
  // A name of its own, which the list shows.
  await page.evaluate((id) => window.__editorTestHook.inspect(id), ids.ev);
  await page.locator('#inspector [data-key="__name"] input').fill('Реле в прихожей');
  await page.locator('#scenario-name').fill('Свет по реле');
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён и запущен');

  await page.locator('#btn-runs').click();
  await page.locator('#runs-panel').waitFor();
  await until(async () => (await page.locator('#runs-list').textContent()).includes('Запусков пока не было'), 'the empty list');

  // The device goes off and on: one run, announced by the live channel while the panel is open.
  await svc.publishValue(source, 'State', 'False');
  await svc.publishValue(source, 'State', 'True');
  await until(async () => (await rows().count()) === 1 && (await rows().first().locator('.run-outcome').textContent()) === 'выполнен', 'the finished run in the list');
  const row = rows().first();
  assert.equal(await row.locator('.run-trigger').textContent(), 'Реле в прихожей');
  assert.match(await row.locator('.run-time').textContent(), /^\d\d:\d\d:\d\d$/);
  assert.match(await row.locator('.run-duration').textContent(), /^\d+ мс$|^\d+,\d с$/);
  assert.match(await row.locator('.run-summary').textContent(), /← True/);
  assert.equal(await row.locator('.run-hand').count(), 0, 'a run of the device itself is not marked as by hand');

  // Chosen, its three blocks, both wires and the "Да" output stay lit.
  await row.click();
  await until(async () => (await marked('.node.run-path')).length === 3, 'the lit blocks');
  assert.deepEqual(await marked('.node.run-path'), [ids.act, ids.cond, ids.ev].sort());
  assert.deepEqual(await marked('.wire.run-wire'), [ids.w1, ids.w2].sort());
  assert.equal(await page.locator(`.node[data-id="${ids.cond}"]`).getAttribute('data-run-out'), '0');
  assert.equal(await page.locator(`.node[data-id="${ids.cond}"] .port.out[data-port="0"]`).evaluate((p) => getComputedStyle(p).backgroundColor),
    'rgb(255, 180, 67)', 'the output taken is marked');
  assert.notEqual(await page.locator(`.node[data-id="${ids.cond}"] .port.out[data-port="1"]`).evaluate((p) => getComputedStyle(p).backgroundColor),
    'rgb(255, 180, 67)', 'the output not taken is not');
  const steps = page.locator('#runs-run .run-step');
  assert.deepEqual(await steps.evaluateAll((list) => list.map((s) => s.dataset.block)), [ids.ev, ids.cond, ids.act]);
  assert.deepEqual(await marked('.node.run-current'), [ids.ev]);
  assert.equal(await line('Вход').textContent(), 'срабатывание');
  assert.equal(await line('Значение').textContent(), 'True');
  await screenshot(page, 'runs-chosen');

  // The keys of the panel step through the run; the buttons too.
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await marked('.node.run-current'), [ids.cond]);
  assert.equal(await page.locator('#runs-run .runs-count').textContent(), 'шаг 2 из 3');
  assert.equal(await line('Выход').textContent(), 'Да');
  await page.keyboard.press(']');
  assert.deepEqual(await marked('.node.run-current'), [ids.act]);
  assert.match(await line('Команда').textContent(), new RegExp(`^${target} · State ← True — подтверждена, [\\d,]+ мс$`));
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#runs-run .runs-count').textContent(), 'шаг 3 из 3', 'the last step stays the last');
  await page.keyboard.press('[');
  assert.deepEqual(await marked('.node.run-current'), [ids.cond]);
  await page.locator('#runs-run button', { hasText: '◀ Шаг' }).click();
  assert.deepEqual(await marked('.node.run-current'), [ids.ev]);
  assert.ok(await page.locator('#runs-run button', { hasText: '◀ Шаг' }).isDisabled());

  // The inspector shows a block's message in the run.
  await page.evaluate((id) => window.__editorTestHook.select([id]), ids.act);
  assert.match(await page.locator('#inspector .runs-inspector').textContent(), new RegExp(`Запуск №\\d+, шаг 3.*Команда${target}`));

  // Esc lets the run go: nothing stays lit.
  await page.locator('#runs-panel').focus();
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('.node.run-path, .wire.run-wire, .node[data-run-out]').count()) === 0, 'the marks cleared');
  assert.ok(await page.locator('#runs-run').isHidden());
  page.assertClean();
});

test('▶ on a device trigger sends the value typed into the running scenario, marked by hand; filtered events are counted', async () => {
  const ev = await page.evaluate(() => window.__editorTestHook.doc().nodes.find((n) => n.type === 'device_event').id);
  const before = await rows().count();
  await page.locator(`.node[data-id="${ev}"] .node-run`).click();
  const dialog = page.locator('#modal-trigger');
  await dialog.waitFor();
  const field = dialog.locator('.trigger-payload');
  assert.equal(await field.inputValue(), 'True');
  await field.fill('True');
  await dialog.locator('[data-answer="ok"]').click();
  await until(async () => (await rows().count()) === before + 1, 'the run started by hand');
  const first = rows().first();
  assert.equal(await first.locator('.run-hand').textContent(), 'вручную');
  // The run it started is chosen at once.
  await until(async () => (await first.evaluate((r) => r.classList.contains('chosen'))) && (await marked('.node.run-path')).length === 3, 'the run chosen');
  await page.locator('#runs-run button', { hasText: 'Закрыть' }).click();
  assert.equal(await page.locator('.node.run-path, .wire.run-wire').count(), 0, '«Закрыть» lets the run go');
  assert.ok(await first.evaluate((r) => !r.classList.contains('chosen')));

  // Two runs in one moment: the live channel gives a reader the latest run event of a scenario,
  // so the first one's end may never come by itself. The list still shows both ended.
  const twice = await rows().count();
  const scenario = await page.evaluate(() => window.__editorTestHook.currentId());
  await page.evaluate(async ({ scenario, ev }) => {
    const post = () => fetch(`/api/scenarios/${scenario}/trigger`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ nodeId: ev, payload: 'True' }),
    });
    await Promise.all([post(), post()]);
  }, { scenario, ev });
  await until(async () => (await rows().count()) === twice + 2 &&
    (await rows().locator('.run-outcome').allTextContents()).slice(0, 2).every((t) => t === 'выполнен'), 'both runs ended');

  // The same value again does not start a run: the trigger counts it.
  const source = await page.evaluate(() => window.__editorTestHook.doc().nodes.find((n) => n.type === 'device_event').props.deviceId);
  const runsBefore = await rows().count();
  const filtered = async () => Number(await page.locator(`.node[data-id="${ev}"]`).getAttribute('data-filtered'));
  const counted = await filtered();
  await svc.publishValue(source, 'State', 'True');
  await until(async () => (await filtered()) > counted, 'the filtered count on the block');
  await page.evaluate((id) => window.__editorTestHook.select([id]), ev);
  assert.match(await page.locator('#inspector .runs-filtered').textContent(), /^сработок отфильтровано: \d+, последнее в \d\d:\d\d:\d\d$/);
  assert.equal(await rows().count(), runsBefore);
  page.assertClean();
});

test('a run whose block was deleted from the draft still lists the step, marked as gone', async () => {
  const act = await page.evaluate(() => window.__editorTestHook.doc().nodes.find((n) => n.type === 'device_action').id);
  await rows().first().click();
  await until(async () => (await page.locator('#runs-run .run-step').count()) === 3, 'the steps');
  await page.evaluate((id) => window.__editorTestHook.removeBlock(id), act);
  const gone = page.locator(`#runs-run .run-step.gone[data-block="${act}"]`);
  await gone.waitFor();
  assert.equal(await gone.locator('.run-step-gone').textContent(), 'блок удалён');
  assert.equal(await page.locator('#runs-run .run-step.gone').count(), 1);
  assert.equal((await marked('.node.run-path')).length, 2, 'the blocks that are left stay lit');
  await page.locator(`#runs-run .run-step[data-block="${act}"]`).click();
  assert.equal(await detail().locator('.run-detail-head .run-step-gone').textContent(), 'блок удалён');
  assert.match(await line('Команда').textContent(), / ← True — /);
  // ▶ on a scenario whose draft differs from what runs says so.
  const ev = await page.evaluate(() => window.__editorTestHook.doc().nodes.find((n) => n.type === 'device_event').id);
  await page.locator(`.node[data-id="${ev}"] .node-run`).click();
  await expectToast(page, 'Изменения не применены: служба работает по прежней версии', true);
  assert.ok(await page.locator('#modal-trigger').isHidden());
  await screenshot(page, 'runs-gone');
  // Nor does it ask for a value for a scenario that is switched off.
  await page.locator('#scenario-enabled').uncheck();
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён; он выключен и не работает');
  await page.locator(`.node[data-id="${ev}"] .node-run`).click();
  await expectToast(page, 'Сценарий не работает: включите его и примените, чтобы запустить блок', true);
  assert.ok(await page.locator('#modal-trigger').isHidden());

  // Another scenario has a list of its own; coming back brings this one's again.
  const id = await page.evaluate(() => window.__editorTestHook.currentId());
  const count = await rows().count();
  await page.locator('#tab-add').click();
  await until(async () => (await page.locator('#runs-list').textContent()) === 'Сценарий ещё не применён — запусков нет.', 'the list of a new draft');
  assert.equal(await page.locator('.node.run-path').count(), 0);
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await rows().count()) === count, 'the runs again');
  // The count of filtered events comes with the list, not only live.
  await until(() => page.locator(`.node[data-id="${ev}"]`).getAttribute('data-filtered'), 'the filtered count from the list');
  page.assertClean();
});
