// A stand-in for the workbench API inside the page (installed before the
// interface's script runs), answering with the documented reply shapes, so
// the browser test can drive screens whose routes a given workbench may not
// serve. Every request is recorded in window.__calls as {method, path,
// query, form}.
(() => {
  const now = Date.now();
  const svc = { name: 'shop.db.command', description: '', admin_uid: 'admin', admin_key: 'k', service_type: 'standalone',
    status: 'running', port: 24002, pid: 4242, cpu_percent: 1.5, rss_mb: 42.25, app: 'shop' };
  const apps = [{ name: 'shop', description: 'the shop', path: '/data/apps/shop', port: 8001, status: 'unknown',
    services: [{ name: 'shop.db.command', description: '', admin_uid: 'admin', admin_key: 'k', service_type: 'standalone', status: 'running', port: 24002, wasm_port: 3001 }],
    shell_status: 'running', shell_port: 8001, shell_pid: 99 }];
  const stats = (i) => JSON.stringify({ ops: { reads: 10 * i, writes: i }, memtable_bytes: 1000 + i });
  let cpu = 0;
  const routes = {
    'GET /api/system-db/status': () => ({ success: true, connected: true, role: 'standalone', version: '0.1.0' }),
    'GET /api/databases': () => [{ name: 'shop.db.command', label: 'shop', connected: true, role: 'admin', uid: 'admin', wasm_port: 3001 },
      { name: 'shop.db.broken', label: 'broken', connected: true, role: 'admin', uid: 'admin', wasm_port: 0 }],
    'GET /api/services': () => [svc],
    'GET /api/left-pane': (f) => (f.service === 'shop.db.broken'
      ? { success: false, stores: [], services: [], error: "Service 'shop.db.broken' refuses the workbench's login" }
      : { success: true, stores: [{ ns: 'orders', status: 'ok', short: 'orders', indexes: [] }], services: [svc] }),
    'GET /api/apps': () => ({ success: true, apps }),
    'POST /api/apps': () => ({ success: true, port: 8002 }),
    'POST /api/deploy': () => ({ success: true }),
    'POST /api/app-lifecycle': (f) => ({ success: true, status: f.action === 'stop' ? 'stopped' : 'running', pid: 100 }),
    'POST /api/backups': (f) => (f.action === 'list'
      ? { success: true, backups: JSON.stringify([{ id: 1, name: 'backup_1', backup_path: '/b/backup_1.orvane', size_bytes: 2048, created_at: now, description: '<i>nightly</i>' }]) }
      : { success: true, result: '{"file":"/b/backup_2.orvane","bytes":4096}' }),
    'POST /api/admin': (f) => (f.action === 'list-users'
      ? { success: true, data: JSON.stringify([{ username: 'admin', role: 0, created_at: now }]) }
      : { success: true, key: 'bmV3LWtleQ==' }),
    'GET /api/monitor': () => ({ success: true, history: [1, 2, 3].map((i) => ({ ts: now - (3 - i) * 60000, data: stats(i) })),
      current: JSON.parse(stats(4)), vlogs: [{ '0': { id: 1, size: 1024 } }], cpu_percent: (cpu += 5), rss_mb: 40 + cpu, cpu_time_us: 1000, process_history: [] }),
    'GET /api/stats': () => ({ success: true, snapshots: [1, 2].map((i) => ({ ts: now - i * 60000, data: stats(i) })) }),
    'GET /api/schedules': () => ({ success: true, schedules: [{ name: 'nightly', service: 'shop.db.command', task_type: 'backup', cron_expr: '0 2 * * *',
      enabled: true, backup_path: '/b', description: '', manifest: '', created_at: now, last_run_at: 0, next_run_at: now + 3600000,
      last_run_status: '', last_run_error: '' }, { name: 'nightly-export', service: 'shop.db.command', task_type: 'export', cron_expr: '0 3 * * *',
      enabled: true, backup_path: '', description: '', manifest: 'store: gone', created_at: now, last_run_at: now - 60000, next_run_at: now + 3600000,
      last_run_status: 'failed', last_run_error: 'ServerError: store not found' }, { name: 'hourly-export', service: 'shop.db.command', task_type: 'export',
      cron_expr: '0 * * * *', enabled: true, backup_path: '', description: '', manifest: 'store: orders', created_at: now, last_run_at: now - 5000,
      next_run_at: now + 3600000, last_run_status: 'running', last_run_error: '' }] }),
    'POST /api/schedules': () => ({ success: true }),
    'GET /api/logs': (f) => (!f.service ? { success: true, apps: [{ name: 'shop', services: ['shop.db.command'] }] }
      : !f.file ? { success: true, files: [{ name: 'orvane.log', size: 300, modified: Math.floor(now / 1000) }] }
        : { success: true, content: Number(f.offset) >= 2 ? '' : '1\t[ INFO][main] <b>Starting</b>\n2\tready\n', total_lines: 2 }),
    'POST /api/export': () => new Response('Internal Server Error', { status: 500 }),
    'POST /api/system-db/logout': () => ({ success: true }),
  };
  window.__calls = [];
  window.fetch = async (url, init = {}) => {
    const u = new URL(String(url), location.href);
    const method = (init.method || 'GET').toUpperCase();
    const query = Object.fromEntries(u.searchParams);
    const form = init.body ? Object.fromEntries(new URLSearchParams(String(init.body))) : {};
    window.__calls.push({ method, path: u.pathname, query, form });
    const fn = routes[`${method} ${u.pathname}`];
    const out = fn ? fn(method === 'GET' ? query : form) : new Response('Not Found', { status: 404 });
    return out instanceof Response ? out : new Response(JSON.stringify(out), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
})();
