// Undo and redo of every kind of change of a draft, and drafts that survive a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openSession, closeSession, openEditor, screenshot, canvasToPage, centre, drag, graphOf, until, expectToast, requires,
} from './harness.mjs';

let svc, browser, context, page;

before(async () => ({ svc, browser, context, page } = await openSession()));

after(() => closeSession({ svc, browser }));

const hook = (fn, arg) => page.evaluate(fn, arg);
const currentId = () => hook(() => window.__editorTestHook.currentId());
/** What undo must bring back: the blocks and wires, and the scenario's name. */
const state = async () => ({ ...(await graphOf(page)), name: await page.locator('#scenario-name').inputValue() });
const buttons = async () => ({
  undo: !(await page.locator('#tool-undo').isDisabled()),
  redo: !(await page.locator('#tool-redo').isDisabled()),
});
const node = (id) => page.locator(`.node[data-id="${id}"]`);
const port = (id, kind) => node(id).locator(`.port.${kind}[data-port="0"]`);
const ids = async () => (await graphOf(page)).nodes.map((n) => n.id);
const activeTab = () => page.locator('#tabs-scroll .tab.active');
const pending = async () => (await activeTab().getAttribute('class')).includes('pending');

/** A press on an empty spot of the canvas: the focus leaves any field, the selection goes. */
async function pressEmpty() {
  const box = await page.locator('#stage').boundingBox();
  await page.mouse.click(box.x + box.width - 60, box.y + 40);
}

async function wireMiddle(wireId) {
  const p = await hook((id) => {
    const path = document.querySelector(`.wire[data-id="${id}"] .wire-path`);
    const pt = path.getPointAtLength(path.getTotalLength() / 2);
    return { x: pt.x, y: pt.y };
  }, wireId);
  return canvasToPage(page, p.x, p.y);
}

test('every change of a draft is one step, undone and redone by keys and buttons', async () => {
  await requires(svc, { types: ['debug', 'delay'] });
  assert.deepEqual(await buttons(), { undo: false, redo: false }, 'a fresh draft has nothing to undo');
  assert.equal(await page.locator('#tool-undo').getAttribute('title'), 'Отменить (Ctrl+Z)');
  assert.equal(await page.locator('#tool-redo').getAttribute('title'), 'Повторить (Ctrl+Shift+Z)');

  let a, b;
  const edits = [
    ['add a block', async () => {
      await page.locator('.palette-item[data-type="debug"]').dblclick();
      [a] = await ids();
    }],
    ['add another', async () => {
      await page.locator('.palette-item[data-type="debug"]').dblclick();
      b = (await ids()).find((id) => id !== a);
    }],
    // Apart, so that the wire between them has room for a block in its gap.
    ['move a block', async () => {
      const head = await centre(node(b).locator('.node-title'));
      await drag(page, head, { x: head.x + 400, y: head.y + 120 });
    }],
    ['wire two blocks', async () => {
      await hook(() => window.__editorTestHook.fit());
      await drag(page, await centre(port(a, 'out')), await centre(port(b, 'in')));
    }],
    ['splice a dropped block into the wire', async () => {
      const wire = (await graphOf(page)).wires[0].id;
      const mid = await wireMiddle(wire);
      const box = await page.locator('#stage').boundingBox();
      await page.locator('.palette-item[data-type="delay"]').dragTo(page.locator('#stage'), { targetPosition: { x: mid.x - box.x, y: mid.y - box.y } });
      assert.equal((await graphOf(page)).wires.length, 2, 'the drop spliced');
    }],
    ['type a block caption', async () => {
      await node(a).locator('.node-title').click();
      const field = page.locator('#inspector .field[data-key="__name"] input');
      await field.click();
      await page.keyboard.type('Журнал');
      // Inside the field the browser's own undo works on the text, not on the scenario.
      await page.keyboard.press('Control+Z');
      assert.notEqual(await field.inputValue(), 'Журнал', 'the field undid its own typing');
      assert.equal((await graphOf(page)).nodes.length, 3, 'the canvas kept the spliced block');
      await page.keyboard.type('Вход');
      await pressEmpty();
    }],
    ['paste a copied block', async () => {
      await node(a).locator('.node-title').click();
      await page.keyboard.press('Control+C');
      await page.mouse.move((await centre(page.locator('#stage'))).x, (await centre(page.locator('#stage'))).y + 150);
      await page.keyboard.press('Control+V');
      await expectToast(page, 'Вставлено блоков: 1');
    }],
    ['delete the selected block', async () => {
      await page.keyboard.press('Delete');
      await page.locator('#modal-confirm [data-answer="yes"]').click();
    }],
    ['delete a wire', async () => {
      const wire = (await graphOf(page)).wires[0].id;
      const mid = await wireMiddle(wire);
      await page.mouse.dblclick(mid.x, mid.y);
    }],
    ['rename in the top bar', async () => {
      await page.locator('#scenario-name').click();
      await page.keyboard.press('Control+A');
      await page.keyboard.type('Прихожая');
      await pressEmpty();
    }],
    ['rename the tab', async () => {
      await activeTab().dblclick();
      await page.locator('#modal-prompt .prompt-input').fill('Коридор');
      await page.locator('#modal-prompt .prompt-input').press('Enter');
      await until(async () => (await page.locator('#scenario-name').inputValue()) === 'Коридор', 'the new name');
    }],
  ];

  const seen = [];
  for (const [i, [what, edit]] of edits.entries()) {
    const was = await state();
    await edit();
    const now = await state();
    assert.notDeepEqual(now, was, `${what}: changed something`);
    assert.deepEqual(await buttons(), { undo: true, redo: false }, `${what}: only undo`);
    // Keys and buttons take turns, so that every way is tried on every kind of change.
    if (i % 2) await page.locator('#tool-undo').click();
    else await page.keyboard.press('Control+Z');
    assert.deepEqual(await state(), was, `${what}: undone in one step`);
    assert.deepEqual((await buttons()).redo, true, `${what}: redo offered`);
    if (i % 3 === 0) await page.keyboard.press('Control+Shift+Z');
    else if (i % 3 === 1) await page.keyboard.press('Control+Y');
    else await page.locator('#tool-redo').click();
    assert.deepEqual(await state(), now, `${what}: redone`);
    seen.push(now);
  }
  assert.match((await state()).nodes.find((n) => n.id === a).name, /Вход$/, 'the typing is one step');

  // All the way back: each step undoes exactly one edit, to the empty draft.
  for (let i = seen.length - 2; i >= -1; i--) {
    await page.keyboard.press('Control+Z');
    if (i >= 0) assert.deepEqual(await state(), seen[i], `back over ${edits[i + 1][0]}`);
  }
  const empty = await state();
  assert.deepEqual([empty.nodes, empty.wires], [[], []]);
  assert.deepEqual(await buttons(), { undo: false, redo: true });
  await page.keyboard.press('Control+Z');
  assert.deepEqual(await state(), empty, 'nothing before the first step');
  // A new change drops what could be redone.
  await page.locator('.palette-item[data-type="debug"]').dblclick();
  assert.deepEqual(await buttons(), { undo: true, redo: false });
  await screenshot(page, 'undo-steps');

  // The history keeps the newest 200 steps.
  const steps = await hook(async () => {
    const h = window.__editorTestHook;
    const [id] = h.doc().nodes.map((n) => n.id);
    for (let i = 0; i < 210; i++) {
      h.setProps(id, { text: 'шаг ' + i });
      // Once the change is recorded (a microtask later), the next one is a step of its own.
      await Promise.resolve();
    }
    const undo = document.getElementById('tool-undo');
    let n = 0;
    while (!undo.disabled && n < 1000) {
      undo.click();
      n++;
    }
    return { n, text: h.doc().nodes[0].props.text };
  });
  assert.deepEqual(steps, { n: 200, text: 'шаг 9' });
  page.assertClean();
});

