"""The Activity view against the real backend: statistics, filters, search and unread marks over
history records the backend keeps, the activity export captured byte for byte, a real copy's
file-by-file log with its export, and the details, retry and clearing of records."""
import base64
import hashlib
import json
import os
import time

import pytest
from conftest import schedule_row, wait_until

NOW = int(time.time())
MARKUP = "<img src=x id=injected>"


def history_record(id_, direction, outcome, source, finished, **extra):
    record = {"recordId": id_, "jobId": f"{id_}-0000-job", "direction": direction, "sourceName": source,
              "peerName": "Desk", "localPath": None, "bytesTransferred": 2048, "filesTransferred": 1,
              "plannedBytes": 4096, "plannedFiles": 2, "outcome": outcome, "detail": "", "finishedAt": finished}
    record.update(extra)
    return record


HISTORY = [
    history_record("a1", "Local", "Completed", "Photos", NOW - 100, localPath="/data/photos-copy",
                   bytesTransferred=10 * 1024 * 1024, filesTransferred=3, plannedBytes=0, plannedFiles=0,
                   reused={"bytes": 4 * 1024 * 1024, "files": 1}, detail="Copied and verified"),
    history_record("a2", "Sent", "Failed", f"{MARKUP} report", NOW - 50, detail=f"Peer said {MARKUP}",
                   filesTransferred=4, plannedFiles=10, bytesTransferred=400, plannedBytes=1000),
    history_record("a3", "Received", "Completed", "Music", NOW - 300, scheduled=True, detail="Received"),
    history_record("a4", "Sent", "Completed", "Taxes", NOW - 400, scheduled=True, localPath="/home/me/taxes"),
    history_record("a5", "Received", "Cancelled", "Videos", NOW - 500),
]


def seed(state):
    state["history"] = HISTORY


STATE = """
const text = (id) => document.getElementById(id).textContent;
return {
  tiles: [text('activity-bytes'), text('activity-jobs'), text('activity-success'), text('activity-outcomes'),
          text('activity-scheduled')],
  filters: Array.from(document.querySelectorAll('.activity-filter')).map((b) =>
    [b.dataset.activityFilter, b.querySelector('span').textContent, b.getAttribute('aria-pressed')]),
  rows: Array.from(document.querySelectorAll('#activity-rows .history-row')).map((r) =>
    r.querySelector('.history-name').textContent),
  empty: !document.getElementById('activity-empty').hidden,
  noResults: !document.getElementById('activity-no-results').hidden,
  list: !document.getElementById('activity-history').hidden,
  exportDisabled: document.getElementById('export-history').disabled,
  badge: [text('activity-nav-count'), document.getElementById('activity-nav-count').classList.contains('hidden'),
          document.getElementById('activity-nav-count').getAttribute('aria-label')],
  injected: document.getElementById('injected') !== null,
};
"""


def activity_state(device):
    return device.js(STATE)


def search(device, text):
    device.js("const s = document.getElementById('activity-search'); s.value = arguments[0];"
              "s.dispatchEvent(new Event('input'));", text)


def started_with_history(launch, **options):
    device = launch(**options)
    device.name_device("Desk")
    device.restart(seed)
    device.wait_for_startup()
    wait_until(lambda: len(activity_state(device)["rows"]) == len(HISTORY), message="the seeded history")
    return device


