import { parseJson, stringifyJson } from './00_json.js';

// Element builder. Data reaches the page only as text nodes or attribute
// values set one by one: nothing here parses markup, so a stored document
// holding "<script>" is shown as those characters and never runs.

// h('button', {class: 'primary', onclick: fn}, 'Run') -> <button>.
// Attributes: "class", "text" (textContent), "on<event>" (listener),
// "dataset" (object), "style" (object of properties), booleans set or left
// out, everything else through setAttribute. Children: nodes, strings and
// numbers (as text), arrays (flattened); null, undefined and false skipped.
export function h(tag, attrs, ...children) {
  const el = tag === 'svg' || SVG_TAGS.has(tag)
    ? document.createElementNS('http://www.w3.org/2000/svg', tag)
    : document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') el.setAttribute('class', v);
      else if (k === 'text') el.textContent = String(v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k === 'style') Object.assign(el.style, v);
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value' && 'value' in el) el.value = String(v);
      else if (k === 'checked' || k === 'disabled' || k === 'selected') el[k] = Boolean(v);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  return el;
}

const SVG_TAGS = new Set(['path', 'line', 'polyline', 'circle', 'rect', 'g', 'text', 'title']);

export function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
  return el;
}

// Replaces every child of el with the given children.
export function mount(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

export function $(sel, root = document) { return root.querySelector(sel); }

export function fmtBytes(n) {
  n = Number(n) || 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(1)) + ' ' + units[i];
}

// Milliseconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC"; "-" for 0.
export function fmtTime(ms) {
  ms = Number(ms);
  if (!ms) return '-';
  return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
}

// A value in one table cell: plain text for scalars, compact JSON otherwise.
export function cellText(v) {
  if (v === null) return 'null';
  if (v === undefined) return '';
  // -0 keeps its sign, as the views and the JSON export show it.
  if (typeof v === 'object' || Object.is(v, -0)) return stringifyJson(v);
  return String(v);
}

// Parses text that a route sends as a JSON string member; the text itself
// when it is not JSON.
export function maybeJson(text) {
  if (typeof text !== 'string') return text;
  try { return parseJson(text); } catch { return text; }
}

// The records of a listing. A server list arrives as a JSON array of
// records, or as an array holding one array document whose members are
// "0", "1", ...: both give the list of records.
export function records(value) {
  const list = Array.isArray(value) ? value : [];
  const numbered = (d) => d && typeof d === 'object' && !Array.isArray(d) &&
    Object.keys(d).length > 0 && Object.keys(d).every((k) => /^\d+$/.test(k));
  return list.flatMap((d) => (numbered(d) ? Object.values(d) : [d]));
}

// Text fit to show as it is: no control bytes other than line ends and tabs
// and no replacement characters (bytes that were not UTF-8).
export function printable(text) {
  return typeof text === 'string' && !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffd]/.test(text);
}
