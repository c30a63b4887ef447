// Starts the real service for the browser tests: a private mosquitto on a free loopback port,
// the home-controller simulator and dororiruvi with a config.yaml of its own, then opens the
// editor in Chromium. Every process listens on 127.0.0.1 only and is stopped by stop().
import { spawn, spawnSync, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
export const artifacts = path.join(here, 'artifacts');
const source = process.env.DORORIRUVI_SOURCE || path.resolve(here, '../..');
const binary = process.env.DORORIRUVI_BINARY || path.join(source, 'build/dororiruvi');
const homesim = process.env.HOMESIM_BINARY || path.join(source, 'build/homesim');

/** A free TCP port on the loopback interface. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (srv.address());
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** An error that ends until() at once instead of being retried. */
class Fatal extends Error {}

/** Polls fn until it returns a truthy value; fails after the deadline or on a Fatal error. */
export async function until(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      if (err instanceof Fatal) throw err;
      last = err;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

/**
 * Starts mosquitto, optionally the simulator, and the service.
 * password: turns the login on through the program's own -set-password before it starts.
 * @param {{homesim?: boolean, rate?: number, password?: string, endpoints?: {forecast?: string, geocoding?: string, telegram?: string}}} [opts]
 */
export async function startService(opts = {}) {
  // ZORV_TEST_URL points the tests at a service that is already running (for work on the
  // editor itself); the tests that need the broker then fail at publishValue.
  if (process.env.ZORV_TEST_URL) return external(process.env.ZORV_TEST_URL);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-browser-'));
  const procs = [];
  try {
    return await launchAll(opts, dir, procs);
  } catch (err) {
    await stopAll(procs, dir);
    throw err;
  }
}

/** A process that has ended, by exit or signal, or never started. */
const ended = (p) => p.exitCode !== null || p.signalCode !== null || !!p.failed;

async function stopAll(procs, dir) {
  for (const p of [...procs].reverse()) {
    if (!ended(p)) p.kill('SIGTERM');
  }
  await Promise.all(procs.map((p) => (ended(p) ? null : new Promise((r) => {
    const t = setTimeout(() => { p.kill('SIGKILL'); r(); }, 5000);
    p.on('exit', () => { clearTimeout(t); r(); });
  }))));
  fs.rmSync(dir, { recursive: true, force: true });
}

async function launchAll(opts, dir, procs) {
  const logs = [];
  const launch = (name, cmd, args) => {
    const p = spawn(cmd, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const log = fs.createWriteStream(path.join(dir, name + '.log'));
    // Both streams share one file, so neither may close it; the exit does.
    p.stdout.pipe(log, { end: false });
    p.stderr.pipe(log, { end: false });
    p.on('close', () => log.end());
    p.on('error', (err) => {
      p.failed = err;
      log.end(`${name}: ${err.message}\n`);
    });
    procs.push(p);
    logs.push(path.join(dir, name + '.log'));
    return p;
  };

  const brokerPort = await freePort();
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'),
    `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n`);
  launch('mosquitto', '/usr/sbin/mosquitto', ['-c', path.join(dir, 'mosquitto.conf')]);
  await until(() => portOpen(brokerPort), 'mosquitto');

  if (opts.homesim) {
    assert.ok(fs.existsSync(homesim), `simulator not built: ${homesim}`);
    launch('homesim', homesim, ['-broker', `127.0.0.1:${brokerPort}`, '-prefix', 'demo', '-rate', String(opts.rate ?? 0)]);
  }

  const webPort = await freePort();
  fs.writeFileSync(path.join(dir, 'config.yaml'), [
    `listen: "127.0.0.1:${webPort}"`,
    'dataDir: data',
    'logLimit: 500',
    'dedupeMs: 120',
    'mqtt:',
    `  broker: tcp://127.0.0.1:${brokerPort}`,
    '  clientId: zorv-browser-test',
    '  username: ""',
    '  password: ""',
    '  prefix: demo',
    'location:',
    '  city: ""',
    '  lat: 0',
    '  lon: 0',
    'telegram:',
    '  token: ""',
    '  chats: []',
    // Outside services are a test's own fakes on loopback, or a closed port when it has none.
    'endpoints:',
    ...['forecast', 'geocoding', 'telegram'].map((k) => `  ${k}: ${(opts.endpoints && opts.endpoints[k]) || 'http://127.0.0.1:9'}`),
    '',
  ].join('\n'));
  assert.ok(fs.existsSync(binary), `service not built: ${binary}`);
  if (opts.password) {
    const set = spawnSync(binary, ['-config', path.join(dir, 'config.yaml'), '-set-password'],
      { cwd: dir, input: opts.password + '\n', encoding: 'utf8', timeout: 30000 });
    assert.equal(set.status, 0, `-set-password: ${set.stderr}`);
  }
  const url = `http://127.0.0.1:${webPort}`;
  let service;
  let starts = 0;
  // The service alone, on the same port and data as before: a restart keeps the broker going.
  const startDororiruvi = async () => {
    starts++;
    service = launch(starts > 1 ? `dororiruvi.${starts}` : 'dororiruvi', binary, ['-config', path.join(dir, 'config.yaml'), '-listen', `127.0.0.1:${webPort}`]);
    const log = logs.at(-1);
    await until(async () => {
      for (const p of procs) {
        if (p.failed) throw new Fatal(`${p.spawnfile}: ${p.failed.message}`);
      }
      if (ended(service)) throw new Fatal('service exited: ' + fs.readFileSync(log, 'utf8'));
      // With a password everything but the login answers 401 until someone logs in.
      const res = await fetch(url + (opts.password ? '/api/login' : '/api/bootstrap'));
      return res.ok;
    }, 'the service to answer');
  };
  await startDororiruvi();

  return {
    url,
    dir,
    brokerPort,
    /** Publishes one device value as the home controller would; a retained one reaches a service that starts later. */
    publishValue(device, property, text, { retain = false } = {}) {
      return new Promise((resolve, reject) => {
        execFile('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-t', `demo/v1/server/devices/${device}/${property}`, '-m', text, ...(retain ? ['-r'] : [])],
          (err) => (err ? reject(err) : resolve()));
      });
    },
    api: apiOf(url),
    /** Stops the service alone (the broker and the simulator go on) and waits for its exit. */
    async halt() {
      if (ended(service)) return;
      const exited = new Promise((r) => service.on('exit', r));
      service.kill('SIGTERM');
      await exited;
    },
    /** Starts the service again after halt(), on the same port and data. */
    resume: () => startDororiruvi(),
    stop: () => stopAll(procs, dir),
  };
}

/** JSON of one API route, failing on a non-2xx answer. */
function apiOf(url) {
  return async (route, init) => {
    const res = await fetch(url + route, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
}

function external(url) {
  return {
    url,
    publishValue() { throw new Error('no broker with ZORV_TEST_URL'); },
    api: apiOf(url),
    async stop() {},
  };
}

/** Launches Chromium once per test file. */
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/**
 * Opens the editor in a new page and records every uncaught error and console error.
 * The caller ends with page.assertClean().
 */
export async function openEditor(context, url) {
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (allowed.some((re) => re.test(text))) return;
    problems.push('console error: ' + text);
  });
  page.allowConsole = (re) => allowed.push(re);
  page.assertClean = () => assert.deepEqual(problems, [], 'the page logged errors');
  await page.goto(url + '/');
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  return page;
}

/**
 * What most test files start with: the service (startService's options), Chromium and the
 * editor open on it; with the simulator, once the editor lists its devices. Whatever opened is
 * closed again when a later step fails. Ended with closeSession.
 */
export async function openSession(opts = {}) {
  const svc = await startService(opts);
  let browser;
  try {
    browser = await launchBrowser();
    const context = await newContext(browser, svc.url);
    const page = await openEditor(context, svc.url);
    if (opts.homesim) await until(() => page.evaluate(() => window.__editorTestHook.devices().length > 0), 'the device catalogue');
    return { svc, browser, context, page };
  } catch (err) {
    await closeSession({ svc, browser });
    throw err;
  }
}

/** Closes what openSession opened; either may be missing when the start failed. */
export async function closeSession({ svc, browser }) {
  await browser?.close();
  await svc?.stop();
}

export async function newContext(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  if (process.env.ZORV_UI_DIR) await serveEditorFrom(context, url, process.env.ZORV_UI_DIR);
  return context;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

/**
 * ZORV_UI_DIR=<folder> serves the editor's scripts and style sheet from that folder instead of the
 * copies built into the service, so a change to them can be tried without rebuilding the program.
 */
async function serveEditorFrom(context, url, dir) {
  const root = path.resolve(dir);
  await context.route((u) => u.origin === url && !u.pathname.startsWith('/api/') && u.pathname !== '/ws', async (route) => {
    // The page itself still comes from the service: a page made up by the browser would count as
    // foreign to the service's own live channel.
    if (route.request().resourceType() === 'document') return route.continue();
    const rel = new URL(route.request().url()).pathname;
    const file = path.join(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    await route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
}

/**
 * Fails a test whose subject the service under test lacks: block types it does not register, or
 * the help route. A missing type must show as a failure, never as a quietly skipped test.
 */
export async function requires(svc, { types = [], help = false } = {}) {
  const boot = await svc.api('/api/bootstrap');
  const known = new Set((boot.specs || []).map((s) => s.type));
  const missing = types.filter((x) => !known.has(x));
  if (missing.length) {
    throw new Error('block types not in this build: ' + missing.join(', '));
  }
  if (help) {
    // Without the route the path falls through to the file server, whose 404 says something else.
    const res = await fetch(svc.url + '/api/help/no_such_block');
    const text = await res.text();
    if (res.ok || !text.includes('для этого блока справка ещё не написана')) {
      throw new Error('the block help route is not in this build');
    }
  }
  return true;
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name + '.png') });
}

/** Waits for a toast with exactly this text. */
export async function expectToast(page, text, error) {
  const sel = error ? '#toasts .toast.error' : '#toasts .toast';
  await page.locator(sel, { hasText: text }).first().waitFor({ timeout: 5000 });
}

/** Stage-relative position of a canvas point, in page coordinates. */
export async function canvasToPage(page, x, y) {
  return page.evaluate(([cx, cy]) => {
    const v = window.__editorTestHook.view();
    const r = document.getElementById('stage').getBoundingClientRect();
    return { x: r.left + cx * v.k + v.x, y: r.top + cy * v.k + v.y };
  }, [x, y]);
}

/** Centre of an element in page coordinates. */
export async function centre(locator) {
  const b = await locator.boundingBox();
  assert.ok(b, 'element not visible');
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

/** Drags with the left button from one page point to another in a few steps. */
export async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.mouse.up();
}

/** The blocks and wires on the canvas as the editor would save them. */
export function graphOf(page) {
  return page.evaluate(() => window.__editorTestHook.doc());
}
