// Export and import of stores through a manifest, now or on a schedule.
import { h } from './00_dom.js';
import { state } from './01_store.js';
import { post, kLongTimeoutMs } from './02_api.js';
import { field, messageArea, runWork, servicePicker, needService, jsonBlock } from './03_widgets.js';
import { cronField } from './18_schedules.js';
import { followBackupDir, exchangeFolder } from './16_admin.js';
import { maybeJson, printable } from './00_dom.js';

// The folder starts as the service's exchange folder, the only one its
// server reads and writes such files in (made when missing); empty when it
// has none, for the user to name one.
const manifestFor = (dir) => `store: orders
format: json
output_dir: ${dir}
`;

export function eximScreen() {
  const messages = messageArea();
  const manifest = h('textarea', { class: 'editor', rows: 10, spellcheck: 'false', id: 'exim-manifest', 'aria-label': 'Manifest' });
  followBackupDir(manifest, manifestFor, exchangeFolder);
  const scheduled = h('input', { type: 'checkbox' });
  const cron = cronField('0 3 * * *');
  const name = h('input', { autocomplete: 'off' });
  const description = h('input', { autocomplete: 'off' });
  const scheduleBox = h('div', { hidden: true }, cron.el, field('Schedule name', name), field('Description', description));
  scheduled.addEventListener('change', () => { scheduleBox.hidden = !scheduled.checked; });
  const exportB = h('button', { type: 'button', class: 'primary' }, 'Export');
  const importB = h('button', { type: 'button' }, 'Import');

  async function go(button, route) {
    if (!manifest.value.trim()) { messages.show('error', 'The manifest is required.'); return; }
    const form = { manifest: manifest.value, service: state.service };
    if (scheduled.checked) {
      if (!name.value) { messages.show('error', 'Name the schedule.'); return; }
      Object.assign(form, { cron_expr: cron.input.value.trim(), name: name.value, description: description.value });
    } else if (!needService(messages)) {
      return;
    }
    const r = await runWork(button, messages, route === '/api/export' ? 'Exporting' : 'Importing', (signal) =>
      post(route, form, { signal, timeoutMs: kLongTimeoutMs }));
    if (!r) return;
    if (r.scheduled) messages.show('ok', `Scheduled as ${name.value}.`);
    else {
      const m = maybeJson(r.message);
      messages.show('ok', 'Done.');
      if (m && (typeof m === 'object' || printable(m))) messages.appendChild(jsonBlock(m));
    }
  }
  exportB.addEventListener('click', () => go(exportB, '/api/export'));
  importB.addEventListener('click', () => go(importB, '/api/import'));

  return h('div', { class: 'screen-body' },
    h('div', { class: 'toolbar' }, h('label', {}, 'Service '), servicePicker()),
    h('div', { class: 'card wide' }, h('h2', {}, 'Export and import'),
      field('Manifest', manifest, 'store, format (bson, json or csv), output_dir and, for csv, entities.'),
      h('label', { class: 'check' }, scheduled, ' Run on a schedule instead of now'), scheduleBox,
      h('div', { class: 'toolbar' }, exportB, importB)),
    messages);
}