def test_the_list_counts_filters_searches_and_marks_unread_records(launch, tmp_path):
    device = started_with_history(launch)
    got = activity_state(device)
    # 10 MB of the local copy were already identical for 4 MB: only 6 MB count; three of five completed.
    assert got["tiles"] == ["6.0 MB", "Across 3 completed jobs", "60%", "5 total attempts", "2"]
    assert got["filters"] == [["all", "5", "true"], ["incoming", "2", "false"], ["outgoing", "2", "false"],
                              ["local", "1", "false"]]
    assert got["rows"] == [f"{MARKUP} report", "Photos", "Music", "Taxes", "Videos"]
    assert got["injected"] is False and got["exportDisabled"] is False
    # The read marks began with the empty list of the first start: every record since is unread.
    assert got["badge"] == ["5", False, "5 unread transfers"]
    # Without read marks (a first run), history that exists at the first load is not announced.
    device.js("localStorage.removeItem('dirirodEvuvoroActivityRead'); location.reload();")
    wait_until(lambda: device.commands().count("get_transfer_history") >= 2, timeout=30, message="the reload")
    wait_until(lambda: device.js("return localStorage.getItem('dirirodEvuvoroActivityRead')") is not None,
               message="the first read marks")
    assert activity_state(device)["badge"] == ["0", True, "No unread activity"]
    photos = device.js("const r = document.querySelector('[data-activity-id=\"native-a1\"]'); return [r.className,"
                       " r.querySelector('.history-size').textContent, r.querySelector('.history-direction').textContent,"
                       " r.querySelector('.activity-location-button').textContent, r.querySelector('.activity-location-button').title];")
    assert photos == ["history-row local", "6.0 MB copied · 4.0 MB already identical", "Local", "Open file location",
                      "/data/photos-copy"]
    # A send without a recorded path and no schedule row to take it from cannot be opened.
    report = device.js("const b = document.querySelector('[data-activity-id=\"native-a2\"] .activity-location-button');"
                       " return [b.textContent, b.disabled, b.title];")
    assert report == ["Unavailable", True, "Location was not recorded by this older transfer"]
    music = device.js("const r = document.querySelector('[data-activity-id=\"native-a3\"]'); return ["
                      " r.querySelector('.history-direction').textContent, r.querySelector('.activity-location-button').title];")
    receive_folder = device.page_state("page.receiveFolder")
    assert music == ["Scheduled Incoming", receive_folder]

    device.show("activity")
    device.find('.activity-filter[data-activity-filter="incoming"]').click()
    got = activity_state(device)
    assert got["rows"] == ["Music", "Videos"]
    assert got["filters"][1] == ["incoming", "2", "true"] and got["filters"][0][2] == "false"
    # Statistics stay over the whole list.
    assert got["tiles"][2] == "60%"
    device.find('.activity-filter[data-activity-filter="all"]').click()
    search(device, "incoming")
    assert activity_state(device)["rows"] == ["Music", "Videos"]
    search(device, "A4-00")
    assert activity_state(device)["rows"] == ["Taxes"]
    search(device, "nothing like this")
    got = activity_state(device)
    assert (got["rows"], got["noResults"], got["list"], got["empty"]) == ([], True, False, False)
    search(device, "")

    # A transfer that finishes while another view is shown raises the badge until Activity is opened.
    device.show("transfer")
    source = tmp_path / "fresh"
    source.mkdir()
    (source / "one.txt").write_text("one")
    target = tmp_path / "target"
    target.mkdir()
    device.invoke("copy_paths_locally", {"paths": [str(source)], "destination": str(target), "conflictPolicy": "keep-both"})
    device.deliver("schedules-changed", None)
    wait_until(lambda: activity_state(device)["badge"] == ["1", False, "1 unread transfer"], message="one unread")
    assert activity_state(device)["rows"][0] == "fresh"
    device.show("activity")
    assert activity_state(device)["badge"] == ["0", True, "No unread activity"]
    read = device.js("return JSON.parse(localStorage.getItem('dirirodEvuvoroActivityRead'))")
    assert read["initialized"] is True and len(read["ids"]) == 6



def test_many_unread_records_read_99_plus(launch):
    device = launch()
    device.name_device("Desk")
    device.restart(lambda state: state.update(history=[
        history_record(f"m{n:03}", "Local", "Completed", f"copy {n}", NOW - n) for n in range(120)]))
    device.wait_for_startup()
    device.js("localStorage.setItem('dirirodEvuvoroActivityRead', JSON.stringify({initialized: true, ids: []}));"
              "location.reload();")
    wait_until(lambda: device.js("const b = document.getElementById('activity-nav-count');"
                                 " return [b.textContent, b.getAttribute('aria-label')]") == ["99+", "120 unread transfers"],
               timeout=30, message="the badge at 99+")
    device.show("activity")
    assert device.js("return document.getElementById('activity-nav-count').classList.contains('hidden')") is True


