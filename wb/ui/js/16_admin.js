// Admin actions on one service: users and keys, configuration and mode.
import { h, mount, maybeJson, fmtTime, records } from './00_dom.js';
import { parseJson, stringifyJson } from './00_json.js';
import { post } from './02_api.js';
import { field, selectBox, messageArea, runWork, table, servicePicker, needService, confirmDanger, runMaybeQuiet } from './03_widgets.js';
import { state, subscribeWhile } from './01_store.js';
import { refreshServices } from './11_pane.js';

export const kRoles = [['0', 'admin'], ['1', 'read-write'], ['2', 'read-only'], ['3', 'none']];

export function admin(action, fields, signal) {
  return post('/api/admin', { action, service: state.service, ...fields }, { signal });
}

// The service's configuration as its server reports it (base_dir,
// backup_dir, ...); null when it cannot be read.
export async function readServiceConfig(service) {
  if (!service) return null;
  try {
    const r = await post('/api/admin', { action: 'get-config', service });
    const c = maybeJson(r.data);
    return c && typeof c === 'object' && typeof c.base_dir === 'string' ? c : null;
  } catch { return null; }
}

// The folder a service backs up into by default: its backup_dir, which its
// server reads as its exchange folder when its configuration sets none.
export const backupFolder = (config) => config.backup_dir || config.exchange_dir || '';
// The folder a service's exports and imports use: its exchange folder (the
// only one its server reads and writes such files in), else its backup_dir.
export const exchangeFolder = (config) => config.exchange_dir || config.backup_dir || '';

// Sets `input` to textFor(pick(the chosen service's configuration), '' when
// it has none) and again whenever another service is chosen, until the user
// types a text of their own.
export function followBackupDir(input, textFor, pick = backupFolder) {
  input.value = textFor('');
  let filled = input.value;
  const fill = async () => {
    const service = state.service;
    if (!service || input.value !== filled) return;
    const config = await readServiceConfig(service);
    const dir = config ? String(pick(config)) : '';
    if (service !== state.service || input.value !== filled) return;
    input.value = filled = textFor(dir);
  };
  fill();
  subscribeWhile(input, (s, patch) => {
    if ('service' in patch) fill();
  });
}

// A freshly issued key is shown once, in place, for the user to copy;
// `note` says what the workbench did with it (its own login replaced).
function keyBox(user, key, note) {
  const input = h('input', { value: key, readonly: true, class: 'mono', 'aria-label': `Key of ${user}` });
  return h('div', { class: 'notice ok key-box' }, h('strong', {}, `Key of ${user} — copy it now, it is not shown again: `), input,
    h('button', { type: 'button', class: 'small', onclick: () => { input.select(); navigator.clipboard?.writeText(key); } }, 'Copy'),
    note ? h('p', { class: 'key-note' }, note) : null);
}

// The members of `edited` whose values differ from `before`'s, sections
// compared member by member: what a save of the edited configuration
// changes. A member removed from the text is no change (nothing unsets a
// setting).
export function changedKeys(before, edited) {
  const out = {};
  for (const [k, v] of Object.entries(edited)) {
    const was = before ? before[k] : undefined;
    const section = (x) => x && typeof x === 'object' && !Array.isArray(x);
    if (section(v) && section(was)) {
      const inner = changedKeys(was, v);
      if (Object.keys(inner).length) out[k] = inner;
    } else if (stringifyJson(v) !== stringifyJson(was)) {
      out[k] = v;
    }
  }
  return out;
}

