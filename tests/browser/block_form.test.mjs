// The block inspector: forms built from the block catalogue, edited as a person would.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  openSession, closeSession, screenshot, until, requires,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession({ homesim: true, rate: 0 })));

after(() => closeSession({ svc, browser }));

beforeEach(async () => {
  await page.evaluate(() => window.__editorTestHook.load({ nodes: [], wires: [] }));
});

/** Adds a block (selected, so the inspector shows it) with extra props; gives its id. */
function block(type, props = {}) {
  return page.evaluate(([t, p]) => {
    const hook = window.__editorTestHook;
    const id = hook.addBlock(t, 0, 0, p);
    hook.select([]);
    hook.select([id]);
    return id;
  }, [type, props]);
}

const propsOf = (id) => page.evaluate((i) => window.__editorTestHook.block(i).props, id);
const field = (key) => page.locator(`#inspector .field[data-key="${key}"]`);
const faceOf = (id) => page.locator(`.node[data-id="${id}"] .node-face`).textContent();

/** The first catalogue device of a group, by slug. */
const deviceOf = (slug) => page.evaluate((s) => window.__editorTestHook.devices().find((d) => d.slug === s)?.id, slug);

test('showIf follows the select; a hidden value stays in props; durations show in the largest unit', async () => {
  const id = await block('schedule');
  assert.equal(await field('interval').count(), 0);
  assert.equal(await field('at').count(), 1);

  await field('mode').locator('select').selectOption('interval');
  assert.equal(await field('at').count(), 0);
  const num = field('interval').locator('input');
  const unit = field('interval').locator('select');
  assert.deepEqual([await num.inputValue(), await unit.locator('option:checked').textContent()], ['1', 'мин']);

  await num.fill('1.5');
  assert.equal((await propsOf(id)).interval, 90000);
  assert.equal(await faceOf(id), 'каждые 90 с');
  await unit.selectOption({ label: 'с' });
  assert.equal((await propsOf(id)).interval, 1500);
  await num.fill('-3');
  assert.equal((await propsOf(id)).interval, 0, 'never below zero');

  await field('mode').locator('select').selectOption('daily');
  assert.equal(await field('interval').count(), 0);
  assert.equal((await propsOf(id)).interval, 0);
  assert.equal((await propsOf(id)).mode, 'daily');

  // Shown values: 90000 ms is 90 с, 0 is 0 мс.
  for (const [ms, shown, label] of [[90000, '90', 'с'], [0, '0', 'мс'], [7200000, '2', 'ч'], [1500, '1500', 'мс']]) {
    await page.evaluate(([i, v]) => {
      const hook = window.__editorTestHook;
      hook.setProps(i, { mode: 'interval', interval: v });
      hook.inspect(i);
    }, [id, ms]);
    assert.deepEqual([await num.inputValue(), await unit.locator('option:checked').textContent()], [shown, label], `${ms} ms`);
  }
  page.assertClean();
});

test('days chips store weekdays in the order switched on; an emptied number stores an empty text', async () => {
  const id = await block('schedule');
  const chip = (t) => field('days').locator('.chip', { hasText: t });
  await chip('Ср').click();
  await chip('Пн').click();
  await chip('Вс').click();
  assert.deepEqual((await propsOf(id)).days, [3, 1, 0]);
  assert.equal(await faceOf(id), 'в 07:00 Пн Ср Вс');
  await chip('Ср').click();
  assert.deepEqual((await propsOf(id)).days, [1, 0]);

  const counter = await block('counter');
  await field('limit').locator('input').fill('');
  assert.equal((await propsOf(counter)).limit, '');
  await field('limit').locator('input').fill('5');
  assert.equal((await propsOf(counter)).limit, 5);
  assert.equal(await faceOf(counter), 'каждое 5-е срабатывание');
  page.assertClean();
});

test('the value control follows the kind of the chosen device property', async () => {
  const relay = await deviceOf('relay');
  const dimmer = await deviceOf('dimmer');
  assert.ok(relay && dimmer, 'the simulator has a relay and a dimmer');
  const id = await block('device_action');

  const device = field('deviceId').locator('.device-pick-current');
  /** Chooses a device as a person would: opens the chooser, searches, clicks the row. */
  const choose = async (d) => {
    await device.click();
    await field('deviceId').locator('input[type="search"]').fill(d);
    await field('deviceId').locator(`.device-pick-row[data-value="${d}"]`).click();
  };
  assert.equal(await device.textContent(), '— не выбрано —');
  await choose(relay);
  let value = field('value').locator('select');
  assert.deepEqual(await value.locator('option').allTextContents(), ['True — включено', 'False — выключено']);
  await value.selectOption('False');
  assert.equal((await propsOf(id)).value, 'False');
  assert.match(await faceOf(id), /← False$/);

  await choose(dimmer);
  await field('property').locator('input').fill('Brightness');
  await page.evaluate(() => window.__editorTestHook.inspect(window.__editorTestHook.inspected().id));
  const number = field('value').locator('input[type="number"]');
  assert.equal(await number.count(), 1);
  assert.equal(await number.getAttribute('max'), '100');
  await number.fill('40');
  assert.equal((await propsOf(id)).value, '40', 'the number is stored as typed text');
  assert.equal(await field('value').locator('.field-hint').textContent(), 'единицы: %');

  // A device that left the configuration stays selected and visible.
  await page.evaluate((i) => {
    const hook = window.__editorTestHook;
    hook.setProps(i, { deviceId: 'gone_1' });
    hook.inspect(i);
  }, id);
  assert.equal(await device.textContent(), 'gone_1 (нет в конфигурации)');
  assert.match(await faceOf(id), /^gone_1 · Brightness/);
  assert.equal(await field('value').locator('input[type="text"]').count(), 1, 'an unknown device gets a text input');
  await screenshot(page, 'inspector-device-action');
  page.assertClean();
});

