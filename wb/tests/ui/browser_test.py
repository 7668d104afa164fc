#!/usr/bin/python3
"""Browser test of the workbench interface: headless Chromium against a real
workbench and system database. Connects, creates a store and an index,
inserts and queries documents (checking that stored markup is shown as
text, that Count changes no document and that 64-bit integers keep every
digit), deploys a service and waits for it to run, takes a backup, opens the
monitor chart and logs out, saving a screenshot of each screen. A second
part runs the interface's own modules (cron, paging, error answers) in the
browser against a table of cases; a third frames the interface from a page
of another origin, which the browser must refuse.

Usage: browser_test.py BUILD_DIR SOURCE_DIR. Exit status 0 when every step
passes, 1 on a failure, 77 when Chromium, chromedriver or Selenium is
missing (ctest reports the test as skipped)."""

import functools
import http.server
import json
import os
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SHOTS = os.path.join(BUILD, "ui_screenshots")
T = 60  # seconds a wait goes on with the programs logging nothing (harness.wait_for)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Ui:
    def __init__(self, driver, url):
        self.d = driver
        self.url = url

    def css(self, sel):
        return self.d.find_elements("css selector", sel)

    def wait(self, sel, timeout=T, text=None):
        def found():
            for e in self.css(sel):
                try:
                    # textContent: the rendered text follows CSS text-transform.
                    if e.is_displayed() and (text is None or text in e.get_attribute("textContent")):
                        return e
                except Exception:  # went stale while the screen redrew
                    pass
            return None
        try:
            return harness.wait_for(found, timeout, sel, 0.1)
        except TimeoutError:
            raise Failure("no %s%s on the page; it shows:\n%s" % (
                sel, " with text %r" % text if text else "", self.body_text()[:1500]))

    def body_text(self):
        try:
            return self.d.find_element("css selector", "body").text
        except Exception:
            return ""

    def go(self, screen):
        self.d.execute_script("location.hash = arguments[0]", "#/" + screen)
        return self.wait("#screen-" + screen)

    def type(self, el, text):
        el.clear()
        el.send_keys(text)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.d.save_screenshot(os.path.join(SHOTS, name + ".png"))

    # Waits for the outcome of a form: an ok notice, or an error notice.
    def outcome(self, root="#main", timeout=T):
        def found():
            for e in self.css(root + " .notice"):
                try:
                    if e.is_displayed():
                        return e
                except Exception:
                    pass
            return None
        e = harness.wait_for(found, timeout, "an outcome", 0.1)
        return ("error" if "error" in e.get_attribute("class") else "ok"), e.text


NOT_BUILT = "not available yet"


def flow(ui, missing):
    d = ui.d
    d.get(ui.url + "/")
    key = ui.wait("#connect-key")
    ui.shot("01_connect")

    # A wrong key is refused in place, and the page stays usable.
    ui.type(key, "wrong-key")
    ui.wait("#connect-button").click()
    kind, text = ui.outcome(".connect")
    check(kind == "error" and text, "a refused login shows its error, got %r" % text)
    ui.type(ui.wait("#connect-key"), harness.ADMIN_KEY)
    ui.wait("#connect-button").click()
    ui.wait(".topbar")
    ui.wait(".services-list", text="systemdb")
    ui.shot("02_main")

    # The system database is the service every screen works on here.
    for b in ui.css(".services-list .tree-button"):
        if "systemdb" in b.text:
            b.click()
    ui.wait(".pane-head h3", text="systemdb")

    # Schema: a store and an index, then both in the left pane.
    ui.go("schema")
    ui.type(ui.wait("form[aria-label='New store'] input[name=ns]"), "ui_orders")
    ui.wait("#create-store").click()
    kind, text = ui.outcome("#screen-schema")
    check(kind == "ok", "create store: " + text)
    ui.wait(".stores-list", text="ui_orders")
    idx = ui.wait("form[aria-label='New index'] input[name=field]")
    store_sel = ui.wait("form[aria-label='New index'] select[name=store]")
    from selenium.webdriver.support.ui import Select
    Select(store_sel).select_by_value("ui_orders")
    ui.type(idx, "item")
    ui.wait("#create-index").click()
    kind, text = ui.outcome("#screen-schema")
    check(kind == "ok", "create index: " + text)
    store = ui.wait(".stores-list details", text="by_item")
    check("ui_orders" in store.get_attribute("textContent"), "the index is listed under its store")
    ui.shot("03_schema")

    # Query: insert two documents (one holding markup) and see them.
    ui.go("query")
    editor = ui.wait("#query-editor")
    docs = [{"item": "<b>bold</b><img src=x onerror=\"window.__xss=1\">", "qty": 3},
            {"item": "plain", "qty": 5}]
    for doc in docs:
        ui.type(editor, "ui_orders.insert(%s)" % json.dumps(doc))
        ui.wait("#run-query").click()
        ui.wait(".results .counts", text="document")
        check(not ui.css("#main .notice.error"), "insert: " + ui.body_text()[:500])
    ui.type(editor, "ui_orders")
    ui.wait("#run-query").click()
    ui.wait(".results .counts", text="2 documents")
    cells = [c.text for c in ui.css(".results-table [role=cell]")]
    check(any("<b>bold</b>" in c for c in cells), "the stored markup is shown as text: %r" % cells)
    check("plain" in cells, "both documents are in the table")
    check(not ui.css(".results-table b") and not ui.css(".results-table img"),
          "no element is made from a stored value")
    check(d.execute_script("return window.__xss === undefined"), "no stored script ran")
    ui.wait("#count-query").click()
    ui.wait(".count-out", text="count: 2")
    count_changes_nothing(ui)
    big_integers(ui)
    dialog_numbers(ui)
    editor = ui.wait("#query-editor")
    ui.type(editor, "ui_orders")
    # Paging by the server: 30 documents in pages of 25.
    failed = d.execute_async_script(r'''
      const done = arguments[0];
      (async () => {
        for (let i = 0; i < 28; i++) {
          const body = new URLSearchParams({ service: 'systemdb', query: `ui_orders.insert({"item":"bulk ${i}","qty":${i}})` });
          const r = await (await fetch('/api/query', { method: 'POST', body })).json();
          if (!r.success) return r.error;
        }
        return '';
      })().then(done, (e) => done(String(e)));''')
    check(not failed, "bulk insert: %s" % failed)
    from selenium.webdriver.support.ui import Select
    Select(ui.wait("#page-size")).select_by_value("25")
    ui.wait("#run-query").click()
    ui.wait(".results .counts", text="rows 1–25+")
    ui.wait(".results button[aria-label='Next page']").click()
    ui.wait(".results .counts", text="rows 26–30")
    check(len(ui.css(".results-table .rrow")) == 5, "the second page holds the last 5 documents")
    # A query error is shown in place.
    ui.type(editor, "ui_orders.filter(")
    ui.wait("#run-query").click()
    kind, text = ui.outcome("#screen-query")
    check(kind == "error" and "Parse error" in text, "a bad statement shows the server's error: " + text)
    ui.type(editor, "ui_orders.filter(qty > 26)")
    editor.send_keys(harness_keys().CONTROL, harness_keys().ENTER)
    ui.wait(".results .counts", text="1 document")
    ui.shot("04_query")

    # Deploy a service into a new app and see it running.
    ui.go("deploy")
    ui.type(ui.wait("#app-name"), "uiapp")
    ui.wait("#create-app").click()
    kind, text = ui.outcome("form[aria-label='New app']")
    if NOT_BUILT in text:
        missing.append("apps and deploy routes (POST /api/apps, POST /api/deploy, GET /api/services)")
        ui.shot("05_deploy")
    else:
        check(kind == "ok", "create app: " + text)
        harness.wait_for(lambda: "uiapp" in ui.wait("#service-app").text, T, "the app in the deploy form")
        ui.type(ui.wait("#service-name"), "uisvc")
        ui.wait("#deploy-service").click()
        kind, text = ui.outcome("form[aria-label='Deploy a database service']", timeout=180)
        check(kind == "ok", "deploy service: " + text)
        # The app's program, uploaded as a multipart body with progress.
        program = os.path.join(ui.work_dir, "orvane-app-uiapp")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        from selenium.webdriver.support.ui import Select
        Select(ui.wait("#program-app")).select_by_value("uiapp")
        ui.wait("#program-file").send_keys(program)
        ui.wait("form[aria-label='App program'] button[type=submit]").click()
        kind, text = ui.outcome("form[aria-label='App program']", timeout=120)
        check(kind == "ok" and "uiapp" in text, "program upload: " + text)
        # A WebAssembly module (the smallest valid one) for the service.
        module = os.path.join(ui.work_dir, "mod.wasm")
        with open(module, "wb") as f:
            f.write(b"\0asm\1\0\0\0")
        harness.wait_for(lambda: "uisvc" in ui.wait("#wasm-service").text, T, "the service in the module form")
        Select(ui.wait("#wasm-service")).select_by_value(json.dumps(["uiapp", "uisvc"], separators=(",", ":")))
        ui.wait("#wasm-file").send_keys(module)
        ui.wait("form[aria-label='WebAssembly module'] button[type=submit]").click()
        kind, text = ui.outcome("form[aria-label='WebAssembly module']", timeout=180)
        check(kind == "ok" and "mod.wasm" in text, "module upload: " + text)
        ui.shot("05_deploy")
        ui.go("services")
        ui.wait("#services-table td", text="uisvc")
        ui.wait("#services-table .badge.s-running", timeout=120)
        ui.wait("#apps-table .badge.s-running", timeout=120)
        ui.shot("06_services")
        service_folder_offered(ui)
        undeploy_question(ui)

    # Backup of the system database.
    ui.go("backups")
    ui.type(ui.wait("#backup-path"), ui.backup_dir)
    ui.wait("#create-backup").click()
    kind, text = ui.outcome("#screen-backups", timeout=180)
    if NOT_BUILT in text:
        missing.append("backups route (POST /api/backups)")
    else:
        check(kind == "ok", "backup: " + text)
    ui.shot("07_backups")

    # Monitor: the charts are drawn.
    ui.go("monitor")
    ui.wait("#monitor-charts svg.chart")
    if ui.css("#screen-monitor .notice.error"):
        missing.append("monitor route (GET /api/monitor): " + ui.css("#screen-monitor .notice.error")[0].text)
    else:
        ui.wait("#monitor-charts path.line")
    ui.shot("08_monitor")

    # The other screens open without script errors; the cron field shows
    # the next runs as it is typed.
    for n, screen in enumerate(["services", "admin", "schedules", "exim", "logs"], start=10):
        ui.go(screen)
        if screen == "schedules":
            cron = ui.wait("#screen-schedules input.mono")
            ui.type(cron, "30 4 * * 1")
            harness.wait_for(lambda: len(ui.css("#cron-preview li")) == 5, T, "five next runs")
            check(all("04:30:00 UTC" in li.text for li in ui.css("#cron-preview li")), "the runs are at 04:30 UTC")
            ui.type(cron, "61 * * * *")
            ui.wait("#cron-preview .error-text", text="minute")
        time.sleep(0.5)  # let the screen's first requests settle for the picture
        ui.shot("%02d_%s" % (n, screen))

    screens_by_link(ui)
    own_key_regenerated(ui, missing)

    ui.wait("#logout").click()
    ui.wait("#connect-key")
    status = d.execute_async_script(
        "const done = arguments[0]; fetch('/api/health').then(r => done(r.status))")
    check(status == 401, "after logout the API is closed, got %s" % status)
    ui.shot("09_logged_out")


