// @ts-check
// The block inspector: a form built from the block type's field list (a table of builders by
// field kind). It shows a copy of the selected block and sends every edit to the editor as a
// patch; the editor's model is changed there, never here. One delegated listener per event type
// serves the whole form: each control registers its handlers in a map that a rebuild replaces.
import { API } from './api.js';
import { button, deepCopy, el, errorText, input, selectOf, splitList, valueText } from './dom.js';
import { VirtualList } from './vlist.js';

const WEEKDAYS = [['Пн', 1], ['Вт', 2], ['Ср', 3], ['Чт', 4], ['Пт', 5], ['Сб', 6], ['Вс', 0]];
const DURATION_UNITS = [['мс', 1], ['с', 1000], ['мин', 60000], ['ч', 3600000]];
const CITY_SEARCH_MS = 350;
const TARGET_ACCENT = '#6b8199';
const MISSING_ACCENT = '#64748b';
const EVENTS = ['input', 'change', 'click', 'keydown', 'focusout'];
const NO_DEVICE = '— не выбрано —';
// Height of a row of the device chooser; style.css draws the rows to it.
const PICK_ROW_PX = 28;
// Heights in the list of device targets: a group title, a card's head, each action under it.
const TARGET_TITLE_PX = 24;
const TARGET_HEAD_PX = 40;
const TARGET_ROW_PX = 34;
const CHECK_ROW_PX = 40;

/**
 * @typedef {{id: string, type: string, name: string, props: any}} ShownBlock
 * @typedef {(e: Event) => void} Handler
 */

export class Inspector {
  /**
   * @param {{body: HTMLElement, title: HTMLElement, deleteButton: HTMLElement, specs: Record<string, any>,
   *   catalog: import('./catalog.js').DeviceCatalog, onHelp: (type: string) => void,
   *   onChange: (id: string, patch: {name?: string, props?: any}) => void,
   *   extra?: (node: ShownBlock) => HTMLElement|null}} opts
   */
  constructor(opts) {
    this.body = opts.body;
    this.title = opts.title;
    this.deleteButton = opts.deleteButton;
    this.specs = opts.specs;
    this.catalog = opts.catalog;
    this.onHelp = opts.onHelp;
    this.onChange = opts.onChange;
    // What others tell about the block (its runs), shown under the card.
    this.extra = opts.extra;
    /** @type {ShownBlock|null} the inspector's own copy of the block it shows */
    this.node = null;
    /** @type {number[]} timers that belong to the current form */
    this.timers = [];
    /** @type {Map<string, Record<string, Handler>>} handlers of the current form's controls, by data-h */
    this.handlers = new Map();
    for (const type of EVENTS) this.body.addEventListener(type, (e) => this.dispatch(e));
    this.show(null);
  }

  /** Registers a handler of a control of the current form. @param {Element} control @param {string} type @param {Handler} fn */
  on(control, type, fn) {
    const target = /** @type {HTMLElement} */ (control);
    let key = target.dataset.h;
    if (!key) {
      key = String(this.handlers.size + 1);
      target.dataset.h = key;
      this.handlers.set(key, {});
    }
    /** @type {Record<string, Handler>} */ (this.handlers.get(key))[type] = fn;
  }

  /** The nearest control around the event's target that handles its type gets it. @param {Event} e */
  dispatch(e) {
    let at = /** @type {Element|null} */ (e.target);
    while (at && at !== this.body) {
      const key = /** @type {HTMLElement} */ (at).dataset?.h;
      const fn = key ? this.handlers.get(key)?.[e.type] : undefined;
      if (fn) {
        fn(e);
        return;
      }
      at = at.parentElement;
    }
  }