CAPTURE = """
window.__exports = [];
const original = URL.createObjectURL.bind(URL);
URL.createObjectURL = (blob) => { window.__exports.push(blob); return original(blob); };
const click = HTMLAnchorElement.prototype.click;
HTMLAnchorElement.prototype.click = function () {
  window.__exportNames = (window.__exportNames || []).concat(this.download);
  click.call(this);
};
"""

READ_EXPORT = """
const blob = window.__exports[arguments[0]];
const bytes = new Uint8Array(await blob.arrayBuffer());
let text = '';
for (const byte of bytes) text += String.fromCharCode(byte);
return [btoa(text), blob.type, window.__exportNames[arguments[0]]];
"""


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def expected_csv(rows):
    def cell(value):
        text = "" if value is None else str(value)
        if text.lstrip("\t\r\n ")[:1] in ("=", "+", "-", "@"):
            text = "'" + text
        return '"' + text.replace('"', '""') + '"'
    header = ["transferId", "finishedAt", "source", "destination", "direction", "scheduled", "result",
              "filesTransferred", "filesPlanned", "bytesTransferred", "bytesPlanned", "mode", "detail", "location",
              "reusedFiles", "reusedBytes"]
    lines = [",".join(cell(v) for v in header)] + [",".join(cell(v) for v in row) for row in rows]
    return ("\ufeff" + "\r\n".join(lines) + "\r\n").encode("utf-8")


EXPORT_HISTORY = [
    history_record("e1", "Local", "Completed", "=SUM(A1:A9)", NOW - 10, localPath="/data/out",
                   detail=" +call me", reused={"bytes": 5, "files": 1}),
    history_record("e2", "Sent", "Failed", 'say "hi", ok', NOW - 20, detail="", scheduled=True,
                   localPath="/home/me/src"),
    history_record("e3", "Received", "Declined", "@list\nline", NOW - 30, detail="-1 reasons"),
]


def test_the_activity_export_is_the_expected_csv_and_json(launch):
    device = launch()
    device.name_device("Desk")
    device.restart(lambda state: state.update(history=EXPORT_HISTORY))
    device.wait_for_startup()
    wait_until(lambda: len(activity_state(device)["rows"]) == 3, message="the seeded history")
    receive_folder = device.page_state("page.receiveFolder")
    device.js(CAPTURE)
    device.show("activity")
    # The export covers every record, whatever the filter and search hide.
    device.find('.activity-filter[data-activity-filter="local"]').click()
    search(device, "sum")
    assert activity_state(device)["rows"] == ["=SUM(A1:A9)"]

    device.find("#export-history").click()
    device.wait_for_modal("Export Activity history")
    assert device.text("#modal-content > p") == "Choose a format for all 3 transfers stored in Activity."
    device.find('[data-activity-export="csv"]').click()
    toast = device.wait_for_toast("Activity exported")
    assert device.modal_title() is None
    body, media, name = device.js_async(READ_EXPORT, 0)
    today = time.strftime("%Y-%m-%d", time.gmtime())
    assert (media, name) == ("text/csv;charset=utf-8", f"Rorozavari-activity-{today}.csv")
    assert toast[1] == f"{name} contains the complete Activity history."
    assert base64.b64decode(body) == expected_csv([
        ["e1-0000-job", iso(NOW - 10), "=SUM(A1:A9)", "Desk", "local", "false", "Completed", 1, 2, 2048, 4096,
         "Local", " +call me", "/data/out", 1, 5],
        ["e2-0000-job", iso(NOW - 20), 'say "hi", ok', "Desk", "outgoing", "true", "Failed", 1, 2, 2048, 4096,
         "Scheduled sent", "", "/home/me/src", 0, 0],
        ["e3-0000-job", iso(NOW - 30), "@list\nline", "This device", "incoming", "false", "Declined", 1, 2, 2048,
         4096, "Received", "-1 reasons", receive_folder, 0, 0],
    ])
    # The cells that could start a formula are kept as text, and the quote is doubled.
    text = base64.b64decode(body).decode("utf-8")
    assert '"\'=SUM(A1:A9)"' in text and '"\' +call me"' in text and '"say ""hi"", ok"' in text

    device.find("#export-history").click()
    device.wait_for_modal("Export Activity history")
    device.find('[data-activity-export="json"]').click()
    device.wait_for_toast("Activity exported")
    body, media, name = device.js_async(READ_EXPORT, 1)
    assert (media, name) == ("application/json", f"Rorozavari-activity-{today}.json")
    raw = base64.b64decode(body).decode("utf-8")
    exported = json.loads(raw)

    def record(id_, direction, outcome, source, finished, destination, local, scheduled, detail, reused, mode):
        return {"id": f"native-{id_}", "historyId": id_, "jobId": f"{id_}-0000-job", "sourceName": source,
                "fileCount": 1, "totalBytes": 2048, "reused": reused, "plannedFiles": 2, "plannedBytes": 4096,
                "destinationName": destination, "scheduled": scheduled, "outcome": outcome, "detail": detail,
                "localPath": local, "renamedFiles": [], "finishedAt": iso(finished), "durationMs": 0,
                "nativeMode": mode, "nativeDirection": direction}
    expected = {"exportedAt": exported["exportedAt"], "activity": [
        record("e1", "Local", "Completed", "=SUM(A1:A9)", NOW - 10, "Desk", "/data/out", False, " +call me",
               {"bytes": 5, "files": 1}, "Local"),
        record("e2", "Sent", "Failed", 'say "hi", ok', NOW - 20, "Desk", "/home/me/src", True, "",
               {"bytes": 0, "files": 0}, "Scheduled sent"),
        record("e3", "Received", "Declined", "@list\nline", NOW - 30, "This device", receive_folder, False,
               "-1 reasons", {"bytes": 0, "files": 0}, "Received"),
    ]}
    assert raw == json.dumps(expected, indent=2, ensure_ascii=False) + "\n"
    assert abs(time.mktime(time.strptime(exported["exportedAt"][:19], "%Y-%m-%dT%H:%M:%S")) - time.mktime(time.gmtime())) < 120