def labelled(ui, root, label):
    """The input of the field labelled `label` under `root`."""
    for lab in ui.css(root + " label"):
        if lab.text.strip() == label:
            return ui.d.find_element("id", lab.get_attribute("for"))
    raise Failure("no field %r under %s" % (label, root))


def api_query(ui, stmt):
    """POST /api/query on the system database as the page does; the raw
    answer text."""
    return ui.d.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/query', { method: 'POST', body: new URLSearchParams({ service: 'systemdb', query: arguments[0] }) })"
        ".then((r) => r.text()).then(done, (e) => done('fetch failed: ' + e));", stmt)


def count_changes_nothing(ui):
    """Count counts what the statement's filter selects and runs none of
    its changes, and the route refuses a read joined to a change: the
    store's documents are the same before and after."""
    editor = ui.wait("#query-editor")
    everything = "ui_orders.limit(100)"
    before = api_query(ui, everything)
    check('"success":true' in before and "plain" in before, "the store before: " + before)
    for stmt, want in [
        ("ui_orders.filter(item = 'plain').delete()", "count: 1 (selected by its filter; nothing was changed)"),
        ('ui_orders.filter(item = \'plain\').set({"qty": 99})', "count: 1 (selected by its filter"),
        ("ui_orders.filter(item = 'plain').aggregate(n: count).delete()", "count: 1 (selected"),
        ("ui_orders.filter(item = 'plain').delete().count()", "count: 1 (selected"),
        ("ui_orders.filter(item = 'nobody').delete()", "count: 0 (selected"),
    ]:
        ui.type(editor, stmt)
        ui.wait("#count-query").click()
        ui.wait(".count-out", text=want)
        check(not ui.css("#screen-query .notice.error"), "count of %s: %s" % (stmt, ui.body_text()[:500]))
    ui.type(editor, 'ui_orders.insert({"item": "counted"})')
    ui.wait("#count-query").click()
    kind, text = ui.outcome("#screen-query")
    check(kind == "error" and "an insert selects no documents" in text, "count of an insert: " + text)
    for stmt, named in [
        ("ui_orders.filter(item = 'plain').delete().count()", "count() cannot be joined to delete()"),
        ('ui_orders.filter(item = \'plain\').set({"qty": 5}).count()', "count() cannot be joined to set()"),
        ("ui_orders.filter(item = 'plain').pluck(qty).delete()", "pluck() cannot be joined to delete()"),
        ("ui_orders.filter(item = 'plain').groupBy(qty).delete()", "groupBy() cannot be joined to delete()"),
    ]:
        got = api_query(ui, stmt)
        check('"success":false' in got and named in got, "%s: %s" % (stmt, got))
    ui.shot("04a_count")
    check(api_query(ui, everything) == before, "the store changed:\n%s\n%s" % (before, api_query(ui, everything)))


BIG = {"a": "9007199254740993", "e": "123456789012345678", "h": "-9223372036854775808",
       "m": "9223372036854775807"}


def dialog_insert(ui, store, doc):
    """Inserts `doc` into `store` through the Query screen's Insert dialog;
    the outcome shown (kind, text)."""
    ui.type(ui.wait("#query-editor"), store)
    ui.wait("#insert-doc").click()
    ui.type(ui.wait("dialog.dialog textarea"), doc)
    ui.wait("dialog.dialog button.primary").click()
    harness.wait_for(lambda: not ui.css("dialog.dialog"), T, "the dialog to close")
    return ui.outcome("#screen-query")