  /** @param {any} node */
  show(node) {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    this.handlers.clear();
    this.node = node ? { id: node.id, type: node.type, name: node.name || '', props: deepCopy(node.props) ?? {} } : null;
    this.title.textContent = 'Свойства';
    if (!node) {
      this.deleteButton.hidden = true;
      this.body.replaceChildren(el('p', 'muted inspector-empty', 'Выберите блок на поле, чтобы настроить его.'));
      return;
    }
    this.deleteButton.hidden = false;
    const spec = this.specs[node.type] || { type: node.type, title: node.type, fields: [] };
    const scroll = this.body.scrollTop;

    const card = el('div', 'insp-card');
    card.style.setProperty('--accent', spec.accent || '#35b6f7');
    card.title = 'Справка по блоку';
    const cardText = el('div', 'insp-card-text');
    cardText.append(el('div', 'insp-card-title', spec.title || node.type), el('div', 'insp-card-hint', spec.hint || ''));
    card.append(el('span', 'insp-card-icon', spec.icon || '▪'), cardText);
    this.on(card, 'click', () => this.onHelp(node.type));

    const nameInput = input('text');
    nameInput.value = node.name || '';
    nameInput.placeholder = spec.title || '';
    nameInput.dataset.key = '__name';
    this.on(nameInput, 'input', () => {
      if (this.node) this.node.name = nameInput.value;
      this.onChange(node.id, { name: nameInput.value });
    });
    const parts = [card, this.wrap({ title: 'Подпись блока', key: '__name' }, nameInput)];
    const extra = this.extra && this.node ? this.extra(this.node) : null;
    if (extra) parts.splice(1, 0, extra);

    const props = this.props();
    for (const field of spec.fields || []) {
      if (!this.visible(field, props)) continue;
      parts.push(this.wrap(field, this.buildField(field)));
    }
    this.body.replaceChildren(...parts);
    this.body.scrollTop = scroll;
  }

  props() {
    const p = this.node && this.node.props;
    return p && typeof p === 'object' && !Array.isArray(p) ? p : {};
  }

  /** @param {any} field @param {HTMLElement} control */
  wrap(field, control) {
    const box = el('div', 'field');
    box.dataset.key = field.key;
    box.dataset.type = field.type || 'text';
    if (field.type !== 'bool') box.appendChild(el('div', 'field-title', field.title || field.key));
    box.appendChild(control);
    if (field.hint) box.appendChild(el('div', 'field-hint', field.hint));
    return box;
  }

  /** @param {any} field @param {Record<string, any>} props */
  visible(field, props) {
    if (!field.showIf) return true;
    const at = field.showIf.indexOf('=');
    if (at < 0) return true;
    const key = field.showIf.slice(0, at);
    const allowed = field.showIf.slice(at + 1).split(',');
    return allowed.includes(valueText(props[key]));
  }

  /** Stores one value without rebuilding, so that the focus stays in a typing control. @param {string} key @param {any} value */
  store(key, value) {
    if (!this.node) return;
    const props = { ...this.props(), [key]: value };
    this.node = { ...this.node, props };
    this.onChange(this.node.id, { props: deepCopy(props) });
  }

  /** Stores one value and rebuilds the form (the value may change which fields show). @param {any} field @param {any} value */
  set(field, value) {
    const key = typeof field === 'string' ? field : field.key;
    this.store(key, value);
    this.show(this.node);
  }

  /** @param {any} field @returns {HTMLElement} */
  buildField(field) {
    const props = this.props();
    const current = props[field.key];
    const build = FIELDS[field.type] || FIELDS.text;
    return build(this, field, current, current !== undefined && current !== null ? current : field.default);
  }

  /** @param {any} field @param {any} initial */
  durationField(field, initial) {
    let ms = Number(initial);
    if (!Number.isFinite(ms) || ms < 0) ms = 0;
    let unit = 1;
    if (ms > 0) {
      for (const [, size] of DURATION_UNITS) if (ms % /** @type {number} */ (size) === 0) unit = /** @type {number} */ (size);
    }
    const box = el('div', 'duration-field');
    const num = input('number');
    num.min = '0';
    num.step = 'any';
    num.style.width = '86px';
    num.value = String(ms / unit);
    const sel = selectOf(DURATION_UNITS.map(([t, v]) => ({ value: String(v), title: String(t) })), String(unit));
    sel.style.width = '76px';
    sel.style.height = '28px';
    const update = () => {
      const n = Number(num.value);
      const value = Math.max(0, Math.round((Number.isFinite(n) ? n : 0) * Number(sel.value)));
      this.store(field.key, value);
    };
    this.on(num, 'input', update);
    this.on(sel, 'change', update);
    box.append(num, sel);
    return box;
  }

  /** @param {any} field @param {any} current */
  daysField(field, current) {
    /** @type {number[]} */
    let days = Array.isArray(current) ? current.filter((d) => typeof d === 'number') : [];
    const box = el('div', 'chips days');
    for (const [title, day] of WEEKDAYS) {
      const chip = button(String(title), 'chip toggle');
      chip.dataset.day = String(day);
      chip.classList.toggle('on', days.includes(/** @type {number} */ (day)));
      this.on(chip, 'click', () => {
        days = days.includes(/** @type {number} */ (day)) ? days.filter((d) => d !== day) : [...days, /** @type {number} */ (day)];
        chip.classList.toggle('on', days.includes(/** @type {number} */ (day)));
        this.store(field.key, days);
      });
      box.appendChild(chip);
    }
    return box;
  }

