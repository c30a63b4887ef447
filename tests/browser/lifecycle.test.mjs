// Scenarios over their life beyond one window: an import that says what it replaces, adds and
// removes and can merge, removed scenarios brought back from the history window, and two
// windows on one scenario. The tests run in order on one service without devices.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  openSession, closeSession, newContext, openEditor, until, expectToast, graphOf, requires, screenshot,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession()));

// A test that failed half-way leaves no dialog in the way of the next one.
beforeEach(async () => {
  await page?.keyboard.press('Escape');
});

after(() => closeSession({ svc, browser }));

const post = (route, body) => svc.api(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

/** A scenario of `count` debug blocks in a chain. */
function scenario(id, name, count) {
  const nodes = Array.from({ length: count }, (_, i) => ({ id: `b${i}`, type: 'debug', name: '', x: i * 260, y: 0, props: {} }));
  const wires = nodes.slice(1).map((n, i) => ({ id: `w${i}`, from: { node: nodes[i].id, port: 0 }, to: { node: n.id, port: 0 } }));
  return { id, name, enabled: true, nodes, wires };
}

const tabNames = (p = page) => p.locator('#tabs-scroll .tab .tab-name').allTextContents();
const tab = (id, p = page) => p.locator(`#tabs-scroll .tab[data-id="${id}"]`);
const storedNames = async () => (await svc.api('/api/scenarios')).map((s) => s.name);
const choice = (p = page) => p.locator('#modal-choice');
const openId = (p = page) => p.locator('#tabs-scroll .tab.active').getAttribute('data-id');
/** Adds a debug block to the open scenario as a person would, from the palette. */
const addBlock = (p) => p.locator('.palette-item[data-type="debug"]').dblclick();
// Blocks by id: the service leaves out an empty name that the canvas writes.
const ids = (nodes) => nodes.map((n) => n.id);

/** Waits for a dialog's fade-in to end, so that a screenshot shows it as a person sees it. */
const still = (dialog) => dialog.evaluate((m) => Promise.all(m.getAnimations({ subtree: true }).map((a) => a.finished)));

/** Opens the import dialog with the file's text and presses «Импортировать». */
async function startImport(file) {
  await page.locator('#btn-import').click();
  await page.locator('#transfer-text').fill(JSON.stringify(file));
  await page.locator('#transfer-import').click();
  await choice().waitFor();
}

test('import names what it replaces, adds and removes; merge keeps the rest and its drafts, replace-all keeps only the file', async () => {
  await requires(svc, { types: ['debug'] });
  await post('/api/import', { version: 1, scenarios: [scenario('a', 'Альфа', 1), scenario('b', 'Бета', 1), scenario('c', 'Гамма', 1)] });
  await page.close();
  page = await openEditor(context, svc.url);
  await until(async () => (await tabNames()).join() === 'Альфа,Бета,Гамма', 'the three tabs');
  // Альфа holds a change not yet applied; Бета is open without changes.
  await tab('a').click();
  await until(async () => (await openId()) === 'a', 'Альфа open');
  await addBlock(page);
  await tab('b').click();
  await until(async () => (await openId()) === 'b', 'Бета open');

  const imports = [];
  page.on('request', (r) => { if (r.url().includes('/api/import')) imports.push(new URL(r.url()).search); });
  const merge = { version: 1, scenarios: [scenario('b', 'Бета 2', 3), scenario('d', 'Дельта', 1)] };
  await startImport(merge);
  assert.equal(await choice().locator('.modal-title').textContent(), 'Импорт сценариев');
  assert.deepEqual(await choice().locator('.choice-text p').allTextContents(), [
    'В файле сценариев: 2, на диске сейчас: 3.',
    '«Заменить всё»: будет заменено 1, добавлено 1, удалено 2 — на диске останутся только сценарии из файла, неприменённые изменения во вкладках пропадут.',
    '«Добавить и обновить»: будет заменено 1, добавлено 1; остальные 2 останутся как есть.',
    'Заменённые и удалённые сценарии сохраняются в истории, их можно вернуть.',
  ]);
  assert.deepEqual(await choice().locator('.modal-actions button').allTextContents(), ['Отмена', 'Заменить всё', 'Добавить и обновить']);
  await still(choice());
  await screenshot(page, 'dialog-import-choice');
  await choice().locator('.modal-actions [data-answer="cancel"]').click();
  assert.deepEqual(imports, []);
  assert.equal(await page.locator('#modal-transfer').isVisible(), true, 'the dialog stays for another try');

  await page.locator('#transfer-import').click();
  await choice().locator('[data-answer="merge"]').click();
  await expectToast(page, 'Загружено сценариев: 2 (заменено 1, добавлено 1, удалено 0)');
  assert.deepEqual(imports, ['?mode=merge']);
  assert.deepEqual(await storedNames(), ['Альфа', 'Бета 2', 'Гамма', 'Дельта']);
  await until(async () => (await tabNames()).join() === 'Альфа,Бета 2,Гамма,Дельта', 'the merged tabs');
  assert.ok(await tab('a').evaluate((e) => e.classList.contains('pending')), 'the change to Альфа is kept');
  await until(async () => (await graphOf(page)).nodes.length === 3, 'the open Бета shows the imported version');
  assert.equal(await page.locator('#scenario-name').inputValue(), 'Бета 2');

  // Replace-all: the file is all that stays, drafts included.
  await startImport({ version: 1, scenarios: [scenario('a', 'Альфа 2', 2)] });
  assert.deepEqual(await choice().locator('.choice-text p').allTextContents(), [
    'В файле сценариев: 1, на диске сейчас: 4.',
    '«Заменить всё»: будет заменено 1, добавлено 0, удалено 3 — на диске останутся только сценарии из файла, неприменённые изменения во вкладках пропадут.',
    '«Добавить и обновить»: будет заменено 1, добавлено 0; остальные 3 останутся как есть.',
    'Заменённые и удалённые сценарии сохраняются в истории, их можно вернуть.',
  ]);
  await choice().locator('[data-answer="replace"]').click();
  await expectToast(page, 'Загружено сценариев: 1 (заменено 1, добавлено 0, удалено 3)');
  assert.deepEqual(imports, ['?mode=merge', '']);
  assert.deepEqual(await storedNames(), ['Альфа 2']);
  await until(async () => (await tabNames()).join() === 'Альфа 2', 'only the imported tab');
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0, 'nothing pending after replacing all');
  page.assertClean();
});

