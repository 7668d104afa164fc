// The application shell: connect or main layout, navigation by URL hash
// (reload and back work), keyboard shortcuts, and start-up.
import { h, mount, $ } from './00_dom.js';
import { state, update, subscribe, rememberedService } from './01_store.js';
import { setUnauthenticatedHandler } from './02_api.js';
import { toast } from './03_widgets.js';
import { connectScreen, loadStatus, logout } from './10_connect.js';
import { leftPane, refreshServices, refreshStores } from './11_pane.js';
import { queryScreen } from './12_query.js';
import { schemaScreen } from './13_schema.js';
import { deployScreen } from './14_deploy.js';
import { servicesScreen } from './15_services.js';
import { adminScreen } from './16_admin.js';
import { backupsScreen } from './17_backups.js';
import { schedulesScreen } from './18_schedules.js';
import { eximScreen } from './19_exim.js';
import { monitorScreen } from './20_monitor.js';
import { logsScreen } from './21_logs.js';

const kScreens = [
  { id: 'query', label: 'Query', render: queryScreen },
  { id: 'schema', label: 'Schema', render: schemaScreen },
  { id: 'deploy', label: 'Deploy', render: deployScreen },
  { id: 'services', label: 'Services', render: servicesScreen },
  { id: 'admin', label: 'Admin', render: adminScreen },
  { id: 'backups', label: 'Backups', render: backupsScreen },
  { id: 'schedules', label: 'Schedules', render: schedulesScreen },
  { id: 'exim', label: 'Export / Import', render: eximScreen },
  { id: 'monitor', label: 'Monitor', render: monitorScreen },
  { id: 'logs', label: 'Logs', render: logsScreen },
];

const root = () => document.getElementById('app');
let mainEl = null;

function screenFromHash() {
  const id = (location.hash.match(/^#\/([\w-]+)/) || [])[1];
  return kScreens.find((s) => s.id === id) || kScreens[0];
}

function showScreen() {
  if (!state.connected || !mainEl) return;
  const screen = screenFromHash();
  update({ screen: screen.id });
  for (const a of document.querySelectorAll('.tabs a')) {
    if (a.dataset.screen === screen.id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const heading = h('h1', { tabindex: -1, class: 'screen-title' }, screen.label);
  let body;
  try { body = screen.render(); } catch (e) { body = h('div', { class: 'notice error', role: 'alert' }, `This screen failed: ${e.message}`); }
  mount(mainEl, h('div', { class: 'screen', id: `screen-${screen.id}` }, heading, body));
  document.title = `${screen.label} · Orvane Workbench`;
}

function shell() {
  const tabs = h('ul', { class: 'tabs', role: 'list' }, kScreens.map((s, i) =>
    h('li', {}, h('a', { href: `#/${s.id}`, dataset: { screen: s.id }, title: i < 9 ? `${s.label} (Alt+${i + 1})` : s.label }, s.label))));
  const logoutButton = h('button', {
    type: 'button', class: 'ghost', id: 'logout',
    onclick: async () => {
      try { await logout(); } catch (e) { toast(e.message, 'error'); update({ connected: false }); }
      render();
    },
  }, 'Log out');
  mainEl = h('main', { class: 'main', id: 'main' });
  return h('div', { class: 'layout' },
    h('header', { class: 'topbar' },
      h('div', { class: 'brand' }, h('span', { class: 'logo', 'aria-hidden': 'true' }, '◆'), 'Orvane Workbench'),
      h('nav', { 'aria-label': 'Screens' }, tabs),
      h('div', { class: 'who' }, h('span', { class: 'muted' }, `${state.role || 'standalone'} · v${state.version}`), logoutButton)),
    leftPane(),
    mainEl);
}

export function render() {
  const el = root();
  if (!state.connected) {
    mainEl = null;
    mount(el, connectScreen(async () => { await afterConnect(); }));
    return;
  }
  mount(el, shell());
  showScreen();
}

// Service status in the left pane follows the processes while connected.
const kServicesRefreshMs = 15000;
let servicesTimer = 0;

async function afterConnect() {
  render();
  clearInterval(servicesTimer);
  servicesTimer = setInterval(() => {
    if (!state.connected) clearInterval(servicesTimer);
    else if (!document.hidden) refreshServices().catch(() => {});
  }, kServicesRefreshMs);
  try {
    await refreshServices();
    const remembered = rememberedService();
    if (!state.service && remembered && state.services.some((s) => s.name === remembered)) update({ service: remembered });
    await refreshStores();
  } catch (e) { toast(e.message, 'error'); }
}

function onKey(e) {
  if (!state.connected) return;
  if (e.altKey && !e.ctrlKey && !e.metaKey && /^[1-9]$/.test(e.key)) {
    const s = kScreens[Number(e.key) - 1];
    if (s) { e.preventDefault(); location.hash = `#/${s.id}`; }
  }
}

export async function start() {
  setUnauthenticatedHandler(() => {
    if (state.connected) { update({ connected: false }); render(); toast('The workbench is not connected to its system database any more.', 'error'); }
  });
  window.addEventListener('hashchange', () => { showScreen(); const t = $('.screen-title'); if (t) t.focus(); });
  document.addEventListener('keydown', onKey);
  subscribe((s, patch) => {
    if ('service' in patch && s.connected) refreshStores().catch((e) => toast(e.message, 'error'));
  });
  try {
    await loadStatus();
  } catch (e) {
    mount(root(), h('main', { class: 'connect screen' }, h('div', { class: 'card connect-card' },
      h('h1', {}, 'Orvane Workbench'), h('div', { class: 'notice error', role: 'alert' }, e.message),
      h('button', { type: 'button', class: 'primary', onclick: () => start() }, 'Try again'))));
    return;
  }
  if (state.connected) await afterConnect(); else render();
}

start();
