// The login against a service started with a password: the form stands in front of the editor,
// a wrong password is refused with the service's text, the right one loads the editor and its
// live channel, and the logout button brings the form back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser, newContext, screenshot, until } from './harness.mjs';

const PASSWORD = 'тайна 123';

let svc, browser, context;

before(async () => {
  svc = await startService({ password: PASSWORD });
  browser = await launchBrowser();
  context = await newContext(browser, svc.url);
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

test('the form is shown, a wrong password is refused, the right one loads the editor, logout ends it', async () => {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (msg) => {
    // Chromium reports every 401 and the refused login as a failed resource; they are expected.
    if (msg.type() === 'error' && !/status of 401/.test(msg.text())) problems.push('console error: ' + msg.text());
  });
  // The new scenario of a first visit is a pending draft: the reload after logout asks first.
  page.on('dialog', (dialog) => dialog.accept());

  await page.goto(svc.url + '/');
  await page.locator('#login').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => !!window.__editorTestHook), false);
  assert.equal((await fetch(svc.url + '/api/bootstrap')).status, 401);
  await screenshot(page, 'login-form');

  await page.locator('#login-password').fill('не тот');
  await page.locator('#login-submit').click();
  await until(async () => (await page.locator('#login-error').textContent()) === 'неверный пароль', 'the refusal');
  assert.ok(await page.locator('#login').isVisible());

  await page.locator('#login-password').fill(PASSWORD);
  await page.locator('#login-password').press('Enter');
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  assert.equal(await page.locator('#login').isVisible(), false);
  assert.ok(await page.locator('#btn-logout').isVisible());
  await until(() => page.evaluate(() => window.__editorTestHook.linkOpen()),
    'the live channel');
  // The session cookie is the browser's alone: the page's scripts cannot read it.
  assert.equal(await page.evaluate(() => document.cookie), '');
  const [cookie] = await context.cookies(svc.url);
  assert.equal(cookie.name, 'dororiruvi_session');
  assert.ok(cookie.httpOnly);
  assert.equal(cookie.sameSite, 'Strict');
  await screenshot(page, 'login-done');

  await page.locator('#btn-logout').click();
  await page.locator('#login').waitFor({ state: 'visible' });
  assert.deepEqual(await context.cookies(svc.url), []);
  assert.deepEqual(problems, []);
  await page.close();
});