def big_integers(ui):
    """64-bit integers keep every digit: stored as typed through the Insert
    dialog and shown so in the table, documents and JSON views; a number
    the dialog cannot store as written is refused, and nothing is stored."""
    editor = ui.wait("#query-editor")

    def insert(doc):
        return dialog_insert(ui, "ui_big", doc)

    doc = "{" + ", ".join('"%s": %s' % kv for kv in BIG.items()) + ', "f": 0.5}'
    ui.type(editor, "ui_big")
    ui.wait("#insert-doc").click()
    ui.type(ui.wait("dialog.dialog textarea"), doc)
    ui.wait("dialog.dialog button.primary").click()
    harness.wait_for(lambda: '"success":true' in api_query(ui, "ui_big.limit(10)") and
                     "9007199254740993" in api_query(ui, "ui_big.limit(10)"), T, "the document stored")
    stored = api_query(ui, "ui_big.limit(10)")
    for k, v in BIG.items():
        check('"%s":%s' % (k, v) in stored, "%s stored as typed: %s" % (k, stored))
    for doc, why in [('{"v": 18446744073709551616}', "does not fit a 64-bit integer"),
                     ('{"v": 0.1000000000000000055511151231257827}', "more digits than a 64-bit float keeps")]:
        kind, text = insert(doc)
        check(kind == "error" and why in text, "insert of %s: %s" % (doc, text))
    check(api_query(ui, "ui_big.limit(10)") == stored, "a refused insert stored something")

    ui.type(editor, "ui_big")
    ui.wait("#run-query").click()
    ui.wait(".results .counts", text="1 document")
    cells = [c.text for c in ui.css(".results-table [role=cell]")]
    for v in BIG.values():
        check(v in cells, "the table shows %s: %r" % (v, cells))
    for view, sel in [("documents", ".results ol.documents pre"), ("json", ".results-body > pre")]:
        ui.wait(".results button[data-view=%s]" % view).click()
        text = ui.wait(sel).text
        for k, v in BIG.items():
            check('"%s": %s' % (k, v) in text, "the %s view shows %s: %s" % (view, v, text))
    ui.shot("04b_big_integers")
    ui.wait(".results button[data-view=table]").click()


def bson_kinds(data):
    """The element kinds and values of the documents of a BSON file, by
    name (the kinds the dialog case stores)."""
    import struct
    sizes = {0x01: 8, 0x10: 4, 0x12: 8, 0x08: 1, 0x0A: 0}
    docs = []
    at = 0
    while at < len(data):
        end = at + struct.unpack_from("<i", data, at)[0]
        pos, doc = at + 4, {}
        while data[pos] != 0:
            kind = data[pos]
            name_end = data.index(b"\0", pos + 1)
            name = data[pos + 1:name_end].decode()
            pos = name_end + 1
            if kind == 0x01:
                doc[name] = ("double", struct.unpack_from("<d", data, pos)[0])
            elif kind == 0x10:
                doc[name] = ("int32", struct.unpack_from("<i", data, pos)[0])
            elif kind == 0x12:
                doc[name] = ("int64", struct.unpack_from("<q", data, pos)[0])
            elif kind == 0x02:
                n = struct.unpack_from("<i", data, pos)[0]
                doc[name] = ("string", data[pos + 4:pos + 3 + n].decode())
                pos += 4 + n
                continue
            else:
                raise Failure("unexpected element kind 0x%02x of %r" % (kind, name))
            pos += sizes[kind]
        docs.append(doc)
        at = end
    return docs


def dialog_numbers(ui):
    """A number typed in the Insert dialog is stored as written: a point or
    an exponent keeps a double, -0.0 its sign, an integer past 2^53 every
    digit (a BSON export shows the kinds); a name typed twice is refused,
    naming it. The screen shows -0.0, NaN and the infinities as the JSON
    export writes them."""
    import math
    import shutil
    editor = ui.wait("#query-editor")

    def insert(doc):
        return dialog_insert(ui, "ui_kinds", doc)

    kind, text = insert('{"n": 1, "a": 1, "a": 2}')
    check(kind == "error" and "field 'a'" in text and "twice" in text, "a name typed twice: " + text)
    ui.type(editor, "ui_kinds")
    ui.wait("#insert-doc").click()
    ui.type(ui.wait("dialog.dialog textarea"),
            '{"a": -0.0, "b": 2.0, "c": 1e2, "d": 9007199254740993, "e": 7,\n'
            ' "nan": {"$numberDouble": "NaN"}, "inf": {"$numberDouble": "-Infinity"}}')
    ui.wait("dialog.dialog button.primary").click()
    harness.wait_for(lambda: "9007199254740993" in api_query(ui, "ui_kinds.limit(10)"), T,
                     "the document stored")
    out = tempfile.mkdtemp(prefix="orv_ui_kinds_")
    try:
        manifest = "store: ui_kinds\nformat: bson\noutput_dir: %s\n" % out
        answer = ui.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/export', { method: 'POST', body: new URLSearchParams({ service: 'systemdb', manifest: arguments[0] }) })"
            ".then((r) => r.text()).then(done, (e) => done('fetch failed: ' + e));", manifest)
        check('"success":true' in answer, "BSON export: " + answer)
        with open(os.path.join(out, "export.bson"), "rb") as f:
            docs = bson_kinds(f.read())
    finally:
        shutil.rmtree(out, ignore_errors=True)
    check(len(docs) == 1, "one document stored: %r" % docs)
    got = docs[0]
    check(got["a"][0] == "double" and got["a"][1] == 0 and math.copysign(1, got["a"][1]) < 0, "-0.0: %r" % (got,))
    check(got["b"] == ("double", 2.0) and got["c"] == ("double", 100.0), "2.0 and 1e2: %r" % (got,))
    check(got["d"] == ("int64", 9007199254740993) and got["e"] == ("int32", 7), "integers: %r" % (got,))
    check(got["nan"][0] == "double" and math.isnan(got["nan"][1]), "NaN: %r" % (got,))
    check(got["inf"] == ("double", -math.inf), "-Infinity: %r" % (got,))

    ui.type(editor, "ui_kinds")
    ui.wait("#run-query").click()
    ui.wait(".results .counts", text="1 document")
    ui.wait(".results button[data-view=json]").click()
    shown = ui.wait(".results-body > pre").text
    for want in ['"a": -0,', '"d": 9007199254740993', '"$numberDouble": "NaN"', '"$numberDouble": "-Infinity"']:
        check(want in shown, "the JSON view shows %s: %s" % (want, shown))
    ui.shot("04c_dialog_numbers")
    ui.wait(".results button[data-view=table]").click()
    cells = [c.text for c in ui.css(".results-table [role=cell]")]
    for want in ["-0", '{"$numberDouble":"NaN"}', '{"$numberDouble":"-Infinity"}']:
        check(want in cells, "the table shows %s: %r" % (want, cells))


def service_folder_offered(ui):
    """A service just deployed is offered its own exchange folder on the
    Backups and Export screens, by link and after a reload, and backs up
    and snapshots there with what the screen offers; the remembered
    service goes back to the system database after."""
    from selenium.webdriver.support.ui import Select
    exchange = os.path.join(ui.work_dir, "data", "backups", "uisvc")

    def value_of(sel, want):
        harness.wait_for(lambda: want(ui.wait(sel).get_attribute("value") or ""), T,
                         "%s to offer %s" % (sel, exchange))

    for reload in (False, True):
        ui.go("backups")
        if reload:
            ui.d.refresh()
            ui.wait("#screen-backups")
        picker = "#screen-backups select.service-picker"
        harness.wait_for(lambda: ui.css(picker + " option[value=uisvc]"), T, "uisvc in the picker")
        Select(ui.wait(picker)).select_by_value("uisvc")
        value_of("#backup-path", lambda v: v == exchange)
        value_of("#snapshot-root", lambda v: v == exchange)
        ui.go("exim")
        if reload:
            ui.d.refresh()
        value_of("#exim-manifest", lambda v: ("output_dir: " + exchange + "\n") in v)
    ui.go("backups")
    value_of("#backup-path", lambda v: v == exchange)
    ui.wait("#create-backup").click()
    done = ui.wait("#backup-done", timeout=180)
    check(exchange in done.text, "a backup with the offered folder lands there: %r" % done.text)
    ui.wait("form[aria-label='Snapshot'] button[type=submit]").click()
    harness.wait_for(lambda: any("Snapshot uisvc-" in e.text for e in ui.css("#screen-backups .notice.ok")),
                     180, "the snapshot's outcome")
    snaps = [e.text for e in ui.css("#screen-backups .notice.ok") if "Snapshot uisvc-" in e.text]
    check(snaps and ("written to " + exchange + "/uisvc-") in snaps[0], "a snapshot lands in the folder: %r" % snaps)
    ui.wait("#screen-backups td", text="uisvc-", timeout=T)
    ui.shot("06a_service_folder")
    Select(ui.wait("#screen-backups select.service-picker")).select_by_value("systemdb")
    ui.go("services")


