// @ts-check
// The example of the empty canvas: a button toggles a relay, wired with the first devices of
// the catalogue that fit.
import { toast } from './modal.js';
import { updateEmpty } from './session.js';

/** @param {import('./session.js').Editor} ed */
export function buildExample(ed) {
  const bySlug = (/** @type {string} */ slug) => [...ed.catalog.byId.values()].find((d) => d.slug === slug);
  const input = bySlug('discrete');
  const relay = bySlug('relay');
  const g = ed.graph;
  const a = g.addNode('device_event', 40, 60);
  const b = g.addNode('toggle', 330, 60);
  const c = g.addNode('device_action', 620, 60);
  if (a) g.updateNode(a.id, { props: { ...a.props, ...(input ? { deviceId: input.id } : {}), property: 'State', mode: 'becomes', value: 'True', edge: true } });
  if (b) g.updateNode(b.id, { props: { ...b.props, ...(relay ? { deviceId: relay.id } : {}), property: 'State' } });
  if (c) g.updateNode(c.id, { props: { ...c.props, ...(relay ? { deviceId: relay.id } : {}), property: 'State', action: 'payload' } });
  if (a && b) g.connect({ node: a.id, port: 0 }, { node: b.id, port: 0 });
  if (b && c) g.connect({ node: b.id, port: 0 }, { node: c.id, port: 0 });
  g.clearSelection();
  g.fit();
  updateEmpty(ed);
  toast('Пример собран — проверьте устройства и сохраните');
}
