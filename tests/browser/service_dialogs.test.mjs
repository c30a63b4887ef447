// The controls that ask the service about the outside world: the location and Telegram panes of
// the settings dialog, the inspector's city and chat fields, and the variables panel. The
// geocoding, forecast and Telegram services are a fake of this file on loopback. The tests run in
// order on one service: the inspector's chat finder uses the token saved by the Telegram test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { openSession, closeSession, until, expectToast, requires } from './harness.mjs';

const GOOD_TOKEN = '111:good';
const BOT = { username: 'zorv_test_bot', first_name: 'Зорв' };
const UPDATES = [
  { update_id: 1, message: { chat: { id: 5001, type: 'private', first_name: 'Иван', last_name: 'Петров' } } },
  { update_id: 2, message: { chat: { id: -1002003, type: 'supergroup', title: 'Дом' } } },
  { update_id: 3, message: { chat: { id: 5001, type: 'private', first_name: 'Иван' } } },
];

/** Geocoding, forecast and the Bot API in one loopback server; it records what it was asked. */
function fakeOutside() {
  const seen = { geo: [], telegram: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://fake');
      const reply = (obj) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(obj)); };
      if (url.pathname === '/v1/search') {
        seen.geo.push(url.searchParams.get('name'));
        return reply({ results: [{ name: 'Мотыгино', country: 'Россия', latitude: 58.18, longitude: 94.75 }] });
      }
      if (url.pathname === '/v1/forecast') return reply({ daily: { sunrise: [], sunset: [] } });
      const m = url.pathname.match(/^\/bot([^/]+)\/(\w+)$/);
      if (!m) { res.writeHead(404); return res.end(); }
      const [, token, method] = m;
      seen.telegram.push({ token, method, params: body ? JSON.parse(body) : {} });
      if (token !== GOOD_TOKEN) return reply({ ok: false, description: 'Unauthorized' });
      if (method === 'getMe') return reply({ ok: true, result: BOT });
      if (method === 'getUpdates') return reply({ ok: true, result: UPDATES });
      if (method === 'sendMessage') return reply({ ok: true, result: { message_id: 1 } });
      return reply({ ok: false, description: 'Not Found' });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

let fake, svc, browser, context, page;

before(async () => {
  fake = await fakeOutside();
  ({ svc, browser, context, page } = await openSession({ endpoints: { forecast: fake.url, geocoding: fake.url, telegram: fake.url } }));
});

after(async () => {
  await closeSession({ svc, browser });
  fake?.server.close();
});

/** Requests of the page to one API path, as they are sent. */
function watch(pathname) {
  const list = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === pathname) list.push({ query: Object.fromEntries(u.searchParams), body: r.postData() ? r.postDataJSON() : null });
  });
  return list;
}

const openPane = async (pane) => {
  await page.locator('#btn-settings').click();
  await page.locator(`#modal-settings .dialog-tab[data-pane="${pane}"]`).click();
};

test('location: suggestions after two letters and a pause, the sun check by coordinates or city, saving a city', async (t) => {
  const searches = watch('/api/geo/search');
  const previews = watch('/api/sun/preview');
  await openPane('location');
  assert.equal(await page.locator('#loc-lat').inputValue(), '', 'a coordinate of 0 shows empty');

  await page.locator('#loc-city').pressSequentially('М');
  await page.waitForTimeout(700);
  assert.deepEqual(searches, [], 'one letter never searches');
  await page.locator('#loc-city').pressSequentially('о', { delay: 100 });
  await until(() => searches.length === 1, 'the search after the pause');
  assert.equal(searches[0].query.q, 'Мо');
  const options = page.locator('#loc-city-list option');
  await until(async () => (await options.count()) > 0, 'suggestions');
  const values = await options.evaluateAll((os) => os.map((o) => [o.value, o.label]));
  const moscow = values.find(([v]) => v === 'Москва');
  assert.ok(moscow, JSON.stringify(values));
  assert.match(moscow[1], /^\S* ?55\.\d\d, 37\.\d\d$/);

  await page.locator('#loc-lat').fill('55.75');
  await page.locator('#loc-lon').fill('37.62');
  await page.locator('#loc-check').click();
  const preview = page.locator('#loc-preview');
  await until(async () => /^сегодня: восход \d\d:\d\d · полдень \d\d:\d\d · закат \d\d:\d\d$/.test(await preview.textContent()), 'the sun times');
  assert.deepEqual(previews.at(-1).query, { lat: '55.75', lon: '37.62' });

  await page.locator('#loc-lon').fill('');
  await page.locator('#loc-city').fill(' Москва ');
  await page.locator('#loc-check').click();
  await until(() => previews.length === 2, 'the second check');
  assert.deepEqual(previews.at(-1).query, { city: 'Москва' });
  await until(async () => (await page.locator('#loc-lon').inputValue()) !== '', 'the coordinates of the city');

  // Only a city: the service resolves it and the fields show where it is.
  await page.locator('#loc-lat').fill('');
  await page.locator('#loc-lon').fill('');
  const saves = watch('/api/settings/location');
  await page.locator('#loc-save').click();
  await expectToast(page, 'Местоположение сохранено');
  assert.deepEqual(saves[0].body, { city: 'Москва', lat: 0, lon: 0 });
  assert.match(await page.locator('#loc-lat').inputValue(), /^55\.\d+/);
  assert.match(await page.locator('#loc-lon').inputValue(), /^37\.\d+/);
  assert.equal(await page.evaluate(() => window.__editorTestHook.config().location.city), 'Москва');

  await page.keyboard.press('Escape');
  page.assertClean();
});

