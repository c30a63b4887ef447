// @ts-check
// Block faces: the short summary of a block's settings shown on the canvas, one entry per block
// type, and the live line of the blocks bound to a device value.
import { cut } from './dom.js';

/**
 * @typedef {{t: string, k?: string}} Seg  plain text, or bold (b), accent (a), warning (w)
 * @typedef {Seg[][]} Face  lines of segments
 * @typedef {{catalog: import('./catalog.js').DeviceCatalog, location: any}} FaceContext
 */

/** @param {any} v */
const isAbsent = (v) => v === undefined || v === null;
/** @param {any} v */
const isEmpty = (v) => isAbsent(v) || v === '' || v === 0 || v === false;
/** @param {any} v @param {any} dflt */
const orAbsent = (v, dflt) => (isAbsent(v) ? dflt : v);
/** @param {any} v @param {any} dflt */
const orEmpty = (v, dflt) => (isEmpty(v) ? dflt : v);

/** @param {any} v */
export function formatDuration(v) {
  let n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : 0;
  if (!Number.isFinite(n)) n = 0;
  if (n >= 3600000 && n % 3600000 === 0) return `${n / 3600000} ч`;
  if (n >= 60000 && n % 60000 === 0) return `${n / 60000} мин`;
  if (n >= 1000 && n % 1000 === 0) return `${n / 1000} с`;
  return `${n} мс`;
}

const WEEKDAY_NAMES = ['Вс', 'Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб'];
/** @param {any} days */
export function formatDays(days) {
  if (!Array.isArray(days) || !days.length) return 'ежедневно';
  const set = [...new Set(days.map(Number).filter((d) => Number.isInteger(d) && d >= 0 && d <= 6))];
  set.sort((a, b) => ((a + 6) % 7) - ((b + 6) % 7));
  return set.map((d) => WEEKDAY_NAMES[d]).join(' ');
}

/** @type {Record<string, string>} */
const OP_TEXT = { eq: 'равно', ne: 'не равно', gt: 'больше', gte: 'больше или равно', lt: 'меньше', lte: 'меньше или равно', contains: 'содержит' };
/** @param {any} op */
const opText = (op) => OP_TEXT[op] || 'равно';

/** @param {any} t @returns {Seg} */
const P = (t) => ({ t: String(t ?? '') });
/** @param {any} t @returns {Seg} */
const B = (t) => ({ t: String(t ?? ''), k: 'b' });
/** @param {any} t @returns {Seg} */
const A = (t) => ({ t: String(t ?? ''), k: 'a' });
/** @param {string} t @returns {Seg} */
const warn = (t) => ({ t, k: 'w' });
/** @param {string} t @returns {Face} */
const W = (t) => [[warn(t)]];

/** @param {FaceContext} ctx @param {string} id */
const D = (ctx, id) => B(ctx.catalog.name(id));
/** @param {any} p */
const prop = (p) => p.property || 'State';
/** @param {any} p @param {FaceContext} ctx */
const device = (p, ctx) => [D(ctx, p.deviceId), P(' · ' + prop(p))];

/** @param {Record<string, string>} texts @param {any} key @param {string} fallback */
const pick = (texts, key, fallback) => texts[key] ?? fallback;

const EVENT_MODES = { becomes: 'стало', equals: 'равно', change: 'изменилось', above: 'стало больше', below: 'стало меньше', any: 'любое сообщение' };
const DELAY_MODES = { delay: 'задержать на', debounce: 'тишина', throttle: 'не чаще, чем раз в' };
const CURTAIN_ACTIONS = { open: 'открыть', close: 'закрыть', stop: 'остановить', toggle: 'переключить', payload: 'по значению из потока' };

