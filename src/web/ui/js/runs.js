// @ts-check
// The run history of the open scenario: the «Запуски» panel lists what the scenario did, newest
// first; a chosen run lights its path on the canvas (blocks, wires, outputs taken) and steps
// through the messages block by block. Trigger blocks carry how many events they filtered out.
// The marks live on the canvas elements as classes and data attributes, which the canvas keeps
// across redraws of a block; a new load of the canvas loses them, so follow() puts them back.
import { API } from './api.js';
import { button, byId, clock, el, errorText } from './dom.js';
import { revealBlock } from './journal.js';
import { Modal, toast } from './modal.js';

/**
 * @typedef {{id: number, startedAt: number, trigger: string, triggerName: string, byHand: boolean,
 *   outcome: string, durationMs: number, steps: number, summary: string}} RunSummary
 * @typedef {{device: string, property: string, value: string, outcome: string, latencyMs?: number,
 *   error?: string}} StepCommand
 * @typedef {{t: number, block: string, blockName: string, blockType: string, input: number,
 *   payload: string, fields: Record<string, string>, outputs: number[], wires: string[],
 *   log: {level: string, text: string}[], command?: StepCommand}} Step
 * @typedef {{count: number, lastAt: number}} Filtered
 * @typedef {{graph: import('./graph.js').GraphEditor, specs: Record<string, any>,
 *   current: () => import('./drafts.js').Draft|null, scenarios: () => any[],
 *   inspected: () => {id: string}|null}} RunsHost
 */

const OUTCOMES = /** @type {Record<string, string>} */ ({
  running: 'идёт', done: 'выполнен', steps: 'предел шагов', error: 'ошибка', stopped: 'остановлен',
});
const COMMAND_OUTCOMES = /** @type {Record<string, string>} */ ({
  acked: 'подтверждена', refused: 'отклонена', timeout: 'нет ответа', sent: 'отправлена', error: 'ошибка',
});
// The service keeps a few dozen runs per scenario; live ones beyond this are not listed.
const RUNS_KEPT = 200;
// Output ports that get their own "taken" mark in style.css.
const MARKED_PORTS = 8;

/** HH:MM:SS of a stamp, with the day in front when it is not today. @param {number} ms */
export function clockText(ms) {
  const d = new Date(Number(ms));
  if (d.toDateString() === new Date().toDateString()) return clock(d);
  return `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')} ${clock(d)}`;
}

/** @param {number} ms */
export function durationText(ms) {
  const v = Math.max(0, Number(ms) || 0);
  if (v < 1000) return `${Math.round(v)} мс`;
  if (v < 60000) return `${(v / 1000).toFixed(1).replace('.', ',')} с`;
  const s = Math.round(v / 1000);
  return `${Math.floor(s / 60)} мин ${s % 60} с`;
}

/** A step's time after the run's start. @param {number} t */
function offsetText(t) {
  const v = Math.max(0, Number(t) || 0);
  return v < 1000 ? `+${v.toFixed(v < 10 ? 1 : 0).replace('.', ',')} мс` : `+${durationText(v)}`;
}

/** @param {any} v @returns {Step} */
function stepOf(v) {
  const s = v && typeof v === 'object' ? v : {};
  return {
    t: Number(s.t) || 0,
    block: String(s.block ?? ''),
    blockName: String(s.blockName ?? ''),
    blockType: String(s.blockType ?? ''),
    input: Number.isInteger(s.input) ? s.input : 0,
    payload: s.payload === undefined || s.payload === null ? '' : String(s.payload),
    fields: s.fields && typeof s.fields === 'object' ? s.fields : {},
    outputs: Array.isArray(s.outputs) ? s.outputs.filter(Number.isInteger) : [],
    wires: Array.isArray(s.wires) ? s.wires.map(String) : [],
    log: Array.isArray(s.log) ? s.log : [],
    command: s.command && typeof s.command === 'object' ? s.command : undefined,
  };
}

