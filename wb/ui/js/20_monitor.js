// Monitor: live figures of one service drawn over time, the server's own
// statistics samples, its value logs and garbage collection.
import { h, mount, fmtBytes, cellText, records } from './00_dom.js';
import { state, subscribeWhile } from './01_store.js';
import { get, post } from './02_api.js';
import { field, messageArea, runWork, table, servicePicker, needService } from './03_widgets.js';
import { lineChart } from './05_chart.js';

const kPollMs = 5000;
const kKeepPoints = 360;

// Every numeric leaf of a statistics document as "path" -> number.
export function numericLeaves(obj, prefix = '', out = {}) {
  if (obj && typeof obj === 'object') {
    for (const [k, v] of Object.entries(obj)) {
      const p = prefix ? `${prefix}.${k}` : k;
      if (typeof v === 'number' && Number.isFinite(v)) out[p] = v;
      else if (v && typeof v === 'object') numericLeaves(v, p, out);
    }
  }
  return out;
}

function parseSamples(history) {
  return (history || []).map((s) => {
    let data = s.data;
    if (typeof data === 'string') { try { data = JSON.parse(data); } catch { data = {}; } }
    return { ts: Number(s.ts), values: numericLeaves(data) };
  }).filter((s) => s.ts > 0).sort((a, b) => a.ts - b.ts);
}

export function monitorScreen() {
  const messages = messageArea();
  const charts = h('div', { class: 'charts', id: 'monitor-charts' });
  const figures = h('div', { class: 'figures' });
  const current = h('div');
  const vlogs = h('div');
  const metric = h('select', { 'aria-label': 'Statistic to chart' });
  const statsChart = h('div');
  let live = { cpu: [], rss: [] };
  let samples = [];
  let service = state.service;

  const stat = (label, value) => h('div', { class: 'figure' }, h('span', { class: 'label' }, label), h('span', { class: 'value' }, value));

  function drawStats() {
    const keys = [...new Set(samples.flatMap((s) => Object.keys(s.values)))].sort();
    const keep = metric.value;
    mount(metric, keys.length ? keys.map((k) => h('option', { value: k, selected: k === keep }, k)) : h('option', { value: '' }, '— no samples —'));
    const k = metric.value;
    mount(statsChart, lineChart(k ? `Statistics: ${k}` : 'Statistics', [{ label: k || 'value', points: samples.filter((s) => k in s.values).map((s) => [s.ts, s.values[k]]) }]));
  }
  metric.addEventListener('change', drawStats);

  const drawCharts = () => mount(charts,
    lineChart('CPU', [{ label: `${service || 'no service'} CPU %`, points: live.cpu }], '%'),
    lineChart('Memory', [{ label: `${service || 'no service'} resident MiB`, points: live.rss }], ' MiB'));

  async function poll() {
    if (!service) {
      drawCharts();
      messages.show('info', 'Choose a service to monitor.');
      return;
    }
    try {
      const r = await get('/api/monitor', { service });
      const now = Date.now();
      live.cpu.push([now, Number(r.cpu_percent) || 0]);
      live.rss.push([now, Number(r.rss_mb) || 0]);
      if (live.cpu.length > kKeepPoints) { live.cpu.shift(); live.rss.shift(); }
      mount(figures, stat('CPU', `${(Number(r.cpu_percent) || 0).toFixed(1)} %`),
        stat('Memory', fmtBytes((Number(r.rss_mb) || 0) * 1048576)),
        stat('CPU time', `${((Number(r.cpu_time_us) || 0) / 1e6).toFixed(1)} s`),
        stat('Samples', String((r.history || []).length)));
      drawCharts();
      messages.clear();
      const flat = numericLeaves(r.current || {});
      mount(current, r.current ? table([{ key: 'k', label: 'Statistic' }, { key: 'v', label: 'Value' }],
        Object.entries(flat).map(([k, v]) => ({ k, v })), { empty: 'No figures.' }) : h('p', { class: 'muted' }, 'No live statistics (the service may be busy or unreachable).'));
      const vl = records(r.vlogs);
      const cols = [...new Set(vl.flatMap((v) => (v && typeof v === 'object' ? Object.keys(v) : ['value'])))];
      mount(vlogs, table(cols.map((c) => ({ key: c, render: (row) => cellText(row && typeof row === 'object' ? row[c] : row) })), vl, { empty: 'No value logs listed.' }));
      if (r.history && r.history.length) { samples = parseSamples(r.history); drawStats(); }
    } catch (e) { messages.error(e); }
  }

  async function loadStats(button) {
    if (!needService(messages)) return;
    const r = await runWork(button, messages, 'Loading statistics', (signal) => get('/api/stats', { service: state.service, limit: 360 }, { signal }));
    if (r) { samples = parseSamples(r.snapshots); drawStats(); }
  }

  const vlogIds = h('input', { autocomplete: 'off', placeholder: 'e.g. 1,2' });
  const gc = h('button', { type: 'submit' }, 'Collect');
  const gcForm = h('form', {
    class: 'card', 'aria-label': 'Garbage collection',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!needService(messages)) return;
      const r = await runWork(gc, messages, 'Collecting value logs', (signal) => post('/api/monitor/gc', { service: state.service, vlogs: vlogIds.value }, { signal, timeoutMs: 15 * 60000 }));
      if (r) messages.show('ok', 'Garbage collection done.');
    },
  }, h('h2', {}, 'Garbage collection'), field('Value logs', vlogIds), gc);

  const statsButton = h('button', { type: 'button', onclick: (e) => loadStats(e.target) }, 'Load statistics');
  subscribeWhile(charts, (s, patch) => {
    if ('service' in patch && s.service !== service) { service = s.service; live = { cpu: [], rss: [] }; samples = []; drawStats(); poll(); }
  });
  const timer = setInterval(() => { if (!charts.isConnected) clearInterval(timer); else if (!document.hidden) poll(); }, kPollMs);
  drawCharts();
  poll();
  drawStats();
  return h('div', { class: 'screen-body' },
    h('div', { class: 'toolbar' }, h('label', {}, 'Service '), servicePicker({ includeSystem: true }),
      h('small', { class: 'muted' }, `sampled every ${kPollMs / 1000} s while open`)),
    messages, figures, charts,
    h('div', { class: 'card wide' }, h('h2', {}, 'Statistics over time'), h('div', { class: 'toolbar' }, metric, statsButton), statsChart),
    h('div', { class: 'cards two' }, h('div', { class: 'card' }, h('h2', {}, 'Current statistics'), current),
      h('div', {}, h('div', { class: 'card' }, h('h2', {}, 'Value logs'), vlogs), gcForm)));
}
