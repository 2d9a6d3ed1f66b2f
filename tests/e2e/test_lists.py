"""The schedule, queue and activity lists that start-up draws, from the real backend's answers and
from the activity copy the page keeps in its storage."""
import json
import time

from conftest import wait_until

MARKUP = "<img src=x id=injected>"

ROWS = """
const rect = (e) => e.getBoundingClientRect().height > 0;
return {
  queue: [document.getElementById('queue-count').textContent, document.getElementById('queue-nav-count').textContent,
          !document.getElementById('queue-empty').hidden],
  schedules: Array.from(document.querySelectorAll('#schedule-list .schedule-card')).map((card) => [
    card.querySelector('.scheduled-label').textContent, card.querySelector('h3').textContent,
    card.querySelector('.schedule-figures').textContent, getComputedStyle(card.querySelector('.scheduled-label')).color]),
  scheduleEmpty: !document.getElementById('schedule-empty').hidden,
  scheduleDot: !document.getElementById('schedule-nav-status').hidden,
  scheduledCount: document.getElementById('scheduled-count').textContent,
  history: Array.from(document.querySelectorAll('#activity-rows .history-row')).map((row) => {
    const pill = row.querySelector('.activity-result');
    const style = getComputedStyle(row);
    return [row.className, row.querySelector('.history-name').textContent, row.querySelector('.history-direction').textContent,
            pill.textContent, getComputedStyle(pill).color, getComputedStyle(pill).backgroundColor,
            style.backgroundColor, style.borderLeftColor,
            row.querySelector('.history-error-detail')?.textContent ?? null];
  }),
  activityEmpty: !document.getElementById('activity-empty').hidden,
  injected: document.getElementById('injected') !== null,
};
"""


NOW = int(time.time())


def schedule_row(id_, kind, status, source, due, **extra):
    row = {"id": id_, "direction": "Outgoing", "kind": kind, "paths": ["/tmp/x"], "peerName": "",
           "destination": "/tmp/target", "destinationName": "target", "sourceName": source, "fileCount": 1,
           "totalBytes": 2048, "dueAt": due, "createdAt": NOW - 60, "status": status,
           "detail": f"{status} detail", "attempts": 2, "nextAttemptAt": 0}
    row.update(extra)
    return row


def history_record(id_, direction, outcome, source, finished, detail=""):
    return {"recordId": id_, "jobId": f"{id_}-job-id", "direction": direction, "sourceName": source,
            "peerName": "Desk", "localPath": None, "bytesTransferred": 2048, "filesTransferred": 1,
            "plannedBytes": 4096, "plannedFiles": 2, "outcome": outcome, "detail": detail, "finishedAt": finished}


def seed(state):
    state["schedules"] = [
        schedule_row("s-wait", "Scheduled", "Waiting", "Waiting one", NOW + 60),
        schedule_row("s-plan", "Scheduled", "Scheduled", "Planned", NOW + 7200),
        # Due later, so that the schedule runner leaves it waiting while the page is read.
        schedule_row("q-send", "Queued", "Waiting", f"{MARKUP} queued", NOW + 3600),
        schedule_row("s-done", "Scheduled", "Completed", "Done", NOW - 7200, finishedAt=NOW - 7000),
    ]
    state["history"] = [
        history_record("h1", "Local", "Completed", "Copied", NOW - 100),
        history_record("h2", "Sent", "Failed", f"{MARKUP} sent", NOW - 50, detail=f"Peer said {MARKUP}"),
        history_record("h3", "Received", "Cancelled", "Taken", NOW - 200),
    ]