export class RunsPanel {
  /** @param {RunsHost} host */
  constructor(host) {
    this.host = host;
    /** @type {HTMLElement} */
    this.root = byId('runs-panel');
    /** @type {HTMLElement} */
    this.listBox = byId('runs-list');
    /** @type {HTMLElement} */
    this.runBox = byId('runs-run');
    this.open = false;
    /** The scenario the list belongs to; null for one the service does not know. @type {string|null} */
    this.scenarioId = null;
    /** @type {RunSummary[]} newest first */
    this.runs = [];
    /** @type {Record<string, Filtered>} */
    this.filtered = {};
    this.loaded = false;
    /** @type {string} what the list says instead of runs (loading, an error) */
    this.note = '';
    /** @type {(RunSummary & {steps: Step[]})|null} */
    this.chosen = null;
    this.step = 0;
    /** Fetches answer in any order; only the newest one of each kind is taken. */
    this.tickets = { list: 0, run: 0 };
    /** A fetch of the list due soon (a timer id), or 0. */
    this.refreshTimer = 0;
    /** Elements of the canvas that carry marks now, so that they can be cleared. @type {Set<Element>} */
    this.marked = new Set();
    /** @type {Set<Element>} */
    this.badged = new Set();
    /** Which steps' blocks were gone when the steps were last drawn. */
    this.goneKey = '';
    /** The inspector's section of the block it shows. @type {HTMLElement} */
    this.inspectorBox = el('div', 'runs-inspector');
    this.root.addEventListener('keydown', (/** @type {KeyboardEvent} */ e) => this.onKey(e));
  }

  // ---- which scenario ----

  /** The id of the open scenario when the service knows it (applied at least once). */
  storedId() {
    const d = this.host.current();
    if (!d || d.isNew) return null;
    return this.host.scenarios().some((s) => s.id === d.id) ? d.id : null;
  }

  /**
   * Called whenever the tabs are drawn again (another scenario open, a deploy, an edit): another
   * scenario brings its own list, and the marks go back onto a canvas that may have been rebuilt.
   */
  follow() {
    const id = this.storedId();
    if (id !== this.scenarioId) {
      this.scenarioId = id;
      this.runs = [];
      this.filtered = {};
      this.loaded = false;
      this.chosen = null;
      this.tickets.run++;
      this.decorate();
      this.fillInspector();
      void this.refresh();
      return;
    }
    this.decorate();
    // A block of the run deleted or brought back: its step says so.
    if (this.open && this.chosen && this.goneOf(this.chosen) !== this.goneKey) this.renderRun();
  }

  /** @param {{steps: Step[]}} run */
  goneOf(run) {
    return run.steps.map((s) => (this.host.graph.nodes.has(s.block) ? '1' : '0')).join('');
  }

  /** Fetches the list of the open scenario afresh. */
  async refresh() {
    const id = this.scenarioId;
    const ticket = ++this.tickets.list;
    if (!id) {
      this.note = '';
      this.render();
      return;
    }
    if (!this.loaded) this.note = 'загружаю…';
    this.render();
    let answer;
    try {
      answer = await API.runs(id);
    } catch (err) {
      if (ticket !== this.tickets.list) return;
      this.note = 'Не удалось получить запуски: ' + errorText(err);
      this.render();
      return;
    }
    if (ticket !== this.tickets.list || id !== this.scenarioId) return;
    this.loaded = true;
    this.note = '';
    this.runs = [];
    for (const r of (answer && answer.runs) || []) this.upsert(r);
    this.filtered = (answer && answer.filtered && typeof answer.filtered === 'object') ? answer.filtered : {};
    this.decorateFiltered();
    this.fillInspector();
    this.render();
  }

  // ---- the live channel ----

  /** A run started or ended. @param {any} data */
  onRun(data) {
    if (!data || data.scenario !== this.scenarioId || !this.loaded) return;
    // The live channel gives a reader the latest run event of each scenario: a run that a newer
    // one followed at once may never be told, nor the end of one, so the list is fetched again
    // when an id was skipped or an older run is still open.
    const newest = this.runs.reduce((m, r) => Math.max(m, r.id), 0);
    this.upsert(data);
    if (this.open) this.renderList();
    if (data.id > newest + 1 || this.runs.some((r) => r.id < data.id && r.outcome === 'running')) this.refreshSoon();
    // The chosen run grew or ended: its steps are fetched again, the step shown stays.
    if (this.chosen && this.chosen.id === data.id &&
        (this.chosen.outcome !== data.outcome || this.chosen.steps.length !== data.steps)) {
      void this.choose(data.id, true);
    }
  }

  refreshSoon() {
    if (this.refreshTimer) return;
    this.refreshTimer = window.setTimeout(() => {
      this.refreshTimer = 0;
      void this.refresh();
    }, 500);
  }