test('an undo back to the applied state clears the pending mark; each tab keeps its history', async () => {
  await requires(svc, { types: ['debug'] });
  await page.locator('#btn-deploy').click();
  await expectToast(page, 'Сценарий применён и запущен');
  const applied = await state();
  await until(async () => !(await pending()), 'the applied tab');

  await page.locator('.palette-item[data-type="debug"]').dblclick();
  assert.equal(await pending(), true);
  await page.keyboard.press('Control+Z');
  assert.deepEqual(await state(), applied);
  assert.equal(await pending(), false, 'back on the applied state');
  assert.equal(await page.locator('#btn-deploy .badge').count(), 0, 'nothing to apply');
  await page.keyboard.press('Control+Shift+Z');
  assert.equal(await pending(), true, 'away from it again');
  await page.keyboard.press('Control+Z');
  assert.equal(await pending(), false);

  // A move of an applied scenario is saved without applying; its undo is too.
  const first = applied.nodes[0].id;
  const head = await centre(node(first).locator('.node-title'));
  await drag(page, head, { x: head.x + 80, y: head.y + 80 });
  assert.equal(await pending(), false);
  await page.keyboard.press('Control+Z');
  assert.deepEqual(await state(), applied);
  assert.equal(await pending(), false);
  const id = await currentId();
  await until(async () => {
    const stored = await svc.api('/api/scenarios/' + id);
    return stored.nodes[0].x === applied.nodes[0].x && stored.nodes[0].y === applied.nodes[0].y;
  }, 'the place saved back');

  // Another tab has a history of its own; coming back finds this one's.
  await page.keyboard.press('Control+Shift+Z');
  const moved = await state();
  await page.locator('#tab-add').click();
  await until(async () => (await currentId()) !== id, 'the new tab');
  assert.deepEqual(await buttons(), { undo: false, redo: false });
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await currentId()) === id, 'the first tab again');
  assert.deepEqual(await state(), moved);
  assert.deepEqual(await buttons(), { undo: true, redo: false });
  await page.keyboard.press('Control+Z');
  assert.deepEqual(await state(), applied);
  page.assertClean();
});

