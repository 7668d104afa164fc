// Connect screen: the workbench opens its API once it is connected to its
// own system database; the key is sent once and kept by the workbench.
import { h } from './00_dom.js';
import { state, update } from './01_store.js';
import { get, post } from './02_api.js';
import { field, messageArea, runWork } from './03_widgets.js';

export async function loadStatus() {
  const s = await get('/api/system-db/status');
  update({ connected: Boolean(s.connected), role: s.role || '', version: s.version || '' });
  return s;
}

export function connectScreen(onConnected) {
  const messages = messageArea();
  const uid = h('input', { id: 'connect-uid', name: 'uid', value: 'admin', autocomplete: 'username', required: true });
  const key = h('input', { id: 'connect-key', name: 'key', type: 'password', autocomplete: 'current-password', required: true });
  const button = h('button', { type: 'submit', class: 'primary', id: 'connect-button' }, 'Connect');
  const about = h('p', { class: 'muted' },
    state.version ? `Workbench ${state.version} · role ${state.role || 'standalone'}` : 'Workbench');
  const form = h('form', {
    class: 'card connect-card', 'aria-labelledby': 'connect-title',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!key.value) { messages.show('error', 'Enter the key of the system database user.'); key.focus(); return; }
      const ok = await runWork(button, messages, 'Connecting to the system database', (signal) =>
        post('/api/system-db/connect', { uid: uid.value, key: key.value }, { signal }));
      if (ok) {
        key.value = '';
        update({ connected: true });
        onConnected();
      } else {
        key.select();
      }
    },
  },
  h('div', { class: 'brand big' }, h('span', { class: 'logo', 'aria-hidden': 'true' }, '◆'), 'Orvane Workbench'),
  h('h1', { id: 'connect-title' }, 'Connect to the system database'),
  about,
  field('User', uid),
  field('Key', key),
  button,
  messages);
  setTimeout(() => key.focus(), 0);
  return h('main', { class: 'connect screen', id: 'screen-connect' }, form);
}

export async function logout() {
  await post('/api/system-db/logout', {});
  update({ connected: false, services: [], stores: [] });
}