/** @type {Record<string, (p: any, ctx: FaceContext, type: string) => Face>} */
const FACES = {
  device_event(p, ctx) {
    if (!p.deviceId) return W('выберите устройство');
    const mode = p.mode || 'becomes';
    const line = [P(pick(EVENT_MODES, mode, mode))];
    if (mode !== 'change' && mode !== 'any') line.push(P(' '), A(orAbsent(p.value, 'True')));
    return [device(p, ctx), line];
  },
  schedule(p) {
    if (p.mode === 'interval') return [[P('каждые '), A(formatDuration(orAbsent(p.interval, 60000)))]];
    if (p.mode === 'period') {
      return [[A(orEmpty(p.from, '22:00')), P(' → '), A('True')], [A(orEmpty(p.to, '06:00')), P(' → '), A('False')], [P(formatDays(p.days))]];
    }
    return [[P('в '), A(orEmpty(p.at, '07:00')), P(' ' + formatDays(p.days))]];
  },
  sun_event(p, ctx) {
    /** @type {Seg[]} */
    let place;
    if (p.source === 'city') place = isEmpty(p.city) ? [warn('город не задан')] : [P(p.city)];
    else if (p.source === 'coords') place = [P(`${orAbsent(p.lat, '?')}, ${orAbsent(p.lon, '?')}`)];
    else place = [P((ctx.location && ctx.location.city) || 'из настроек')];
    const offset = isEmpty(p.offset) ? 0 : Number(p.offset) || 0;
    if (offset) place.push(P(' ' + (offset > 0 ? '+' : '') + offset + ' мин'));
    return [[P('восход → '), A('True'), P(', закат → '), A('False')], place];
  },
  startup: (p) => [[P('через '), A(formatDuration(orAbsent(p.delay, 5000))), P(' после запуска')]],
  manual: (p) => [[P('кнопка ▶ · значение '), A(orAbsent(p.payload, 'True'))]],
  mqtt_subscribe: (p) => (isEmpty(p.filter) ? W('укажите топик') : [[P(p.filter)]]),
  tcp_listen: (p) => [[P('TCP порт '), A(orAbsent(p.port, ''))]],
  udp_listen: (p) => [[P('UDP порт '), A(orAbsent(p.port, ''))]],
  var_event: (p) => (isEmpty(p.name) ? W('укажите переменную') : [[P('переменная '), A(p.name)]]),
  flow_on: (p) => (isEmpty(p.name) ? W('укажите имя события') : [[P('событие '), A(p.name)]]),
  flow_emit: (p) => (isEmpty(p.name) ? W('укажите имя события') : [[P('событие '), A(p.name)]]),
  time_window(p) {
    if (!Array.isArray(p.ranges) || !p.ranges.length) return W('добавьте диапазон времени');
    const lines = p.ranges.map((/** @type {any} */ r) => [A(r && r.from), P(' → '), A(r && r.to)]);
    if (Array.isArray(p.days) && p.days.length) lines.push([P(formatDays(p.days))]);
    return lines;
  },
  device_condition(p, ctx) {
    if (!p.deviceId) return W('выберите устройство');
    return [device(p, ctx), [P(opText(p.op) + ' '), A(orAbsent(p.value, ''))]];
  },
  value_condition: (p) => [[P('значение ' + opText(p.op) + ' '), A(orAbsent(p.value, ''))]],
  var_condition: (p) => [[A(orEmpty(p.name, '?')), P(' ' + opText(p.op) + ' '), A(orAbsent(p.value, ''))]],
  boot_guard: (p) => [[P('молчать '), A(formatDuration(orAbsent(p.guard, 3000))), P(' после старта')]],
  toggle: (p, ctx) => (p.deviceId ? [[P('инверсия '), D(ctx, p.deviceId), P(' · ' + prop(p))]] : [[P('инверсия внутреннего флага')]]),
  delay(p) {
    const mode = p.mode || 'delay';
    return [[P(pick(DELAY_MODES, mode, DELAY_MODES.delay) + ' '), A(formatDuration(orAbsent(p.duration, 1000)))]];
  },
  click: (p) => [[P('удержание от '), A(formatDuration(orAbsent(p.longPress, 800)))], [P('пауза '), A(formatDuration(orAbsent(p.betweenClicks, 350)))]],
  set_value(p, ctx) {
    if (p.source === 'device') return p.deviceId ? [[P('из '), D(ctx, p.deviceId), P(' · ' + prop(p))]] : W('выберите устройство');
    return [[P('значение '), A(orAbsent(p.value, ''))]];
  },
  counter: (p) => [[P('каждое '), A(orAbsent(p.limit, 2)), P('-е срабатывание')]],
  var_set(p) {
    if (isEmpty(p.name)) return W('укажите переменную');
    return [[A(p.name), P(' ← ' + (p.source === 'const' ? String(orAbsent(p.value, '')) : 'значение'))]];
  },
  var_get: (p) => (isEmpty(p.name) ? W('укажите переменную') : [[P('прочитать '), A(p.name)]]),
  device_action(p, ctx) {
    if (!p.deviceId) return W('выберите устройство');
    /** @type {Seg[]} */
    const line = [P('← ')];
    if (p.action === 'payload') line.push(P('пришедшее значение'));
    else if (p.action === 'toggle') line.push(P('переключить'));
    else if (p.action === 'pulse') line.push(A(orAbsent(p.value, 'True')), P(' на '), A(formatDuration(orAbsent(p.pulse, 1000))));
    else line.push(A(orAbsent(p.value, 'True')));
    return [device(p, ctx), line];
  },
  curtains(p, ctx) {
    if (!Array.isArray(p.devices) || !p.devices.length) return W('выберите шторы');
    const first = p.devices.length === 1 ? D(ctx, p.devices[0]) : B(p.devices.length + ' привода');
    const action = p.action || 'close';
    const text = action === 'position' ? `положение ${orAbsent(p.position, 50)} %` : pick(CURTAIN_ACTIONS, action, action);
    return [[first], [A(text)]];
  },
  master_switch(p, ctx) {
    const t = p.targets;
    if (!Array.isArray(t) || !t.length) return W('отметьте устройства');
    const lines = t.slice(0, 2).map((/** @type {any} */ x) => [
      D(ctx, x && x.deviceId), P(' · ' + ((x && x.property) || '') + ' ← '), A(p.usePayload ? 'из потока' : orAbsent(x && x.value, '')),
    ]);
    if (t.length > 2) {
      const devices = new Set(t.map((/** @type {any} */ x) => x && x.deviceId)).size;
      lines.push([P(`и ещё ${t.length - 2} (устройств: ${devices})`)]);
    }
    return lines;
  },
  group_action(p, ctx) {
    const groups = (ctx.catalog.raw && ctx.catalog.raw.groups) || [];
    const slugs = Array.isArray(p.slugs) ? p.slugs : [];
    const titles = slugs.map((/** @type {string} */ s) => (groups.find((/** @type {any} */ g) => g.slug === s) || {}).title || s);
    const first = titles.length ? [P(titles.join(', '))] : [warn('выберите типы')];
    return [first, [P('← '), A(orAbsent(p.value, 'False')), P(' шагом '), A(formatDuration(orAbsent(p.step, 150)))]];
  },
  mqtt_publish(p) {
    if (isEmpty(p.topic)) return W('укажите топик');
    return [[P(p.topic)], [P('← '), A(p.source === 'payload' ? 'пришедшее значение' : orAbsent(p.payload, ''))]];
  },
  telegram(p) {
    const chats = Array.isArray(p.chats) && p.chats.length ? `${p.chats.length} чат(ов)` : 'чаты из настроек';
    return [[P(chats)], [P(cut(orAbsent(p.text, ''), 40))]];
  },
  http_request: (p) => (isEmpty(p.url) ? W('укажите адрес') : [[A(orEmpty(p.method, 'GET')), P(' ' + cut(p.url, 34))]]),
  tcp_send: (p) => (isEmpty(p.host) ? W('укажите адрес') : [[P('TCP '), A(`${p.host}:${orAbsent(p.port, '')}`)]]),
  udp_send: (p) => [[P(p.broadcast ? 'широковещательно ' : ''), A(`${orEmpty(p.host, '255.255.255.255')}:${orAbsent(p.port, '')}`)]],
  socket_reply: (p) => [[P('ответ '), A(p.source === 'payload' ? 'значением' : cut(orAbsent(p.data, ''), 24))]],
  debug: (p) => (isEmpty(p.text) ? [[P('запись значения в журнал')]] : [[P('подпись: ' + p.text)]]),
};

/** @param {{type: string, props?: any}} node @param {FaceContext} ctx @returns {Face} */
export function describe(node, ctx) {
  const face = Object.hasOwn(FACES, node.type) ? FACES[node.type] : null;
  if (!face) return [];
  const p = node.props && typeof node.props === 'object' && !Array.isArray(node.props) ? node.props : {};
  return face(p, ctx, node.type);
}

const LIVE_TYPES = new Set(['device_event', 'device_condition', 'device_action', 'toggle', 'set_value']);

/** @param {{type: string, props?: any}} node @param {Map<string, any>} values */
export function liveOf(node, values) {
  const p = node.props || {};
  if (!LIVE_TYPES.has(node.type) || !p.deviceId) return null;
  const v = values.get(p.deviceId + '/' + (p.property || 'State'));
  return v ? { label: 'сейчас', value: String(v.raw) } : null;
}
