// The one state store of the interface. Screens read `state` and call
// `update` with a partial state; listeners run after each update.

export const state = {
  connected: false,   // the workbench is connected to its system database
  role: '',
  version: '',
  services: [],       // rows of GET /api/databases merged with GET /api/services
  service: '',        // the service the screens work on
  stores: [],         // left pane of the selected service
  storesError: '',    // why its stores could not be read; '' when they were
  screen: 'query',
};

const listeners = new Set();

export function update(patch) {
  Object.assign(state, patch);
  for (const fn of listeners) fn(state, patch);
}

export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// A listener that lives as long as `el` is on the page. A screen builds
// its elements before they are mounted, and updates made meanwhile (a
// refresh answered at once) must reach it: the listener ends only when `el`
// is off the page after the current task, i.e. once it was left or never
// mounted.
export function subscribeWhile(el, fn) {
  let settled = false;
  const off = subscribe((s, patch) => {
    if (settled && !el.isConnected) { off(); return; }
    fn(s, patch);
  });
  setTimeout(() => { settled = true; if (!el.isConnected) off(); }, 0);
  return off;
}

// The selected service survives a reload of the page.
export function rememberService(name) {
  try { localStorage.setItem('orv.service', name); } catch { /* private mode */ }
  update({ service: name });
}

export function rememberedService() {
  try { return localStorage.getItem('orv.service') || ''; } catch { return ''; }
}