def test_the_activity_export_lands_in_the_downloads_folder_without_replacing_a_file(launch):
    device = launch()
    device.name_device("Desk")
    device.restart(lambda state: state.update(history=EXPORT_HISTORY))
    device.wait_for_startup()
    wait_until(lambda: len(activity_state(device)["rows"]) == 3, message="the seeded history")
    today = time.strftime("%Y-%m-%d", time.gmtime())
    name = f"Rorozavari-activity-{today}.csv"
    # The desktop names no Downloads folder here, so the home folder takes the file.
    folders = [os.path.join(device.home, "Downloads"), device.home]
    device.show("activity")

    def saved():
        return sorted(f for folder in folders if os.path.isdir(folder) for f in os.listdir(folder)
                      if f.startswith("Rorozavari-activity-"))

    numbered = f"Rorozavari-activity-{today} (1).csv"
    for expected, written in (([name], name), ([name, numbered], numbered)):
        device.find("#export-history").click()
        device.wait_for_modal("Export Activity history")
        device.find('[data-activity-export="csv"]').click()
        # The notice names the file as the window wrote it, numbered when the name was taken.
        assert device.wait_for_toast("Activity exported") == [
            "Activity exported", f"{written} contains the complete Activity history."]
        assert device.modal_title() is None
        wait_until(lambda: saved() == sorted(expected), message=f"the downloads {expected}")
        device.js("document.getElementById('toast-stack').replaceChildren()")
    paths = [os.path.join(folder, f) for folder in folders for f in saved() if os.path.isfile(os.path.join(folder, f))]
    contents = set()
    for path in paths:
        wait_until(lambda: os.path.getsize(path) > 0, message=f"{path} written")
        with open(path, "rb") as file:
            contents.add(file.read())
    assert len(contents) == 1 and next(iter(contents)).startswith("\ufeff".encode("utf-8") + b'"transferId"')


