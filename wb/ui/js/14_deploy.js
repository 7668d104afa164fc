// Deploy: apps, database services (from their config.yaml), WebAssembly
// modules and app programs and files, each with progress while it runs.
import { h, mount } from './00_dom.js';
import { state } from './01_store.js';
import { get, post, upload, formBody, kLongTimeoutMs } from './02_api.js';
import { field, selectBox, messageArea, runWork, table, toast, confirmDanger, badge } from './03_widgets.js';
import { refreshServices } from './11_pane.js';

// The workbench rewrites name, port, base_dir, exchange_dir, the WebAssembly
// HTTP port and the replica section; everything else is the service's own.
export const kConfigTemplate = `service_type: "standalone"
address: "127.0.0.1"
max_sessions: 256
tls:
  enabled: false
session:
  idle_timeout_ms: 300000
buffers:
  memtable: 16777216
  vlog: 1048576
  wal: 1048576
durability:
  enabled: true
  flush_interval_in_ms: 100
  log_archive:
    enabled: false
    dest_path: "archive"
    retain_logs_days: 7
file_sizes:
  vlog: 268435456
  wal: 67108864
index:
  primary:
    pool_size: 4096
  secondary:
    pool_size: 1024
cache:
  enabled: true
  capacity: 10000
logging:
  level: "info"
  max_size_mb: 10
  max_files: 5
gc:
  dead_ratio: 50
security:
  admin_default_key: ""
wasm:
  enabled: false
  http:
    port: 3000
`;

// A fresh random key for a new service's first admin user.
export function randomKey() {
  const b = new Uint8Array(32);  // a key is the Base64 text of 32 bytes
  crypto.getRandomValues(b);
  return btoa(String.fromCharCode(...b));
}

// The configuration text with the chosen type and first admin key filled in.
export function serviceConfig(text, type, key) {
  let out = /^service_type:.*$/m.test(text)
    ? text.replace(/^service_type:.*$/m, `service_type: "${type}"`)
    : `service_type: "${type}"\n` + text;
  if (key) out = out.replace(/^(\s*)admin_default_key:.*$/m, `$1admin_default_key: "${key.replace(/["\\]/g, '')}"`);
  return out;
}

function fileToBase64(file, onProgress) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => reject(new Error('The file cannot be read'));
    r.readAsDataURL(file);
  });
}

async function loadApps() {
  const r = await get('/api/apps');
  return r.apps || [];
}