  /** @param {any} field @param {any} current */
  rangesField(field, current) {
    /** @type {{from: string, to: string}[]} */
    const ranges = Array.isArray(current) ? current.map((r) => ({ from: valueText(r && r.from), to: valueText(r && r.to) })) : [];
    const box = el('div', 'ranges');
    ranges.forEach((r, i) => {
      const row = el('div', 'range-row');
      const from = input('text');
      from.placeholder = 'ЧЧ:ММ';
      from.value = r.from || '06:00';
      const to = input('text');
      to.placeholder = 'ЧЧ:ММ';
      to.value = r.to || '10:00';
      this.on(from, 'input', () => { ranges[i].from = from.value; this.store(field.key, ranges.map((x) => ({ ...x }))); });
      this.on(to, 'input', () => { ranges[i].to = to.value; this.store(field.key, ranges.map((x) => ({ ...x }))); });
      const del = button('✕', 'btn icon small');
      this.on(del, 'click', () => this.set(field, ranges.filter((_, j) => j !== i)));
      row.append(from, el('span', 'arrow', '→'), to, del);
      box.appendChild(row);
    });
    const add = button('+ Добавить диапазон');
    this.on(add, 'click', () => this.set(field, [...ranges, { from: '06:00', to: '10:00' }]));
    box.appendChild(add);
    return box;
  }

  /**
   * A device chooser that stays quick with thousands of devices: a button with the choice, and
   * under it a search line over a virtual list that holds only the rows in view.
   * Arrows move through the found devices, Enter takes one, Escape closes.
   * @param {any} field @param {string} value
   */
  deviceField(field, value) {
    const known = value ? this.catalog.get(value) : null;
    const box = el('div', 'device-pick');
    const current = button(!value ? NO_DEVICE : known ? `${known.name || known.id} · ${known.id}` : `${value} (нет в конфигурации)`, 'input device-pick-current');
    current.classList.toggle('missing', !!value && !known);
    current.title = 'Выбрать устройство';
    const pop = el('div', 'device-pick-pop');
    pop.hidden = true;
    const search = input('search');
    search.placeholder = 'поиск устройства…';
    search.autocomplete = 'off';
    const listBox = el('div', 'device-pick-list');
    // Focusable, so that a click on a row keeps the focus inside the chooser and it stays open.
    listBox.tabIndex = -1;
    listBox.setAttribute('role', 'listbox');
    const empty = el('p', 'muted device-pick-empty', 'Устройств не нашлось.');
    empty.hidden = true;
    pop.append(search, listBox, empty);
    box.append(current, pop);

    /** @typedef {{title: string} | {id: string, text: string}} PickItem */
    /** @type {VirtualList<PickItem>|null} */
    let list = null;
    /** @type {PickItem[]} */
    let items = [];
    let active = -1;
    const choosable = (/** @type {number} */ i) => i >= 0 && i < items.length && 'id' in items[i];
    const fill = () => {
      items = [{ id: '', text: NO_DEVICE }];
      for (const g of this.catalog.search(!!field.writable, search.value)) {
        items.push({ title: g.title });
        for (const d of g.devices) items.push({ id: d.id, text: `${d.name || d.id} · ${d.id}` });
      }
      const q = search.value.trim() !== '';
      const chosen = items.findIndex((it) => 'id' in it && it.id === value);
      active = q ? items.findIndex((it, i) => i > 0 && 'id' in it) : chosen;
      empty.hidden = !q || active >= 0;
      if (!list) {
        list = new VirtualList({
          box: listBox,
          rowHeight: PICK_ROW_PX,
          render: (item, i) => {
            if (!('id' in item)) return el('div', 'device-pick-group', item.title);
            const row = el('div', 'device-pick-row', item.text);
            row.dataset.value = item.id;
            row.setAttribute('role', 'option');
            row.setAttribute('aria-selected', String(item.id === value));
            row.classList.toggle('active', i === active);
            row.classList.toggle('chosen', item.id === value);
            return row;
          },
        });
      }
      list.setItems(items);
      if (active >= 0) list.reveal(active);
    };
    const open = () => {
      pop.hidden = false;
      box.classList.add('open');
      fill();
      search.focus();
    };
    const close = () => {
      pop.hidden = true;
      box.classList.remove('open');
    };
    /** @param {number} step */
    const move = (step) => {
      let i = active;
      do i += step; while (i >= 0 && i < items.length && !choosable(i));
      if (!choosable(i) || !list) return;
      active = i;
      list.reveal(i);
      list.refresh();
    };
    const choose = (/** @type {string} */ id) => {
      close();
      if (id !== value) this.set(field, id);
    };
    this.on(current, 'click', () => (pop.hidden ? open() : close()));
    this.on(search, 'input', fill);
    this.on(search, 'keydown', (e) => {
      const key = /** @type {KeyboardEvent} */ (e).key;
      if (key === 'ArrowDown' || key === 'ArrowUp') {
        e.preventDefault();
        move(key === 'ArrowDown' ? 1 : -1);
      } else if (key === 'Enter') {
        e.preventDefault();
        const it = items[active];
        if (it && 'id' in it) choose(it.id);
      } else if (key === 'Escape') {
        e.preventDefault();
        close();
        current.focus();
      }
    });
    this.on(listBox, 'click', (e) => {
      const row = /** @type {HTMLElement|null} */ (/** @type {Element} */ (e.target).closest('.device-pick-row'));
      if (row && row.dataset.value !== undefined) choose(row.dataset.value);
    });
    this.on(box, 'focusout', (e) => {
      const next = /** @type {FocusEvent} */ (e).relatedTarget;
      if (!(next instanceof Node && box.contains(next))) close();
    });
    return box;
  }

