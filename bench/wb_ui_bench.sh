#!/usr/bin/env bash
# Browser interface speed: headless Chromium loads "/" from a real workbench
# until the first screen is rendered, and renders a result table of 1,000
# documents (the query answer comes from a stand-in for fetch, so the figure
# is the page's own work: parse, build and lay out the table). Prints
#   RESULT phase=first_render ms=N
#   RESULT phase=table_1000 ms=N
#   RESULT phase=script_size bytes=N
# (medians of several runs). Usage: bench/wb_ui_bench.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-${BUILD_DIR:-$ROOT/build/release}}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
if [ ! -x "$BUILD_DIR/workbench" ]; then
  echo "no workbench program in $BUILD_DIR: build it first" >&2
  exit 1
fi
cd "$ROOT"
source bench/lib/wb_system.sh
bench_init wb_ui_bench
BIN="$BUILD_DIR"
DB_PORT=1  # no system database: the connect screen
WB_PORT="$(free_port)"
start_workbench "$WORK/workbench" "$WB_PORT"
wait_port "$WB_PORT"
# The browser's profile lives in WORK, which the clean-up removes.
bench_run /usr/bin/python3 - "http://127.0.0.1:$WB_PORT" "$ROOT" "$WORK/profile" <<'PY'
import os, statistics, sys, urllib.request
url, root, profile = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(root, "wb", "tests", "ui"))
import harness

RUNS = 7

lacking = harness.missing_tools()
if lacking:
    sys.exit("missing: " + ", ".join(lacking))

# Records when the first screen lands in the mount element.
FIRST_SCREEN = r"""
window.__firstScreen = 0;
new MutationObserver((_, obs) => {
  const app = document.getElementById('app');
  if (app && app.querySelector('.screen')) {
    obs.disconnect();
    requestAnimationFrame(() => { window.__firstScreen = performance.now(); });
  }
}).observe(document, { childList: true, subtree: true });
"""

# A stand-in for the API: connected, one service, 1,000 documents per query.
STUB = r"""
const docs = [];
for (let i = 0; i < 1000; i++) docs.push({ key: (i * 7919).toString(16).padStart(32, '0'), name: 'customer ' + i,
  email: 'user' + i + '@example.com', total: i * 3.25, paid: i % 2 === 0, tags: ['a', 'b'],
  address: { city: 'City ' + (i % 50), zip: String(10000 + i) }, created_at: 1765000000000 + i });
const answers = {
  '/api/system-db/status': { success: true, connected: true, role: 'standalone', version: '0.1.0' },
  '/api/databases': [{ name: 'bench', label: 'bench', connected: true, role: 'admin', uid: 'admin', wasm_port: 0 }],
  '/api/services': [],
  '/api/left-pane': { success: true, stores: [{ ns: 'customers', status: 'ok', short: 'customers', indexes: [] }], services: [] },
  '/api/query': { success: true, data: docs },
};
const body = JSON.stringify(answers['/api/query']);
window.fetch = async (url) => {
  const path = String(url).split('?')[0];
  const text = path === '/api/query' ? body : JSON.stringify(answers[path] || { success: true });
  return new Response(text, { status: 200, headers: { 'Content-Type': 'application/json' } });
};
localStorage.setItem('orv.service', 'bench');
"""

RENDER = r"""
const done = arguments[0];
const ed = document.querySelector('#query-editor');
ed.value = 'customers';
const size = document.querySelector('#page-size');
size.value = '1000';
const t0 = performance.now();
const obs = new MutationObserver(() => {
  if (document.querySelectorAll('.results-table .rrow').length >= 1000) {
    obs.disconnect();
    // Layout of the new table, then the next frame: it is on screen.
    document.querySelector('.results-table').getBoundingClientRect();
    requestAnimationFrame(() => done(performance.now() - t0));
  }
});
obs.observe(document.getElementById('main'), { childList: true, subtree: true });
document.querySelector('#run-query').click();
"""

os.makedirs(profile)
driver = None
try:
    script = urllib.request.urlopen(url + "/index.js").read()
    driver = harness.make_driver(profile)
    driver.set_script_timeout(60)
    hook = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_SCREEN})
    first = []
    for i in range(RUNS + 1):
        driver.get(url + "/?run=%d" % i)
        ms = harness.wait_for(lambda: driver.execute_script("return window.__firstScreen"), 30, "the first screen")
        # the first load fills the browser's caches; later loads are measured
        if i:
            first.append(ms)
    driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": hook["identifier"]})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": STUB})
    table = []
    for i in range(RUNS + 1):
        driver.get(url + "/?t=%d#/query" % i)
        harness.wait_for(lambda: driver.find_elements("css selector", "#query-editor"), 30, "the query screen")
        ms = driver.execute_async_script(RENDER)
        if i:
            table.append(ms)
    print("RESULT phase=first_render ms=%d" % round(statistics.median(first)))
    print("RESULT phase=table_1000 ms=%d" % round(statistics.median(table)))
    print("RESULT phase=script_size bytes=%d" % len(script))
finally:
    if driver:
        driver.quit()
PY
