// Left pane: the services the workbench knows, and the stores and indexes
// of the selected one. Schema dialogs open from here too.
import { h, mount } from './00_dom.js';
import { state, update, subscribe, rememberService } from './01_store.js';
import { get, post } from './02_api.js';
import { badge, dialog, field, toast, confirmDanger } from './03_widgets.js';
import { createStoreDialog, createIndexDialog, dropSchema } from './13_schema.js';
import { openInQuery } from './12_query.js';

// Reloads the services: the pool's view (/api/databases) merged with the
// process status (/api/services).
export async function refreshServices() {
  const [dbs, status] = await Promise.all([
    get('/api/databases'),
    get('/api/services').catch(() => []),
  ]);
  const byName = new Map((Array.isArray(status) ? status : []).map((s) => [s.name, s]));
  const services = (Array.isArray(dbs) ? dbs : []).map((d) => ({ ...(byName.get(d.name) || {}), ...d }));
  for (const s of byName.values()) if (!services.some((d) => d.name === s.name)) services.push({ ...s, connected: false });
  if (state.service && !services.some((s) => s.name === state.service)) update({ services, service: '' });
  else update({ services });
  return services;
}

// Stores that could not be read are not an empty list: the pane says why
// instead, and never keeps an earlier service's stores under this one.
export async function refreshStores() {
  if (!state.service) { update({ stores: [], storesError: '' }); return; }
  const svc = state.services.find((s) => s.name === state.service);
  if (svc && !svc.connected) {
    update({ stores: [], storesError: `Not connected to ${state.service}: its stores cannot be read. Connect to it first.` });
    return;
  }
  try {
    const r = await get('/api/left-pane', { service: state.service });
    update({ stores: r.stores || [], storesError: '' });
  } catch (e) {
    update({ stores: [], storesError: e.message });
    throw e;
  }
}

export async function connectServiceDialog(name) {
  const uid = h('input', { value: 'admin', autocomplete: 'off' });
  const key = h('input', { type: 'password', autocomplete: 'off' });
  const v = await dialog(`Connect to ${name}`,
    h('div', {}, h('p', { class: 'muted' }, 'Leave the key empty to use the credentials stored with the service.'),
      field('User', uid), field('Key', key)),
    [{ label: 'Cancel', value: 'cancel' }, { label: 'Connect', value: 'ok', primary: true }]);
  if (!v) return;
  try {
    const r = await post('/api/connect', { service: name, uid: uid.value, key: key.value });
    toast(`Connected to ${name} (${r.role || 'read_only'})`);
    await refreshServices();
    await refreshStores();
  } catch (e) { toast(e.message, 'error'); }
}

function serviceItem(s) {
  const selected = s.name === state.service;
  return h('li', { class: 'service-item' + (selected ? ' selected' : '') },
    h('button', {
      type: 'button', class: 'tree-button', 'aria-current': selected ? 'true' : null,
      title: s.connected ? `${s.name} · ${s.role || 'connected'}` : `${s.name} · not connected`,
      onclick: () => rememberService(s.name),
    },
    h('span', { class: 'dot ' + (s.status === 'running' ? 'on' : (s.status ? 'off' : 'unknown')), 'aria-hidden': 'true' }),
    h('span', { class: 'name' }, s.name),
    s.connected ? null : h('span', { class: 'tag' }, 'offline')),
    s.connected ? null : h('button', { type: 'button', class: 'link small', onclick: () => connectServiceDialog(s.name) }, 'Connect'));
}

export function storeItem(store) {
  const open = h('details', { class: 'store', open: true },
    h('summary', {},
      h('button', {
        type: 'button', class: 'tree-button store-name', title: store.description || store.ns,
        onclick: (e) => { e.preventDefault(); openInQuery(store.ns); },
      }, h('span', { class: 'icon', 'aria-hidden': 'true' }, '▤'), store.ns),
      // A store whose drop has begun answers nothing until it is gone.
      store.status && store.status !== 'ok' ? h('span', { class: 'tag' }, store.status) : null,
      h('span', { class: 'row-actions' },
        h('button', { type: 'button', class: 'icon-button', title: `New index on ${store.ns}`, 'aria-label': `New index on ${store.ns}`, onclick: (e) => { e.preventDefault(); createIndexDialog(store.ns); } }, '+'),
        h('button', { type: 'button', class: 'icon-button danger', title: `Drop store ${store.ns}`, 'aria-label': `Drop store ${store.ns}`, onclick: (e) => { e.preventDefault(); dropSchema('drop-store', store.ns); } }, '×'))),
    h('ul', { class: 'indexes' }, (store.indexes || []).map((ix) =>
      h('li', { class: 'index-item', title: `${ix.field} · ${ix.field_type}${ix.unique ? ' · unique' : ''}` },
        h('span', { class: 'icon', 'aria-hidden': 'true' }, ix.unique ? '◆' : '◇'),
        h('span', { class: 'name' }, ix.short), h('span', { class: 'tag' }, ix.field_type),
        // Serves no query until the server has filled it.
        ix.status === 'building' ? h('span', { class: 'tag warn', title: 'Being built: serves no query until ready' }, 'building') : null,
        h('button', { type: 'button', class: 'icon-button danger', 'aria-label': `Drop index ${ix.ns}`, title: `Drop index ${ix.ns}`, onclick: () => dropSchema('drop-index', ix.ns) }, '×')))));
  return h('li', {}, open);
}

export function leftPane() {
  const services = h('ul', { class: 'tree services-list', 'aria-label': 'Services' });
  const stores = h('ul', { class: 'tree stores-list', 'aria-label': 'Stores' });
  const storesTitle = h('h3', {}, 'Stores');
  const drawServices = () => mount(services, state.services.length
    ? state.services.map(serviceItem)
    : h('li', { class: 'muted' }, 'No services yet. Deploy one.'));
  const drawStores = () => {
    storesTitle.textContent = state.service ? `Stores · ${state.service}` : 'Stores';
    mount(stores, !state.service
      ? h('li', { class: 'muted' }, 'Choose a service.')
      : state.storesError
        ? h('li', { class: 'muted error-text', role: 'status' }, state.storesError)
        : (state.stores.length ? state.stores.map(storeItem) : h('li', { class: 'muted' }, 'No stores.')));
  };
  const pane = h('nav', { class: 'pane', 'aria-label': 'Services and stores' },
    h('div', { class: 'pane-head' }, h('h3', {}, 'Services'),
      h('button', { type: 'button', class: 'icon-button', title: 'Reload', 'aria-label': 'Reload services',
        onclick: () => refreshServices().then(refreshStores).catch((e) => toast(e.message, 'error')) }, '↻')),
    services,
    h('div', { class: 'pane-head' }, storesTitle,
      h('button', { type: 'button', class: 'icon-button', id: 'pane-new-store', title: 'New store', 'aria-label': 'New store', onclick: () => createStoreDialog() }, '+')),
    stores);
  drawServices();
  drawStores();
  // A status refresh redraws the services only, so stores folded away stay so.
  subscribe((s, patch) => {
    if ('services' in patch || 'service' in patch) drawServices();
    if ('stores' in patch || 'storesError' in patch || 'service' in patch) drawStores();
  });
  return pane;
}