  /** @param {string} id */
  static listId(id) {
    return 'insp-list-' + id;
  }

  /** @param {any} field @param {any} initial */
  propertyField(field, initial) {
    const box = el('div', 'suggest');
    const i = input('text');
    i.value = valueText(initial);
    const listId = Inspector.listId(field.key);
    i.setAttribute('list', listId);
    const list = document.createElement('datalist');
    list.id = listId;
    const deviceId = valueText(this.props()[field.dependsOn || 'deviceId']);
    for (const p of this.catalog.properties(deviceId)) {
      const o = document.createElement('option');
      o.value = p.name;
      o.label = p.title || p.name;
      list.appendChild(o);
    }
    this.on(i, 'input', () => this.store(field.key, i.value));
    box.append(i, list);
    return box;
  }

  /** @param {any} field @param {any} current */
  valueField(field, current) {
    const props = this.props();
    const deviceId = valueText(props[field.dependsOn || 'deviceId']);
    const property = valueText(props.property) || 'State';
    const known = deviceId && this.catalog.get(deviceId);
    const spec = known ? this.catalog.propertySpec(deviceId, property) : null;
    const stored = current !== undefined && current !== null ? valueText(current) : null;
    /** @type {HTMLElement} */
    let control;
    if (spec && spec.kind === 'bool') {
      const s = selectOf([{ value: 'True', title: 'True — включено' }, { value: 'False', title: 'False — выключено' }], stored ?? 'True');
      this.on(s, 'change', () => this.set(field, s.value));
      control = s;
    } else if (spec && spec.kind === 'enum' && Array.isArray(spec.values) && spec.values.length) {
      const options = spec.values.map((/** @type {string} */ v) => ({ value: v, title: v }));
      if (stored !== null && !spec.values.includes(stored)) options.push({ value: stored, title: stored });
      const s = selectOf(options, stored ?? spec.values[0]);
      this.on(s, 'change', () => this.set(field, s.value));
      control = s;
    } else if (spec && spec.kind === 'number') {
      const i = input('number');
      i.step = 'any';
      if (spec.min !== undefined && spec.min !== null) i.min = String(spec.min);
      if (spec.max !== undefined && spec.max !== null) i.max = String(spec.max);
      i.value = stored ?? '';
      this.on(i, 'input', () => this.store(field.key, i.value));
      control = i;
    } else {
      const i = input('text');
      i.value = stored ?? '';
      i.placeholder = field.placeholder || '';
      this.on(i, 'input', () => this.store(field.key, i.value));
      control = i;
    }
    if (!spec || !spec.unit) return control;
    const box = el('div', 'value-field');
    box.append(control, el('div', 'field-hint', `единицы: ${spec.unit}`));
    return box;
  }