test('telegram: the chat finder, a test message to four chats, saving, and a refused token', async (t) => {
  await openPane('telegram');
  assert.equal(await page.locator('#tg-state').textContent(), 'токен ещё не задан');
  await page.locator('#tg-token').fill(GOOD_TOKEN);
  await page.locator('#tg-find').click();
  const chips = page.locator('#tg-found .chip');
  await until(async () => (await chips.count()) === 2, 'two chats');
  assert.deepEqual(await chips.allTextContents(), ['Иван Петров (5001)', 'Дом (-1002003)']);
  await chips.nth(1).click();
  await chips.nth(1).click();
  assert.equal(await page.locator('#tg-chats').inputValue(), '-1002003');
  assert.ok(await chips.nth(1).evaluate((c) => c.classList.contains('on')));

  await page.locator('#tg-chats').fill('-1002003, 5001;7 8');
  fake.seen.telegram.length = 0;
  await page.locator('#tg-test').click();
  await expectToast(page, 'Бот @zorv_test_bot: сообщение отправлено');
  const sent = fake.seen.telegram.filter((c) => c.method === 'sendMessage').map((c) => String(c.params.chat_id));
  assert.deepEqual(sent, ['-1002003', '5001', '7', '8']);

  const saves = watch('/api/settings/telegram');
  await page.locator('#tg-save').click();
  await expectToast(page, 'Настройки Telegram сохранены');
  assert.deepEqual(saves[0].body, { token: GOOD_TOKEN, chats: ['-1002003', '5001', '7', '8'] });
  assert.equal(await page.locator('#tg-state').textContent(), 'токен сохранён');
  const boot = await svc.api('/api/bootstrap');
  assert.equal(boot.telegram.hasToken, true);
  assert.ok(!JSON.stringify(boot).includes(GOOD_TOKEN), 'the token never comes back');
  await page.keyboard.press('Escape');

  // Opened again: the token field is empty, the saved chats are listed.
  await openPane('telegram');
  assert.equal(await page.locator('#tg-token').inputValue(), '');
  assert.equal(await page.locator('#tg-state').textContent(), 'токен сохранён — оставьте поле пустым, чтобы не менять');
  assert.equal(await page.locator('#tg-chats').inputValue(), '-1002003, 5001, 7, 8');
  page.allowConsole(/502/);
  await page.locator('#tg-token').fill('222:bad');
  await page.locator('#tg-test').click();
  await page.locator('#toasts .toast.error', { hasText: 'токен не принят: ' }).first().waitFor({ timeout: 5000 });
  await page.locator('#tg-find').click();
  await until(async () => (await page.locator('#tg-found').textContent()).includes('Unauthorized'), 'the refusal in the found area');
  await page.keyboard.press('Escape');
  page.assertClean();
});