def test_a_long_transfer_log_shows_its_first_rows_and_exports_every_row(launch, tmp_path):
    exported_csv = tmp_path / "log.csv"
    exported_json = tmp_path / "log.json"
    device = launch(dialogs=[json.dumps([str(exported_csv)]), "cancel", json.dumps([str(exported_json)])])
    device.name_device("Desk")
    source = tmp_path / "many"
    source.mkdir()
    for n in range(1234):
        (source / f"file-{n:04}.txt").write_text(f"content {n}")
    target = tmp_path / "target"
    target.mkdir()
    device.invoke("copy_paths_locally", {"paths": [str(source)], "destination": str(target),
                                         "conflictPolicy": "keep-both", "verifyDestination": True})
    device.deliver("schedules-changed", None)
    wait_until(lambda: activity_state(device)["rows"] == ["many"], message="the copy's record")
    device.show("activity")
    device.find("#activity-rows .history-name").click()
    device.wait_for_modal("many")
    wait_until(lambda: device.text(".transfer-log-head span") == "1,234 entries · showing the first 200",
               timeout=20, message="the log's head")
    log = device.js("const p = document.querySelector('.transfer-log'); return {"
                    " rows: p.querySelectorAll('tbody tr').length,"
                    " columns: Array.from(p.querySelectorAll('th')).map((e) => e.textContent),"
                    " notes: Array.from(p.querySelectorAll('.transfer-log-note')).map((e) => e.textContent),"
                    " first: Array.from(p.querySelectorAll('tbody tr:first-child td')).map((e) => e.textContent.trim()),"
                    " hashTitle: p.querySelector('.transfer-log-hash').title };")
    assert log["rows"] == 200
    assert log["columns"] == ["File", "Size", "SHA-256", "Result"]
    assert log["notes"] == ["Every file re-read and checksum-verified on this device after it was committed."]
    assert len(log["hashTitle"]) == 64 and log["first"][2] == log["hashTitle"][:12]
    assert device.text("#modal-content .modal-note p").startswith("1,234 files · ")

    device.find('[data-export-ledger="csv"]').click()
    assert device.wait_for_toast("Transfer log exported")[1] == str(exported_csv)
    with open(exported_csv, encoding="utf-8", newline="") as exported:
        lines = exported.read().split("\n")
    assert '"# rows","1234"' in lines
    columns = lines.index("") + 1
    assert len([line for line in lines[columns + 1:] if line]) == 1234
    # A cancelled save dialog says nothing and leaves both buttons usable.
    device.find('[data-export-ledger="json"]').click()
    wait_until(lambda: device.commands().count("export_transfer_ledger") == 2, message="the second export")
    wait_until(lambda: device.js("return Array.from(document.querySelectorAll('[data-export-ledger]')).every((b) => !b.disabled)"))
    assert [t[0] for t in device.toasts()].count("Transfer log exported") == 1
    device.find('[data-export-ledger="json"]').click()
    wait_until(lambda: os.path.exists(exported_json), message="the JSON export")
    with open(exported_json, encoding="utf-8") as exported:
        document = json.load(exported)
    assert (document["totalEntries"], len(document["entries"])) == (1234, 1234)


def write_ledger(state_path, direction, job_id, records):
    """A ledger as the backend keeps it: one JSON record a line, named after its direction and job."""
    folder = os.path.join(os.path.dirname(state_path), "transfer-ledgers")
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha256(f"{direction}:{job_id}".encode()).hexdigest()
    with open(os.path.join(folder, f"{name}.jsonl"), "w") as out:
        out.write("".join(json.dumps(record) + "\n" for record in records))


def ledger_header(job_id, started):
    return {"record": "header", "jobId": job_id, "direction": "Sent", "sourceName": "Thesis", "peerName": "Laptop",
            "startedAt": started, "plannedFiles": 3, "plannedBytes": 300, "root": None, "appVersion": "0.15.4"}


def ledger_entry(path, outcome, sha256=None, original=None):
    return {"record": "entry", "path": path, "size": 100, "sha256": sha256, "outcome": outcome,
            "localPath": f"/home/me/thesis/{path}", "originalPath": original, "at": NOW - 500}