def undeploy_question(ui):
    """The undeploy question says the service's files stay, and where;
    cancelling it leaves the service running."""
    ui.wait("#services-table button[data-action=undeploy][data-name=uisvc]").click()
    dlg = ui.wait("dialog[aria-label='Undeploy service']")
    text = dlg.text
    check("stay on disk" in text and "apps/uiapp/services/uisvc" in text and "delete its files" not in text,
          "the undeploy question says where the files stay: %r" % text)
    ui.shot("06b_undeploy_question")
    for b in dlg.find_elements("css selector", "button"):
        if b.text == "Cancel":
            b.click()
            break
    harness.wait_for(lambda: not ui.css("dialog[aria-label='Undeploy service']"), T, "the question to close")
    ui.wait("#services-table .badge.s-running")


def own_key_regenerated(ui, missing):
    """A new key for the login the workbench itself uses (the admin of the
    system database and of the deployed service) is taken at once: the Admin
    screen says the old key was replaced, and the workbench goes on working
    with the service."""
    from selenium.webdriver.support.ui import Select
    deployed = not any("deploy" in m for m in missing)
    for service in ["systemdb"] + (["uisvc"] if deployed else []):
        open_page(ui, "admin")
        picker = "#screen-admin select.service-picker"
        harness.wait_for(lambda: ui.css(picker + " option[value='%s']" % service), T,
                         "%s in the admin screen's service list" % service)
        Select(ui.wait(picker)).select_by_value(service)
        ui.wait("#screen-admin button", text="List users").click()

        def admin_row():
            for tr in ui.css("#screen-admin tbody tr"):
                try:
                    tds = tr.find_elements("css selector", "td")
                    if tds and tds[0].text == "admin":
                        return tr
                except Exception:  # the table redrew meanwhile
                    pass
            return None
        row = harness.wait_for(admin_row, T, "the admin user listed on %s" % service)
        for b in row.find_elements("css selector", "button"):
            if b.text == "New key":
                b.click()
                break
        box = ui.wait("#screen-admin .key-box", text="the old key was replaced")
        check("logs in to '%s' as 'admin'" % service in box.get_attribute("textContent"),
              "the key box names the service and the login: %r" % box.text)
        ui.shot("40_own_key_%s" % service)
        # The workbench still reaches the service with the new key.
        ui.wait("#screen-admin button", text="Load configuration").click()
        harness.wait_for(lambda: "base_dir" in ui.wait("#screen-admin textarea").get_attribute("value")
                         or ui.css("#screen-admin .notice.error"), T, "the configuration or an error")
        check(not ui.css("#screen-admin .notice.error"),
              "after the new key on %s: %s" % (service, ui.body_text()[:500]))


def open_page(ui, screen):
    """A fresh page at the screen, as from a bookmark or a link."""
    ui.d.get("about:blank")
    ui.d.get(ui.url + "/#/" + screen)
    return ui.wait("#screen-" + screen)


def picked_service(ui, screen):
    return ui.d.execute_script(
        "const s = document.querySelector(arguments[0]); return s ? s.value : ''",
        "#screen-%s select.service-picker" % screen)


def service_type(ui, name):
    """The Type cell of the service's row on the Services screen."""
    try:
        for tr in ui.css("#services-table tbody tr"):
            tds = tr.find_elements("css selector", "td")
            if len(tds) > 2 and tds[0].text == name:
                return tds[2].text
    except Exception:  # the table redrew meanwhile
        pass
    return None


def screens_by_link(ui):
    """Screens reached as users reach them: by a direct link to a fresh page
    and by a reload, not only through the tabs of a page already open. Every
    block runs; the failures are reported together."""
    d = ui.d
    from selenium.webdriver.support.ui import Select
    failures = []

    def block(fn):
        try:
            fn()
        except (Failure, TimeoutError) as e:
            failures.append("%s: %s" % (fn.__name__, e))
            ui.shot("failure_" + fn.__name__)

    def schema_on_a_fresh_page():
        d.execute_script("localStorage.removeItem('orv.service')")
        open_page(ui, "schema")
        ui.wait("#screen-schema td.empty", text="Choose a service.")
        harness.wait_for(lambda: ui.css("#screen-schema select.service-picker option[value=systemdb]"),
                         T, "systemdb in the schema screen's service list")
        Select(ui.wait("#screen-schema select.service-picker")).select_by_value("systemdb")
        ui.wait("#screen-schema .table-wrap td", text="ui_orders")
        # A reload keeps the service and shows its stores again.
        d.refresh()
        ui.wait("#screen-schema .table-wrap td", text="by_item")

    def schedules_by_reload():
        open_page(ui, "schedules")
        d.refresh()
        form = "#screen-schedules form[aria-label='Schedule']"
        harness.wait_for(lambda: ui.css(form + " select option[value=systemdb]"), T,
                         "systemdb in the schedule form's service list")
        ui.type(ui.css(form + " input")[0], "ui-link-backup")
        Select(ui.css(form + " select")[0]).select_by_value("systemdb")
        ui.type(labelled(ui, form, "Backup path"), ui.backup_dir)
        ui.wait(form + " button[type=submit]").click()
        kind, text = ui.outcome("#screen-schedules")
        check(kind == "ok", "a schedule made after a reload: " + text)
        ui.wait("#screen-schedules td", text="ui-link-backup")

    def query_error_clears_rows():
        open_page(ui, "query")
        harness.wait_for(lambda: picked_service(ui, "query") == "systemdb", T, "the remembered service")
        editor = ui.wait("#query-editor")
        ui.type(editor, "ui_orders.filter(qty > 26)")
        ui.wait("#run-query").click()
        ui.wait(".results .counts", text="1 document")
        # No index on qty: the server's refusal names the field, and the
        # rows of the earlier statement are gone.
        ui.type(editor, "ui_orders.filter(qty > 0).orderBy(qty, desc)")
        ui.wait("#run-query").click()
        kind, text = ui.outcome("#screen-query")
        check(kind == "error", "a sort without an index is refused: " + text)
        check(not ui.css(".results-table .rrow"), "no rows of the earlier statement under the error")
        check(not ui.css(".results .counts")[0].text, "no count of the earlier statement")
        check("no index on field 'qty'" in text, "the refusal names the field: " + text)

    def type_after_demote_and_promote():
        for action, want in (("Demote", "query"), ("Promote", "command")):
            open_page(ui, "admin")
            harness.wait_for(lambda: picked_service(ui, "admin") == "systemdb", T, "the remembered service")
            ui.wait("#screen-admin button", text=action).click()
            kind, text = ui.outcome("#screen-admin")
            check(kind == "ok", "%s: %s" % (action, text))
            open_page(ui, "services")
            harness.wait_for(lambda: service_type(ui, "systemdb") == want, T,
                             "systemdb listed as %s after %s (listed as %r)" % (
                                 want, action, service_type(ui, "systemdb")))

    def config_refusal_shows_the_reason():
        open_page(ui, "admin")
        harness.wait_for(lambda: picked_service(ui, "admin") == "systemdb", T, "the remembered service")
        area = ui.wait("#screen-admin textarea")
        ui.type(area, '{"limits":{"max_message_size":0}}')
        ui.wait("#screen-admin button", text="Save configuration").click()
        dlg = ui.wait("dialog[aria-label='Save configuration']")
        for b in dlg.find_elements("css selector", "button"):
            if b.text == "Save":
                b.click()
                break
        kind, text = ui.outcome("#screen-admin")
        check(kind == "error" and "'limits.max_message_size' must be at least" in text,
              "a refused configuration shows the server's reason: " + text)

    def page_icon():
        d.get(ui.url + "/")
        ui.wait(".topbar")
        check(d.execute_script("return document.querySelector('link[rel=icon]').getAttribute('href')")
              == "/favicon.svg", "the page names /favicon.svg as its icon")
        got = d.execute_async_script(
            "const done = arguments[0]; fetch('/favicon.svg').then(async (r) =>"
            " done([r.status, r.headers.get('Content-Type'), await r.text()]), (e) => done([0, '', String(e)]))")
        check(got[0] == 200 and got[1] == "image/svg+xml" and "<svg" in got[2],
              "the icon is served as SVG: %r" % got[:2])
        d.get(ui.url + "/favicon.svg")
        check(d.execute_script("return document.documentElement.localName") == "svg",
              "the icon opened by its link is an SVG image")

    for fn in (schema_on_a_fresh_page, schedules_by_reload, query_error_clears_rows,
               type_after_demote_and_promote, config_refusal_shows_the_reason, page_icon):
        block(fn)
    d.get(ui.url + "/")
    ui.wait(".topbar")
    check(not failures, "screens reached by link or reload:\n  " + "\n  ".join(failures))