def test_startup_draws_the_backends_schedules_queue_and_history(launch):
    device = launch()
    device.wait_for_startup()
    # Before any row exists every list shows its empty state.
    got = device.js(ROWS)
    assert got["queue"] == ["0 JOBS", "0", True]
    assert (got["schedules"], got["scheduleEmpty"], got["scheduleDot"]) == ([], True, False)
    assert (got["history"], got["activityEmpty"]) == ([], True)
    device.restart(seed)
    device.wait_for_startup()
    got = device.js(ROWS)
    # User schedules, soonest first; the queued send is not one of them.
    assert got["schedules"] == [
        ["OUTGOING · WAITING · ATTEMPT 2", "Waiting one", "1 file · 2.0 KB → target", "rgb(149, 96, 32)"],
        ["OUTGOING · PERSISTENT", "Planned", "1 file · 2.0 KB → target", "rgb(89, 104, 135)"],
    ]
    assert (got["scheduleEmpty"], got["scheduleDot"], got["scheduledCount"]) == (False, True, "2")
    assert device.js("return getComputedStyle(document.querySelector('[data-schedule-id=\"s-wait\"]')).borderTopColor") \
        == "rgb(230, 213, 186)"
    assert device.js("return Array.from(document.querySelectorAll('#past-schedule-list h3')).map((e) => e.textContent)") \
        == ["Done"]
    assert got["queue"] == ["1 JOB", "1", False]
    assert device.js("return document.querySelector('#queued-transfer-list .mini-job strong').textContent") \
        == f"{MARKUP} queued"
    # History newest first, each row in the look of its direction and outcome.
    assert got["history"] == [
        ["history-row outgoing", f"{MARKUP} sent", "Outgoing", "Failed", "rgb(164, 67, 53)", "rgb(250, 238, 234)",
         "rgb(247, 248, 252)", "rgb(163, 179, 206)", f"Reason: Peer said {MARKUP}"],
        ["history-row local", "Copied", "Local", "Completed", "rgb(62, 98, 66)", "rgb(238, 245, 235)",
         "rgb(252, 250, 245)", "rgb(196, 175, 136)", None],
        ["history-row incoming", "Taken", "Incoming", "Cancelled", "rgb(149, 96, 32)", "rgb(251, 243, 229)",
         "rgb(245, 249, 244)", "rgb(143, 171, 140)", "Reason: Transfer did not complete"],
    ]
    assert got["activityEmpty"] is False and got["injected"] is False


def stored(name, direction, outcome, days_ago, detail=""):
    finished = time.time() - days_ago * 86400
    return {"id": f"native-{name}", "historyId": name, "jobId": f"{name}-job", "sourceName": name,
            "fileCount": 1, "totalBytes": 10, "reused": {"bytes": 0, "files": 0}, "plannedFiles": 2,
            "plannedBytes": 20, "destinationName": "Desk", "scheduled": False, "outcome": outcome, "detail": detail,
            "localPath": "", "renamedFiles": [], "finishedAt": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(finished)),
            "durationMs": 0, "nativeMode": direction, "nativeDirection": direction}


def test_the_stored_activity_is_pruned_and_drawn_when_the_backend_cannot_answer(launch):
    device = launch(refuse={"get_transfer_history": "History unavailable"})
    device.wait_for_startup()
    records = [
        stored(f"{MARKUP} sent", "Sent", "Failed", 2, detail=f"Peer said {MARKUP}"),
        stored("received", "Received", "Cancelled", 40),
        stored("too old", "Local", "Completed", 91),
    ]
    device.js("localStorage.setItem('dirirodEvuvoroActivity', arguments[0]); location.reload();", json.dumps(records))
    wait_until(lambda: device.commands().count("get_transfer_history") >= 2, timeout=30, message="the second start")
    got = device.js(ROWS)
    assert [row[:4] for row in got["history"]] == [
        ["history-row outgoing", f"{MARKUP} sent", "Outgoing", "Failed"],
        ["history-row incoming", "received", "Incoming", "Cancelled"],
    ]
    assert got["injected"] is False
    kept = device.js("return JSON.parse(localStorage.getItem('dirirodEvuvoroActivity')).map((r) => r.sourceName)")
    assert kept == [f"{MARKUP} sent", "received"], "the record past 90 days was dropped from the store"
    # Saving a shorter retention prunes the list and draws it again.
    wait_until(lambda: device.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    device.js("document.getElementById('modal-close').click();")
    device.find("#settings-button").click()
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    device.js("document.getElementById('settings-retention').value = '30';")
    device.find("#save-settings").click()
    device.wait_for_toast("Settings saved")
    assert [row[1] for row in device.js(ROWS)["history"]] == [f"{MARKUP} sent"]
    assert device.js("return JSON.parse(localStorage.getItem('dirirodEvuvoroActivity')).length") == 1