test('inspector: the city field suggests and checks the sun; the chat field finds chats with the saved token', async (t) => {
  await requires(svc, { types: ['sun_event', 'telegram'] });
  await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.load({ nodes: [], wires: [] });
    hook.addBlock('sun_event', 0, 0, { source: 'city' });
  });
  const city = page.locator('#inspector .field[data-type="city"]');
  await city.locator('input').pressSequentially('Моск', { delay: 50 });
  await until(async () => (await city.locator('datalist option').count()) > 0, 'city suggestions');
  const label = await city.locator('datalist option[value="Москва"]').getAttribute('label');
  assert.match(label, /^(\S+ · )?55\.\d\d, 37\.\d\d$/);
  await city.locator('button', { hasText: 'Проверить' }).click();
  await until(async () => /^сегодня: восход \d\d:\d\d, закат \d\d:\d\d$/.test(await city.locator('.field-result').textContent()), 'the sun times');

  await page.evaluate(() => {
    window.__editorTestHook.addBlock('telegram', 300, 0);
  });
  const chats = page.locator('#inspector .field[data-type="chats"]');
  await chats.locator('button', { hasText: 'Найти чаты' }).click();
  await until(async () => (await chats.locator('.chip').count()) === 2, 'chats of the saved token');
  await chats.locator('.chip').first().click();
  assert.equal(await chats.locator('input').inputValue(), '5001');
  assert.deepEqual(await page.evaluate(() => window.__editorTestHook.inspected().props.chats), ['5001']);
  page.assertClean();
});

test('the variables panel lists the shared variables and refreshes when shown', async (t) => {
  const set = (body) => svc.api('/api/vars', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  await set({ name: 'температура', value: '21.5', persist: true });
  await page.locator('#btn-side-toggle').click();
  assert.equal(await page.locator('#side-title').textContent(), 'Переменные');
  assert.equal(await page.locator('#device-search').isHidden(), true);
  const rows = page.locator('#vars-list .var-row');
  await until(async () => (await rows.count()) === 1, 'the variable');
  assert.equal(await rows.first().locator('.var-value').textContent(), '21.5');
  assert.equal(await rows.first().locator('.var-pin').getAttribute('title'), 'хранится после перезапуска');
  assert.deepEqual(await page.locator('#known-vars option').evaluateAll((os) => os.map((o) => o.value)), ['температура']);

  await set({ name: 'режим', value: 'ночь', persist: false });
  await set({ name: 'температура', delete: true });
  await page.locator('#btn-side-toggle').click();
  await page.locator('#btn-side-toggle').click();
  await until(async () => (await rows.allTextContents()).join() === 'режимночь', 'the refreshed list');
  assert.equal(await rows.first().locator('.var-pin').count(), 0);
  await set({ name: 'режим', delete: true });
  await page.locator('#btn-side-toggle').click();
  await page.locator('#btn-side-toggle').click();
  await until(async () => (await page.locator('#vars-list').textContent()) === 'Переменных пока нет. Их создают блоки «Задать переменную».', 'the empty text');
  page.assertClean();
});

test('broker: a new address with an empty password warns before saving and tells that the password was dropped', async () => {
  const own = `tcp://127.0.0.1:${svc.brokerPort}`;
  const connect = async (text) => {
    await page.locator('#settings-connect').click();
    await expectToast(page, text, text.startsWith('пароль'));
  };
  await openPane('broker');
  await page.locator('#set-password').fill('секрет');
  await connect('Настройки применены, подключаюсь…');

  await openPane('broker');
  const hint = page.locator('#set-password-hint');
  assert.equal(await hint.isHidden(), true, 'the same broker keeps the password');
  await page.locator('#set-broker').fill('127.0.0.1:' + svc.brokerPort);
  assert.equal(await hint.isHidden(), true, 'the same broker written without its scheme');
  await page.locator('#set-broker').fill('tcp://192.0.2.1:1883');
  assert.equal(await hint.isVisible(), true);
  assert.match(await hint.textContent(), /^адрес брокера изменился — сохранённый пароль/);
  await page.locator('#set-password').fill('x');
  assert.equal(await hint.isHidden(), true, 'a typed password goes to the new broker');
  await page.locator('#set-password').fill('');
  assert.equal(await hint.isVisible(), true);
  await connect('пароль брокера сброшен: адрес брокера изменился, а новый пароль не введён');
  assert.equal(fs.readFileSync(path.join(svc.dir, 'config.yaml'), 'utf8').includes('секрет'), false);

  // Back to the test's own broker, for whatever runs after.
  await openPane('broker');
  await page.locator('#set-broker').fill(own);
  await connect('Настройки применены, подключаюсь…');
  page.assertClean();
});