  /** @param {any} field @param {any} current */
  cityField(field, current) {
    const box = el('div', 'city-field');
    const i = input('text');
    i.value = valueText(current);
    i.placeholder = field.placeholder || 'Москва';
    const listId = Inspector.listId(field.key);
    i.setAttribute('list', listId);
    const list = document.createElement('datalist');
    list.id = listId;
    /** @type {number|undefined} */
    let timer;
    this.on(i, 'input', () => {
      this.store(field.key, i.value);
      clearTimeout(timer);
      timer = window.setTimeout(async () => {
        const q = i.value.trim();
        if ([...q].length < 2) return;
        try {
          const places = (await API.geoSearch(q)) || [];
          list.replaceChildren(...places.map((/** @type {any} */ p) => {
            const o = document.createElement('option');
            o.value = p.name;
            const coords = `${Number(p.lat).toFixed(2)}, ${Number(p.lon).toFixed(2)}`;
            o.label = p.country ? `${p.country} · ${coords}` : coords;
            return o;
          }));
        } catch {
          /* no suggestions */
        }
      }, CITY_SEARCH_MS);
      this.timers.push(timer);
    });
    const check = button('Проверить');
    const result = el('div', 'field-result');
    this.on(check, 'click', async () => {
      result.textContent = 'ищу…';
      try {
        const r = await API.sunPreview({ city: i.value.trim() });
        result.textContent = r.sunrise ? `сегодня: восход ${r.sunrise}, закат ${r.sunset}` : r.note || '';
      } catch (err) {
        result.textContent = errorText(err);
      }
    });
    box.append(i, list, check, result);
    return box;
  }

  /** @param {any} field @param {any} current */
  chatsField(field, current) {
    /** @type {string[]} */
    let chats = Array.isArray(current) ? current.map(valueText).filter(Boolean) : splitList(valueText(current));
    const box = el('div', 'chats-field');
    const i = input('text');
    i.value = chats.join(', ');
    i.placeholder = 'из настроек службы';
    this.on(i, 'input', () => {
      chats = splitList(i.value);
      this.store(field.key, chats);
    });
    const find = button('Найти чаты');
    find.title = 'Напишите боту любое сообщение и нажмите эту кнопку';
    const found = el('div', 'chips found');
    this.on(find, 'click', async () => {
      found.replaceChildren(el('span', 'muted', 'ищу…'));
      try {
        const token = valueText(this.props().token);
        const list = (await API.telegramChats(token)) || [];
        if (!list.length) {
          found.replaceChildren(el('span', 'muted', 'пусто: напишите боту сообщение и повторите'));
          return;
        }
        found.replaceChildren(...list.map((/** @type {any} */ c) => {
          const id = valueText(c.id);
          const chip = button(`${c.title || ''} (${id})`, 'chip');
          chip.classList.toggle('on', chats.includes(id));
          this.on(chip, 'click', () => {
            if (!chats.includes(id)) chats = [...chats, id];
            i.value = chats.join(', ');
            chip.classList.add('on');
            this.store(field.key, chats);
          });
          return chip;
        }));
      } catch (err) {
        found.replaceChildren(el('span', 'field-error', errorText(err)));
      }
    });
    box.append(i, find, found);
    return box;
  }

  /** @param {any} field @param {any} current */
  deviceTypesField(field, current) {
    /** @type {string[]} */
    let slugs = Array.isArray(current) ? current.map(valueText) : [];
    const box = el('div', 'chips device-types');
    for (const g of (this.catalog.raw && this.catalog.raw.groups) || []) {
      if (!g.supported) continue;
      const chip = button(`${g.icon} ${g.title}`, 'chip toggle');
      chip.dataset.slug = g.slug;
      chip.style.setProperty('--accent', g.accent || TARGET_ACCENT);
      chip.classList.toggle('on', slugs.includes(g.slug));
      this.on(chip, 'click', () => {
        slugs = slugs.includes(g.slug) ? slugs.filter((s) => s !== g.slug) : [...slugs, g.slug];
        chip.classList.toggle('on', slugs.includes(g.slug));
        this.store(field.key, slugs);
      });
      box.appendChild(chip);
    }
    return box;
  }

  /** Properties of a device that scenarios may command. @param {string} deviceId */
  writableProps(deviceId) {
    return this.catalog.properties(deviceId).filter((p) => p.writable !== false);
  }

  /** @param {any} spec */
  static defaultValue(spec) {
    if (!spec || spec.kind === 'bool') return 'False';
    if (spec.kind === 'number') return '0';
    if (spec.kind === 'enum' && Array.isArray(spec.values) && spec.values.length) {
      return spec.values.includes('Close') ? 'Close' : spec.values[0];
    }
    return '';
  }

