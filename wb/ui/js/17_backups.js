// Backups of a service (through the server's backup operation) and
// snapshots (backup, configuration and module with checksums).
import { h, mount, maybeJson, fmtBytes, fmtTime, records, printable } from './00_dom.js';
import { stringifyJson } from './00_json.js';
import { state } from './01_store.js';
import { post, kLongTimeoutMs } from './02_api.js';
import { field, messageArea, runWork, table, servicePicker, needService, confirmDanger, dialog, runMaybeQuiet } from './03_widgets.js';
import { admin, readServiceConfig, followBackupDir } from './16_admin.js';

// Two spellings of one folder ("/a/b" and "/a/b/"); the server resolves
// links and "..", so this only guides the dialog's wording.
function sameDataFolder(a, b) {
  const norm = (p) => p.trim().replace(/\/+/g, '/').replace(/(.)\/$/, '$1');
  return norm(a) === norm(b);
}

export function backupsScreen() {
  const messages = messageArea();
  const backupsBox = h('div', { id: 'backups-table' });
  const snapsBox = h('div');

  const backup = (action, fields, signal) =>
    post('/api/backups', { action, service: state.service, ...fields }, { signal, timeoutMs: kLongTimeoutMs });

  // Where a restore goes. The default, filled in, is the service's own data
  // folder: a restore there rolls the service back (the workbench restarts
  // it on the restored data). Any other folder only receives the unpacked
  // backup, and the service keeps its data. The server decides which it
  // was, and the reply says so.
  async function askTarget(title) {
    const service = state.service;
    let own = '';
    const target = h('input', { required: true, autocomplete: 'off', id: 'restore-target', class: 'mono', placeholder: 'reading the data folder of ' + service + '…' });
    const ownLine = h('p', { class: 'hint', id: 'restore-own' });
    const note = h('p', { class: 'restore-note', id: 'restore-note', 'aria-live': 'polite' });
    const describe = () => {
      if (!target.value) {
        note.textContent = '';
      } else if (own && sameDataFolder(target.value, own)) {
        note.className = 'restore-note rollback';
        note.textContent = `Rolls ${service} back to this backup: its data is replaced and it is restarted.`;
      } else {
        note.className = 'restore-note unpack';
        note.textContent = `Another folder only unpacks the backup there: ${service} keeps its data and is not restarted.`;
      }
    };
    target.addEventListener('input', describe);
    const useOwn = h('button', { type: 'button', class: 'small', hidden: true, onclick: () => { target.value = own; describe(); } }, 'Use its data folder');
    describe();
    readServiceConfig(service).then((config) => {
      if (!config) {
        mount(ownLine, `The data folder of ${service} could not be read; enter its folder to roll it back.`);
        target.placeholder = '';
        return;
      }
      own = config.base_dir;
      mount(ownLine, `The data folder of ${service}: `, h('code', {}, own), ' (the default). Restoring into it rolls the service back.');
      if (!target.value) target.value = own;
      target.placeholder = '';
      useOwn.hidden = false;
      describe();
    });
    const v = await dialog(title, h('div', { class: 'restore-target' }, field('Restore into', target), ownLine, useOwn, note),
      [{ label: 'Cancel', value: 'cancel' }, { label: 'Restore', value: 'ok', danger: true }]);
    return v && target.value ? target.value : null;
  }

  // What the workbench says it did: rolled back (restarted) or unpacked.
  const restoreOutcome = (text, fallback) => {
    const d = maybeJson(text);
    return d && typeof d === 'object' && d.message ? d.message : fallback;
  };

  // `refresh`: after another action, whose outcome stays on display.
  async function list(button, refresh = false) {
    if (!needService(messages)) return;
    const r = await runMaybeQuiet(refresh, button, messages, 'Listing backups', (signal) => backup('list', {}, signal));
    if (!r) return;
    const rows = records(maybeJson(r.backups));
    mount(backupsBox, table([
      { key: 'name', label: 'Name' }, { key: 'backup_path', label: 'Path' },
      { key: 'size_bytes', label: 'Size', render: (b) => fmtBytes(b.size_bytes) },
      { key: 'created_at', label: 'Created', render: (b) => fmtTime(b.created_at) },
      { key: 'description', label: 'Description', render: (b) => b.description ?? '' },
      { key: 'x', label: '', render: (b) => h('span', { class: 'row-actions' },
        h('button', { type: 'button', class: 'small', onclick: (e) => restore(e.target, b.backup_path || b.name) }, 'Restore'),
        h('button', { type: 'button', class: 'small danger', onclick: (e) => remove(e.target, b.name) }, 'Delete')) },
    ], rows, { empty: 'No backups.' }));
  }

  async function restore(button, path) {
    const target = await askTarget(`Restore ${path}`);
    if (!target) return;
    const r = await runWork(button, messages, 'Restoring', (signal) => backup('restore', { backup_path: path, target_path: target }, signal));
    if (r) messages.show('ok', restoreOutcome(r.result, `Restored ${path} into ${target}.`));
  }

  async function remove(button, name) {
    if (!await confirmDanger('Delete backup', `Delete the backup "${name}"?`)) return;
    const r = await runWork(button, messages, 'Deleting backup', (signal) => backup('delete', { backup_path: name }, signal));
    if (r) { messages.show('ok', `Backup ${name} deleted.`); list(listButton, true); }
  }

  const listButton = h('button', { type: 'button', id: 'list-backups', onclick: (e) => list(e.target) }, 'List backups');
  const path = h('input', { id: 'backup-path', required: true, autocomplete: 'off', placeholder: 'a folder in the service\'s exchange folder' });
  // The folder starts as the service's backup_dir (its exchange folder
  // unless its configuration names another).
  followBackupDir(path, (dir) => dir);
  const create = h('button', { type: 'submit', class: 'primary', id: 'create-backup' }, 'Take backup');
  const createForm = h('form', {
    class: 'card', 'aria-label': 'Take a backup',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!needService(messages)) return;
      const r = await runWork(create, messages, `Backing up ${state.service}`, (signal) => backup('create', { backup_path: path.value }, signal));
      if (!r) return;
      // The summary is shown when it is JSON or plain text, not raw bytes.
      const summary = maybeJson(r.result);
      mount(messages, h('div', { class: 'notice ok', role: 'status', id: 'backup-done' }, `Backup of ${state.service} written.`,
        summary && typeof summary === 'object' ? h('pre', { class: 'json' }, stringifyJson(summary, 2))
          : (summary && printable(summary) ? ' ' + summary : '')));
      list(listButton, true);
    },
  }, h('h2', {}, 'Take a backup'), field('Backup directory on the server', path), create);

  const root = h('input', { id: 'snapshot-root', autocomplete: 'off', placeholder: 'empty: the service\'s backup_dir, in its exchange folder' });
  // Offered as the backup folder is, so that its snapshots can be listed.
  followBackupDir(root, (dir) => dir);
  const sname = h('input', { autocomplete: 'off', placeholder: 'generated when empty' });
  const snap = h('button', { type: 'submit', class: 'primary' }, 'Take snapshot');
  const listSnaps = h('button', { type: 'button' }, 'List snapshots');
  async function showSnapshots(refresh = false) {
    if (!root.value) { messages.show('error', 'Enter the snapshot root directory to list it.'); return; }
    const r = await runMaybeQuiet(refresh, listSnaps, messages, 'Listing snapshots', (signal) => admin('list-snapshots', { backup_path: root.value }, signal));
    if (!r) return;
    const rows = records(maybeJson(r.data));
    mount(snapsBox, table([
      { key: 'name', label: 'Snapshot' }, { key: 'service', label: 'Service' }, { key: 'app', label: 'App' },
      { key: 'created_at_ms', label: 'Created', render: (s) => fmtTime(s.created_at_ms) },
      { key: 'size_bytes', label: 'Size', render: (s) => fmtBytes(s.size_bytes) },
      { key: 'has_wasm', label: 'Module', render: (s) => (s.has_wasm ? 'yes' : 'no') },
      { key: 'x', label: '', render: (s) => h('button', { type: 'button', class: 'small', onclick: (e) => restoreSnapshot(e.target, s.path) }, 'Restore') },
    ], rows, { empty: 'No snapshots under this root.' }));
  }
  async function restoreSnapshot(button, dir) {
    if (!needService(messages)) return;
    const target = await askTarget(`Restore snapshot into ${state.service}`);
    if (!target) return;
    const r = await runWork(button, messages, 'Restoring snapshot', (signal) => admin('restore-snapshot', { backup_path: dir, target_path: target }, signal));
    if (r) messages.show('ok', restoreOutcome(r.data, `Snapshot ${dir} restored into ${target}.`));
  }
  listSnaps.addEventListener('click', () => showSnapshots());
  const snapForm = h('form', {
    class: 'card', 'aria-label': 'Snapshot',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!needService(messages)) return;
      const r = await runWork(snap, messages, `Snapshot of ${state.service}`, (signal) =>
        post('/api/admin', { action: 'create-snapshot', service: state.service, backup_path: root.value, name: sname.value }, { signal, timeoutMs: kLongTimeoutMs }));
      if (!r) return;
      const d = maybeJson(r.data) || {};
      messages.show('ok', `Snapshot ${d.name || ''} written to ${d.snapshot_dir || '?'}.`);
      if (root.value) showSnapshots(true);
    },
  }, h('h2', {}, 'Snapshots'), field('Snapshot root', root), field('Name', sname), h('div', { class: 'toolbar' }, snap, listSnaps));

  return h('div', { class: 'screen-body' },
    h('div', { class: 'toolbar' }, h('label', {}, 'Service '), servicePicker({ includeSystem: true }), listButton),
    messages, h('div', { class: 'cards two' }, createForm, snapForm),
    h('h2', {}, 'Backups'), backupsBox, h('h2', {}, 'Snapshots'), snapsBox);
}
