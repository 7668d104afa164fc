// Cron schedules: list, create, edit, enable/disable and delete; the cron
// field shows the next run times as it is typed.
import { h, mount, fmtTime } from './00_dom.js';
import { state, subscribeWhile } from './01_store.js';
import { get, post } from './02_api.js';
import { field, selectBox, messageArea, runWork, table, confirmDanger, toast } from './03_widgets.js';
import { nextRuns } from './04_cron.js';

export const kTaskTypes = ['backup', 'restore', 'export', 'import', 'snapshot', 'stats', 'gc', 'truncate'];

// A cron input with its preview of the next runs (UTC and local time).
// A disabled schedule has no next run, whatever time its record keeps.
export function nextRun(s) {
  return s.enabled ? fmtTime(s.next_run_at) : h('span', { class: 'muted' }, '- (disabled)');
}

export function cronField(value = '0 2 * * *') {
  const input = h('input', { class: 'mono', value, autocomplete: 'off', 'aria-describedby': 'cron-preview', required: true });
  const preview = h('div', { class: 'cron-preview', id: 'cron-preview', 'aria-live': 'polite' });
  const draw = () => {
    try {
      const runs = nextRuns(input.value, Date.now(), 5);
      input.setCustomValidity('');
      mount(preview, runs.length
        ? h('ol', {}, runs.map((t) => h('li', {}, fmtTime(t), h('span', { class: 'muted' }, ' · ' + new Date(t).toLocaleString()))))
        : h('span', { class: 'error-text' }, 'This expression never matches.'));
    } catch (e) {
      input.setCustomValidity(e.message);
      mount(preview, h('span', { class: 'error-text' }, e.message));
    }
  };
  input.addEventListener('input', draw);
  draw();
  return { input, el: h('div', {}, field('Cron (minute hour day month weekday, UTC)', input), h('div', { class: 'hint' }, 'Next runs:'), preview) };
}

// How a schedule's last run ended; a failure shows its reason, so a failing
// schedule does not look like a working one, and a run going on says so.
// A status this screen does not know is shown as the server gives it.
export function lastResult(s) {
  if (s.last_run_status === 'failed') {
    return h('span', { class: 'error-text' }, 'Failed: ' + (s.last_run_error || 'no reason given'));
  }
  if (s.last_run_status === 'ok') return 'OK';
  if (s.last_run_status === 'running') return h('span', { class: 'badge s-running', title: 'started ' + fmtTime(s.last_run_at) }, 'Running');
  if (s.last_run_status) return String(s.last_run_status);
  return h('span', { class: 'muted' }, s.last_run_at ? 'not recorded' : 'not run yet');
}

export function schedulesScreen() {
  const messages = messageArea();
  const listBox = h('div');
  const name = h('input', { required: true, autocomplete: 'off' });
  const service = h('select', {});
  const type = selectBox(kTaskTypes, 'backup');
  const cron = cronField();
  const enabled = h('input', { type: 'checkbox', checked: true });
  const backupPath = h('input', { autocomplete: 'off' });
  const targetPath = h('input', { autocomplete: 'off' });
  const description = h('input', { autocomplete: 'off' });
  const manifest = h('textarea', { class: 'editor', rows: 5, spellcheck: 'false' });
  const save = h('button', { type: 'submit', class: 'primary' }, 'Create schedule');
  const reset = h('button', { type: 'button' }, 'New');
  let editing = false;

  const fillServices = (keep) => mount(service, state.services.map((s) => h('option', { value: s.name, selected: s.name === keep }, s.name)));
  fillServices(state.service);
  // Opened by a reload or a link, the screen is drawn before the services
  // are known: the list follows them, keeping the choice made.
  subscribeWhile(service, (s, patch) => {
    if ('services' in patch) fillServices(service.value || s.service);
  });

  function edit(s) {
    editing = true;
    name.value = s.name; name.readOnly = true;
    fillServices(s.service);
    type.value = s.task_type; cron.input.value = s.cron_expr; cron.input.dispatchEvent(new Event('input'));
    enabled.checked = s.enabled; backupPath.value = s.backup_path; targetPath.value = s.target_path || ''; description.value = s.description; manifest.value = s.manifest;
    save.textContent = 'Save schedule';
    name.focus();
  }
  reset.addEventListener('click', () => {
    editing = false; name.readOnly = false; name.value = ''; backupPath.value = ''; targetPath.value = ''; description.value = ''; manifest.value = '';
    save.textContent = 'Create schedule';
  });

  async function draw() {
    try {
      const r = await get('/api/schedules');
      mount(listBox, table([
        { key: 'name', label: 'Name' }, { key: 'service', label: 'Service' }, { key: 'task_type', label: 'Task' },
        { key: 'cron_expr', label: 'Cron', render: (s) => h('code', {}, s.cron_expr) },
        { key: 'enabled', label: 'Enabled', render: (s) => (s.enabled ? 'yes' : 'no') },
        { key: 'last_run_at', label: 'Last run', render: (s) => fmtTime(s.last_run_at) },
        { key: 'last_run_status', label: 'Last result', render: lastResult },
        { key: 'next_run_at', label: 'Next run', render: nextRun },
        { key: 'x', label: '', render: (s) => h('span', { class: 'row-actions' },
          h('button', { type: 'button', class: 'small', onclick: () => edit(s) }, 'Edit'),
          h('button', { type: 'button', class: 'small', onclick: (e) => act(e.target, 'toggle', s.name) }, s.enabled ? 'Disable' : 'Enable'),
          h('button', { type: 'button', class: 'small danger', onclick: (e) => act(e.target, 'delete', s.name) }, 'Delete')) },
      ], r.schedules || [], { empty: 'No schedules.' }));
    } catch (e) { messages.error(e); }
  }

  async function act(button, action, n) {
    if (action === 'delete' && !await confirmDanger('Delete schedule', `Delete the schedule "${n}"?`)) return;
    const r = await runWork(button, messages, action, (signal) => post('/api/schedules', { action, name: n }, { signal }));
    if (r) { toast(`${n}: ${action} done`); draw(); }
  }

  const form = h('form', {
    class: 'card wide', 'aria-label': 'Schedule',
    onsubmit: async (e) => {
      e.preventDefault();
      const action = editing ? 'update' : 'create';
      const r = await runWork(save, messages, 'Saving schedule', (signal) => post('/api/schedules', {
        action, name: name.value, service: service.value, task_type: type.value, cron_expr: cron.input.value.trim(),
        enabled: enabled.checked ? 'true' : 'false', backup_path: backupPath.value, target_path: targetPath.value, description: description.value, manifest: manifest.value,
      }, { signal }));
      if (r) { messages.show('ok', `Schedule ${name.value} saved.` + (r.message ? ' ' + r.message : '')); draw(); }
    },
  }, h('h2', {}, 'Schedule'),
  h('div', { class: 'grid-form' }, field('Name', name), field('Service', service), field('Task', type),
    h('label', { class: 'check' }, enabled, ' Enabled'), field('Backup path', backupPath),
    field('Target path (restore)', targetPath), field('Description', description)),
  cron.el, field('Manifest (export and import)', manifest), h('div', { class: 'toolbar' }, save, reset));

  draw();
  return h('div', { class: 'screen-body' }, messages, h('h2', {}, 'Schedules'), listBox, form);
}
