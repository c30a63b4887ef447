// The editor in a home of 5,000 devices: the device list and the device chooser of the inspector
// keep a bounded number of rows in the page, find a device deep in the list, and set the block's
// property. The timings are printed for the record, never asserted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startService, launchBrowser, newContext, openEditor, screenshot, until } from './harness.mjs';

const CONTROLLERS = 5;
const PER_CONTROLLER = 1000;
const DEVICES = CONTROLLERS * PER_CONTROLLER;
// The bound the virtual lists keep whatever the device count.
const ROW_LIMIT = 200;
// The one device with this name is the last of the last controller, deep in every list.
const DEEP_NAME = 'Фонарь у калитки';
const DEEP_ID = `relay_${CONTROLLERS - 1}_${PER_CONTROLLER - 1}`;

let svc, browser, context, page;

/** The home controller's configuration document with DEVICES relays. */
function configDoc() {
  const controllers = [];
  for (let c = 0; c < CONTROLLERS; c++) {
    const devices = [];
    for (let i = 0; i < PER_CONTROLLER; i++) {
      const id = `relay_${c}_${i}`;
      devices.push({ Id: id, Name: id === DEEP_ID ? DEEP_NAME : `Свет ${c}-${i}`, Port: i });
    }
    controllers.push({ Id: `ctl_${c}`, Name: `Щит ${c}`, RelayDeviceList: devices });
  }
  return JSON.stringify({ Version: '1', ZidodAzoControllerList: controllers });
}

/** Publishes the document retained, as the home controller's server does. */
function publishConfig(port, doc) {
  return new Promise((resolve, reject) => {
    const p = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-t', 'demo/v1/client/configs/controllers', '-r', '-s']);
    p.on('error', reject);
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`mosquitto_pub exited with ${code}`))));
    p.stdin.end(doc);
  });
}

/** Milliseconds from the action to the next frame drawn, measured inside the page. */
function timed(fn, arg) {
  return page.evaluate(async ([body, a]) => {
    const t0 = performance.now();
    // eslint-disable-next-line no-new-func
    new Function('a', body)(a);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  }, [fn, arg]);
}

const figures = {};
const ms = (v) => Math.round(v * 10) / 10;

before(async () => {
  svc = await startService();
  await publishConfig(svc.brokerPort, configDoc());
  await until(async () => (await svc.api('/api/catalog')).devices?.length === DEVICES, 'the catalogue of 5,000 devices');
  browser = await launchBrowser();
  context = await newContext(browser, svc.url);
  const t0 = Date.now();
  page = await openEditor(context, svc.url);
  figures['editor start with 5,000 devices, ms'] = Date.now() - t0;
  assert.equal(await page.evaluate(() => window.__editorTestHook.devices().length), DEVICES);
});

after(async () => {
  if (Object.keys(figures).length) console.log('editor with 5,000 devices:\n' + Object.entries(figures).map(([k, v]) => `  ${k}: ${v}`).join('\n'));
  await browser?.close();
  await svc?.stop();
});

const rows = (sel) => page.locator(sel).count();

test('the device list holds only the rows in view, scrolls to the end and finds a deep device', async () => {
  const search = page.locator('#device-search');
  figures['device list: full render, ms'] = ms(await timed(`
    const s = document.getElementById('device-search');
    s.value = 'x'; s.dispatchEvent(new Event('input', { bubbles: true }));
    s.value = ''; s.dispatchEvent(new Event('input', { bubbles: true }));`));
  const shown = await rows('#device-list .device-row');
  figures['device list: DOM rows'] = shown;
  assert.ok(shown > 0 && shown < ROW_LIMIT, `rows in the page: ${shown}`);

  // The end of the list is reachable and still bounded.
  await page.locator('#device-list').evaluate((box) => { box.scrollTop = box.scrollHeight; });
  await until(() => page.locator(`#device-list .device-row[data-id="${DEEP_ID}"]`).count(), 'the last device after scrolling');
  assert.ok((await rows('#device-list .device-row')) < ROW_LIMIT);

  figures['device list: filter to one deep device, ms'] = ms(await timed(`
    const s = document.getElementById('device-search');
    s.value = a; s.dispatchEvent(new Event('input', { bubbles: true }));`, 'калитк'));
  assert.deepEqual(await page.locator('#device-list .device-row').evaluateAll((r) => r.map((x) => x.dataset.id)), [DEEP_ID]);
  assert.equal(await page.locator('#device-list .device-group-title').count(), 1);

  // A filter that keeps a fifth of the home.
  await search.fill('');
  figures['device list: filter to 1,000 devices, ms'] = ms(await timed(`
    const s = document.getElementById('device-search');
    s.value = a; s.dispatchEvent(new Event('input', { bubbles: true }));`, 'relay_3_'));
  assert.ok((await rows('#device-list .device-row')) < ROW_LIMIT);
  assert.equal(await page.locator('#device-list .device-row').first().getAttribute('data-id'), 'relay_3_0');
  await search.fill('');
  page.assertClean();
});