def harness_keys():
    from selenium.webdriver.common.keys import Keys
    return Keys


# The interface's own modules, loaded one by one from the source tree.
MODULE_CASES = r"""
const done = arguments[0];
const out = [];
const eq = (name, got, want) => { if (JSON.stringify(got) !== JSON.stringify(want)) out.push(`${name}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`); };
const utc = (s) => Date.parse(s + 'Z');
const iso = (ms) => new Date(ms).toISOString().slice(0, 16);
(async () => {
  const cron = await import('/js/04_cron.js');
  const api = await import('/js/02_api.js');
  const query = await import('/js/12_query.js');
  const dom = await import('/js/00_dom.js');
  const json = await import('/js/00_json.js');
  const next = [
    ['* * * * *', '2026-03-01T10:05:00.000', '2026-03-01T10:06'],
    ['* * * * *', '2026-03-01T10:05:58.999', '2026-03-01T10:06'],
    ['* * * * *', '2026-03-01T10:05:59.000', '2026-03-01T10:07'],
    ['0 2 * * *', '2026-03-01T02:00:00.000', '2026-03-02T02:00'],
    ['0 0 29 2 *', '2026-03-01T00:00:00.000', '2028-02-29T00:00'],
    ['0 12 13 * 5', '2026-01-01T00:00:00.000', '2026-02-13T12:00'],
    ['* * * * *', '2026-01-31T23:59:59.000', '2026-02-01T00:01'],
    ['\t0  2 * *\t* ', '2026-03-01T00:00:00.000', '2026-03-01T02:00'],
    ['*/15 * * * *', '2026-03-01T10:01:00.000', '2026-03-01T10:15'],
    ['0 0 */10 * *', '2026-03-02T00:00:00.000', '2026-03-11T00:00'],
    ['0 0 1,15, * *', '2026-03-02T00:00:00.000', '2026-03-15T00:00'],
    ['+5 * * * *', '2026-03-01T10:00:00.000', '2026-03-01T10:05'],
  ];
  for (const [expr, after, want] of next) eq(`next run of "${expr}"`, iso(cron.nextRuns(expr, utc(after), 1)[0]), want);
  eq('never matching', cron.nextRuns('0 0 31 2 *', utc('2026-01-01T00:00:00.000'), 1), []);
  for (const bad of ['*/0 * * * *', '5-3 * * * *', '60 * * * *', '0 24 * * *', '0 0 0 * *', '0 0 * 13 *',
                     '0 0 * * 7', '1-10/2 * * * *', '0 0 * * MON', '0 0 ,1 * *', '0 0 1,,2 * *',
                     '0 2 * * *\n', '0 2 * *', '0 2 * * * *', '']) {
    let threw = false;
    try { cron.parseCron(bad); } catch { threw = true; }
    if (!threw) out.push(`"${bad}" should be refused`);
  }
  const answers = [
    [500, 'Internal Server Error', 'HTTP 500: Internal Server Error'],
    [400, 'Empty Body', 'HTTP 400: Empty Body'],
    [404, 'Not Found', 'HTTP 404: Not Found'],
    [200, '{"success":false,"error":"Service is required"}', 'Service is required'],
    [403, '{"success":false,"error":"Cross-site request refused"}', 'HTTP 403: Cross-site request refused'],
    [200, '<html>proxy page</html>', 'The server answered with something that is not JSON: <html>proxy page</html>'],
  ];
  for (const [status, text, want] of answers) {
    let got = 'no error';
    try { api.readAnswer(status, text); } catch (e) { got = e.message; }
    eq(`answer ${status} ${text}`, got, want);
  }
  eq('success answer', api.readAnswer(200, '{"success":true,"data":[1]}'), { success: true, data: [1] });
  eq('paged', query.pagedStatement('orders.filter(a = 1);', 50, 100), { stmt: 'orders.filter(a = 1).limit(51).skip(100)', paged: true });
  eq('own limit', query.pagedStatement('orders.limit(5)', 50, 0).paged, false);
  eq('mutation', query.pagedStatement("orders.insert({\"a\":1})", 50, 0).paged, false);
  // Count counts what the filter selects: paging, sorting, reads and
  // changes are left out, quotes and brackets inside arguments kept whole.
  const counts = [
    ['orders.filter(a > 1).limit(10).skip(20)', { stmt: 'orders.filter(a > 1).count()', changes: false }],
    ["users.filter(name = 'fresh').delete()", { stmt: "users.filter(name = 'fresh').count()", changes: true }],
    ['users.filter(a = 1) . set({"b": "x)(.delete()", "c": {"d": [1]}}).count();', { stmt: 'users.filter(a = 1).count()', changes: true }],
    ["users.filter(n = ')' and m = \"(\").groupBy(n).aggregate(c: count).orderBy(n, desc).pluck(a.b).after('k')", { stmt: "users.filter(n = ')' and m = \"(\").count()", changes: false }],
    ["users.get('k1').count().delete()", { stmt: "users.get('k1').count()", changes: true }],
    ['users', { stmt: 'users.count()', changes: false }],
  ];
  for (const [text, want] of counts) eq(`count of ${text}`, query.countStatement(text), want);
  for (const [text, why] of [['users.insert({"a": 1})', 'an insert selects no documents'], ["users.filter(a = 'x)", 'does not parse'], ['(users)', 'does not parse']]) {
    const got = query.countStatement(text);
    if (!got.error || !got.error.includes(why)) out.push(`count of ${text}: got ${JSON.stringify(got)}, want an error with "${why}"`);
  }
  // Integers beyond 2^53 keep every digit, through parsing, the views'
  // writing and the table's cells.
  const big = '{"a":9007199254740993,"e":123456789012345678,"h":[-9223372036854775808,1.5,"9007199254740993",1e300],"s":9007199254740991}';
  eq('exact round trip', json.stringifyJson(json.parseJson(big)), big.replace('1e300', '1e+300'));
  eq('kinds', [typeof json.parseJson(big).a, typeof json.parseJson(big).s, typeof json.parseJson('[12]')[0]], ['bigint', 'number', 'number']);
  const plain = { a: [1, { b: 'x', c: null }, []], d: {}, e: 'q"uote', f: -0.25 };
  eq('indented as JSON.stringify', json.stringifyJson(plain, 2), JSON.stringify(plain, null, 2));
  eq('big cell', dom.cellText(json.parseJson('{"k":[9223372036854775807]}')), '{"k":[9223372036854775807]}');
  eq('big answer', String(api.readAnswer(200, '{"success":true,"data":[{"n":-9223372036854775807}]}').data[0].n), '-9223372036854775807');
  const proto = json.parseJson('{"__proto__":{"x":1},"n":12345678901234567}');
  eq('__proto__ stays a member', [Object.keys(proto), proto.x, Object.getPrototypeOf(proto) === Object.prototype], [['__proto__', 'n'], undefined, true]);
  // Bad text is a SyntaxError as for JSON.parse (each holds a long number,
  // so the exact reader reads it).
  for (const bad of ['{"a":12345678901234567,}', '[12345678901234567 2]', '{"a":012345678901234567}',
                     '["\\x",12345678901234567]', '{"a":12345678901234567', '12345678901234567 x', '{"a" 12345678901234567}']) {
    let threw = '';
    try { json.parseJson(bad); } catch (e) { threw = e.name; }
    if (threw !== 'SyntaxError') out.push(`${JSON.stringify(bad)}: want a SyntaxError, got ${threw || 'none'}`);
  }
  // What the Insert dialog cannot store as written is refused, saying why.
  for (const [text, why] of [['18446744073709551616', 'does not fit a 64-bit integer'], ['-9223372036854775809', 'does not fit'],
                             ['1e400', 'too large'], ['0.1000000000000000055511151231257827', 'more digits than a 64-bit float keeps']]) {
    let got = '';
    try { json.parseJson(`{"v":${text}}`, { strict: true }); } catch (e) { got = e instanceof RangeError ? e.message : 'not a RangeError: ' + e; }
    if (!got.includes(why)) out.push(`strict ${text}: got "${got}", want "${why}"`);
  }
  eq('strict keeps what it can', json.stringifyJson(json.parseJson('[9223372036854775807,-9223372036854775808,0.1,2.50,1e21,-0]', { strict: true })),
     '[9223372036854775807,-9223372036854775808,0.1,2.5,1e+21,-0]');
  // The Insert dialog sends the text as typed, blanks between tokens aside:
  // every number keeps its text (and so its kind), strings their blanks.
  for (const [typed, sent] of [
    ['{ "a": -0.0,\n  "b": 2.0, "c": 1e2 }', '{"a":-0.0,"b":2.0,"c":1e2}'],
    ['{"d": 9007199254740993, "e": [1.50, -0], "s": " x \\" y "}', '{"d":9007199254740993,"e":[1.50,-0],"s":" x \\" y "}'],
    ['\t{"n": {"$numberDouble": "NaN"}}\n', '{"n":{"$numberDouble":"NaN"}}'],
  ]) eq(`compact ${typed}`, json.compactJson(typed), sent);
  // -0 is shown with its sign, as the JSON export writes it.
  eq('minus zero shown', [json.stringifyJson(json.parseJson('{"z":-0}')), json.stringifyJson([-0, 0], 2), dom.cellText(-0), dom.cellText(0)],
     ['{"z":-0}', '[\n  -0,\n  0\n]', '-0', '0']);
  const deploy = await import('/js/14_deploy.js');
  const cfg = deploy.serviceConfig(deploy.kConfigTemplate, 'command', 'ab+/cd==');
  eq('config type and key', [/^service_type: "command"$/m.test(cfg), /^  admin_default_key: "ab\+\/cd=="$/m.test(cfg)], [true, true]);
  eq('config without a type line', deploy.serviceConfig('port: 1\n', 'standalone', '').split('\n')[0], 'service_type: "standalone"');
  eq('random key', /^[A-Za-z0-9+/]{43}=$/.test(deploy.randomKey()), true);
  const chart = await import('/js/05_chart.js');
  const fig = chart.lineChart('CPU', [{ label: 'cpu', points: [[1000, 1], [61000, 3], [121000, 2]] }], '%');
  const d = fig.querySelector('path.line').getAttribute('d');
  eq('chart path', [d.split(' L').length, d.startsWith('M')], [3, true]);
  eq('empty chart', chart.lineChart('x', [{ label: 'x', points: [] }]).textContent.includes('no samples yet'), true);
  eq('records of an array document', dom.records([{ '0': { a: 1 }, '1': { a: 2 } }]), [{ a: 1 }, { a: 2 }]);
  eq('records of a list', dom.records([{ a: 1 }, { b: 2 }]), [{ a: 1 }, { b: 2 }]);
  eq('records of nothing', [dom.records('[]'), dom.records([{}])], [[], [{}]]);
  eq('printable', [dom.printable('ok\n\tline'), dom.printable('\u0002bson\u0000'), dom.printable('bad \ufffd byte')], [true, false, false]);
  // The screens show the server's state: a disabled schedule has no next
  // run, a front that did not serve says so, an index being built is marked.
  const schedules = await import('/js/18_schedules.js');
  eq('disabled next run', schedules.nextRun({ enabled: false, next_run_at: Date.now() - 60000 }).textContent, '- (disabled)');
  eq('enabled next run', schedules.nextRun({ enabled: true, next_run_at: utc('2026-03-01T02:00:00.000') }), '2026-03-01 02:00:00 UTC');
  // Every status the server gives is shown, a run going on included.
  const result = (s) => { const r = schedules.lastResult(s); return typeof r === 'string' ? r : r.textContent; };
  eq('last results', [{ last_run_status: 'ok' }, { last_run_status: 'failed', last_run_error: 'Canceled: x' },
                      { last_run_status: 'running', last_run_at: Date.now() }, { last_run_status: 'paused' },
                      { last_run_status: '', last_run_at: 0 }, { last_run_status: '', last_run_at: 5 }].map(result),
     ['OK', 'Failed: Canceled: x', 'Running', 'paused', 'not run yet', 'not recorded']);
  const services = await import('/js/15_services.js');
  eq('front port', [services.frontCell({ wasm_port: 3001 }), services.frontCell({ wasm_port: 0 })], ['3001', '-']);
  const front = services.frontCell({ wasm_port: 3001, front_error: 'port 3001: Address already in use' });
  eq('front not serving', [front.querySelector('.badge').textContent, front.textContent.includes('Address already in use')], ['not serving', true]);
  const pane = await import('/js/11_pane.js');
  const row = pane.storeItem({ ns: 'orders', status: 'ok', short: 'orders', indexes: [
    { ns: 'orders.by_n', short: 'by_n', field: 'n', field_type: 'I32', unique: false, status: 'building' },
    { ns: 'orders.by_k', short: 'by_k', field: 'k', field_type: 'String', unique: false, status: 'ready' }] });
  eq('index being built', [...row.querySelectorAll('.index-item')].map((li) => !!li.querySelector('.tag.warn')), [true, false]);
  const el = dom.h('div', { title: '"><script>' }, '<i>x</i>', 3, null, ['a']);
  eq('text children', [el.children.length, el.textContent, el.getAttribute('title')], [0, '<i>x</i>3a', '"><script>']);
  done(out);
})().catch((e) => done(['module load failed: ' + e]));
"""