  /** A trigger filtered an event out. @param {any} data */
  onFiltered(data) {
    if (!data || data.scenario !== this.scenarioId || typeof data.block !== 'string') return;
    this.filtered[data.block] = { count: Number(data.count) || 0, lastAt: Number(data.lastAt) || 0 };
    this.decorateFiltered();
    this.fillInspector();
  }

  /** @param {any} r */
  upsert(r) {
    if (!r || typeof r.id !== 'number') return;
    /** @type {RunSummary} */
    const run = {
      id: r.id, startedAt: Number(r.startedAt) || 0, trigger: String(r.trigger ?? ''), triggerName: String(r.triggerName ?? ''),
      byHand: !!r.byHand, outcome: String(r.outcome ?? ''), durationMs: Number(r.durationMs) || 0,
      steps: typeof r.steps === 'number' ? r.steps : Number(r.stepCount) || 0, summary: String(r.summary ?? ''),
    };
    const at = this.runs.findIndex((x) => x.id === run.id);
    if (at >= 0) this.runs[at] = run;
    else {
      this.runs.push(run);
      this.runs.sort((a, b) => b.id - a.id);
      if (this.runs.length > RUNS_KEPT) this.runs.length = RUNS_KEPT;
    }
  }

  // ---- the panel ----

  toggle() {
    this.setOpen(!this.open);
  }

  /** @param {boolean} open */
  setOpen(open) {
    this.open = open;
    this.root.hidden = !open;
    byId('btn-runs').classList.toggle('active', open);
    if (open) {
      void this.refresh();
      this.root.focus();
    }
  }

  render() {
    if (!this.open) return;
    this.renderList();
    this.renderRun();
  }

  renderList() {
    if (!this.open) return;
    const focused = this.root.contains(document.activeElement);
    /** @type {HTMLElement[]} */
    let rows;
    if (!this.scenarioId) {
      const d = this.host.current();
      rows = [el('p', 'muted runs-note', d && !d.isNew ? 'Служба не знает этого сценария — запусков нет.' : 'Сценарий ещё не применён — запусков нет.')];
    } else if (this.note) {
      rows = [el('p', 'muted runs-note', this.note)];
    } else if (!this.runs.length) {
      rows = [el('p', 'muted runs-note', 'Запусков пока не было.')];
    } else {
      rows = this.runs.map((r) => this.runRow(r));
    }
    this.listBox.replaceChildren(...rows);
    this.keepFocus(focused);
  }

  /** A redraw that removed the focused row leaves the keys with the panel. @param {boolean} focused */
  keepFocus(focused) {
    if (focused && !this.root.contains(document.activeElement)) this.root.focus();
  }

  /** @param {RunSummary} r */
  runRow(r) {
    const row = button('', 'run-row');
    row.dataset.action = 'runs-choose';
    row.dataset.run = String(r.id);
    row.dataset.outcome = r.outcome;
    row.classList.toggle('chosen', !!this.chosen && this.chosen.id === r.id);
    const head = el('div', 'run-head');
    head.append(el('span', 'run-time', clockText(r.startedAt)), el('span', 'run-trigger', r.triggerName || r.trigger));
    if (r.byHand) head.append(el('span', 'run-hand', 'вручную'));
    const foot = el('div', 'run-foot');
    foot.append(el('span', 'run-outcome ' + r.outcome, OUTCOMES[r.outcome] || r.outcome),
      el('span', 'run-duration', durationText(r.durationMs)), el('span', 'run-steps', `шагов: ${r.steps}`));
    row.append(head, foot);
    if (r.summary) row.append(el('div', 'run-summary', r.summary));
    return row;
  }

  /** Fetches a run's steps and shows it. @param {number} id @param {boolean} [keepStep] */
  async choose(id, keepStep) {
    const scenario = this.scenarioId;
    if (!scenario) return;
    const ticket = ++this.tickets.run;
    let answer;
    try {
      answer = await API.run(scenario, id);
    } catch (err) {
      if (ticket === this.tickets.run) toast('Не удалось получить запуск: ' + errorText(err), true);
      return;
    }
    if (ticket !== this.tickets.run || scenario !== this.scenarioId || !answer) return;
    const steps = Array.isArray(answer.steps) ? answer.steps.map(stepOf) : [];
    this.upsert({ ...answer, steps: typeof answer.stepCount === 'number' ? answer.stepCount : steps.length });
    const summary = /** @type {RunSummary} */ (this.runs.find((r) => r.id === id));
    const last = keepStep && this.chosen && this.chosen.id === id ? this.step : 0;
    this.chosen = { ...summary, steps };
    this.step = Math.min(last, Math.max(0, steps.length - 1));
    this.decorate();
    this.render();
    this.fillInspector();
    if (!keepStep) this.reveal();
  }

