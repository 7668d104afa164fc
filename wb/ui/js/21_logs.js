// Logs: the log files of each service, a window of lines, search, and
// follow (new lines appended as the file grows).
import { h, mount, fmtBytes } from './00_dom.js';
import { get } from './02_api.js';
import { field, messageArea, runWork, table, selectBox } from './03_widgets.js';

const kFollowMs = 2000;

export function logsScreen() {
  const messages = messageArea();
  const tree = h('ul', { class: 'tree' });
  const files = h('div');
  const out = h('pre', { class: 'log', tabindex: 0, 'aria-label': 'Log lines', id: 'log-lines' });
  const title = h('h2', {}, 'Log');
  const lines = selectBox(['100', '500', '1000', '5000'], '500', { 'aria-label': 'Lines' });
  const follow = h('input', { type: 'checkbox', id: 'log-follow' });
  const q = h('input', { type: 'search', placeholder: 'Search (exact text)', 'aria-label': 'Search the log' });
  const reload = h('button', { type: 'button' }, 'Reload');
  let sel = { service: '', file: '' };
  let total = 0;
  let timer = null;

  async function loadTree() {
    try {
      const r = await get('/api/logs');
      mount(tree, (r.apps || []).map((a) => h('li', {}, h('strong', {}, a.name),
        h('ul', {}, (a.services || []).map((s) => h('li', {}, h('button', { type: 'button', class: 'tree-button', onclick: () => pickService(s) }, s)))))));
      if (!(r.apps || []).length) mount(tree, h('li', { class: 'muted' }, 'No services.'));
    } catch (e) { messages.error(e); }
  }

  async function pickService(service) {
    sel = { service, file: '' };
    try {
      const r = await get('/api/logs', { service });
      mount(files, table([
        { key: 'name', label: 'File', render: (f) => h('button', { type: 'button', class: 'link', onclick: () => openFile(f.name) }, f.name) },
        { key: 'size', label: 'Size', render: (f) => fmtBytes(f.size) },
        { key: 'modified', label: 'Modified (UTC)', render: (f) => new Date(f.modified * 1000).toISOString().slice(5, 16).replace('T', ' ') },
      ], r.files || [], { empty: 'No log files.' }));
    } catch (e) { messages.error(e); }
  }

  // The last `lines` lines: ask for the count first, then the window.
  async function openFile(file) {
    sel.file = file;
    title.textContent = `${sel.service} / ${file}`;
    q.value = '';
    await runWork(reload, messages, 'Reading log', async (signal) => {
      const head = await get('/api/logs', { service: sel.service, file, offset: 0, limit: 0 }, { signal });
      const n = Number(lines.value);
      total = Number(head.total_lines) || 0;
      const r = await get('/api/logs', { service: sel.service, file, offset: Math.max(0, total - n), limit: n }, { signal });
      total = Number(r.total_lines) || total;
      out.textContent = r.content || '';
      out.scrollTop = out.scrollHeight;
    });
  }

  async function followTick() {
    if (!out.isConnected) { clearInterval(timer); return; }
    if (!follow.checked || !sel.file || q.value || document.hidden) return;
    try {
      const r = await get('/api/logs', { service: sel.service, file: sel.file, offset: total, limit: 5000 });
      const n = Number(r.total_lines) || 0;
      if (n < total) { openFile(sel.file); return; }  // rotated or truncated
      if (r.content) {
        const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
        out.appendChild(document.createTextNode(r.content));
        if (atEnd) out.scrollTop = out.scrollHeight;
      }
      total = n;
    } catch (e) { messages.error(e); follow.checked = false; }
  }

  async function search() {
    if (!sel.file) { messages.show('error', 'Open a log file first.'); return; }
    if (!q.value) { openFile(sel.file); return; }
    const r = await runWork(reload, messages, 'Searching', (signal) => get('/api/logs', { service: sel.service, file: sel.file, q: q.value }, { signal }));
    if (r) { out.textContent = r.content || ''; messages.show('info', `${r.total_lines || 0} matching lines${Number(r.total_lines) >= 500 ? ' (first 500)' : ''}.`); }
  }

  q.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); search(); } });
  reload.addEventListener('click', () => sel.file && openFile(sel.file));
  lines.addEventListener('change', () => sel.file && openFile(sel.file));
  timer = setInterval(followTick, kFollowMs);
  loadTree();
  return h('div', { class: 'screen-body logs' },
    messages,
    h('div', { class: 'cards logs-layout' },
      h('div', { class: 'card' }, h('h2', {}, 'Services'), tree, h('h2', {}, 'Files'), files),
      h('div', { class: 'card wide' }, title,
        h('div', { class: 'toolbar' }, h('label', { class: 'check' }, follow, ' Follow'), field('Lines', lines), q, reload), out)));
}