  /**
   * Devices to command, each with its actions. The cards are a virtual list (a card's height
   * follows its number of actions), and one listener on the list serves every card in it.
   * @param {any} field @param {any} current
   */
  targetsField(field, current) {
    /** @type {{deviceId: string, property: string, value: string}[]} */
    let targets = Array.isArray(current)
      ? current.filter((t) => t && typeof t === 'object').map((t) => ({ deviceId: valueText(t.deviceId), property: valueText(t.property), value: valueText(t.value) }))
      : [];
    const box = el('div', 'targets');
    const tools = el('div', 'targets-tools');
    const search = input('search');
    search.placeholder = 'поиск устройства…';
    const clear = button('Снять всё');
    tools.append(search, clear);
    const summary = el('div', 'targets-summary');
    const list = el('div', 'targets-list');
    const scroll = el('div', 'targets-scroll');
    const empty = el('p', 'muted', 'Устройств не нашлось. Проверьте связь с брокером.');
    list.append(scroll, empty);
    box.append(tools, summary, list);

    /** @typedef {{title: string} | {device: any}} TargetItem */
    /** @param {string} id */
    const mine = (id) => targets.filter((t) => t.deviceId === id);
    /** @type {Map<string, number>} actions by device, counted once a render for the cards' heights */
    const actions = new Map();
    /** @type {VirtualList<TargetItem>} */
    const rows = new VirtualList({
      box: scroll,
      rowHeight: TARGET_TITLE_PX,
      heightOf: (item) => ('device' in item ? TARGET_HEAD_PX + (actions.get(item.device.id) || 0) * TARGET_ROW_PX : TARGET_TITLE_PX),
      render: (item) => ('device' in item ? deviceCard(item.device) : el('div', 'targets-group-title', item.title)),
    });
    const save = () => this.store(field.key, targets.map((t) => ({ ...t })));
    const renderSummary = () => {
      const devices = new Set(targets.map((t) => t.deviceId)).size;
      summary.textContent = targets.length ? `отмечено устройств: ${devices}, действий: ${targets.length}` : 'ничего не отмечено';
    };
    /** @param {boolean} keepScroll */
    const render = (keepScroll) => {
      renderSummary();
      /** @type {TargetItem[]} */
      const items = [];
      for (const g of this.catalog.search(true, search.value)) {
        items.push({ title: g.title });
        for (const d of g.devices) items.push({ device: d });
      }
      actions.clear();
      for (const t of targets) actions.set(t.deviceId, (actions.get(t.deviceId) || 0) + 1);
      scroll.hidden = !items.length;
      empty.hidden = items.length > 0;
      rows.setItems(items, keepScroll);
    };
    const changed = () => {
      save();
      render(true);
    };
    /** @param {string} deviceId @param {string} property */
    const action = (deviceId, property) => ({ deviceId, property, value: Inspector.defaultValue(this.catalog.propertySpec(deviceId, property)) });
    /** @param {any} d */
    const deviceCard = (d) => {
      const own = mine(d.id);
      const card = el('div', 'target-card');
      card.dataset.id = d.id;
      card.style.setProperty('--accent', d.accent || TARGET_ACCENT);
      card.classList.toggle('on', own.length > 0);
      const head = el('label', 'target-head');
      const check = input('checkbox', 'checkbox');
      check.checked = own.length > 0;
      check.dataset.role = 'check';
      const names = el('span', 'target-names');
      names.append(el('span', 'target-name', d.name || d.id), el('span', 'target-id', d.id));
      head.append(check, el('span', 'target-icon', d.icon || '▪'), names);
      card.appendChild(head);
      own.forEach((t) => card.appendChild(targetRow(d, t, targets.indexOf(t))));
      return card;
    };
    /** @param {any} d @param {{deviceId: string, property: string, value: string}} t @param {number} at */
    const targetRow = (d, t, at) => {
      const row = el('div', 'target-row');
      row.dataset.t = String(at);
      const options = this.writableProps(d.id).map((p) => ({ value: p.name, title: p.title || p.name }));
      if (!options.some((o) => o.value === t.property)) options.push({ value: t.property, title: t.property });
      const prop = selectOf(options, t.property);
      prop.dataset.role = 'property';
      const add = button('+', 'btn icon small');
      add.title = 'Ещё одно действие этому устройству';
      add.dataset.role = 'add';
      const del = button('✕', 'btn icon small');
      del.title = 'Убрать это действие';
      del.dataset.role = 'remove';
      row.append(prop, el('span', 'arrow', '←'), targetValue(d, t), add, del);
      return row;
    };
    /** @param {any} d @param {{deviceId: string, property: string, value: string}} t */
    const targetValue = (d, t) => {
      const spec = this.catalog.propertySpec(d.id, t.property);
      /** @type {HTMLInputElement|HTMLSelectElement} */
      let control;
      if (spec && spec.kind === 'bool') {
        control = selectOf([{ value: 'True', title: 'True — включить' }, { value: 'False', title: 'False — выключить' }], t.value);
      } else if (spec && spec.kind === 'enum' && Array.isArray(spec.values) && spec.values.length) {
        const options = spec.values.map((/** @type {string} */ v) => ({ value: v, title: v }));
        if (!spec.values.includes(t.value)) options.push({ value: t.value, title: t.value });
        control = selectOf(options, t.value);
      } else {
        const i = input(spec && spec.kind === 'number' ? 'number' : 'text');
        if (spec && spec.kind === 'number') {
          i.step = 'any';
          if (spec.min !== undefined && spec.min !== null) i.min = String(spec.min);
          if (spec.max !== undefined && spec.max !== null) i.max = String(spec.max);
        }
        i.value = t.value;
        control = i;
      }
      control.dataset.role = 'value';
      return control;
    };
    /** The card's device, the action of the row and the role of the control an event came from. @param {Event} e */
    const where = (e) => {
      const control = /** @type {HTMLInputElement} */ (e.target);
      const card = /** @type {HTMLElement|null} */ (control.closest('.target-card'));
      const row = /** @type {HTMLElement|null} */ (control.closest('.target-row'));
      const t = row ? targets[Number(row.dataset.t)] : undefined;
      return { control, role: control.dataset.role || '', id: card ? card.dataset.id || '' : '', t };
    };
    this.on(scroll, 'change', (e) => {
      const { control, role, id, t } = where(e);
      if (role === 'check' && id) {
        if (control.checked) {
          const first = this.writableProps(id)[0];
          targets.push(action(id, first ? first.name : 'State'));
        } else {
          targets = targets.filter((x) => x.deviceId !== id);
        }
        changed();
      } else if (role === 'property' && t) {
        Object.assign(t, action(t.deviceId, control.value));
        changed();
      } else if (role === 'value' && t && control.tagName === 'SELECT') {
        t.value = control.value;
        save();
      }
    });
    this.on(scroll, 'input', (e) => {
      const { control, role, t } = where(e);
      if (role === 'value' && t && control.tagName === 'INPUT') {
        t.value = control.value;
        save();
        renderSummary();
      }
    });
    this.on(scroll, 'click', (e) => {
      const { role, id, t } = where(e);
      if (role === 'add' && t) {
        const props = this.writableProps(id);
        const used = new Set(mine(id).map((x) => x.property));
        const next = props.find((p) => !used.has(p.name)) || props[0];
        targets.push(action(id, next ? next.name : 'State'));
        changed();
      } else if (role === 'remove' && t) {
        targets = targets.filter((x) => x !== t);
        changed();
      }
    });
    this.on(search, 'input', () => render(false));
    this.on(clear, 'click', () => {
      targets = [];
      changed();
    });
    render(false);
    return box;
  }

