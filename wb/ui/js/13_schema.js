// Schema changes: create and drop stores and indexes of the selected
// service, from dialogs (left pane) and from the schema screen.
import { h, mount } from './00_dom.js';
import { state, subscribeWhile } from './01_store.js';
import { post } from './02_api.js';
import { dialog, field, selectBox, toast, confirmDanger, messageArea, runWork, table, servicePicker, needService } from './03_widgets.js';
import { refreshStores } from './11_pane.js';

export const kFieldTypes = ['String', 'U32', 'U64', 'I32', 'I64', 'F32', 'F64', 'Boolean'];

export async function schemaChange(form) {
  await post('/api/schema', { service: state.service, ...form });
  await refreshStores();
}

function storeForm() {
  const ns = h('input', { name: 'ns', required: true, autocomplete: 'off', pattern: '[A-Za-z_][A-Za-z0-9_]*' });
  const description = h('input', { name: 'description', autocomplete: 'off' });
  return { ns, description, body: h('div', {}, field('Store name', ns), field('Description', description)) };
}

function indexForm(store) {
  const storeSel = selectBox(state.stores.map((s) => s.ns), store, { name: 'store' });
  const name = h('input', { name: 'index', required: true, autocomplete: 'off' });
  const fieldName = h('input', { name: 'field', required: true, autocomplete: 'off' });
  const type = selectBox(kFieldTypes, 'String', { name: 'field_type' });
  const unique = h('input', { type: 'checkbox', name: 'unique' });
  const description = h('input', { name: 'description', autocomplete: 'off' });
  fieldName.addEventListener('input', () => { if (!name.dataset.touched) name.value = fieldName.value ? 'by_' + fieldName.value.replace(/\W+/g, '_') : ''; });
  name.addEventListener('input', () => { name.dataset.touched = '1'; });
  const values = () => ({
    action: 'create-index', ns: `${storeSel.value}.${name.value}`, field: fieldName.value,
    field_type: type.value, unique: unique.checked ? 'true' : 'false', description: description.value,
  });
  return {
    storeSel, name, fieldName, values,
    body: h('div', {}, field('Store', storeSel), field('Field', fieldName), field('Index name', name),
      field('Field type', type), h('label', { class: 'check' }, unique, ' Unique'), field('Description', description)),
  };
}

export async function createStoreDialog() {
  if (!state.service) { toast('Choose a service first.', 'error'); return; }
  const f = storeForm();
  const v = await dialog(`New store in ${state.service}`, f.body,
    [{ label: 'Cancel', value: 'cancel' }, { label: 'Create store', value: 'ok', primary: true }]);
  if (!v) return;
  try {
    await schemaChange({ action: 'create-store', ns: f.ns.value, description: f.description.value });
    toast(`Store ${f.ns.value} created`);
  } catch (e) { toast(e.message, 'error'); }
}

export async function createIndexDialog(store) {
  if (!state.service) { toast('Choose a service first.', 'error'); return; }
  const f = indexForm(store);
  const v = await dialog(`New index in ${state.service}`, f.body,
    [{ label: 'Cancel', value: 'cancel' }, { label: 'Create index', value: 'ok', primary: true }]);
  if (!v) return;
  try {
    const values = f.values();
    await schemaChange(values);
    toast(`Index ${values.ns} created`);
  } catch (e) { toast(e.message, 'error'); }
}

export async function dropSchema(action, ns) {
  const what = action === 'drop-store' ? 'store' : 'index';
  if (!await confirmDanger(`Drop ${what}`, `Drop the ${what} "${ns}" of ${state.service}? This cannot be undone.`, `Drop ${what}`)) return;
  try {
    await schemaChange({ action, ns });
    toast(`Dropped ${what} ${ns}`);
  } catch (e) { toast(e.message, 'error'); }
}

export function schemaScreen() {
  const messages = messageArea();
  const list = h('div');
  const s = storeForm();
  const createStore = h('button', { type: 'submit', class: 'primary', id: 'create-store' }, 'Create store');
  const storeCard = h('form', {
    class: 'card', 'aria-label': 'New store',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!needService(messages)) return;
      const ns = s.ns.value;
      const ok = await runWork(createStore, messages, 'Creating store', () =>
        schemaChange({ action: 'create-store', ns, description: s.description.value }).then(() => true));
      if (ok) { lastStore = ns; drawIndexCard(); messages.show('ok', `Store ${ns} created.`); s.ns.value = ''; s.description.value = ''; }
    },
  }, h('h2', {}, 'New store'), s.body, createStore);

  const indexCard = h('div');
  let lastStore = '';  // the index form offers the store created last
  const drawIndexCard = () => {
    const f = indexForm(state.stores.some((x) => x.ns === lastStore) ? lastStore : (state.stores[0] ? state.stores[0].ns : ''));
    const button = h('button', { type: 'submit', class: 'primary', id: 'create-index' }, 'Create index');
    mount(indexCard, h('form', {
      class: 'card', 'aria-label': 'New index',
      onsubmit: async (e) => {
        e.preventDefault();
        if (!needService(messages)) return;
        const values = f.values();
        const ok = await runWork(button, messages, 'Creating index', () => schemaChange(values).then(() => true));
        if (ok) messages.show('ok', `Index ${values.ns} created.`);
      },
    }, h('h2', {}, 'New index'), f.body, button));
  };

  const drawList = () => {
    const rows = state.stores.flatMap((st) => [
      { kind: 'store', ns: st.ns, field: '', type: '', unique: '', status: st.status === 'ok' ? 'ready' : (st.status || ''), description: st.description || '' },
      ...(st.indexes || []).map((ix) => ({ kind: 'index', ns: ix.ns, field: ix.field, type: ix.field_type, unique: ix.unique ? 'yes' : 'no', status: ix.status || 'ready', description: '' })),
    ]);
    mount(list, table([
      { key: 'kind', label: 'Kind' }, { key: 'ns', label: 'Name' }, { key: 'field', label: 'Field' },
      { key: 'type', label: 'Type' }, { key: 'unique', label: 'Unique' }, { key: 'status', label: 'Status' },
      { key: 'description', label: 'Description' },
      { key: 'actions', label: '', render: (r) => h('button', { type: 'button', class: 'small danger', onclick: () => dropSchema(r.kind === 'store' ? 'drop-store' : 'drop-index', r.ns) }, 'Drop') },
    ], rows, { empty: state.service ? 'No stores yet.' : 'Choose a service.' }));
  };
  drawList();
  drawIndexCard();
  subscribeWhile(list, (st, patch) => {
    if ('stores' in patch || 'service' in patch) { drawList(); drawIndexCard(); }
  });
  refreshStores().catch((e) => messages.error(e));
  return h('div', { class: 'screen-body' },
    h('div', { class: 'toolbar' }, h('label', {}, 'Service '), servicePicker()),
    messages,
    h('div', { class: 'cards two' }, storeCard, indexCard),
    h('h2', {}, 'Stores and indexes'), list);
}
