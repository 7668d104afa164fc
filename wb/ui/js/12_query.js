// orql query editor: runs statements against the selected service and
// shows the documents with counts and paging. Statements without their own
// limit, skip or mutation are paged by the server (limit and skip appended).
import { h } from './00_dom.js';
import { state } from './01_store.js';
import { post } from './02_api.js';
import { messageArea, runWork, selectBox, servicePicker, needService, dialog, field, toast } from './03_widgets.js';
import { resultsPanel } from './06_results.js';
import { maybeJson } from './00_dom.js';
import { compactJson, parseJson, stringifyJson } from './00_json.js';

const kOwnPaging = /\.(limit|skip|get|count|insert|set|delete|aggregate|groupBy|after)\s*\(/;

// The statement as sent for one page: limit one more than the page to learn
// whether another page follows.
export function pagedStatement(text, pageSize, offset) {
  const stmt = text.trim().replace(/;+\s*$/, '');
  if (kOwnPaging.test(stmt)) return { stmt, paged: false };
  return { stmt: stmt + `.limit(${pageSize + 1})` + (offset ? `.skip(${offset})` : ''), paged: true };
}

// A statement as its store and its chain of operations, each with its own
// text (".filter(a = 1)"); null without a store name or when a quote or
// bracket does not close.
// The chain ends where the server's parser ends it: at the first thing
// that is not ".name(...)".
export function splitStatement(text) {
  const s = text.trim().replace(/;+\s*$/, '');
  const head = /^([A-Za-z_]\w*)/.exec(s);
  if (!head) return null;
  const ops = [];
  const opStart = /\s*\.\s*([A-Za-z_]\w*)\s*\(/y;
  let i = head[0].length;
  for (;;) {
    opStart.lastIndex = i;
    const m = opStart.exec(s);
    if (!m) break;
    let j = i + m[0].length;
    let depth = 1;
    let quote = '';
    for (; j < s.length && depth; j++) {
      const c = s[j];
      if (quote) {
        if (c === '\\') j++;
        else if (c === quote) quote = '';
      } else if (c === '"' || c === "'") quote = c;
      else if ('([{'.includes(c)) depth++;
      else if (')]}'.includes(c)) depth--;
    }
    if (depth || quote) return null;
    ops.push({ name: m[1], text: s.slice(i, j).trim() });
    i = j;
  }
  return { store: head[1], ops };
}

// Operations that shape, page or change what a statement's filter
// selects; a count leaves them out. Others (filter, get, and names the
// server will refuse) are kept.
const kNotCounted = new Set(['limit', 'skip', 'orderBy', 'pluck', 'after', 'count', 'groupBy', 'aggregate', 'set', 'delete']);

// The statement that counts what `text`'s filter selects: {stmt, changes}
// (changes: `text` would change documents, which the count never does),
// or {error} saying why there is nothing to count.
export function countStatement(text) {
  const st = splitStatement(text);
  if (!st) return { error: 'the statement does not parse: it starts with a store name and closes every quote and bracket' };
  const names = st.ops.map((o) => o.name);
  if (names.includes('insert')) return { error: 'an insert selects no documents, so there is nothing to count' };
  const kept = st.ops.filter((o) => !kNotCounted.has(o.name)).map((o) => o.text);
  return { stmt: st.store + kept.join('') + '.count()', changes: names.includes('set') || names.includes('delete') };
}

export async function runQuery(service, query, signal) {
  const r = await post('/api/query', { service, query }, { signal });
  const data = maybeJson(r.data);
  return Array.isArray(data) ? data : (data === undefined || data === '' ? [] : [data]);
}

let lastText = '';
let pendingRun = false;
let active = null;  // {editor, run} of the query screen on display

// Puts a statement into the editor and runs it, opening the screen first.
export function openInQuery(text) {
  lastText = text;
  if (active && active.editor.isConnected) {
    active.editor.value = text;
    active.run();
  } else {
    pendingRun = true;
    location.hash = '#/query';
  }
}

export function queryScreen() {
  const messages = messageArea();
  const editor = h('textarea', {
    id: 'query-editor', class: 'editor', spellcheck: 'false', rows: 6, 'aria-label': 'orql statement',
    placeholder: "orders.filter(status = 'paid' and total >= 100).orderBy(created, desc)",
  });
  editor.value = lastText;
  const pageSize = selectBox(['25', '50', '100', '500', '1000'], '50', { 'aria-label': 'Page size', id: 'page-size' });
  const run = h('button', { type: 'button', class: 'primary', id: 'run-query', title: 'Run (Ctrl+Enter)' }, '▶ Run');
  const count = h('button', { type: 'button', id: 'count-query' }, 'Count');
  const insert = h('button', { type: 'button', id: 'insert-doc' }, 'Insert document');
  const results = resultsPanel();
  const countOut = h('span', { class: 'count-out', 'aria-live': 'polite' });

  async function runPage(offset) {
    const service = needService(messages);
    if (!service) return;
    lastText = editor.value;
    if (!editor.value.trim()) { messages.show('error', 'Write a statement first, e.g. orders.filter(total > 10).'); return; }
    const size = Number(pageSize.value);
    const { stmt, paged } = pagedStatement(editor.value, size, offset);
    const t0 = performance.now();
    const docs = await runWork(run, messages, 'Running query', (signal) => runQuery(service, stmt, signal));
    // The rows of an earlier statement would stand under this one's error
    // as if they were its answer.
    if (!docs) { results.clearResults(); countOut.textContent = ''; return; }
    const ms = Math.round(performance.now() - t0);
    if (paged) {
      const hasNext = docs.length > size;
      results.show(docs.slice(0, size), {
        first: offset, hasNext, hasPrev: offset > 0, ms, pageSize: size,
        onNext: () => runPage(offset + size), onPrev: () => runPage(Math.max(0, offset - size)),
      });
    } else {
      showLocal(docs, 0, size, ms);
    }
  }

  function showLocal(all, first, size, ms) {
    results.show(all.slice(first, first + size), {
      first, total: all.length, hasNext: first + size < all.length, hasPrev: first > 0, ms, pageSize: size,
      onNext: () => showLocal(all, first + size, size, ms), onPrev: () => showLocal(all, Math.max(0, first - size), size, ms),
    });
  }

  // Counts what the statement's filter selects; a delete or set in it is
  // not run.
  async function runCount() {
    const service = needService(messages);
    if (!service) return;
    countOut.textContent = '';
    if (!editor.value.trim()) { messages.show('error', 'Write a statement first, e.g. orders.filter(total > 10).'); return; }
    const c = countStatement(editor.value);
    if (c.error) { messages.show('error', 'Nothing to count: ' + c.error + '.'); return; }
    const docs = await runWork(count, messages, 'Counting', (signal) => runQuery(service, c.stmt, signal));
    if (!docs) return;
    const d = docs[0];
    const isNumber = (v) => typeof v === 'number' || typeof v === 'bigint';
    const n = d && typeof d === 'object' ? Object.values(d).find(isNumber) : d;
    countOut.textContent = (n !== undefined ? `count: ${n}` : `count: ${stringifyJson(docs)}`) +
      (c.changes ? ' (selected by its filter; nothing was changed)' : '');
  }

  async function insertDialog() {
    const service = needService(messages);
    if (!service) return;
    const store = (editor.value.match(/^\s*([A-Za-z_][\w]*)/) || [])[1] || (state.stores[0] && state.stores[0].ns) || '';
    const storeIn = h('input', { value: store, autocomplete: 'off' });
    const doc = h('textarea', { class: 'editor', rows: 8, spellcheck: 'false' });
    doc.value = '{\n  \n}';
    const v = await dialog(`Insert into ${service}`, h('div', {}, field('Store', storeIn), field('Document (JSON)', doc)),
      [{ label: 'Cancel', value: 'cancel' }, { label: 'Insert', value: 'ok', primary: true }]);
    if (!v) return;
    let text;
    // Numbers go on exactly as typed, or not at all: the text is checked,
    // then sent as written (a value read into JavaScript would lose 2.0's
    // point, -0.0's sign and 1e2's exponent).
    try { parseJson(doc.value, { strict: true }); text = compactJson(doc.value); } catch (e) {
      messages.show('error', (e instanceof RangeError ? 'The document cannot be stored as written: ' : 'The document is not valid JSON: ') + e.message);
      return;
    }
    const out = await runWork(insert, messages, 'Inserting', (signal) => runQuery(service, `${storeIn.value}.insert(${text})`, signal));
    if (out) { toast('Document inserted'); results.show(out, { ms: undefined }); }
  }

  run.addEventListener('click', () => runPage(0));
  count.addEventListener('click', runCount);
  insert.addEventListener('click', insertDialog);
  editor.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') { e.preventDefault(); runPage(0); }
  });
  active = { editor, run: () => runPage(0) };
  setTimeout(() => {
    editor.focus();
    if (pendingRun) { pendingRun = false; runPage(0); }
  }, 0);

  return h('div', { class: 'screen-body query' },
    h('div', { class: 'toolbar' }, h('label', {}, 'Service '), servicePicker(),
      h('span', { class: 'spacer' }), h('label', { for: 'page-size' }, 'Page size '), pageSize),
    editor,
    h('div', { class: 'toolbar' }, run, count, insert, countOut,
      h('span', { class: 'spacer' }),
      h('small', { class: 'muted' }, 'Ctrl+Enter runs · store.filter(a = 1 and b > 2).orderBy(a, desc).pluck(a, b)')),
    messages, results);
}
