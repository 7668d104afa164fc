// Query results: the same documents as a table, as documents and as JSON,
// one page at a time. Cells are text only.
import { h, mount, cellText } from './00_dom.js';
import { stringifyJson } from './00_json.js';

// The columns of a page: every key in first-seen order, the document key first.
export function columnsOf(docs) {
  const seen = new Set();
  for (const d of docs) {
    if (d && typeof d === 'object' && !Array.isArray(d)) for (const k of Object.keys(d)) seen.add(k);
  }
  const cols = [...seen];
  const id = ['_key', 'key', '_id'].find((k) => seen.has(k));
  if (id) { cols.splice(cols.indexOf(id), 1); cols.unshift(id); }
  return cols;
}

// Column widths in characters from the header and the first rows.
function columnWidths(docs, cols) {
  const sample = docs.slice(0, 50);
  return cols.map((c) => {
    let w = c.length;
    for (const d of sample) w = Math.max(w, cellText(d == null ? undefined : d[c]).length);
    return Math.min(Math.max(w, 4), 40) + 3;
  });
}

const kChunkRows = 50;

function cell(text, cls) {
  const el = document.createElement('div');
  el.setAttribute('role', 'cell');
  if (cls) el.className = cls;
  el.textContent = text;
  return el;
}

// The result grid: rows of fixed-width columns in groups of 50 whose layout
// the browser skips while they are off screen (content-visibility), so a
// page of 1,000 documents costs about one screenful of layout. Every row is
// in the document, for search in the page and for assistive technology.
export function renderTable(docs) {
  const cols = columnsOf(docs);
  const scalar = !cols.length;
  const widths = [String(docs.length).length + 3, ...(scalar ? [60] : columnWidths(docs, cols))];
  const grid = h('div', {
    class: 'rtable', role: 'table', 'aria-rowcount': docs.length + 1,
    style: { width: `max(100%, ${widths.reduce((a, b) => a + b, 0) + 2}ch)` },
  });
  // The last column takes the room that is left, so rows span the panel.
  grid.style.setProperty('--cols', widths.map((w, i) => (i === widths.length - 1 ? `minmax(${w}ch, 1fr)` : `${w}ch`)).join(' '));
  grid.appendChild(h('div', { class: 'rhead', role: 'row' }, h('div', { role: 'columnheader', class: 'rownum' }, '#'),
    scalar ? h('div', { role: 'columnheader' }, 'value') : cols.map((c) => h('div', { role: 'columnheader', title: c }, c))));
  let chunk = null;
  docs.forEach((d, i) => {
    if (i % kChunkRows === 0) {
      chunk = document.createElement('div');
      chunk.className = 'rchunk';
      chunk.setAttribute('role', 'rowgroup');
      grid.appendChild(chunk);
    }
    const row = document.createElement('div');
    row.className = 'rrow';
    row.setAttribute('role', 'row');
    row.appendChild(cell(String(i + 1), 'rownum'));
    if (scalar) {
      row.appendChild(cell(cellText(d)));
    } else {
      for (const c of cols) {
        const v = d == null ? undefined : d[c];
        const text = cellText(v);
        const td = cell(text, v !== null && typeof v === 'object' ? 'nested' : (typeof v === 'number' || typeof v === 'bigint' ? 'num' : ''));
        if (text.length > 40) td.title = text;
        row.appendChild(td);
      }
    }
    chunk.appendChild(row);
  });
  return h('div', { class: 'table-wrap results-table' }, grid);
}

export function renderDocuments(docs, first = 0) {
  const list = h('ol', { class: 'documents', start: first + 1 });
  const frag = document.createDocumentFragment();
  for (const d of docs) frag.appendChild(h('li', {}, h('pre', { class: 'json', tabindex: 0 }, stringifyJson(d, 2))));
  list.appendChild(frag);
  return list;
}

// A results panel: view switcher (table, documents, JSON), counts and
// paging. `pager` = {page, hasNext, onPage(n)} for pages fetched from the
// server; without it the panel pages through `docs` itself.
export function resultsPanel() {
  const body = h('div', { class: 'results-body' });
  const info = h('span', { class: 'counts', 'aria-live': 'polite' });
  const views = ['table', 'documents', 'json'];
  let view = 'table';
  let current = { docs: [], first: 0 };
  const tabs = h('div', { class: 'segmented', role: 'group', 'aria-label': 'Result view' },
    views.map((v) => h('button', {
      type: 'button', 'aria-pressed': String(v === view), dataset: { view: v },
      onclick: () => { view = v; draw(); },
    }, v[0].toUpperCase() + v.slice(1))));
  const prev = h('button', { type: 'button', class: 'small', 'aria-label': 'Previous page' }, '‹ Prev');
  const next = h('button', { type: 'button', class: 'small', 'aria-label': 'Next page' }, 'Next ›');
  const pageLabel = h('span', { class: 'page' });
  const bar = h('div', { class: 'results-bar' }, tabs, info, h('span', { class: 'pager' }, prev, pageLabel, next));
  const panel = h('section', { class: 'results', 'aria-label': 'Results' }, bar, body);

  function draw() {
    for (const b of tabs.children) b.setAttribute('aria-pressed', String(b.dataset.view === view));
    const { docs, first } = current;
    if (view === 'table') mount(body, renderTable(docs));
    else if (view === 'documents') mount(body, renderDocuments(docs, first));
    else mount(body, h('pre', { class: 'json', tabindex: 0 }, stringifyJson(docs, 2)));
  }

  // show(docs, {first, total, hasNext, hasPrev, ms, onNext, onPrev})
  panel.show = (docs, o = {}) => {
    current = { docs, first: o.first || 0 };
    const from = docs.length ? current.first + 1 : 0;
    const to = current.first + docs.length;
    const total = o.total !== undefined ? ` of ${o.total}` : (o.hasNext ? '+' : '');
    info.textContent = `${docs.length} document${docs.length === 1 ? '' : 's'} · rows ${from}–${to}${total}` +
      (o.ms !== undefined ? ` · ${o.ms} ms` : '');
    pageLabel.textContent = `page ${Math.floor(current.first / Math.max(1, o.pageSize || docs.length || 1)) + 1}`;
    prev.disabled = !o.hasPrev;
    next.disabled = !o.hasNext;
    prev.onclick = o.onPrev || null;
    next.onclick = o.onNext || null;
    draw();
  };
  panel.clearResults = () => {
    current = { docs: [], first: 0 };
    info.textContent = '';
    pageLabel.textContent = '';
    prev.disabled = next.disabled = true;
    prev.onclick = next.onclick = null;
    body.replaceChildren();
  };
  return panel;
}