test('the history window lists the removed scenarios and reopens one as a draft that comes back under its id', async () => {
  await requires(svc, { types: ['debug'] });
  await page.locator('#btn-history').click();
  const rows = page.locator('#history-removed .history-row');
  await until(async () => (await rows.count()) === 3, 'three removed scenarios');
  assert.equal(await page.locator('#history-removed .history-head').textContent(), 'Удалённые сценарии');
  assert.deepEqual((await rows.locator('.history-what').allTextContents()).sort(),
    ['Бета 2 · блоков 3, связей 2', 'Гамма · блоков 1, связей 0', 'Дельта · блоков 1, связей 0']);
  await still(page.locator('#modal-history'));
  await screenshot(page, 'dialog-history-removed');

  await rows.filter({ hasText: 'Бета 2' }).locator('button', { hasText: 'Открыть' }).click();
  await expectToast(page, '«Бета 2» открыт как черновик — нажмите «Применить», чтобы вернуть его');
  assert.equal(await page.locator('#modal-history').isHidden(), true);
  assert.deepEqual(await tabNames(), ['Альфа 2', 'Бета 2']);
  assert.ok(await page.locator('#tabs-scroll .tab.active').evaluate((e) => e.classList.contains('pending')));
  const shown = await graphOf(page);
  assert.equal(shown.nodes.length, 3);
  assert.equal(shown.wires.length, 2);
  assert.deepEqual(await storedNames(), ['Альфа 2'], 'nothing is stored before «Применить»');

  // Opening it again goes to the same draft.
  await page.locator('#btn-history').click();
  await until(async () => (await rows.count()) === 3, 'the list again');
  await rows.filter({ hasText: 'Бета 2' }).locator('button').click();
  await expectToast(page, 'Этот сценарий уже открыт как черновик');
  assert.deepEqual(await tabNames(), ['Альфа 2', 'Бета 2']);

  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён и запущен');
  assert.equal(await openId(), 'b');
  assert.equal((await svc.api('/api/scenarios/b')).nodes.length, 3);
  assert.deepEqual((await svc.api('/api/history')).map((r) => r.id).sort(), ['c', 'd']);
  page.assertClean();
});

/**
 * The same scenario open in the test's page and in a second window. A window of its own, since a
 * page behind another in the same window gets no animation frames and acts with long pauses.
 */
async function twoWindows(id) {
  const other = await openEditor(await newContext(browser, svc.url), svc.url);
  for (const p of [page, other]) {
    await tab(id, p).click();
    await until(async () => (await openId(p)) === id, 'the scenario open');
    // A 412 answer and the look-up of a stored scenario show as failed loads in the console.
    p.allowConsole(/status of 412/);
  }
  return other;
}

/** Adds a block in a page and applies it there. */
async function addAndDeploy(p) {
  await addBlock(p);
  await p.locator('#btn-deploy').click();
}

test('a window without changes follows a save made in another one, the whole graph', async () => {
  await requires(svc, { types: ['debug'] });
  await post('/api/scenarios', scenario('shared', 'Общий', 1));
  const other = await twoWindows('shared');
  const before = await svc.api('/api/scenarios/shared');
  await addAndDeploy(other);
  await until(async () => (await svc.api('/api/scenarios/shared')).nodes.length === before.nodes.length + 1, 'the save elsewhere');
  await until(async () => (await graphOf(page)).nodes.length === before.nodes.length + 1, 'the new block here');
  assert.deepEqual(await graphOf(page), await graphOf(other));
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0, 'still nothing pending here');
  other.assertClean();
  await other.context().close();
  page.assertClean();
});

