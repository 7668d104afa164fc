// Query results: the same documents as a table, as documents and as JSON,
// one page at a time. Rendering builds rows in a fragment and sets text
// only, so a page of 1,000 documents is drawn in one layout pass.
import { h, mount, cellText } from './00_dom.js';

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

export function renderTable(docs) {
  const cols = columnsOf(docs);
  const scalar = !cols.length;
  const thead = h('thead', {}, h('tr', {}, h('th', { scope: 'col', class: 'rownum' }, '#'),
    scalar ? h('th', { scope: 'col' }, 'value') : cols.map((c) => h('th', { scope: 'col' }, c))));
  const tbody = document.createElement('tbody');
  const frag = document.createDocumentFragment();
  docs.forEach((d, i) => {
    const tr = document.createElement('tr');
    const n = document.createElement('td');
    n.className = 'rownum';
    n.textContent = String(i + 1);
    tr.appendChild(n);
    if (scalar) {
      const td = document.createElement('td');
      td.textContent = cellText(d);
      tr.appendChild(td);
    } else {
      for (const c of cols) {
        const td = document.createElement('td');
        const v = d == null ? undefined : d[c];
        const text = cellText(v);
        td.textContent = text;
        if (v !== null && typeof v === 'object') td.className = 'nested';
        else if (typeof v === 'number') td.className = 'num';
        if (text.length > 60) td.title = text;
        tr.appendChild(td);
      }
    }
    frag.appendChild(tr);
  });
  tbody.appendChild(frag);
  return h('div', { class: 'table-wrap results-table' }, h('table', { class: 'grid' }, thead, tbody));
}

export function renderDocuments(docs, first = 0) {
  const list = h('ol', { class: 'documents', start: first + 1 });
  const frag = document.createDocumentFragment();
  for (const d of docs) frag.appendChild(h('li', {}, h('pre', { class: 'json', tabindex: 0 }, JSON.stringify(d, null, 2))));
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
  const tabs = h('div', { class: 'segmented', role: 'tablist', 'aria-label': 'Result view' },
    views.map((v) => h('button', {
      type: 'button', role: 'tab', 'aria-selected': String(v === view), dataset: { view: v },
      onclick: () => { view = v; draw(); },
    }, v[0].toUpperCase() + v.slice(1))));
  const prev = h('button', { type: 'button', class: 'small', 'aria-label': 'Previous page' }, '‹ Prev');
  const next = h('button', { type: 'button', class: 'small', 'aria-label': 'Next page' }, 'Next ›');
  const pageLabel = h('span', { class: 'page' });
  const bar = h('div', { class: 'results-bar' }, tabs, info, h('span', { class: 'pager' }, prev, pageLabel, next));
  const panel = h('section', { class: 'results', 'aria-label': 'Results' }, bar, body);

  function draw() {
    for (const b of tabs.children) b.setAttribute('aria-selected', String(b.dataset.view === view));
    const { docs, first } = current;
    if (view === 'table') mount(body, renderTable(docs));
    else if (view === 'documents') mount(body, renderDocuments(docs, first));
    else mount(body, h('pre', { class: 'json', tabindex: 0 }, JSON.stringify(docs, null, 2)));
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
  panel.clearResults = () => { current = { docs: [], first: 0 }; info.textContent = ''; body.replaceChildren(); };
  return panel;
}
