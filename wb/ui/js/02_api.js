// The one door to the workbench's JSON API. Every answer that is not a
// success becomes an ApiError with a message a person can read: a JSON
// refusal ({"success":false,"error":...}), a plain-text status answer
// ("Bad Request", "Internal Server Error"), a network failure or a time-out.
// Answers are read with parseJson, so 64-bit integers keep every digit.
import { parseJson } from './00_json.js';

export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

const kDefaultTimeoutMs = 60000;
// Work that waits on the server (deploy, backup, export) may take minutes.
export const kLongTimeoutMs = 15 * 60000;

let onUnauthenticated = () => {};
export function setUnauthenticatedHandler(fn) { onUnauthenticated = fn; }

function queryString(query) {
  if (!query) return '';
  const parts = [];
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue;
    parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
  }
  return parts.length ? '?' + parts.join('&') : '';
}

// Form bodies: every POST route binds application/x-www-form-urlencoded.
export function formBody(fields) {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(fields || {})) {
    if (v === undefined || v === null) continue;
    p.append(k, String(v));
  }
  return p.toString();
}

// Turns status and body text into the parsed JSON or an ApiError.
export function readAnswer(status, text) {
  let body;
  try { body = parseJson(text); } catch { body = undefined; }
  if (status === 401) {
    onUnauthenticated();
    throw new ApiError(body && body.error ? body.error : 'Not authenticated', 401);
  }
  if (status < 200 || status >= 300) {
    const msg = body && typeof body.error === 'string' ? body.error : (text || '').trim();
    throw new ApiError(`HTTP ${status}: ${msg || 'request failed'}`, status);
  }
  if (body === undefined) {
    throw new ApiError('The server answered with something that is not JSON: ' + (text || '').slice(0, 200), status);
  }
  if (body && typeof body === 'object' && !Array.isArray(body) && body.success === false) {
    throw new ApiError(body.error || 'The request failed', status);
  }
  return body;
}

// request('GET', '/api/left-pane', {query: {service}}) or
// request('POST', '/api/schema', {form: {...}}). `signal` aborts it.
export async function request(method, path, opts = {}) {
  const ctl = new AbortController();
  const timeout = setTimeout(() => ctl.abort('timeout'), opts.timeoutMs || kDefaultTimeoutMs);
  if (opts.signal) opts.signal.addEventListener('abort', () => ctl.abort('cancelled'));
  const init = { method, signal: ctl.signal, headers: {} };
  if (opts.form !== undefined) {
    init.headers['Content-Type'] = 'application/x-www-form-urlencoded';
    // An empty form would be refused as "Empty Body"; the binding reads a
    // lone "&" as a form without fields.
    init.body = formBody(opts.form) || '&';
  }
  let res;
  try {
    res = await fetch(path + queryString(opts.query), init);
  } catch (e) {
    clearTimeout(timeout);
    if (ctl.signal.aborted) {
      throw new ApiError(ctl.signal.reason === 'timeout' ? 'The request timed out' : 'Cancelled');
    }
    throw new ApiError('The workbench cannot be reached: ' + e.message);
  }
  let text;
  try { text = await res.text(); } finally { clearTimeout(timeout); }
  return readAnswer(res.status, text);
}

export const get = (path, query, opts) => request('GET', path, { ...opts, query });
export const post = (path, form, opts) => request('POST', path, { ...opts, form });

// Upload with progress: onProgress(sent, total) while the body leaves the
// browser. `body` is FormData (multipart) or a form-encoded string.
export function upload(path, body, onProgress, signal) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    if (typeof body === 'string') xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
    xhr.timeout = kLongTimeoutMs;
    xhr.upload.onprogress = (e) => onProgress && onProgress(e.loaded, e.lengthComputable ? e.total : 0);
    xhr.onload = () => {
      try { resolve(readAnswer(xhr.status, xhr.responseText)); } catch (e) { reject(e); }
    };
    xhr.onerror = () => reject(new ApiError('The workbench cannot be reached'));
    xhr.ontimeout = () => reject(new ApiError('The request timed out'));
    xhr.onabort = () => reject(new ApiError('Cancelled'));
    if (signal) signal.addEventListener('abort', () => xhr.abort());
    xhr.send(body);
  });
}