test('a save from an outdated version asks: reload the stored one, overwrite it, or keep the draft as a new scenario', async () => {
  await requires(svc, { types: ['debug'] });
  const other = await twoWindows('shared');
  const saves = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/scenarios')) saves.push(r.headers()['if-match']);
  });
  // Both windows change the scenario; the other one applies first.
  const clash = async () => {
    const count = (await svc.api('/api/scenarios/shared')).nodes.length;
    const base = (await svc.api('/api/scenarios/shared')).updatedAt;
    // A toast of an earlier round may still show; only this round's own may answer.
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    await addBlock(page);
    await addAndDeploy(other);
    await until(async () => (await svc.api('/api/scenarios/shared')).nodes.length === count + 1, 'the save elsewhere');
    await page.locator('#btn-deploy').click();
    await choice().waitFor();
    assert.equal(saves.at(-1), `"${base}"`, 'the save names the version it started from');
    return (await svc.api('/api/scenarios/shared'));
  };

  let stored = await clash();
  assert.equal(await choice().locator('.modal-title').textContent(), 'Сценарий изменён в другом окне');
  assert.deepEqual(await choice().locator('.choice-text p').allTextContents(), [
    `Сценарий «${stored.name}» сохранили в другом окне или другим пользователем, пока вы его меняли.`,
    'Ваши изменения пока не применены. Что с ними сделать?',
  ]);
  assert.deepEqual(await choice().locator('.modal-actions button').allTextContents(),
    ['Отмена', 'Загрузить сохранённую версию', 'Сохранить поверх', 'Сохранить как новый сценарий']);
  await still(choice());
  await screenshot(page, 'dialog-save-conflict');
  await choice().locator('.modal-actions [data-answer="cancel"]').click();
  await expectToast(page, `${stored.name}: изменения не применены — сценарий изменён в другом окне`, true);
  assert.deepEqual(await svc.api('/api/scenarios/shared'), stored, 'nothing stored');
  assert.equal(await page.locator('#btn-deploy .badge').textContent(), '1', 'the change is still pending');

  // Reload: the stored version replaces the draft.
  await page.locator('#btn-deploy').click();
  await choice().locator('[data-answer="reload"]').click();
  await expectToast(page, `«${stored.name}»: загружена сохранённая версия, ваши изменения отброшены`);
  assert.deepEqual(ids((await graphOf(page)).nodes), ids(stored.nodes));
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0);
  assert.deepEqual(await svc.api('/api/scenarios/shared'), stored);

  // Overwrite: this window's graph wins, and the other window, without changes, follows it.
  stored = await clash();
  let mine = await graphOf(page);
  await choice().locator('[data-answer="overwrite"]').click();
  await expectToast(page, 'Сценарий применён и запущен');
  assert.deepEqual(ids((await svc.api('/api/scenarios/shared')).nodes), ids(mine.nodes));
  await until(async () => (await graphOf(other)).nodes.length === mine.nodes.length, 'the other window follows');

  // Keep as new: a scenario of its own; the stored one stays as the other window saved it.
  stored = await clash();
  mine = await graphOf(page);
  await choice().locator('[data-answer="new"]').click();
  await expectToast(page, 'Сценарий применён и запущен');
  const id = await openId();
  assert.notEqual(id, 'shared');
  const copy = await svc.api('/api/scenarios/' + id);
  assert.equal(copy.name, `${stored.name} (копия)`);
  assert.deepEqual(ids(copy.nodes), ids(mine.nodes));
  assert.deepEqual(await svc.api('/api/scenarios/shared'), stored);
  await until(async () => (await tabNames()).includes(stored.name), 'the stored scenario keeps its tab');
  other.assertClean();
  await other.context().close();
  page.assertClean();
});

test('changes to a scenario removed elsewhere keep their tab, and their save can bring the scenario back', async () => {
  await requires(svc, { types: ['debug'] });
  await post('/api/scenarios', scenario('doomed', 'Обречённый', 1));
  await tab('doomed').click();
  await until(async () => (await openId()) === 'doomed', 'the scenario open');
  page.allowConsole(/status of (412|404)/);
  await addBlock(page);
  const mine = await graphOf(page);
  await svc.api('/api/scenarios/doomed', { method: 'DELETE' });
  // A tab whose scenario the service no longer lists is marked as never applied.
  await until(async () => (await tab('doomed').locator('.tab-dot').getAttribute('title')) === 'ещё не применён', 'the removal seen here');
  assert.equal(await tab('doomed').count(), 1, 'the tab with changes stays');
  assert.equal(await openId(), 'doomed');

  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  await page.locator('#btn-deploy').click();
  await choice().waitFor();
  assert.deepEqual(await choice().locator('.choice-text p').allTextContents(), [
    'Сценарий «Обречённый» удалили в другом окне или другим пользователем, пока вы его меняли.',
    'Ваши изменения пока не применены. Что с ними сделать?',
  ]);
  assert.deepEqual(await choice().locator('.modal-actions button').allTextContents(),
    ['Отмена', 'Сохранить всё равно', 'Сохранить как новый сценарий']);
  await choice().locator('[data-answer="overwrite"]').click();
  await expectToast(page, 'Сценарий применён и запущен');
  assert.deepEqual(ids((await svc.api('/api/scenarios/doomed')).nodes), ids(mine.nodes));
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0);
  page.assertClean();
});