  /** Brings the current step's block into view when it lies outside the canvas's visible part. */
  reveal() {
    const step = this.chosen && this.chosen.steps[this.step];
    const node = step ? this.host.graph.nodes.get(step.block) : null;
    if (node) revealBlock(this.host.graph, node);
  }

  /** Clears the chosen run and its marks. */
  unchoose() {
    this.tickets.run++;
    this.chosen = null;
    this.step = 0;
    this.decorate();
    this.render();
    this.fillInspector();
  }

  /** @param {number} by */
  move(by) {
    if (!this.chosen || !this.chosen.steps.length) return;
    const next = Math.max(0, Math.min(this.chosen.steps.length - 1, this.step + by));
    if (next === this.step) return;
    this.step = next;
    this.decorate();
    this.renderRun();
    this.fillInspector();
    this.reveal();
  }

  /** @param {number} i */
  goTo(i) {
    if (!this.chosen) return;
    this.step = Math.max(0, Math.min(this.chosen.steps.length - 1, i));
    this.decorate();
    this.renderRun();
    this.fillInspector();
    this.reveal();
  }

  /** Keys of the panel: ←/→ and [/] step through the run, Esc lets it go. @param {KeyboardEvent} e */
  onKey(e) {
    if (e.ctrlKey || e.metaKey || e.altKey || Modal.anyOpen()) return;
    if (e.key === 'ArrowLeft' || e.key === '[') {
      e.preventDefault();
      this.move(-1);
    } else if (e.key === 'ArrowRight' || e.key === ']') {
      e.preventDefault();
      this.move(1);
    } else if (e.key === 'Escape' && this.chosen) {
      this.unchoose();
    }
  }

  /** The chosen run: its buttons, its steps and the message of the current step. */
  renderRun() {
    if (!this.open) return;
    const focused = this.root.contains(document.activeElement);
    const run = this.chosen;
    if (!run) {
      this.runBox.replaceChildren();
      this.runBox.hidden = true;
      this.keepFocus(focused);
      return;
    }
    this.runBox.hidden = false;
    this.goneKey = this.goneOf(run);
    const prev = button('◀ Шаг');
    prev.dataset.action = 'runs-prev';
    prev.disabled = this.step <= 0;
    const next = button('Шаг ▶');
    next.dataset.action = 'runs-next';
    next.disabled = this.step >= run.steps.length - 1;
    const close = button('Закрыть');
    close.dataset.action = 'runs-close-run';
    const bar = el('div', 'runs-bar');
    bar.append(el('span', 'runs-title', `Запуск №${run.id}`), el('span', 'spacer'), close);
    const nav = el('div', 'runs-bar');
    nav.append(prev, el('span', 'runs-count', run.steps.length ? `шаг ${this.step + 1} из ${run.steps.length}` : 'шагов нет'), next);
    const list = el('div', 'runs-steps');
    run.steps.forEach((s, i) => list.append(this.stepRow(s, i)));
    const parts = [bar, nav, list];
    const step = run.steps[this.step];
    if (step) parts.push(this.stepDetail(step));
    this.runBox.replaceChildren(...parts);
    this.keepFocus(focused);
    const current = list.querySelector('.run-step.current');
    if (current) current.scrollIntoView({ block: 'nearest' });
  }

  /** @param {Step} s @param {number} i */
  stepRow(s, i) {
    const row = button('', 'run-step');
    row.dataset.action = 'runs-step';
    row.dataset.index = String(i);
    row.dataset.block = s.block;
    row.classList.toggle('current', i === this.step);
    const gone = !this.host.graph.nodes.has(s.block);
    row.classList.toggle('gone', gone);
    row.append(el('span', 'run-step-time', offsetText(s.t)), el('span', 'run-step-name', this.blockTitle(s)));
    const outs = this.outputsText(s);
    if (outs) row.append(el('span', 'run-step-outs', outs));
    if (gone) row.append(el('span', 'run-step-gone', 'блок удалён'));
    return row;
  }