test('the device chooser opens bounded, finds a deep device and sets the block property', async () => {
  const id = await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.load({ nodes: [], wires: [] });
    const n = hook.addBlock('device_action', 0, 0);
    hook.select([]);
    hook.select([n]);
    return n;
  });
  const field = page.locator('#inspector .field[data-key="deviceId"]');
  const current = field.locator('.device-pick-current');
  assert.equal(await current.textContent(), '— не выбрано —');

  figures['device chooser: open, ms'] = ms(await timed(`document.querySelector('#inspector .field[data-key="deviceId"] .device-pick-current').click();`));
  const shown = await rows('#inspector .device-pick-row');
  figures['device chooser: DOM rows'] = shown;
  assert.ok(shown > 0 && shown < ROW_LIMIT, `rows in the chooser: ${shown}`);

  const search = field.locator('input[type="search"]');
  assert.equal(await search.evaluate((s) => s === document.activeElement), true, 'the search line has the focus');
  figures['device chooser: filter to one deep device, ms'] = ms(await timed(`
    const s = document.querySelector('#inspector .field[data-key="deviceId"] input[type="search"]');
    s.value = a; s.dispatchEvent(new Event('input', { bubbles: true }));`, DEEP_NAME.slice(0, 6)));
  await field.locator(`.device-pick-row[data-value="${DEEP_ID}"]`).click();
  assert.equal((await page.evaluate((i) => window.__editorTestHook.block(i).props, id)).deviceId, DEEP_ID);
  assert.equal(await current.textContent(), `${DEEP_NAME} · ${DEEP_ID}`);
  assert.equal(await field.locator('.device-pick-pop').isHidden(), true);
  await screenshot(page, 'many-devices');

  // The keyboard: the chosen device is marked on opening; a search, an arrow and Enter choose another.
  await current.click();
  assert.equal(await field.locator('.device-pick-row.chosen').getAttribute('data-value'), DEEP_ID);
  await search.fill('relay_2_99');
  await search.press('ArrowDown');
  await search.press('Enter');
  assert.equal((await page.evaluate((i) => window.__editorTestHook.block(i).props, id)).deviceId, 'relay_2_990');
  await current.click();
  await search.fill('нет такого');
  assert.equal(await field.locator('.device-pick-empty').isVisible(), true);
  await search.press('Escape');
  assert.equal(await field.locator('.device-pick-pop').isHidden(), true);
  page.assertClean();
});

test('the device targets list holds a bounded number of cards and ticks a deep device', async () => {
  const id = await page.evaluate(() => {
    const hook = window.__editorTestHook;
    hook.load({ nodes: [], wires: [] });
    const n = hook.addBlock('master_switch', 0, 0);
    hook.select([]);
    hook.select([n]);
    return n;
  });
  const field = page.locator('#inspector .field[data-key="targets"]');
  const cards = await field.locator('.target-card').count();
  figures['device targets: DOM cards'] = cards;
  assert.ok(cards > 0 && cards < ROW_LIMIT, `cards in the page: ${cards}`);
  figures['device targets: filter to one deep device, ms'] = ms(await timed(`
    const s = document.querySelector('#inspector .field[data-key="targets"] input[type="search"]');
    s.value = a; s.dispatchEvent(new Event('input', { bubbles: true }));`, 'калитк'));
  await field.locator(`.target-card[data-id="${DEEP_ID}"] .target-head input`).check();
  assert.deepEqual((await page.evaluate((i) => window.__editorTestHook.block(i).props, id)).targets,
    [{ deviceId: DEEP_ID, property: 'State', value: 'False' }]);
  page.assertClean();
});