  /** @param {any} field @param {any} current */
  deviceListField(field, current) {
    /** @type {string[]} */
    let chosen = Array.isArray(current) ? current.map(valueText).filter(Boolean) : [];
    const slugs = Array.isArray(field.slugs) ? field.slugs : [];
    const raw = this.catalog.raw || {};
    const candidates = [...(raw.devices || []), ...(raw.extra || [])].filter((d) => !slugs.length || slugs.includes(d.slug));
    const box = el('div', 'device-check-list');
    if (!candidates.length) {
      box.appendChild(el('p', 'muted', 'Подходящих устройств нет в конфигурации контроллеров.'));
      if (!chosen.length) return box;
    }
    const known = new Set(candidates.map((d) => d.id));
    const cards = [
      ...candidates.map((d) => ({ id: d.id, name: d.name || d.id, icon: d.icon || '▪', accent: d.accent || TARGET_ACCENT, missing: false })),
      ...chosen.filter((id) => !known.has(id)).map((id) => ({ id, name: id, icon: '▪', accent: MISSING_ACCENT, missing: true })),
    ];
    // A virtual list with one listener for every card: a home may have thousands of them.
    const scroll = el('div', 'device-check-scroll');
    box.appendChild(scroll);
    const list = new VirtualList({
      box: scroll,
      rowHeight: CHECK_ROW_PX,
      render: (/** @type {typeof cards[number]} */ c) => {
        const card = el('label', 'target-card check-card');
        card.dataset.id = c.id;
        card.style.setProperty('--accent', c.accent);
        const check = input('checkbox', 'checkbox');
        check.checked = chosen.includes(c.id);
        card.classList.toggle('on', check.checked);
        const names = el('span', 'target-names');
        names.append(el('span', 'target-name', c.name), el('span', 'target-id', c.id + (c.missing ? ' · нет в конфигурации' : '')));
        card.append(check, el('span', 'target-icon', c.icon), names);
        return card;
      },
    });
    list.setItems(cards);
    this.on(scroll, 'change', (e) => {
      const check = /** @type {HTMLInputElement} */ (e.target);
      const card = /** @type {HTMLElement|null} */ (check.closest('.check-card'));
      const id = card ? card.dataset.id || '' : '';
      if (!card || !id) return;
      chosen = check.checked ? [...chosen.filter((x) => x !== id), id] : chosen.filter((x) => x !== id);
      card.classList.toggle('on', check.checked);
      this.store(field.key, chosen);
    });
    box.appendChild(el('div', 'field-hint', 'отмечайте галочками — команда уйдёт всем сразу'));
    return box;
  }
}