  /** @param {Step} s */
  blockTitle(s) {
    const spec = this.host.specs[s.blockType];
    return s.blockName || (spec && spec.title) || s.blockType || s.block;
  }

  /** The outputs a step left by, by their names: "→ Да", "→ выход 2"; empty when it ended there. @param {Step} s */
  outputsText(s) {
    if (!s.outputs.length) return '';
    const spec = this.host.specs[s.blockType];
    const outs = (spec && spec.outputs) || [];
    return '→ ' + s.outputs.map((p) => (outs[p] && outs[p].title) || `выход ${p + 1}`).join(', ');
  }

  /** The message a block processed in one step, as the panel and the inspector show it. @param {Step} s */
  stepDetail(s) {
    const box = el('div', 'run-detail');
    const head = el('div', 'run-detail-head');
    head.append(el('span', 'run-detail-name', this.blockTitle(s)), el('span', 'muted', offsetText(s.t)));
    if (!this.host.graph.nodes.has(s.block)) head.append(el('span', 'run-step-gone', 'блок удалён'));
    box.append(head);
    /** @param {string} title @param {string|HTMLElement} value */
    const line = (title, value) => {
      const row = el('div', 'run-kv');
      row.append(el('span', 'run-k', title), typeof value === 'string' ? el('span', 'run-v', value) : value);
      box.append(row);
    };
    line('Вход', s.input < 0 ? 'срабатывание' : `вход ${s.input + 1}`);
    line('Значение', s.payload === '' ? '(пусто)' : s.payload);
    for (const [k, v] of Object.entries(s.fields)) line(k, String(v));
    line('Выход', this.outputsText(s).replace(/^→ /, '') || 'цепочка закончилась здесь');
    const c = s.command;
    if (c) {
      const cmd = el('span', 'run-v run-command ' + (c.outcome || ''));
      let text = `${c.device}${c.property ? ' · ' + c.property : ''} ← ${c.value} — ${COMMAND_OUTCOMES[c.outcome] || c.outcome}`;
      if (typeof c.latencyMs === 'number') text += `, ${String(Math.round(c.latencyMs * 10) / 10).replace('.', ',')} мс`;
      if (c.error) text += `: ${c.error}`;
      cmd.textContent = text;
      line('Команда', cmd);
    }
    if (s.log.length) {
      const log = el('div', 'run-log');
      for (const l of s.log) log.append(el('div', 'log-line ' + (l && l.level ? l.level : 'info'), String((l && l.text) ?? '')));
      line('Журнал', log);
    }
    return box;
  }

  // ---- the inspector ----

  /** The inspector's section for a block: its filtered events, and its message in the chosen run. @param {{id: string}} node */
  inspectorSection(node) {
    this.inspectorBox.dataset.block = node.id;
    this.fillInspector();
    return this.inspectorBox;
  }

  /** Fills the inspector's section in place, so that a form being typed in keeps its focus. */
  fillInspector() {
    const box = this.inspectorBox;
    const shown = this.host.inspected();
    if (!shown || box.dataset.block !== shown.id) {
      box.replaceChildren();
      box.hidden = true;
      return;
    }
    /** @type {HTMLElement[]} */
    const parts = [];
    const f = this.filtered[shown.id];
    if (f && f.count > 0) parts.push(el('div', 'runs-filtered', `сработок отфильтровано: ${f.count}, последнее в ${clockText(f.lastAt)}`));
    const run = this.chosen;
    if (run) {
      const current = run.steps[this.step];
      let i = current && current.block === shown.id ? this.step : -1;
      if (i < 0) i = run.steps.findIndex((s) => s.block === shown.id);
      if (i >= 0) {
        parts.push(el('div', 'field-title', `Запуск №${run.id}, шаг ${i + 1}`), this.stepDetail(run.steps[i]));
      }
    }
    box.replaceChildren(...parts);
    box.hidden = !parts.length;
  }

  // ---- marks on the canvas ----