test('device targets: check, add, remove, clear, with the summary counting devices and actions', async (t) => {
  await requires(svc, { types: ['master_switch'] });
  const relay = await deviceOf('relay');
  const curtain = await deviceOf('curtains');
  const id = await block('master_switch');
  const summary = field('targets').locator('.targets-summary');
  assert.equal(await summary.textContent(), 'ничего не отмечено');
  const search = field('targets').locator('input[type="search"]');
  const card = (d) => field('targets').locator(`.target-card[data-id="${d}"]`);

  await search.fill('нет такого устройства');
  assert.equal(await field('targets').locator('.targets-list').textContent(), 'Устройств не нашлось. Проверьте связь с брокером.');
  await search.fill(relay);
  await card(relay).locator('.target-head input').check();
  assert.deepEqual((await propsOf(id)).targets, [{ deviceId: relay, property: 'State', value: 'False' }]);
  await card(relay).locator('.target-head input').uncheck();
  assert.deepEqual((await propsOf(id)).targets, []);

  await card(relay).locator('.target-head input').check();
  await search.fill(curtain);
  await card(curtain).locator('.target-head input').check();
  await card(curtain).locator('button', { hasText: '+' }).click();
  assert.equal(await summary.textContent(), 'отмечено устройств: 2, действий: 3');
  assert.deepEqual((await propsOf(id)).targets, [
    { deviceId: relay, property: 'State', value: 'False' },
    { deviceId: curtain, property: 'State', value: 'Close' },
    { deviceId: curtain, property: 'Position', value: '0' },
  ]);
  await card(curtain).locator('.target-row input[type="number"]').fill('30');
  assert.equal((await propsOf(id)).targets[2].value, '30');

  await card(curtain).locator('button[title="Убрать это действие"]').first().click();
  assert.equal(await summary.textContent(), 'отмечено устройств: 2, действий: 2');
  await field('targets').locator('button', { hasText: 'Снять всё' }).click();
  assert.equal(await summary.textContent(), 'ничего не отмечено');
  assert.deepEqual((await propsOf(id)).targets, []);
  assert.equal(await faceOf(id), 'отметьте устройства');
  page.assertClean();
});

test('a chat list typed with a semicolon and two blanks is three ids; a device list ticks curtains', async (t) => {
  await requires(svc, { types: ['telegram', 'curtains'] });
  const tg = await block('telegram');
  await field('chats').locator('input').first().fill('101;202  303');
  assert.deepEqual((await propsOf(tg)).chats, ['101', '202', '303']);
  assert.match(await faceOf(tg), /^3 чат\(ов\)/);

  const curtains = await block('curtains');
  const boxes = field('devices').locator('.check-card');
  const count = await boxes.count();
  assert.ok(count >= 1, 'the simulator has curtains');
  await boxes.first().locator('input').check();
  const chosen = (await propsOf(curtains)).devices;
  assert.equal(chosen.length, 1);
  assert.equal(await field('devices').locator('.field-hint').last().textContent(), 'отмечайте галочками — команда уйдёт всем сразу');
  page.assertClean();
});

test('the block name goes to the title as plain text', async () => {
  const id = await block('debug');
  await field('__name').locator('input').fill('Моя <метка>');
  assert.equal(await page.locator(`.node[data-id="${id}"] .node-title`).textContent(), 'Моя <метка>');
  assert.equal((await page.evaluate((i) => window.__editorTestHook.doc().nodes.find((n) => n.id === i), id)).name, 'Моя <метка>');
  page.assertClean();
});

test('the help window: a type without help says so; the header card opens the block help', async (t) => {
  await requires(svc, { help: true });
  const id = await block('debug');

  page.allowConsole(/404/);
  await page.evaluate(() => window.__editorTestHook.showHelp('no_such_block'));
  const body = page.locator('#modal-help .help-body');
  await until(async () => (await body.textContent()) === 'для этого блока справка ещё не написана', 'the help answer');
  assert.equal(await page.locator('#modal-help .modal-title').textContent(), 'Справка');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal-help').isHidden(), true);
  assert.equal(await page.locator('#btn-delete-node').isHidden(), true, 'Escape also clears the selection');

  await page.locator(`.node[data-id="${id}"] .node-title`).click();
  await page.locator('#inspector .insp-card').click();
  await until(async () => (await body.textContent()) !== 'загружаю…', 'the help of the debug block');
  assert.equal(await page.locator('#modal-help .modal-title').textContent(), 'В журнал');
  await screenshot(page, 'inspector-help');
  await page.keyboard.press('Escape');
  page.assertClean();
});
