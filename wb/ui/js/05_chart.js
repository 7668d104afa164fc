// Line charts over time drawn as SVG by hand. Every series is a list of
// [timeMs, value] points; the chart scales both axes to the points given.
import { h } from './00_dom.js';

const kW = 640, kH = 200, kPad = { l: 52, r: 12, t: 12, b: 26 };
const kColors = ['var(--chart-1)', 'var(--chart-2)', 'var(--chart-3)', 'var(--chart-4)'];

function niceMax(v) {
  if (v <= 0) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

function clock(ms) {
  return new Date(ms).toISOString().slice(11, 19);
}

// series: [{label, points: [[t, v], ...]}]; unit is shown on the axis.
export function lineChart(title, series, unit = '') {
  const all = series.flatMap((s) => s.points);
  const svg = h('svg', {
    class: 'chart', viewBox: `0 0 ${kW} ${kH}`, role: 'img',
    'aria-label': `${title} over time`,
  });
  const legend = h('div', { class: 'legend' }, series.map((s, i) =>
    h('span', {}, h('i', { style: { background: kColors[i % kColors.length] } }), s.label)));
  const box = h('figure', { class: 'chart-box' }, h('figcaption', {}, title), svg, legend);
  if (!all.length) {
    svg.appendChild(h('text', { x: kW / 2, y: kH / 2, 'text-anchor': 'middle', class: 'axis' }, 'no samples yet'));
    return box;
  }
  let t0 = Math.min(...all.map((p) => p[0]));
  let t1 = Math.max(...all.map((p) => p[0]));
  if (t1 === t0) { t0 -= 30000; t1 += 30000; }
  const vmax = niceMax(Math.max(...all.map((p) => p[1])));
  const x = (t) => kPad.l + (t - t0) / (t1 - t0) * (kW - kPad.l - kPad.r);
  const y = (v) => kH - kPad.b - v / vmax * (kH - kPad.t - kPad.b);
  const grid = h('g', { class: 'grid' });
  for (let i = 0; i <= 4; i++) {
    const v = vmax * i / 4;
    grid.appendChild(h('line', { x1: kPad.l, x2: kW - kPad.r, y1: y(v), y2: y(v) }));
    grid.appendChild(h('text', { x: kPad.l - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'axis' },
      (Number.isInteger(v) ? v : v.toFixed(1)) + unit));
  }
  for (let i = 0; i <= 3; i++) {
    const t = t0 + (t1 - t0) * i / 3;
    grid.appendChild(h('text', { x: x(t), y: kH - 6, 'text-anchor': i === 0 ? 'start' : (i === 3 ? 'end' : 'middle'), class: 'axis' }, clock(t)));
  }
  svg.appendChild(grid);
  series.forEach((s, i) => {
    if (!s.points.length) return;
    const pts = [...s.points].sort((a, b) => a[0] - b[0]);
    const d = pts.map((p, j) => (j ? 'L' : 'M') + x(p[0]).toFixed(1) + ' ' + y(p[1]).toFixed(1)).join(' ');
    svg.appendChild(h('path', { d, class: 'line', style: { stroke: kColors[i % kColors.length] } }));
    const last = pts[pts.length - 1];
    svg.appendChild(h('circle', { cx: x(last[0]), cy: y(last[1]), r: 3, style: { fill: kColors[i % kColors.length] } },
      h('title', {}, `${s.label}: ${last[1]}${unit} at ${clock(last[0])} UTC`)));
  });
  return box;
}