export function deployScreen() {
  let apps = [];
  const messages = messageArea();
  const appsList = h('div');
  const appSelects = [];
  const appSelect = (attrs) => { const s = h('select', attrs); appSelects.push(s); return s; };
  const drawApps = () => {
    for (const s of appSelects) {
      const keep = s.value;
      mount(s, apps.length ? apps.map((a) => h('option', { value: a.name, selected: a.name === keep }, a.name))
        : h('option', { value: '' }, '— create an app first —'));
    }
    mount(appsList, table([
      { key: 'name', label: 'App' }, { key: 'port', label: 'Port' },
      { key: 'services', label: 'Services', render: (a) => (a.services || []).map((s) => s.name).join(', ') },
      { key: 'shell_status', label: 'Program', render: (a) => badge(a.shell_status) },
      { key: 'description', label: 'Description' },
      { key: 'x', label: '', render: (a) => h('button', { type: 'button', class: 'small danger', onclick: () => deleteApp(a.name) }, 'Delete') },
    ], apps, { empty: 'No apps yet.' }));
  };
  const reload = () => loadApps().then((a) => { apps = a; drawApps(); fillWasmServices(); }).catch((e) => messages.error(e));

  async function deleteApp(name) {
    if (!await confirmDanger('Delete app', `Delete the app "${name}"?`)) return;
    try { await post('/api/apps', { action: 'delete', name }); toast(`App ${name} deleted`); reload(); } catch (e) { messages.error(e); }
  }

  // New app.
  const appName = h('input', { id: 'app-name', required: true, autocomplete: 'off' });
  const appDesc = h('input', { autocomplete: 'off' });
  const appMsg = messageArea();
  const createApp = h('button', { type: 'submit', class: 'primary', id: 'create-app' }, 'Create app');
  const appForm = h('form', {
    class: 'card', 'aria-label': 'New app',
    onsubmit: async (e) => {
      e.preventDefault();
      const r = await runWork(createApp, appMsg, 'Creating app', (signal) =>
        post('/api/apps', { action: 'create', name: appName.value, description: appDesc.value }, { signal }));
      if (r) { appMsg.show('ok', `App ${appName.value} created${r.port ? ' on port ' + r.port : ''}.`); appName.value = ''; reload(); }
    },
  }, h('h2', {}, 'New app'), field('Name', appName), field('Description', appDesc), createApp, appMsg);

  // New database service.
  const svcApp = appSelect({ id: 'service-app' });
  const svcName = h('input', { id: 'service-name', required: true, autocomplete: 'off', placeholder: 'shop.db.command' });
  const svcType = selectBox(['standalone', 'command'], 'standalone', { id: 'service-type' });
  const svcUid = h('input', { id: 'service-uid', value: 'admin', autocomplete: 'off' });
  const svcKey = h('input', { id: 'service-key', autocomplete: 'off', value: randomKey() });
  const svcDesc = h('input', { autocomplete: 'off' });
  const svcYaml = h('textarea', { id: 'service-yaml', class: 'editor', rows: 14, spellcheck: 'false' });
  svcYaml.value = kConfigTemplate;
  const svcMsg = messageArea();
  const deploy = h('button', { type: 'submit', class: 'primary', id: 'deploy-service' }, 'Deploy service');
  const svcForm = h('form', {
    class: 'card wide', 'aria-label': 'Deploy a database service',
    onsubmit: async (e) => {
      e.preventDefault();
      if (!svcApp.value) { svcMsg.show('error', 'Create an app first: services belong to an app.'); return; }
      const name = svcName.value;
      const r = await runWork(deploy, svcMsg, `Deploying ${name}`, (signal) => post('/api/deploy', {
        action: 'deploy', app: svcApp.value, name, admin_uid: svcUid.value, admin_key: svcKey.value,
        description: svcDesc.value, config_yaml: serviceConfig(svcYaml.value, svcType.value, svcKey.value),
      }, { signal, timeoutMs: kLongTimeoutMs }));
      if (!r) return;
      svcMsg.show('ok', r.message ? `Deployed ${name}: ${r.message}` : `Deployed ${name}. It is starting; see Services for its status.`);
      svcKey.value = randomKey();
      refreshServices().catch(() => {});
      reload();
    },
  }, h('h2', {}, 'Deploy a database service'),
  h('div', { class: 'grid-form' }, field('App', svcApp), field('Service name', svcName), field('Type', svcType),
    field('Admin user', svcUid), field('Admin key', svcKey, 'Kept by the workbench to connect; also the first admin key of the new server.'),
    field('Description', svcDesc)),
  field('config.yaml', svcYaml, 'name, port, base_dir, the wasm http port and replica are set by the workbench, and exchange_dir: the service\'s own folder DATA/backups/NAME, made when first used, where its backups, snapshots, exports and imports go (backup_dir defaults to it).'),
  deploy, svcMsg);

  // WebAssembly module of a service.
  const wasmService = h('select', { id: 'wasm-service' });
  const fillWasmServices = () => {
    const rows = apps.flatMap((a) => (a.services || []).map((s) => ({ app: a.name, name: s.name })));
    const keep = wasmService.value;
    mount(wasmService, rows.length ? rows.map((r) => {
      const value = JSON.stringify([r.app, r.name]);
      return h('option', { value, selected: value === keep }, `${r.name} (${r.app})`);
    }) : h('option', { value: '' }, '— no services —'));
  };
  const wasmFile = h('input', { type: 'file', accept: '.wasm,application/wasm', id: 'wasm-file' });
  const wasmMsg = messageArea();
  const wasmGo = h('button', { type: 'submit', class: 'primary' }, 'Upload module');
  const wasmForm = h('form', {
    class: 'card', 'aria-label': 'WebAssembly module',
    onsubmit: async (e) => {
      e.preventDefault();
      const [app, name] = wasmService.value ? JSON.parse(wasmService.value) : ['', ''];
      const file = wasmFile.files[0];
      if (!name || !file) { wasmMsg.show('error', 'Choose a service and a .wasm file.'); return; }
      const r = await runWork(wasmGo, wasmMsg, `Uploading ${file.name}`, async (signal, progress) => {
        const data = await fileToBase64(file, (f) => progress(f * 0.2));
        return upload('/api/deploy', formBody({ action: 'update-wasm', app, name, wasm_filename: file.name, wasm_data: data }),
          (sent, total) => total && progress(0.2 + 0.8 * sent / total), signal);
      });
      if (r) wasmMsg.show('ok', `Module ${file.name} installed in ${name}${r.message ? ': ' + r.message : '.'}`);
    },
  }, h('h2', {}, 'WebAssembly module'), field('Service', wasmService), field('Module', wasmFile), wasmGo, wasmMsg);

  // App program and public files (multipart upload).
  const progApp = appSelect({ id: 'program-app' });
  const progFile = h('input', { type: 'file', id: 'program-file' });
  const progMsg = messageArea();
  const progGo = h('button', { type: 'submit', class: 'primary' }, 'Upload program');
  const progForm = h('form', {
    class: 'card', 'aria-label': 'App program',
    onsubmit: async (e) => {
      e.preventDefault();
      const file = progFile.files[0];
      if (!progApp.value || !file) { progMsg.show('error', 'Choose an app and its program file.'); return; }
      const body = new FormData();
      body.append('action', 'deploy-binary');
      body.append('name', progApp.value);
      body.append('binary', file, file.name);
      const r = await runWork(progGo, progMsg, `Uploading ${file.name}`, (signal, progress) =>
        upload('/api/deploy-app', body, (sent, total) => total && progress(sent / total), signal));
      if (r) { progMsg.show('ok', `Program of ${progApp.value} deployed and restarted.`); reload(); }
    },
  }, h('h2', {}, 'App program'), field('App', progApp), field('Program', progFile), progGo, progMsg);

  const pubApp = appSelect({});
  const pubPath = h('input', { placeholder: 'index.html', autocomplete: 'off' });
  const pubFile = h('input', { type: 'file' });
  const pubMsg = messageArea();
  const pubGo = h('button', { type: 'submit', class: 'primary' }, 'Upload file');
  pubFile.addEventListener('change', () => { if (!pubPath.value && pubFile.files[0]) pubPath.value = pubFile.files[0].name; });
  const pubForm = h('form', {
    class: 'card', 'aria-label': 'Public file',
    onsubmit: async (e) => {
      e.preventDefault();
      const file = pubFile.files[0];
      if (!pubApp.value || !file || !pubPath.value) { pubMsg.show('error', 'Choose an app, a file and its path.'); return; }
      const body = new FormData();
      body.append('action', 'deploy-file');
      body.append('name', pubApp.value);
      body.append('path', pubPath.value);
      body.append('file', file, file.name);
      const r = await runWork(pubGo, pubMsg, `Uploading ${file.name}`, (signal, progress) =>
        upload('/api/deploy-app', body, (sent, total) => total && progress(sent / total), signal));
      if (r) pubMsg.show('ok', `${pubPath.value} uploaded to ${pubApp.value}.`);
    },
  }, h('h2', {}, 'Public file'), field('App', pubApp), field('Path in public/', pubPath), field('File', pubFile), pubGo, pubMsg);

  reload();
  fillWasmServices();
  return h('div', { class: 'screen-body' }, messages,
    h('div', { class: 'cards two' }, appForm, h('div', { class: 'card' }, h('h2', {}, 'Apps'), appsList)),
    svcForm,
    h('div', { class: 'cards three' }, wasmForm, progForm, pubForm));
}