  /** Puts the path of the chosen run and the filtered counts onto the canvas's elements. */
  decorate() {
    for (const e of this.marked) {
      e.classList.remove('run-path', 'run-current', 'run-wire', 'run-wire-current');
      /** @type {HTMLElement} */ (e).removeAttribute('data-run-out');
    }
    this.marked.clear();
    const g = this.host.graph;
    const run = this.chosen;
    if (run) {
      /** @type {Map<string, Set<number>>} */
      const outs = new Map();
      run.steps.forEach((s, i) => {
        const node = g.els.get(s.block);
        if (node) {
          node.classList.add('run-path');
          if (i === this.step) node.classList.add('run-current');
          this.marked.add(node);
          const set = outs.get(s.block) || new Set();
          for (const p of s.outputs) if (p < MARKED_PORTS) set.add(p);
          outs.set(s.block, set);
        }
        for (const w of s.wires) {
          const we = g.wireEls.get(w);
          if (!we) continue;
          we.g.classList.add('run-wire');
          if (i === this.step) we.g.classList.add('run-wire-current');
          this.marked.add(we.g);
        }
      });
      for (const [id, set] of outs) {
        if (set.size) g.els.get(id)?.setAttribute('data-run-out', [...set].join(' '));
      }
    }
    this.decorateFiltered();
  }

  /** The count of filtered events on every trigger block that has one. */
  decorateFiltered() {
    for (const e of this.badged) e.removeAttribute('data-filtered');
    this.badged.clear();
    const g = this.host.graph;
    for (const [id, f] of Object.entries(this.filtered)) {
      const e = g.els.get(id);
      if (!e || !f || !(f.count > 0)) continue;
      e.setAttribute('data-filtered', String(f.count));
      this.badged.add(e);
    }
  }

  // ---- ▶ on a trigger ----

  /**
   * The ▶ of a trigger block: the manual block runs at once with its own value, every other
   * trigger asks which value to send. The run it starts is chosen in the panel.
   * @param {any} node
   */
  async runNode(node) {
    const d = this.host.current();
    if (!d) return;
    if (d.isNew) {
      toast('Сначала нажмите «Применить» — сценарий ещё не запущен', true);
      return;
    }
    if (d.dirty) {
      toast('Изменения не применены: служба работает по прежней версии', true);
      return;
    }
    const props = node.props || {};
    let payload;
    if (node.type === 'manual') {
      payload = props.payload === undefined || props.payload === null ? 'True' : String(props.payload);
    } else {
      // No value is asked for in vain; the service still has the last word.
      const summary = this.host.scenarios().find((s) => s.id === d.id);
      if (summary && !summary.running) {
        toast('Сценарий не работает: включите его и примените, чтобы запустить блок', true);
        return;
      }
      payload = await askPayload(node.name || (this.host.specs[node.type] && this.host.specs[node.type].title) || node.type);
      if (payload === null) return;
    }
    let answer;
    try {
      answer = await API.trigger(d.id, node.id, payload);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    const run = answer && typeof answer.run === 'number' ? answer.run : null;
    if (run === null || this.host.current() !== d) return;
    // The manual block is pressed again and again: it shows its run only in an open panel.
    if (node.type !== 'manual' && !this.open) this.setOpen(true);
    if (this.open) void this.choose(run);
  }

  /** The controls of the panel, for the page's table of actions. */
  actions() {
    /** @param {HTMLElement} t */
    const index = (t) => Number(t.dataset.index);
    return {
      runs: () => this.toggle(),
      'runs-close': () => this.setOpen(false),
      'runs-choose': (/** @type {HTMLElement} */ t) => void this.choose(Number(t.dataset.run)),
      'runs-prev': () => this.move(-1),
      'runs-next': () => this.move(1),
      'runs-step': (/** @type {HTMLElement} */ t) => this.goTo(index(t)),
      'runs-close-run': () => this.unchoose(),
    };
  }
}

/** Asks for the value a trigger sends; null when cancelled. @param {string} blockName @returns {Promise<string|null>} */
function askPayload(blockName) {
  const m = /** @type {HTMLElement} */ (byId('modal-trigger'));
  const field = /** @type {HTMLInputElement} */ (m.querySelector('.trigger-payload'));
  /** @type {HTMLElement} */ (m.querySelector('.trigger-block')).textContent = blockName;
  field.value = 'True';
  const enter = (/** @type {KeyboardEvent} */ e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    /** @type {HTMLElement} */ (m.querySelector('[data-answer="ok"]')).click();
  };
  field.addEventListener('keydown', enter);
  return Modal.ask(m, (answer) => (answer === 'ok' ? field.value : null), null, () => {
    setTimeout(() => { field.focus(); field.select(); }, 30);
  }).finally(() => field.removeEventListener('keydown', enter));
}