class StaticServer:
    """Serves a folder on a free loopback port while in a with block."""

    def __init__(self, folder):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        self.srv = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
        self.url = "http://127.0.0.1:%d" % self.srv.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.srv.shutdown()
        self.srv.server_close()


def module_cases(driver):
    with StaticServer(os.path.join(SOURCE, "wb", "ui")) as srv:
        driver.get(srv.url + "/index.css")
        driver.set_script_timeout(60)
        failures = driver.execute_async_script(MODULE_CASES)
    check(not failures, "interface module cases:\n  " + "\n  ".join(failures or []))


# A page of another origin (another port) that frames the interface.
FRAMING_PAGE = """<!doctype html><title>another site</title>
<iframe id="wb" src="%s/" onload="window.__framed = true"></iframe>"""


def framed_url(driver, frame_sel, flag):
    """Waits for the frame's load event (which fires for a refused frame too)
    and returns the URL of the document it shows."""
    harness.wait_for(lambda: driver.execute_script("return window[arguments[0]] === true", flag),
                     T, "the frame's load")
    driver.switch_to.frame(driver.find_element("css selector", frame_sel))
    try:
        return driver.execute_script("return document.URL")
    finally:
        driver.switch_to.default_content()


def framing_flow(driver, wb_url):
    """The interface refuses to show in a frame of another origin's page, the
    browser gets the headers that say so, and the workbench's own page may
    still frame it."""
    folder = tempfile.mkdtemp(prefix="orv_ui_frame_")
    try:
        with open(os.path.join(folder, "frame.html"), "w") as f:
            f.write(FRAMING_PAGE % wb_url)
        with StaticServer(folder) as srv:
            driver.get(srv.url + "/frame.html")
            url = framed_url(driver, "#wb", "__framed")
            check(not url.startswith(wb_url), "the interface shows in another origin's frame")
            # The refusal is logged as an error of the framing page; reading
            # the log takes it out of the final check for script errors.
            driver.get_log("browser")
    finally:
        import shutil
        shutil.rmtree(folder, ignore_errors=True)
    driver.get(wb_url + "/")
    driver.set_script_timeout(60)
    got = driver.execute_async_script(
        "const done = arguments[0]; fetch('/').then((r) => done(['X-Frame-Options',"
        " 'Content-Security-Policy', 'X-Content-Type-Options'].map((h) => r.headers.get(h))),"
        " (e) => done([String(e)]))")
    check(got == ["SAMEORIGIN", "frame-ancestors 'self'", "nosniff"], "the page's headers: %r" % got)
    driver.execute_script(
        "const f = document.createElement('iframe'); f.id = 'own-frame';"
        " f.onload = () => { window.__ownFramed = true; }; f.src = '/';"
        " document.body.appendChild(f);")
    url = framed_url(driver, "#own-frame", "__ownFramed")
    check(url.startswith(wb_url), "the workbench's own page cannot frame it (%s)" % url)


