// The figures people scrape from the running service: /metrics read by a real Prometheus text
// parser, and the counters that must move when a device reports, a command goes out, a scenario
// runs and the API answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import parsePrometheusTextFormat from 'parse-prometheus-text-format';
import { startService, until } from './harness.mjs';

/** One scrape, checked for the format's content type and parsed. */
async function scrape(url) {
  const res = await fetch(url + '/metrics');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
  const text = await res.text();
  return { text, families: parsePrometheusTextFormat(text) };
}

/** The value of the series with exactly these labels among the labels it has; 0 when absent. */
function value(families, name, labels = {}) {
  const family = families.find((f) => f.name === name);
  assert.ok(family, `no family ${name}`);
  const series = family.metrics.find((m) => Object.entries(labels).every(([k, v]) => (m.labels || {})[k] === v));
  if (!series) return 0;
  return Number(series.value ?? series.count);
}

test('metrics follow device events, commands, scenario runs and requests', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  await until(async () => value((await scrape(svc.url)).families, 'dororiruvi_mqtt_connected') === 1, 'the link');

  const first = await scrape(svc.url);
  // Standard names and types: counters end in _total, durations are histograms in seconds, and
  // the process figures every Prometheus client reports are there.
  for (const f of first.families) {
    assert.ok(f.help, `${f.name} has help`);
    if (f.type === 'COUNTER') assert.match(f.name, /_total$/);
    if (f.type === 'HISTOGRAM') assert.match(f.name, /_seconds$/);
  }
  for (const name of ['process_resident_memory_bytes', 'process_cpu_seconds_total', 'process_open_fds',
    'process_start_time_seconds']) {
    assert.ok(value(first.families, name) > 0, name);
  }
  const start = value(first.families, 'process_start_time_seconds');
  assert.ok(Math.abs(start - Date.now() / 1000) < 600, `start time ${start}`);

  await svc.publishValue('relay_1', 'state', '1');
  await until(async () => value((await scrape(svc.url)).families, 'dororiruvi_device_events_received_total') === 1,
    'the device event counted');

  const sent = await fetch(svc.url + '/api/publish', {
    method: 'POST', body: JSON.stringify({ deviceId: 'relay_1', property: 'state', value: '0', retain: false }),
  });
  assert.equal(sent.status, 200, await sent.text());

  const scenario = {
    id: 'ops', name: 'Счётчики', enabled: true,
    nodes: [{ id: 'a', type: 'manual', x: 0, y: 0 }, { id: 'b', type: 'debug', x: 200, y: 0 }],
    wires: [{ id: 'w', from: { node: 'a', port: 0 }, to: { node: 'b', port: 0 } }],
  };
  await svc.api('/api/scenarios', { method: 'POST', body: JSON.stringify(scenario) });
  await svc.api('/api/scenarios/ops/trigger', { method: 'POST', body: JSON.stringify({ nodeId: 'a' }) });
  await until(async () => value((await scrape(svc.url)).families, 'dororiruvi_scenario_runs_total', { scenario: 'ops' }) === 1,
    'the scenario run counted');

  const { families } = await scrape(svc.url);
  assert.equal(value(families, 'dororiruvi_values_stored_total'), 2, 'the reported and the commanded value');
  assert.equal(value(families, 'dororiruvi_commands_total', { outcome: 'acknowledged' }), 1);
  assert.equal(value(families, 'dororiruvi_commands_total', { outcome: 'refused' }), 0);
  assert.equal(value(families, 'dororiruvi_command_duration_seconds'), 1, 'one round trip in the histogram');
  const latency = families.find((f) => f.name === 'dororiruvi_command_duration_seconds').metrics[0];
  assert.equal(latency.buckets['+Inf'], '1');
  assert.equal(value(families, 'dororiruvi_scenario_errors_total', { scenario: 'ops' }), 0);
  assert.equal(value(families, 'dororiruvi_scenario_queue_depth', { scenario: 'ops' }), 0);
  // Requests are counted by the route's pattern, never by the raw path.
  assert.equal(value(families, 'dororiruvi_http_requests_total',
    { method: 'POST', route: '/api/scenarios/{id}/trigger', code: '200' }), 1);
  assert.equal(value(families, 'dororiruvi_http_requests_total', { method: 'POST', route: '/api/publish', code: '200' }), 1);
  assert.ok(!families.find((f) => f.name === 'dororiruvi_http_requests_total').metrics
    .some((m) => m.labels.route.includes('ops')), 'no raw path as a label');
});
