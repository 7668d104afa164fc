// Status of services and apps with their lifecycle actions. The lists are
// read again every few seconds while the screen is open.
import { h, mount, fmtBytes } from './00_dom.js';
import { get, post, kLongTimeoutMs } from './02_api.js';
import { messageArea, runWork, table, badge, confirmDanger, toast } from './03_widgets.js';
import { refreshServices } from './11_pane.js';

const kRefreshMs = 5000;

// Undeploy stops the service and removes its records; its folder, data
// included, stays where it is until a new deploy of the name moves it aside
// (or its app, folder and all, is deleted).
export function undeployQuestion(row) {
  const folder = (row.app ? `apps/${row.app}/services/` : 'services/') + row.name;
  return `Stop ${row.name} and remove it from the workbench? Its files stay on disk, in ${folder} ` +
    `under the workbench's data directory${row.app ? ' (until the app is deleted)' : ''}; ` +
    'a later deploy of this name moves them aside and starts afresh.';
}

// The module front's port, and when it was not serving after the latest
// start or restart, that and the server's reason.
export function frontCell(row) {
  const port = row.wasm_port ? String(row.wasm_port) : '-';
  if (!row.front_error) return port;
  return h('span', {}, port + ' ', h('span', { class: 'badge s-failed', title: row.front_error }, 'not serving'),
    h('small', { class: 'muted front-error' }, ' ' + row.front_error));
}

// The process state, and when the workbench refused its latest start (a
// port another service holds), why.
export function statusCell(row) {
  if (!row.start_error) return badge(row.status);
  return h('span', {}, badge(row.status), h('small', { class: 'muted start-error' }, ' ' + row.start_error));
}

export function servicesScreen() {
  const messages = messageArea();
  const svcBox = h('div', { id: 'services-table' });
  const appBox = h('div', { id: 'apps-table' });

  async function serviceAction(button, row, action) {
    if (action === 'undeploy' && !await confirmDanger('Undeploy service', undeployQuestion(row), 'Undeploy')) return;
    const r = await runWork(button, messages, `${action} ${row.name}`, (signal) =>
      post('/api/deploy', { action, name: row.name, app: row.app || '' }, { signal, timeoutMs: kLongTimeoutMs }));
    if (r) {
      messages.show(r.message ? 'info' : 'ok', r.message ? `${row.name}: ${r.message}` : `${row.name}: ${action} done.`);
      draw();
      refreshServices().catch(() => {});
    }
  }

  async function appAction(button, row, action) {
    const r = await runWork(button, messages, `${action} ${row.name}`, (signal) =>
      post('/api/app-lifecycle', { action, app: row.name }, { signal, timeoutMs: kLongTimeoutMs }));
    if (r) { messages.show('ok', `${row.name}: ${r.status || action}${r.pid ? ' (pid ' + r.pid + ')' : ''}`); draw(); }
  }

  const actionButtons = (row, actions, fn) => h('span', { class: 'row-actions' }, actions.map((a) => {
    const b = h('button', { type: 'button', class: 'small' + (a === 'undeploy' ? ' danger' : ''), dataset: { action: a, name: row.name } }, a);
    b.addEventListener('click', () => fn(b, row, a));
    return b;
  }));

  async function draw() {
    try {
      const [services, apps] = await Promise.all([get('/api/services'), get('/api/apps')]);
      mount(svcBox, table([
        { key: 'name', label: 'Service' }, { key: 'app', label: 'App' }, { key: 'service_type', label: 'Type' },
        { key: 'status', label: 'Status', render: statusCell },
        { key: 'port', label: 'Port' },
        { key: 'wasm_port', label: 'Front', render: frontCell },
        { key: 'pid', label: 'PID', render: (r) => r.pid || '-' },
        { key: 'cpu_percent', label: 'CPU', render: (r) => `${Number(r.cpu_percent || 0).toFixed(1)} %` },
        { key: 'rss_mb', label: 'Memory', render: (r) => fmtBytes(Number(r.rss_mb || 0) * 1048576) },
        { key: 'x', label: 'Actions', render: (r) => r.name === 'systemdb' ? h('span', { class: 'muted' }, 'system database')
          : actionButtons(r, ['start', 'stop', 'restart', 'undeploy'], serviceAction) },
      ], Array.isArray(services) ? services : [], { empty: 'No services deployed.' }));
      mount(appBox, table([
        { key: 'name', label: 'App' }, { key: 'port', label: 'Port' },
        { key: 'shell_status', label: 'Program', render: (r) => badge(r.shell_status) },
        { key: 'shell_pid', label: 'PID', render: (r) => r.shell_pid || '-' },
        { key: 'services', label: 'Services', render: (r) => (r.services || []).map((s) => s.name).join(', ') || '-' },
        { key: 'x', label: 'Actions', render: (r) => actionButtons(r, ['start', 'stop', 'restart'], appAction) },
      ], apps.apps || [], { empty: 'No apps.' }));
    } catch (e) { messages.error(e); }
  }

  draw();
  const timer = setInterval(() => { if (!svcBox.isConnected) clearInterval(timer); else if (!document.hidden) draw(); }, kRefreshMs);
  return h('div', { class: 'screen-body' },
    h('div', { class: 'toolbar' }, h('button', { type: 'button', onclick: () => { draw(); toast('Refreshed'); } }, '↻ Refresh'),
      h('small', { class: 'muted' }, `refreshes every ${kRefreshMs / 1000} s`)),
    messages, h('h2', {}, 'Database services'), svcBox, h('h2', {}, 'Apps'), appBox);
}