def calls(ui, method, path):
    return [c for c in ui.d.execute_script("return window.__calls")
            if c["method"] == method and c["path"] == path]


def stub_flow(driver):
    """The operations screens against the stand-in API (stub_api.js): the
    built page from the build tree, every answer in its documented shape."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_api.js")) as f:
        hook = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": f.read()})
    try:
        with StaticServer(os.path.join(BUILD, "generated", "ui")) as srv:
            ui = Ui(driver, srv.url)
            driver.get(srv.url + "/#/deploy")
            ui.wait(".services-list .tree-button", text="shop.db.command").click()
            ui.wait(".stores-list", text="orders")
            # Stores that could not be read are said so, never shown empty
            # nor as the service chosen before.
            ui.wait(".services-list .tree-button", text="shop.db.broken").click()
            ui.wait(".stores-list .error-text", text="refuses the workbench's login")
            check("orders" not in ui.wait(".stores-list").text, "no earlier service's stores under another")
            ui.wait(".services-list .tree-button", text="shop.db.command").click()
            ui.wait(".stores-list", text="orders")
            ui.wait("#screen-deploy .card", text="the shop")
            ui.type(ui.wait("#app-name"), "blog")
            ui.wait("#create-app").click()
            kind, text = ui.outcome("form[aria-label='New app']")
            check(kind == "ok" and "8002" in text, "create app answer shown: " + text)
            ui.type(ui.wait("#service-name"), "blog.db.command")
            key = ui.wait("#service-key").get_attribute("value")
            ui.wait("#deploy-service").click()
            kind, text = ui.outcome("form[aria-label='Deploy a database service']")
            check(kind == "ok", "deploy: " + text)
            sent = calls(ui, "POST", "/api/deploy")[-1]["form"]
            check(sent["action"] == "deploy" and sent["app"] == "shop" and sent["name"] == "blog.db.command"
                  and sent["admin_key"] == key and 'admin_default_key: "%s"' % key in sent["config_yaml"],
                  "the deploy form sends the service, its app and its key: %r" % sent)

            ui.go("services")
            ui.wait("#services-table .badge.s-running")
            ui.wait("#apps-table td", text="shop")
            ui.wait("#services-table button[data-action=restart]").click()
            harness.wait_for(lambda: calls(ui, "POST", "/api/deploy")[-1]["form"].get("action") == "restart", T, "restart")
            check(calls(ui, "POST", "/api/deploy")[-1]["form"]["app"] == "shop", "restart names the app")
            ui.shot("20_stub_services")

            ui.go("backups")
            ui.wait("#list-backups").click()
            ui.wait("#backups-table [role=table], #backups-table table", text="backup_1")
            ui.wait("#backups-table td", text="<i>nightly</i>")
            check(not ui.css("#backups-table i"), "a stored description is shown as text")
            ui.type(ui.wait("#backup-path"), "/b")
            ui.wait("#create-backup").click()
            ui.wait("#backup-done", text="backup_2.orvane")
            ui.shot("21_stub_backups")

            ui.go("monitor")
            ui.wait("#monitor-charts path.line")
            ui.wait("#screen-monitor .chart-box figcaption", text="Statistics: ")
            check(len(ui.css("#screen-monitor path.line")) == 3, "CPU, memory and statistics lines are drawn")
            ui.shot("22_stub_monitor")

            # A schedule whose last run failed shows the reason; one that
            # has not run says so, and so does one whose run goes on.
            ui.go("schedules")
            ui.wait("#screen-schedules td", text="Failed: ServerError: store not found")
            ui.wait("#screen-schedules td", text="not run yet")
            ui.wait("#screen-schedules td .badge", text="Running")
            ui.shot("25_stub_schedules")

            ui.go("logs")
            ui.wait("#screen-logs .tree-button", text="shop.db.command").click()
            ui.wait("#screen-logs button.link", text="orvane.log").click()
            ui.wait("#log-lines", text="<b>Starting</b>")
            ui.wait("#log-follow").click()
            harness.wait_for(lambda: any(c["query"].get("offset") == "2" for c in calls(ui, "GET", "/api/logs")),
                             T, "a follow request from the last line")
            ui.shot("23_stub_logs")

            # A plain-text error answer is an error in place.
            ui.go("exim")
            ui.wait("#screen-exim button.primary", text="Export").click()
            kind, text = ui.outcome("#screen-exim")
            check(kind == "error" and "HTTP 500: Internal Server Error" in text,
                  "a plain-text 500 answer is shown as an error: " + text)
            ui.shot("24_stub_exim")
    finally:
        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": hook["identifier"]})


# Answers of the restore dialog's routes, over the stand-in API: the
# service's configuration, a backup with a long name and no description,
# one snapshot, and restores that say whether they rolled the service back
# (its own data folder) or only unpacked the backup elsewhere.
RESTORE_STUB = r"""
(() => {
  const own = '/data/apps/shop/services/shop.db.command';
  const longName = 'backup_' + 'nightly_before_the_big_migration_of_the_orders_store_'.repeat(3) + '1765792800000.orvane';
  const inner = window.fetch;
  const answer = (o) => new Response(JSON.stringify(o), { status: 200, headers: { 'Content-Type': 'application/json' } });
  const said = (target, kind) => JSON.stringify(target === own
    ? { target_path: target, own_data: true, restarted: true, message: `Rolled 'shop.db.command' back to ${kind}: it was restarted on the restored data.` }
    : { target_path: target, own_data: false, restarted: false, message: `Unpacked ${kind} into ${target}. 'shop.db.command' was not restarted and keeps its data: only a restore into its own data folder rolls it back.` });
  window.fetch = async (url, init = {}) => {
    const u = new URL(String(url), location.href);
    const f = init.body ? Object.fromEntries(new URLSearchParams(String(init.body))) : {};
    if (u.pathname === '/api/admin' && f.action === 'get-config') {
      window.__calls.push({ method: 'POST', path: u.pathname, query: {}, form: f });
      return answer({ success: true, data: JSON.stringify({ base_dir: own, backup_dir: '/srv/backups/shop', port: 24002 }) });
    }
    if (u.pathname === '/api/admin' && f.action === 'list-snapshots') {
      return answer({ success: true, data: JSON.stringify([{ name: 'snap1', path: f.backup_path + '/snap1', kind: 'snapshot', service: 'shop.db.command', app: 'shop', created_at_ms: 1765792800000, has_wasm: false, size_bytes: 4096 }]) });
    }
    if (u.pathname === '/api/admin' && f.action === 'restore-snapshot') {
      window.__calls.push({ method: 'POST', path: u.pathname, query: {}, form: f });
      return answer({ success: true, data: said(f.target_path, f.backup_path + '/data.orvane') });
    }
    if (u.pathname === '/api/backups' && f.action === 'list') {
      window.__calls.push({ method: 'POST', path: u.pathname, query: {}, form: f });
      return answer({ success: true, backups: JSON.stringify([{ id: 1, name: longName, backup_path: '/srv/backups/shop/' + longName, size_bytes: 2048, created_at: 1765792800000, description: null }]) });
    }
    if (u.pathname === '/api/backups' && f.action === 'restore') {
      window.__calls.push({ method: 'POST', path: u.pathname, query: {}, form: f });
      return answer({ success: true, result: said(f.target_path, f.backup_path) });
    }
    return inner(url, init);
  };
})();
"""

OWN_DATA = "/data/apps/shop/services/shop.db.command"


def restore_dialog_flow(driver):
    """The restore dialog of backups and snapshots, reached by direct link
    and after a reload: the service's own data folder is the default and
    named as such, another folder is said to only unpack the backup, the
    reply says which happened, a long backup name stays inside the dialog,
    the backup folder starts with the service's backup_dir and a missing
    description shows empty."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "stub_api.js")) as f:
        hooks = [driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": f.read()})]
    hooks.append(driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RESTORE_STUB}))
    try:
        with StaticServer(os.path.join(BUILD, "generated", "ui")) as srv:
            ui = Ui(driver, srv.url)
            driver.get(srv.url + "/#/backups")
            ui.wait("#screen-backups")
            ui.wait(".services-list .tree-button", text="shop.db.command").click()
            # The backup folder follows the chosen service's backup_dir, and
            # again after a reload of the direct link.
            harness.wait_for(lambda: ui.wait("#backup-path").get_attribute("value") == "/srv/backups/shop",
                             T, "the backup folder filled with the service's backup_dir")
            driver.refresh()
            ui.wait("#screen-backups")
            harness.wait_for(lambda: ui.wait("#backup-path").get_attribute("value") == "/srv/backups/shop",
                             T, "the backup folder filled after a reload")

            ui.wait("#list-backups").click()
            row = ui.wait("#backups-table tbody tr", text="1765792800000.orvane")
            cells = [c.get_attribute("textContent") for c in row.find_elements("css selector", "td")]
            check(cells[4] == "", "a backup without description shows an empty cell, got %r" % cells[4])

            def open_dialog(button):
                button.click()
                dlg = ui.wait("dialog.dialog")
                harness.wait_for(lambda: ui.wait("#restore-target").get_attribute("value") == OWN_DATA,
                                 T, "the service's own data folder filled in")
                return dlg

            def fits(dlg):
                return driver.execute_script(
                    "const d = arguments[0]; const r = d.getBoundingClientRect();"
                    "return d.scrollWidth <= d.clientWidth && [...d.querySelectorAll('*')].every("
                    "(e) => e.getBoundingClientRect().right <= r.right + 0.5);", dlg)

            # Backups: the default rolls back; the dialog names the folder.
            dlg = open_dialog(row.find_element("css selector", "button"))
            check(fits(dlg), "the dialog holds its long backup name without overflowing")
            ui.wait("#restore-own", text="The data folder of shop.db.command")
            ui.wait("#restore-note", text="Rolls shop.db.command back")
            ui.shot("30_restore_dialog")
            # Another folder: the dialog says it only unpacks there.
            ui.type(ui.wait("#restore-target"), "/tmp/elsewhere")
            ui.wait("#restore-note", text="only unpacks the backup")
            ui.wait("dialog.dialog button.danger", text="Restore").click()
            ui.wait("#screen-backups .notice.ok", text="Unpacked /srv/backups/shop/backup_nightly_before")
            ui.wait("#screen-backups .notice.ok", text="'shop.db.command' was not restarted and keeps its data")
            sent = [c["form"] for c in calls(ui, "POST", "/api/backups") if c["form"].get("action") == "restore"]
            check(sent[-1]["target_path"] == "/tmp/elsewhere", "the typed folder is sent: %r" % sent[-1])
            # The default, as offered: a rollback, and the reply says so.
            row = ui.wait("#backups-table tbody tr", text="1765792800000.orvane")
            open_dialog(row.find_element("css selector", "button"))
            ui.wait("dialog.dialog button.danger", text="Restore").click()
            ui.wait("#screen-backups .notice.ok", text="Rolled 'shop.db.command' back to /srv/backups/shop/")
            sent = [c["form"] for c in calls(ui, "POST", "/api/backups") if c["form"].get("action") == "restore"]
            check(sent[-1]["target_path"] == OWN_DATA, "the own data folder is sent: %r" % sent[-1])

            # Snapshots: the same dialog and default.
            root = ui.wait("form[aria-label='Snapshot'] input")
            ui.type(root, "/srv/snaps")
            ui.wait("form[aria-label='Snapshot'] button", text="List snapshots").click()
            snap = ui.wait("#screen-backups tr", text="snap1")
            dlg = open_dialog(snap.find_element("css selector", "button"))
            check(fits(dlg), "the snapshot dialog fits")
            ui.wait("#restore-note", text="Rolls shop.db.command back")
            ui.wait("dialog.dialog button.danger", text="Restore").click()
            ui.wait("#screen-backups .notice.ok", text="Rolled 'shop.db.command' back to /srv/snaps/snap1/data.orvane")
            ui.shot("31_restore_done")
            export_folder_default(ui)
    finally:
        for hook in hooks:
            driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": hook["identifier"]})


