// Shared pieces of the screens: messages, progress of long work, dialogs,
// form fields, tables and the service picker.
import { h, mount, append, cellText } from './00_dom.js';
import { stringifyJson } from './00_json.js';
import { state, subscribeWhile, rememberService } from './01_store.js';

// A message shown in place: kind is "error", "ok" or "info".
export function notice(kind, text) {
  return h('div', { class: 'notice ' + kind, role: kind === 'error' ? 'alert' : 'status' }, text);
}

// A box under a form or a table that shows the last outcome of its work.
export function messageArea() {
  const el = h('div', { class: 'messages', 'aria-live': 'polite' });
  el.show = (kind, text) => mount(el, notice(kind, text));
  el.error = (e) => el.show('error', e && e.message ? e.message : String(e));
  el.clear = () => el.replaceChildren();
  return el;
}

let toastBox = null;
export function toast(text, kind = 'ok') {
  if (!toastBox) toastBox = document.body.appendChild(h('div', { class: 'toasts', 'aria-live': 'polite' }));
  const t = toastBox.appendChild(h('div', { class: 'toast ' + kind, role: 'status' }, text));
  setTimeout(() => t.remove(), kind === 'error' ? 8000 : 4000);
}

// Runs `work(signal, progress)` for a button: the button is disabled, a
// progress line shows the elapsed time (and a percentage when the work
// reports one through progress(fraction)), and a Cancel button aborts it.
// The page is never left waiting: a failure, a cancel or a time-out ends the
// run and the outcome goes to `messages`.
export async function runWork(button, messages, label, work) {
  if (button.disabled) return undefined;
  const ctl = new AbortController();
  const started = performance.now();
  const bar = h('progress', { max: 1 });
  const text = h('span', { class: 'progress-text' }, label + '…');
  const cancel = h('button', { type: 'button', class: 'small', onclick: () => ctl.abort() }, 'Cancel');
  const line = h('div', { class: 'progress', role: 'progressbar', 'aria-label': label }, bar, text, cancel);
  let fraction = null;
  const tick = () => {
    const secs = ((performance.now() - started) / 1000).toFixed(0);
    text.textContent = fraction === null
      ? `${label}… ${secs} s`
      : `${label}… ${Math.round(fraction * 100)} % (${secs} s)`;
  };
  const timer = setInterval(tick, 500);
  button.disabled = true;
  messages.clear();
  messages.appendChild(line);
  try {
    return await work(ctl.signal, (f) => {
      fraction = Math.max(0, Math.min(1, f));
      bar.value = fraction;
      tick();
    });
  } catch (e) {
    messages.error(e);
    return undefined;
  } finally {
    clearInterval(timer);
    line.remove();
    button.disabled = false;
  }
}

// runWork, or with `quiet` (a list refreshed after another action) the
// work alone: what the message area shows stays, a failure is added to it.
export function runMaybeQuiet(quiet, button, messages, label, work) {
  if (!quiet) return runWork(button, messages, label, work);
  return work(undefined, () => {}).catch((e) => { messages.appendChild(notice('error', e.message)); return undefined; });
}

// Modal dialog; resolves with the value of the pressed action (or null when
// closed with Escape). `actions` is [{label, value, primary}].
export function dialog(title, body, actions) {
  return new Promise((resolve) => {
    const dlg = h('dialog', { class: 'dialog', 'aria-label': title });
    const form = h('form', { method: 'dialog' },
      h('h2', {}, title), body,
      h('div', { class: 'actions' }, actions.map((a) => (a.value === 'cancel'
        // Not a submit button, so Enter in a field picks the action instead.
        ? h('button', { type: 'button', onclick: () => dlg.close('cancel') }, a.label)
        : h('button', { value: a.value, class: a.primary ? 'primary' : (a.danger ? 'danger' : '') }, a.label)))));
    dlg.appendChild(form);
    dlg.addEventListener('close', () => {
      const v = dlg.returnValue;
      dlg.remove();
      resolve(v && v !== 'cancel' ? v : null);
    });
    document.body.appendChild(dlg);
    dlg.showModal();
  });
}

export async function confirmDanger(title, text, label = 'Delete') {
  const v = await dialog(title, h('p', {}, text),
    [{ label: 'Cancel', value: 'cancel' }, { label, value: 'yes', danger: true }]);
  return v === 'yes';
}

let fieldSeq = 0;
// A labelled input; `input` is an element or the attributes of an <input>.
export function field(label, input, hint) {
  const el = input instanceof Node ? input : h('input', { type: 'text', ...input });
  if (!el.id) el.id = 'f' + (++fieldSeq);
  return h('div', { class: 'field' },
    h('label', { for: el.id }, label), el, hint ? h('small', { class: 'hint' }, hint) : null);
}

export function selectBox(options, value, attrs = {}) {
  const sel = h('select', attrs);
  for (const o of options) {
    const [v, text] = Array.isArray(o) ? o : [o, o];
    sel.appendChild(h('option', { value: v, selected: v === value }, text));
  }
  return sel;
}

// A table of rows. columns: [{key, label, render(row) -> node|string}].
export function table(columns, rows, opts = {}) {
  const head = h('tr', {}, columns.map((c) => h('th', { scope: 'col' }, c.label ?? c.key)));
  const body = h('tbody');
  const frag = document.createDocumentFragment();
  for (const r of rows) {
    const tr = document.createElement('tr');
    for (const c of columns) {
      const td = document.createElement('td');
      const v = c.render ? c.render(r) : r[c.key];
      if (v instanceof Node) td.appendChild(v);
      else if (Array.isArray(v)) append(td, v);
      else td.textContent = cellText(v);
      tr.appendChild(td);
    }
    frag.appendChild(tr);
  }
  body.appendChild(frag);
  if (!rows.length && opts.empty) {
    body.appendChild(h('tr', {}, h('td', { colspan: columns.length, class: 'empty' }, opts.empty)));
  }
  return h('div', { class: 'table-wrap' }, h('table', { class: 'grid' }, h('thead', {}, head), body));
}

export function jsonBlock(value) {
  const text = typeof value === 'string' ? value : stringifyJson(value, 2);
  return h('pre', { class: 'json', tabindex: 0 }, text);
}

export function badge(status) {
  const s = String(status || 'unknown');
  return h('span', { class: 'badge s-' + s.replace(/[^a-z_]/g, '') }, s);
}

// A <select> of the known services that follows the store's selection; the
// choice made here becomes the selection of every screen.
export function servicePicker(opts = {}) {
  const sel = h('select', { 'aria-label': 'Service', class: 'service-picker' });
  const fill = () => {
    const names = state.services.map((s) => s.name)
      .filter((n) => opts.includeSystem !== false || n !== 'systemdb');
    mount(sel, h('option', { value: '' }, names.length ? '— choose a service —' : '— no services —'),
      names.map((n) => h('option', { value: n, selected: n === state.service }, n)));
  };
  fill();
  sel.addEventListener('change', () => rememberService(sel.value));
  subscribeWhile(sel, (s, patch) => {
    if ('services' in patch || 'service' in patch) fill();
  });
  return sel;
}

// The service a form works on, or a message and null when none is chosen.
export function needService(messages) {
  if (state.service) return state.service;
  messages.show('error', 'Choose a service first.');
  return null;
}