export function adminScreen() {
  const messages = messageArea();
  const usersBox = h('div');

  // `refresh`: after another action, whose outcome stays on display.
  async function listUsers(button, refresh = false) {
    if (!needService(messages)) return;
    const r = await runMaybeQuiet(refresh, button, messages, 'Listing users', (signal) => admin('list-users', {}, signal));
    if (!r) return;
    const rows = records(maybeJson(r.data));
    const roleName = (n) => (kRoles.find(([v]) => v === String(n)) || [0, String(n ?? '')])[1];
    mount(usersBox, table([
      { key: 'username', label: 'User' }, { key: 'role', label: 'Role', render: (u) => roleName(u.role) },
      { key: 'created_at', label: 'Created', render: (u) => fmtTime(u.created_at) },
      { key: 'x', label: '', render: (u) => h('span', { class: 'row-actions' },
        h('button', { type: 'button', class: 'small', onclick: (e) => regenerate(e.target, u.username) }, 'New key'),
        h('button', { type: 'button', class: 'small danger', onclick: (e) => deleteUser(e.target, u.username) }, 'Delete')) },
    ], rows, { empty: 'No users listed.' }));
  }

  async function regenerate(button, username) {
    const r = await runWork(button, messages, 'Issuing a new key', (signal) => admin('regenerate-key', { username }, signal));
    if (r) mount(messages, keyBox(username, r.key || '', r.message));
  }

  async function deleteUser(button, username) {
    if (!await confirmDanger('Delete user', `Delete the user "${username}"?`)) return;
    const r = await runWork(button, messages, 'Deleting user', (signal) => admin('delete-user', { username }, signal));
    if (r) { messages.show('ok', `User ${username} deleted.`); listUsers(listButton, true); }
  }

  const listButton = h('button', { type: 'button', onclick: (e) => listUsers(e.target) }, 'List users');

  const uName = h('input', { required: true, autocomplete: 'off' });
  const uRole = selectBox(kRoles, '2');
  const uKey = h('input', { autocomplete: 'off', placeholder: 'leave empty to let the server issue one' });
  const uGo = h('button', { type: 'submit', class: 'primary' }, 'Create user');
  const userForm = h('form', {
    class: 'card', 'aria-label': 'New user',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!needService(messages)) return;
      const r = await runWork(uGo, messages, 'Creating user', (signal) =>
        admin('create-user', { username: uName.value, role: uRole.value, key: uKey.value }, signal));
      if (!r) return;
      if (r.key) mount(messages, keyBox(uName.value, r.key)); else messages.show('ok', `User ${uName.value} created.`);
      listUsers(listButton, true);
    },
  }, h('h2', {}, 'New user'), field('User name', uName), field('Role', uRole), field('Key', uKey), uGo);

  const rName = h('input', { required: true, autocomplete: 'off' });
  const rRole = selectBox(kRoles, '1');
  const rGo = h('button', { type: 'submit' }, 'Change role');
  const roleForm = h('form', {
    class: 'card', 'aria-label': 'Change role',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!needService(messages)) return;
      const r = await runWork(rGo, messages, 'Changing role', (signal) => admin('update-user', { username: rName.value, role: rRole.value }, signal));
      if (r) { messages.show('ok', `Role of ${rName.value} changed.`); listUsers(listButton, true); }
    },
  }, h('h2', {}, 'Change role'), field('User name', rName), field('Role', rRole), rGo);

  const configText = h('textarea', { class: 'editor', rows: 12, spellcheck: 'false', 'aria-label': 'Configuration' });
  const getConfig = h('button', { type: 'button' }, 'Load configuration');
  const setConfig = h('button', { type: 'button', class: 'primary' }, 'Save configuration');
  // The configuration as loaded, and the service it came from: a save
  // sends only what the user changed in it, so that every other key keeps
  // what config.yaml holds (the owner may have edited it since the server
  // read it).
  let loaded = null;
  getConfig.addEventListener('click', async () => {
    if (!needService(messages)) return;
    const service = state.service;
    const r = await runWork(getConfig, messages, 'Loading configuration', (signal) => admin('get-config', {}, signal));
    if (!r) return;
    const c = maybeJson(r.data);
    configText.value = typeof c === 'string' ? c : stringifyJson(c, 2);
    loaded = c && typeof c === 'object' ? { service, config: c } : null;
  });
  setConfig.addEventListener('click', async () => {
    if (!needService(messages)) return;
    let text = configText.value;
    if (loaded && loaded.service === state.service) {
      let edited;
      try { edited = parseJson(text); } catch { edited = undefined; }
      if (edited && typeof edited === 'object' && !Array.isArray(edited)) {
        const changes = changedKeys(loaded.config, edited);
        if (!Object.keys(changes).length) { messages.show('ok', 'Nothing changed: no setting differs from the loaded configuration.'); return; }
        text = stringifyJson(changes);
      }
    }
    if (!await confirmDanger('Save configuration', `Write these settings to ${state.service}: ${text}`, 'Save')) return;
    const r = await runWork(setConfig, messages, 'Saving configuration', (signal) => admin('set-config', { config: text }, signal));
    if (!r) return;
    if (loaded && loaded.service === state.service) {
      try { loaded.config = parseJson(configText.value); } catch { loaded = null; }
    }
    messages.show('ok', r.message ? `Configuration saved. ${r.message}` : 'Configuration saved.');
  });

  const modeButtons = ['promote', 'demote'].map((a) => {
    const b = h('button', { type: 'button' }, a[0].toUpperCase() + a.slice(1));
    b.addEventListener('click', async () => {
      if (!needService(messages)) return;
      const service = state.service;
      const r = await runWork(b, messages, a, (signal) => admin(a, {}, signal));
      if (!r) return;
      const done = `${service} is now a ${a === 'promote' ? 'command' : 'query'} node.`;
      messages.show('ok', r.message ? `${done} ${r.message}` : done);
      refreshServices().catch(() => {});
    });
    return b;
  });

  return h('div', { class: 'screen-body' },
    h('div', { class: 'toolbar' }, h('label', {}, 'Service '), servicePicker({ includeSystem: true }), listButton),
    messages,
    h('div', { class: 'cards two' }, userForm, roleForm),
    h('h2', {}, 'Users'), usersBox,
    h('div', { class: 'card wide' }, h('h2', {}, 'Configuration'), configText,
      h('div', { class: 'toolbar' }, getConfig, setConfig, h('span', { class: 'spacer' }), modeButtons)));
}