/**
 * How each kind of field is edited: the control it gets and what it stores. A kind the table
 * does not know gets a text line.
 * @type {Record<string, (insp: Inspector, field: any, current: any, initial: any) => HTMLElement>}
 */
const FIELDS = {
  text: (insp, field, current) => {
    const i = input('text');
    i.value = valueText(current);
    i.placeholder = field.placeholder || '';
    insp.on(i, 'input', () => insp.store(field.key, i.value));
    return i;
  },
  textarea: (insp, field, _current, initial) => {
    const t = /** @type {HTMLTextAreaElement} */ (el('textarea', 'input'));
    t.rows = 3;
    t.value = valueText(initial);
    t.placeholder = field.placeholder || '';
    insp.on(t, 'input', () => insp.store(field.key, t.value));
    return t;
  },
  number: (insp, field, _current, initial) => {
    const box = el('div', 'number-field');
    const i = input('number');
    i.step = 'any';
    i.value = valueText(initial);
    i.placeholder = field.placeholder || '';
    insp.on(i, 'input', () => insp.store(field.key, i.value === '' ? '' : Number(i.value)));
    box.appendChild(i);
    if (field.unit) box.appendChild(el('div', 'field-hint', field.unit));
    return box;
  },
  select: (insp, field, current) => {
    const s = selectOf(field.options || [], valueText(current !== undefined && current !== null ? current : field.default ?? ''));
    insp.on(s, 'change', () => insp.set(field, s.value));
    return s;
  },
  bool: (insp, field, _current, initial) => {
    const label = el('label', 'check');
    const c = input('checkbox', 'checkbox');
    c.checked = !!initial;
    insp.on(c, 'change', () => insp.set(field, c.checked));
    label.append(c, el('span', '', field.title || field.key));
    return label;
  },
  variable: (insp, field, current) => {
    const i = input('text');
    i.value = valueText(current);
    i.placeholder = field.placeholder || 'имя_переменной';
    i.setAttribute('list', 'known-vars');
    insp.on(i, 'input', () => insp.store(field.key, i.value.trim()));
    return i;
  },
  duration: (insp, field, _current, initial) => insp.durationField(field, initial),
  days: (insp, field, current) => insp.daysField(field, current),
  timeRanges: (insp, field, current) => insp.rangesField(field, current),
  device: (insp, field, current) => insp.deviceField(field, valueText(current)),
  property: (insp, field, _current, initial) => insp.propertyField(field, initial),
  value: (insp, field, current) => insp.valueField(field, current),
  city: (insp, field, current) => insp.cityField(field, current),
  chats: (insp, field, current) => insp.chatsField(field, current),
  deviceTypes: (insp, field, current) => insp.deviceTypesField(field, current),
  targets: (insp, field, current) => insp.targetsField(field, current),
  deviceList: (insp, field, current) => insp.deviceListField(field, current),
};