def test_a_retried_send_shows_each_attempt_of_its_log(launch):
    device = launch()
    device.name_device("Desk")
    job = "r1-0000-job"

    def seed_retried(state):
        state["history"] = [history_record("r1", "Sent", "Failed", "Thesis", NOW - 100, jobId=job)]
        write_ledger(device.state_path(), "Sent", job, [
            ledger_header(job, NOW - 1000),
            ledger_entry("a.txt", "AcknowledgedByReceiver", sha256="ab" * 32),
            {"record": "trailer", "outcome": "Failed", "verified": False, "files": 1, "bytes": 100,
             "finishedAt": NOW - 900, "logError": None},
            ledger_header(job, NOW - 800),
            ledger_entry("b_c.txt", "KeptExistingByRecipient", original="b:c.txt"),
            ledger_entry("d.txt", "Incomplete"),
        ])
    device.restart(seed_retried)
    device.wait_for_startup()
    wait_until(lambda: len(activity_state(device)["rows"]) == 1, message="the seeded history")
    device.show("activity")
    device.find("#activity-rows .history-name").click()
    device.wait_for_modal("Thesis")
    wait_until(lambda: device.text(".transfer-log-head span") == "3 entries", message="the log")
    log = device.js("const p = document.querySelector('.transfer-log'); return {"
                    " notes: Array.from(p.querySelectorAll('.transfer-log-note')).map((e) => e.textContent),"
                    " summary: p.querySelector('.transfer-log-attempts strong').textContent,"
                    " attempts: Array.from(p.querySelectorAll('.transfer-log-attempts li')).map((e) => e.textContent.split(' · ')),"
                    " columns: Array.from(p.querySelectorAll('th')).map((e) => e.textContent),"
                    " rows: Array.from(p.querySelectorAll('tbody tr')).map((r) => Array.from(r.cells).map((c) => [c.textContent.trim(), c.title])) };")
    assert log["notes"] == [
        "Hashes are what this device computed while sending. The receiving device keeps its own verified record.",
        "This log was never closed — the app stopped before the transfer finished. The rows below are still what this device observed.",
    ]
    assert log["summary"] == "2 attempts on this transfer"
    assert [[a[0], a[2], a[3]] for a in log["attempts"]] == [["Attempt 1", "1 row", "Failed"],
                                                             ["Attempt 2", "2 rows", "never closed"]]
    assert log["columns"] == ["#", "File", "Size", "SHA-256", "Result"]
    assert [row[1:] for row in log["rows"]] == [
        [["a.txt", "/home/me/thesis/a.txt"], ["100 bytes", ""], ["abababababab", "ab" * 32], ["Sent, acknowledged", ""]],
        [["b_c.txtsent as b:c.txt", "/home/me/thesis/b_c.txt"], ["100 bytes", ""], ["—", ""],
         ["Existing file kept by recipient", ""]],
        [["d.txt", "/home/me/thesis/d.txt"], ["100 bytes", ""], ["—", ""], ["Not committed", ""]],
    ]
    # The entries themselves carry no attempt number: the page counts them off the attempts' rows.
    assert [row[0][0] for row in log["rows"]] == ["1", "2", "2"]


DETAILS_HISTORY = [
    history_record("d1", "Sent", "Failed", "Thesis", NOW - 10, filesTransferred=4, plannedFiles=10,
                   bytesTransferred=400 * 1024, plannedBytes=1000 * 1024, detail="The connection was lost",
                   localPath="/home/me/thesis"),
    history_record("d2", "Local", "Completed", "Renamed", NOW - 20, filesTransferred=1, plannedFiles=1,
                   bytesTransferred=2048, plannedBytes=2048, localPath="/data/renamed",
                   renamedFiles=[{"source": f"a:{n}.txt", "destination": f"a_{n}.txt"} for n in range(60)]),
    history_record("d3", "Sent", "Failed", "Orphan", NOW - 30, detail="Gone"),
]


def seed_details(state):
    state["history"] = DETAILS_HISTORY
    state["schedules"] = [
        schedule_row("d1-0000-job", "Failed", "Thesis", NOW - 100, kind="Queued", peerId="peer-1",
                     peerName="Laptop", destinationName="Laptop", finishedAt=NOW - 10),
        schedule_row("past-done", "Completed", "Nightly", NOW - 5000, finishedAt=NOW - 4900),
    ]


