// The editor as a codebase (modules, controls) and its dialogs that need no outside service:
// broker settings, transfer of scenarios as JSON, and the version history.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  openSession, closeSession, newContext, openEditor, screenshot, until, expectToast, graphOf, requires,
} from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const ui = path.resolve(process.env.DORORIRUVI_SOURCE || path.join(here, '../..'), 'src/web/ui');

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession()));

// A test that failed half-way leaves no dialog in the way of the next one.
beforeEach(async () => {
  await page?.keyboard.press('Escape');
});

after(() => closeSession({ svc, browser }));

const currentId = () => page.evaluate(() => window.__editorTestHook.currentId());
const tabNames = () => page.locator('#tabs-scroll .tab .tab-name').allTextContents();
const post = (route, body) => svc.api(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

test('every script is a module that parses, and the page names no handler it lacks', async () => {
  const scripts = fs.readdirSync(path.join(ui, 'js')).filter((f) => f.endsWith('.js'));
  for (const f of scripts) execFileSync(process.execPath, ['--check', path.join(ui, 'js', f)]);
  const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
  const tags = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(tags, ['api.js', 'graph.js', 'inspector.js', 'app.js'].map((f) => `<script type="module" src="js/${f}">`));

  // Every control names an action the application has, and every button of the top bar and of
  // the inspector's head is such a control.
  const missing = await page.evaluate(() => [...document.querySelectorAll('[data-action]')]
    .map((e) => e.dataset.action).filter((a) => !window.__editorTestHook.actionNames().includes(a)));
  assert.deepEqual(missing, []);
  const silent = await page.evaluate(() => [...document.querySelectorAll('#topbar button, .inspector-panel .panel-head button')]
    .filter((b) => !b.closest('[data-action]')).map((b) => b.id));
  assert.deepEqual(silent, []);
  // Only the test hook is added to the window's own names.
  const globals = await page.evaluate(() => ['API', 'LiveLink', 'GraphEditor', 'Inspector', 'Modal', 'toast', 'App', 'DeviceCatalog']
    .filter((n) => n in window));
  assert.deepEqual(globals, []);
  page.assertClean();
});

test('the settings dialog fills the broker pane afresh and connects with the typed values', async () => {
  const requests = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/settings')) requests.push(r.postDataJSON()); });
  for (let round = 0; round < 2; round++) {
    await page.locator('#btn-settings').click();
    await page.locator('#modal-settings').waitFor();
    assert.equal(await page.locator('#set-broker').inputValue(), `tcp://127.0.0.1:${svc.brokerPort}`);
    assert.equal(await page.locator('#set-prefix').inputValue(), 'demo');
    assert.equal(await page.locator('#set-password').inputValue(), '', 'the password never shows');
    assert.equal(await page.locator('#set-password').getAttribute('placeholder'), 'без изменений');
    assert.equal(await page.locator('#tg-token').inputValue(), '');
    await page.locator('#set-password').fill('секрет');
    await page.locator('#modal-settings .modal-x').click();
  }
  await page.locator('#btn-settings').click();
  await page.locator('#set-prefix').fill('');
  assert.equal(await page.locator('#set-prefix-preview').textContent(), 'demo');
  await page.locator('#set-prefix').fill(' home ');
  assert.equal(await page.locator('#set-prefix-preview').textContent(), 'home');
  await page.locator('#set-prefix').fill('demo');
  await page.locator('#set-client').fill('  zorv-editor-test ');
  await screenshot(page, 'dialog-settings');
  await page.locator('#settings-connect').click();
  await expectToast(page, 'Настройки применены, подключаюсь…');
  assert.equal(await page.locator('#modal-settings').isHidden(), true);
  assert.deepEqual(requests, [{
    broker: `tcp://127.0.0.1:${svc.brokerPort}`, prefix: 'demo', username: '', password: '', clientId: 'zorv-editor-test',
  }]);
  assert.equal(await page.evaluate(() => window.__editorTestHook.config().settings.clientId), 'zorv-editor-test');

  // The pane chosen last stays chosen.
  await page.locator('#btn-settings').click();
  await page.locator('#modal-settings .dialog-tab[data-pane="telegram"]').click();
  await page.locator('#modal-settings .modal-x').click();
  await page.locator('#btn-settings').click();
  assert.equal(await page.locator('#modal-settings .pane[data-pane="telegram"]').isVisible(), true);
  assert.equal(await page.locator('#tg-state').textContent(), 'токен ещё не задан');
  await page.keyboard.press('Escape');
  page.assertClean();
});

/** Text of the transfer dialog's area once it holds something. */
const transferTextOf = (p) => until(async () => p.locator('#transfer-text').inputValue(), 'the export text');
const transferText = () => transferTextOf(page);

test('export: the open draft as a bundle of its own, or everything stored, to the clipboard and to files', async (t) => {
  await requires(svc, { types: ['debug'] });
  await page.evaluate(() => window.__editorTestHook.addBlock('debug', 80, 80));
  await page.locator('#scenario-name').fill('  Свет  в прихожей ');
  await page.locator('#btn-export').click();
  assert.equal(await page.locator('#transfer-title').textContent(), 'Экспорт сценариев');
  assert.equal(await page.locator('#transfer-label').textContent(), 'JSON для копирования');
  assert.equal(await page.locator('#transfer-hint').textContent(), 'Скопируйте текст в буфер обмена или сохраните файлом.');
  assert.equal(await page.locator('#transfer-import').isHidden(), true);
  assert.deepEqual(await page.locator('#transfer-scope option').allTextContents(), ['Текущий сценарий', 'Все сценарии']);
  const text = await transferText();
  const mine = JSON.parse(text);
  assert.match(text, /^\{\n {2}"version": 1,/);
  assert.equal(mine.scenarios.length, 1);
  const [sc] = mine.scenarios;
  assert.deepEqual([sc.id, sc.name, sc.enabled, sc.nodes.length, sc.wires.length], ['', 'Свет  в прихожей', true, 1, 0]);

  await screenshot(page, 'dialog-export');
  await page.locator('#transfer-clipboard').click();
  await expectToast(page, 'Скопировано в буфер обмена');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#transfer-file').click()]);
  assert.equal(download.suggestedFilename(), 'zorv-Свет-в-прихожей.json');
  assert.deepEqual(JSON.parse(fs.readFileSync(await download.path(), 'utf8')), mine);

  // Everything stored: the service's own bundle; the scope stays chosen for the next opening.
  await page.keyboard.press('Escape');
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён и запущен');
  await page.locator('#btn-export').click();
  await page.locator('#transfer-scope').selectOption('all');
  const exported = JSON.stringify(await svc.api('/api/export'), null, 2);
  await until(async () => (await page.locator('#transfer-text').inputValue()) === exported, 'the stored bundle');
  const [all] = await Promise.all([page.waitForEvent('download'), page.locator('#transfer-file').click()]);
  assert.equal(all.suggestedFilename(), 'zorv-scenarios.json');
  await page.locator('#modal-transfer .modal-x').click();
  await page.locator('#btn-export').click();
  assert.equal(await page.locator('#transfer-scope').inputValue(), 'all');
  await page.locator('#transfer-scope').selectOption('current');
  await until(async () => JSON.parse(await page.locator('#transfer-text').inputValue()).scenarios[0].id === await currentId(), 'the applied id');
  await page.keyboard.press('Escape');
  page.assertClean();
});

test('import: wrong texts are refused with a toast and send nothing; a bundle replaces everything after the question', async (t) => {
  await requires(svc, { types: ['debug'] });
  const imports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/import')) imports.push(r.postDataJSON()); });
  await page.locator('#btn-import').click();
  assert.equal(await page.locator('#transfer-title').textContent(), 'Импорт сценариев');
  assert.equal(await page.locator('#transfer-label').textContent(), 'Вставьте сюда JSON');
  assert.equal(await page.locator('#transfer-hint').textContent(), 'Можно вставить текст вручную, взять из буфера обмена или загрузить файл.');
  assert.equal(await page.locator('#transfer-scope').isHidden(), true);
  assert.equal(await page.locator('#transfer-clipboard').textContent(), 'Из буфера обмена');
  assert.equal(await page.locator('#transfer-file').textContent(), 'Загрузить файл');
  assert.equal(await page.locator('#transfer-text').inputValue(), '');

  const refusals = [
    ['   ', 'Вставьте JSON сценариев'],
    ['{"version": 1, "scenarios": [', 'Не похоже на JSON: '],
    ['{"version": 1}', 'В файле нет списка сценариев'],
    ['[1, 2]', 'В файле нет списка сценариев'],
  ];
  for (const [text, message] of refusals) {
    await page.locator('#transfer-text').fill(text);
    await page.locator('#transfer-import').click();
    await expectToast(page, message, true);
  }
  assert.equal(await page.locator('#modal-choice').isHidden(), true);

  // Two scenarios of our own, one with a wire; an unapplied draft of the page must go too.
  const bundle = { version: 1, scenarios: ['Утро', 'Вечер'].map((name, i) => ({
    id: '', name, enabled: i === 0,
    nodes: [{ id: 'a', type: 'debug', name: '', x: 0, y: 0, props: {} }, { id: 'b', type: 'debug', name: '', x: 260, y: 0, props: {} }],
    wires: [{ id: 'w', from: { node: 'a', port: 0 }, to: { node: 'b', port: 0 } }],
  })) };
  await page.locator('#transfer-clipboard').click();
  await expectToast(page, 'Вставлено из буфера обмена');
  await page.evaluate((text) => navigator.clipboard.writeText(text), JSON.stringify(bundle));
  // The paste reads the clipboard asynchronously: wait for the new text, not the first paste's.
  await page.locator('#transfer-clipboard').click();
  await until(async () => (await page.locator('#transfer-text').inputValue()) === JSON.stringify(bundle), 'the pasted bundle');
  assert.deepEqual(JSON.parse(await page.locator('#transfer-text').inputValue()), bundle);

  await page.locator('#transfer-import').click();
  assert.equal(await page.locator('#modal-choice .modal-title').textContent(), 'Импорт сценариев');
  assert.match(await page.locator('#modal-choice .choice-text p').first().textContent(), /^В файле сценариев: 2, на диске сейчас: \d+\.$/);
  await page.locator('#modal-choice .modal-actions [data-answer="cancel"]').click();
  assert.deepEqual(imports, []);
  assert.equal(await page.locator('#modal-transfer').isVisible(), true);

  await page.locator('#modal-transfer .modal-x').click();
  await page.locator('#tab-add').click();
  await page.locator('#btn-import').click();
  await page.locator('#transfer-text').fill(JSON.stringify(bundle));
  await page.locator('#transfer-import').click();
  await page.locator('#modal-choice [data-answer="replace"]').click();
  await expectToast(page, /^Загружено сценариев: 2 \(заменено 0, добавлено 2, удалено \d+\)$/);
  assert.equal(imports.length, 1);
  assert.equal(await page.locator('#modal-transfer').isHidden(), true);
  const stored = await svc.api('/api/scenarios');
  assert.deepEqual(stored.map((s) => s.name), ['Утро', 'Вечер']);
  await until(async () => (await tabNames()).join() === 'Утро,Вечер', 'the imported tabs');
  assert.equal(await currentId(), stored[0].id);
  assert.equal((await graphOf(page)).wires.length, 1);
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0, 'nothing pending after the import');
  page.assertClean();
});

test('import from a file puts its text in the area first', async () => {
  await page.locator('#btn-import').click();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#transfer-file').click()]);
  await chooser.setFiles({ name: 'zorv-scenarios.json', mimeType: 'application/json', buffer: Buffer.from('{"version": 1, "scenarios": []}') });
  await expectToast(page, 'Файл загружен — проверьте и нажмите «Импортировать»');
  assert.equal(await page.locator('#transfer-text').inputValue(), '{"version": 1, "scenarios": []}');
  await page.keyboard.press('Escape');
  page.assertClean();
});

test('history: none for a new draft, an empty list after one save, and a restored version waits for deploy', async (t) => {
  await requires(svc, { types: ['debug'] });
  await page.locator('#tab-add').click();
  await page.locator('#btn-history').click();
  assert.equal(await page.locator('#modal-history .modal-title').textContent(), 'История сценария');
  await until(async () => (await page.locator('#history-body').textContent()) === 'Это новый сценарий — история появится после первого применения.', 'the new-draft text');
  await page.keyboard.press('Escape');

  await page.evaluate(() => window.__editorTestHook.addBlock('debug', 0, 0));
  await page.locator('#scenario-name').fill('С историей');
  // The page's own first draft, empty and never applied, may still be pending and goes with ours.
  // A deploy toast of an earlier test may still show; only this deploy's own may answer.
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  await page.locator('#btn-deploy').click();
  await expectToast(page, /^(Сценарий применён и запущен|Применено сценариев: 2)$/);
  const id = await currentId();
  assert.ok(!id.startsWith('new_'), id);
  await page.locator('#btn-history').click();
  await until(async () => (await page.locator('#history-body').textContent()) === 'Пока нет сохранённых версий — они появятся после следующего сохранения.', 'the empty history');
  await page.keyboard.press('Escape');

  // Two more saves: the service keeps the two earlier versions, newest first.
  for (const name of ['С историей, два блока', 'С историей, три блока']) {
    await page.evaluate(() => window.__editorTestHook.addBlock('debug', 0, 200 * window.__editorTestHook.doc().nodes.length));
    await page.locator('#scenario-name').fill(name);
    await page.locator('#btn-deploy').click();
    await until(async () => (await svc.api('/api/scenarios/' + id)).name === name, 'the save');
  }
  const versions = await svc.api(`/api/scenarios/${id}/history`);
  assert.equal(versions.length, 2);
  await page.locator('#btn-history').click();
  const rows = page.locator('#history-body .history-row');
  await until(async () => (await rows.count()) === 2, 'two versions');
  assert.deepEqual(await rows.locator('.history-what').allTextContents(),
    ['С историей, два блока · блоков 2, связей 0', 'С историей · блоков 1, связей 0']);
  const when = await page.evaluate((ms) => new Date(ms).toLocaleString('ru-RU'), versions[1].stamp);
  assert.equal(await rows.nth(1).locator('.history-when').textContent(), when);

  await screenshot(page, 'dialog-history');
  await rows.nth(1).locator('button', { hasText: 'Вернуть' }).click();
  assert.equal(await page.locator('#modal-confirm .modal-title').textContent(), 'Возврат к версии');
  assert.equal(await page.locator('#modal-confirm .modal-text').textContent(),
    `Вернуть версию от ${when}? Она ляжет на поле; служба переключится на неё после «Применить».`);
  assert.equal(await page.locator('#modal-confirm .modal-card').evaluate((c) => c.classList.contains('danger')), false);
  await page.locator('#modal-confirm [data-answer="yes"]').click();
  await expectToast(page, 'Версия загружена на поле — нажмите «Применить»');
  assert.equal(await page.locator('#modal-history').isHidden(), true);
  assert.equal((await graphOf(page)).nodes.length, 1);
  assert.equal(await page.locator('#scenario-name').inputValue(), 'С историей');
  assert.ok(await page.locator('#tabs-scroll .tab.active').evaluate((e) => e.classList.contains('pending')));
  assert.equal((await svc.api('/api/scenarios/' + id)).nodes.length, 3, 'the service keeps running the current version');

  await page.locator('#btn-deploy').click();
  await until(async () => (await svc.api('/api/scenarios/' + id)).nodes.length === 1, 'the restored version applied');
  page.assertClean();
});

test('a browser that refuses the clipboard: export copies by selection, import asks for Ctrl+V', async () => {
  // A context of its own without the clipboard permissions the others are given.
  const plain = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const other = await openEditor(plain, svc.url);
  await other.locator('#btn-import').click();
  await other.locator('#transfer-clipboard').click();
  await expectToast(other, 'Браузер не дал доступ к буферу — вставьте текст сами (Ctrl+V)', true);
  assert.equal(await other.evaluate(() => document.activeElement.id), 'transfer-text');
  await other.keyboard.press('Escape');

  // Writing is allowed after a click, so the refusal of a page without TLS is played here.
  await other.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError')); });
  await other.locator('#btn-export').click();
  await transferTextOf(other);
  await other.locator('#transfer-clipboard').click();
  await expectToast(other, 'Скопировано (выделением)');
  assert.ok(await other.evaluate(() => {
    const area = document.getElementById('transfer-text');
    return document.activeElement === area && area.selectionStart === 0 && area.selectionEnd === area.value.length && area.value.length > 0;
  }));
  other.assertClean();
  await plain.close();
});