test('drafts survive a reload with a note; "Отбросить" brings back the stored versions', async () => {
  await requires(svc, { types: ['debug'] });
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.accept(); });
  page.allowConsole(/WebSocket is closed before the connection is established/);
  const saved = await svc.api('/api/scenarios', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: '', name: 'Прихожая', enabled: true, nodes: [{ id: 'b0', type: 'debug', name: '', x: 0, y: 0, props: {} }], wires: [] }),
  });
  const id = saved.scenario.id;
  await until(() => page.locator(`#tabs-scroll .tab[data-id="${id}"]`).count(), 'the tab of the stored scenario');
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await currentId()) === id, 'the applied scenario');
  const stored = await svc.api('/api/scenarios/' + id);

  // A change of the applied scenario, and a new one with a block.
  await page.locator('.palette-item[data-type="debug"]').dblclick();
  const changed = await state();
  assert.equal(await hook(() => window.__editorTestHook.keepDrafts()), true);
  assert.ok(await hook((key) => localStorage.getItem(key), 'zorv.draft.' + id), 'the change kept');

  // A second window while this one is open does not take its drafts.
  const other = await openEditor(context, svc.url);
  assert.equal(await other.locator('#restored-note').isHidden(), true);
  assert.equal(await other.locator('#tabs-scroll .tab.pending').count(), 0);
  await other.close();

  await page.locator('#tab-add').click();
  await until(async () => (await currentId()) !== id, 'the new tab');
  const newId = await currentId();
  await page.locator('.palette-item[data-type="debug"]').dblclick();
  await page.locator('#scenario-name').fill('Черновик');
  const fresh = await state();

  // Meanwhile the scenario is saved elsewhere, and something broken sits in the storage.
  await svc.api('/api/scenarios', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...stored, nodes: stored.nodes.map((n) => ({ ...n, name: 'Снаружи' })) }),
  });
  await hook(() => {
    localStorage.setItem('zorv.draft.broken', '{"v":1,"draft":');
    localStorage.setItem('zorv.draft.alien', JSON.stringify({ v: 1, draft: { id: 'alien', name: 'x', nodes: [{ id: 1 }], wires: [] } }));
  });
  await page.reload();
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  assert.deepEqual(dialogs, [], 'leaving asks nothing: the drafts are kept');

  const note = page.locator('#restored-note');
  await note.waitFor();
  const text = await note.textContent();
  assert.match(text, /восстановлены неприменённые изменения: «Прихожая», «Черновик»/i);
  assert.match(text, /изменены в другом окне или другим пользователем: «Прихожая»/);
  assert.equal(await currentId(), newId, 'the open tab is the one left open');
  assert.deepEqual(await state(), fresh);
  assert.equal(await pending(), true);
  await page.locator(`#tabs-scroll .tab[data-id="${id}"]`).click();
  await until(async () => (await currentId()) === id, 'the restored change');
  assert.deepEqual(await state(), changed);
  assert.equal(await pending(), true);
  assert.deepEqual(await hook(() => [localStorage.getItem('zorv.draft.broken'), localStorage.getItem('zorv.draft.alien')]), [null, null],
    'broken entries are dropped');
  await screenshot(page, 'undo-restored');

  // The draft kept the version it started from, so applying it asks about the save made elsewhere.
  assert.equal(await hook((x) => window.__editorTestHook.draft(x).updatedAt, id), stored.updatedAt);

  await note.getByRole('button', { name: 'Отбросить' }).click();
  await expectToast(page, 'Восстановленные изменения отброшены');
  assert.equal(await note.isHidden(), true);
  await until(async () => (await state()).nodes.every((n) => n.name === 'Снаружи'), 'the stored version');
  assert.equal((await state()).nodes.length, stored.nodes.length);
  assert.equal(await page.locator('#tabs-scroll .tab', { hasText: 'Черновик' }).count(), 0, 'the new draft is gone');
  assert.equal(await page.locator('#tabs-scroll .tab.pending').count(), 0);

  await page.reload();
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  assert.equal(await page.locator('#restored-note').isHidden(), true, 'nothing is left to bring back');
  assert.equal(await hook(() => Object.keys(localStorage).filter((k) => k.startsWith('zorv.draft.')).length), 0);

  // A full storage is said once, and then leaving the page asks first.
  await hook(() => {
    const put = Storage.prototype.setItem;
    Storage.prototype.setItem = function setItem(key, value) {
      if (key.startsWith('zorv.draft.')) throw new DOMException('full', 'QuotaExceededError');
      return put.call(this, key, value);
    };
  });
  await page.locator('.palette-item[data-type="debug"]').dblclick();
  assert.equal(await hook(() => window.__editorTestHook.keepDrafts()), false);
  await expectToast(page, 'Неприменённые изменения не поместились в хранилище браузера', true);
  assert.equal(await page.locator('#tool-undo').isDisabled(), false, 'the editor goes on');
  await page.reload();
  await page.waitForFunction(() => window.__editorTestHook && window.__editorTestHook.currentId());
  assert.deepEqual(dialogs, ['beforeunload']);
  assert.equal(await page.locator('#restored-note').isHidden(), true);
  page.assertClean();
});