def export_folder_default(ui):
    """The Export screen's manifest starts with the chosen service's
    backup_dir as its folder, one the service writes to (over the stand-in
    API of the restore dialog, shop.db.command chosen)."""
    ui.go("exim")
    harness.wait_for(lambda: "\noutput_dir: /srv/backups/shop\n" in
                     ui.wait("#exim-manifest").get_attribute("value"),
                     T, "the manifest's output_dir set to the service's backup_dir")


def main():
    lacking = harness.missing_tools()
    if lacking:
        print("SKIP: missing " + ", ".join(lacking))
        return 77
    missing = []
    sysdb = wb = driver = None
    profile = tempfile.mkdtemp(prefix="orv_ui_chrome_")
    ok = False
    try:
        sysdb = harness.SystemDb(BUILD)
        wb = harness.Workbench(BUILD, sysdb.port)
        driver = harness.make_driver(profile)
        driver.set_window_size(1400, 900)
        module_cases(driver)
        print("ok: interface module cases")
        stub_flow(driver)
        print("ok: operations screens against the stand-in API")
        restore_dialog_flow(driver)
        print("ok: the restore dialog rolls back by default and says what it did;"
              " the export manifest starts in the service's backup_dir")
        framing_flow(driver, wb.url)
        print("ok: the interface refuses frames of other origins")
        ui = Ui(driver, wb.url)
        ui.backup_dir = os.path.join(sysdb.dir, "backups")  # removed with the database
        os.makedirs(ui.backup_dir, exist_ok=True)
        ui.work_dir = wb.dir
        flow(ui, missing)
        errors = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]
        check(not errors, "script errors in the page:\n  " + "\n  ".join(errors))
        ok = True
        print("ok: browser flow; screenshots in " + SHOTS)
        for m in missing:
            print("not covered (not served by this workbench yet): " + m)
    except Exception as e:  # report every failure with the servers' logs
        if driver:
            try:
                Ui(driver, "").shot("failure")
            except Exception:
                pass
        print("FAIL: %s" % e)
        if not isinstance(e, Failure):
            traceback.print_exc()
        for p in (wb, sysdb):
            if p:
                print("---- %s\n%s" % (p.dir, p.logs()[-4000:]))
    finally:
        if driver:
            driver.quit()
        for p in (wb, sysdb):
            if p:
                p.stop(keep=not ok)
        import shutil
        shutil.rmtree(profile, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