def test_details_retry_and_clearing(launch):
    device = launch(refuse={"open_known_location": "The folder is gone"})
    device.name_device("Desk")
    device.restart(seed_details)
    device.wait_for_startup()
    wait_until(lambda: len(activity_state(device)["rows"]) == 3, message="the seeded history")
    device.show("activity")
    # Only the failed send whose schedule row is still kept can be retried.
    retry_buttons = device.js("return Array.from(document.querySelectorAll('[data-activity-retry]')).map((b) => b.dataset.activityRetry)")
    assert retry_buttons == ["native-d1"]

    # Details of a record saved under 60 destination-safe names list the first 50.
    device.find('[data-activity-id="native-d2"] .history-name').click()
    device.wait_for_modal("Renamed")
    details = device.js("const c = document.getElementById('modal-content'); return {"
                        " note: c.querySelector('.modal-note p').textContent,"
                        " renames: c.querySelector('.activity-renames strong').textContent,"
                        " listed: c.querySelectorAll('.activity-renames li').length,"
                        " first: c.querySelector('.activity-renames li').textContent,"
                        " footer: Array.from(c.querySelectorAll('.modal-actions button')).map((b) => [b.textContent, b.disabled]) };")
    assert details == {"note": "1 files · 2.0 KB · Local", "renames": "60 destination-safe names", "listed": 50,
                       "first": "a:0.txt → a_0.txt", "footer": [["Open file location", False], ["Done", False]]}
    # No log was kept for this record: the panel says so plainly.
    wait_until(lambda: device.text(".transfer-log-empty") == "No file-by-file log was kept for this transfer",
               message="the log panel's answer")
    assert device.text(".transfer-log-head strong") == "File-by-file record"
    device.find("#open-activity-location").click()
    assert device.wait_for_toast("Could not open file location")[1] == "The folder is gone"
    device.find('#modal-content [data-close]').click()

    # The retry confirmation shows what the failed attempt saved; the backend's refusal keeps it open.
    device.find('[data-activity-retry="native-d1"]').click()
    device.wait_for_modal("Retry this send?")
    note = device.js("const n = document.querySelector('#modal-content .modal-note');"
                     " return [n.querySelector('strong').textContent, n.querySelector('p').textContent];")
    assert note == ["4 of 10 files verified", "400 KB of 1000 KB was saved by the previous attempt."]
    assert device.text("#modal-content > p") == \
        "Rorozavari will reconnect using the same transfer ID, so Desk can continue from its saved checkpoint."
    device.find("#confirm-retry-send").click()
    refusal = device.wait_for_toast("Could not retry send")
    # The row names a device this one never paired with.
    assert refusal[1] == "The paired device was forgotten. Pair it again and start a new transfer."
    assert device.modal_title() == "Retry this send?"
    assert device.js("const b = document.getElementById('confirm-retry-send'); return [b.textContent, b.disabled];") \
        == ["Retry send", False]
    device.find('#modal-content [data-close]').click()

    # Clearing: a cancelled confirmation calls nothing; a confirmed one empties Activity and Past schedules.
    device.find("#settings-button").click()
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    device.find('[data-settings-section="app"]').click()
    device.js("window.confirm = (text) => { window.__asked = text; return false; };")
    device.find("#clear-history").click()
    assert device.js("return window.__asked") == (
        "Clear Activity and Past schedules on this computer? This also deletes the file-by-file transfer logs, "
        "including filenames and checksums. Transferred files are not deleted.")
    assert "clear_transfer_history" not in device.commands()
    assert device.text("#past-schedules-count") == "1"
    device.js("window.confirm = () => true;")
    device.find("#clear-history").click()
    assert device.wait_for_toast("Transfer history cleared")[1] == \
        "Activity, Past schedules, and their file-by-file logs were removed. Copied files were not changed."
    device.show("activity")
    got = activity_state(device)
    assert (got["rows"], got["empty"], got["exportDisabled"], got["tiles"][2]) == ([], True, True, "—")
    assert device.text("#past-schedules-count") == "0"
    assert device.js("return localStorage.getItem('dirirodEvuvoroActivity')") == "[]"
    assert device.invoke("get_transfer_history") == []
