"""The Transfer view and the Queue view against the real backend: picking a source and seeing what
its inspection found, choosing a folder, running a local copy to its end, the live job card's
pause, resume and cancel on a running copy, the card's speed and time left from progress events,
and the queue's rows with their actions."""
import json
import os
import tempfile
import time

import pytest

from conftest import pause_live_job, wait_until

NOW = int(time.time())


@pytest.fixture
def folders():
    root = tempfile.mkdtemp(prefix="rorozavari-transfer-")
    yield root
    for current, dirs, files in os.walk(root, topdown=False):
        for name in files + dirs:
            path = os.path.join(current, name)
            if os.path.islink(path) or os.path.isfile(path):
                os.unlink(path)
            else:
                os.rmdir(path)
    os.rmdir(root)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def pick_source(device, option):
    # Clicked through the page: a pre-transfer panel that appears meanwhile moves the layout.
    device.js("document.getElementById('source-picker').click();")
    device.wait_for_modal("Choose what to copy")
    device.find(option).click()


def pick_folder_destination(device):
    device.find("#destination-picker").click()
    device.wait_for_modal("Choose a folder")
    device.find("#choose-native-folder").click()
    device.wait_for_toast("Destination selected")


def modal_rows(device):
    return device.js("return Array.from(document.querySelectorAll('#modal-content .review-row')).map((row) =>"
                     " [row.querySelector('strong').textContent, row.querySelector('small').textContent,"
                     "  row.querySelector('.option-tag').textContent]);")


def test_a_picked_tree_shows_its_sensitive_names_and_links(launch, folders):
    tree = os.path.join(folders, "Project")
    secrets = [".env", "id_rsa"] + [f"cert{n:02}.pem" for n in range(21)]
    for name in secrets:
        write(os.path.join(tree, "keys", name), b"k")
    write(os.path.join(tree, "notes.txt"), b"hello world")
    os.symlink("notes.txt", os.path.join(tree, "notes-link.txt"))
    for n in range(51):
        os.symlink(f"missing-{n}", os.path.join(tree, f"broken-{n:02}"))
    single = os.path.join(folders, "report.txt")
    write(single, b"x" * 2048)
    target = os.path.join(folders, "target")
    os.makedirs(target)
    device = launch(dialogs=["cancel", json.dumps([tree]), json.dumps([target]), json.dumps([single])])
    device.name_device("Study desk")

    # A cancelled picker changes nothing and says nothing.
    pick_source(device, "#choose-real-folder")
    wait_until(lambda: "pick_source_folder" in device.commands())
    time.sleep(0.3)
    assert device.text("#source-name") == "Nothing selected"
    assert "inspect_paths" not in device.commands()
    assert [title for title, _ in device.toasts()] == ["Device name saved"]

    pick_source(device, "#choose-real-folder")
    title, detail = device.wait_for_toast("Source selected")
    assert detail == "25 files · 45 bytes"
    assert device.text("#source-name") == "Project"
    assert device.text("#source-meta") == "25 files · 45 bytes · 1 linked file resolved · 51 links skipped"
    assert (device.text("#plan-size"), device.text("#plan-items")) == ("45 bytes", "25 items")
    assert (device.text("#sensitive-title"), device.text("#sensitive-detail")) == \
        ("23 sensitive files found", "Review before sending")
    assert (device.text("#link-title"), device.text("#link-detail")) == \
        ("51 linked items need attention",
         "Linked folders, broken links, and links outside this selection are not copied")
    # Without a destination nothing can start; the plan waits.
    assert device.text("#ready-badge") == "Select files and destination"
    assert not device.find("#transfer-button").is_enabled()
    assert device.find("#open-source").is_enabled()
    assert device.text("#estimate-title") == "Waiting for selection"

    device.find("#exclusions-notice").click()
    device.wait_for_modal("Review sensitive files")
    rows = modal_rows(device)
    assert len(rows) == 20 and all(tag == "INCLUDE" for _, _, tag in rows)
    assert [".env", "Project/keys/.env", "INCLUDE"] in rows
    assert device.text("#exclude-sensitive") == "Exclude all 23"
    assert not device.find("#exclude-sensitive").is_enabled()
    device.find("#include-sensitive").click()
    assert device.wait_for_toast("Sensitive files included")[1] == "This choice applies only to this transfer."
    assert device.modal_title() is None
    assert device.text("#sensitive-title") == "23 sensitive files found", "including records nothing"

    device.find("#link-notice").click()
    device.wait_for_modal("Linked-item transfer plan")
    paragraphs = device.texts("#modal-content > p")
    assert paragraphs[0].startswith("1 linked file points to data inside this selection.")
    assert paragraphs[1].startswith("51 links are excluded: linked folders are not expanded")
    rows = modal_rows(device)
    assert len(rows) == 50
    assert all(title.startswith("Project/broken-") and detail.startswith("broken link") and tag == "SKIP"
               for title, detail, tag in rows), rows[:2]
    assert device.text(".review-more") == "Plus 1 more skipped links."
    device.click_fresh("#modal-content [data-close]")

    pick_folder_destination(device)
    assert device.text("#ready-badge") == "Ready for local copy"
    assert device.text("#estimate-detail") == "51 linked items will be skipped—review before starting"

    # One picked file: the singular forms, while the notice keeps the word "files".
    pick_source(device, "#choose-real-files")
    wait_until(lambda: device.text("#source-name") == "report.txt")
    wait_until(lambda: ["Source selected", "1 files · 2.0 KB"] in device.toasts())
    assert device.text("#source-meta") == "1 file · 2.0 KB"
    assert device.text("#plan-items") == "1 item"
    assert device.text("#sensitive-title") == "No sensitive filenames found"
    assert not device.find("#exclusions-notice").is_enabled()
    assert device.js("return document.getElementById('link-notice').hidden") is True
    assert device.text("#estimate-detail") == "Your selected data will be written to the chosen folder"


def test_a_local_copy_completes_and_clears_its_source(launch, folders):
    tree = os.path.join(folders, "Album")
    contents = {"a.txt": b"alpha" * 100, "sub/b.bin": os.urandom(70000), "sub/deeper/c.txt": b"gamma"}
    for name, data in contents.items():
        write(os.path.join(tree, name), data)
    target = os.path.join(folders, "target")
    os.makedirs(target)
    device = launch(dialogs=[json.dumps([tree]), json.dumps([target])])
    device.name_device("Study desk")
    pick_source(device, "#choose-real-folder")
    device.wait_for_toast("Source selected")
    pick_folder_destination(device)
    assert device.text("#destination-name") == "target"
    assert device.text("#destination-meta") == "Writable local folder selected"
    assert device.text("#destination-notice strong") == "Local destination ready"

    # The verification option: ticking it changes the plan's verification figure.
    stats = "return Array.from(document.querySelectorAll('.plan-stat')).slice(2).map((b) =>" \
            " [b.querySelector('strong').textContent, b.querySelector('em').textContent]);"
    assert device.js(stats) == [["Synced copy", "Durable standard mode"], ["Local", "Same-device test"]]
    device.find("#verify-destination").click()
    assert device.js(stats)[0] == ["Re-read SHA-256", "For deleting originals"]
    assert device.text("#ready-badge") == "Ready for local copy"
    assert device.text("#estimate-title") == "Ready for a real local copy"
    assert device.js("return document.getElementById('transfer-button').firstChild.textContent") == "Copy locally"

    device.find("#transfer-button").click()
    wait_until(lambda: device.js("return document.getElementById('queue-view').classList.contains('active')"))
    assert device.wait_for_toast("Local copy completed", timeout=60)[1] == "3 files SHA-256 verified"
    for name, data in contents.items():
        with open(os.path.join(target, "Album", name), "rb") as copied:
            assert copied.read() == data, name
    assert device.text("#source-name") == "Nothing selected"
    assert device.text("#ready-badge") == "Select files and destination"
    assert device.text("#destination-name") == "target", "the folder stays chosen"
    # The checks reported before the copy; the card let go after the completed event.
    assert device.text("#preflight-result strong") == "Pre-transfer checks passed"
    assert "Destination: " in device.text("#preflight-result")
    wait_until(lambda: device.js("return document.getElementById('queue-active-job').hidden"), timeout=5)
    assert device.text("#queue-count") == "0 JOBS"
    device.find("#dismiss-preflight").click()
    assert device.js("return document.getElementById('preflight-result').hidden") is True


def test_the_live_card_pauses_resumes_and_cancels_a_local_copy(launch, folders):
    tree = os.path.join(folders, "Many")
    for n in range(2500):
        write(os.path.join(tree, f"d{n % 25}", f"f{n:04}.bin"), os.urandom(8192))
    target = os.path.join(folders, "target")
    os.makedirs(target)
    device = launch(dialogs=[json.dumps([tree]), json.dumps([target])])
    device.name_device("Study desk")
    pick_source(device, "#choose-real-folder")
    device.wait_for_toast("Source selected")
    pick_folder_destination(device)
    device.find("#transfer-button").click()

    # The card shows from the start of a local copy; Pause waits for file data to move.
    wait_until(lambda: not device.js("return document.getElementById('queue-active-job').hidden"))
    wait_until(lambda: device.page_state("page.currentNativeJobId") is not None, timeout=30,
               message="the copy's first progress")
    held = pause_live_job(device, "copy")
    time.sleep(1.5)
    assert device.text("#progress-bytes") == held, "a paused copy moves no data"
    assert device.js("return document.getElementById('pause-button').dataset.paused") == "true"

    device.find("#pause-button").click()
    wait_until(lambda: device.text("#pause-button") == "Pause")
    assert device.text("#progress-eta") == "Measuring time remaining…" or device.text("#progress-bytes") != held
    wait_until(lambda: device.text("#progress-bytes") != held, message="the copy to move again")

    # Cancelled while held paused again: a copy left running could end first on a fast machine.
    pause_live_job(device, "copy")
    device.find("#cancel-button").click()
    device.wait_for_modal("Cancel this transfer?")
    device.find("#confirm-cancel").click()
    assert device.modal_title() is None
    # A cancel is no failure: the card ends cancelled and no failure notice comes.
    wait_until(lambda: device.text(".live-label") == "CANCELLED SAFELY", timeout=30, message="the cancelled card")
    wait_until(lambda: device.js("return document.getElementById('queue-active-job').hidden"),
               message="the card to close")
    assert "Local copy failed" not in [t[0] for t in device.toasts()]
    assert device.text("#source-name") == "Many", "a copy that did not finish keeps its source"
    assert "cancel_transfer" in device.commands() and device.commands().count("set_transfer_paused") == 3


def progress(status, done=0, total=0, delta=0, job="job-1", direction="Sent", **extra):
    event = {"payloadDelta": delta, "jobId": job, "direction": direction, "status": status, "sourceName": "Photos",
             "peerName": "Desk", "currentFile": "a/b.jpg", "bytesDone": done, "totalBytes": total,
             "filesDone": 1, "totalFiles": 3, "message": f"{status} message"}
    event.update(extra)
    return event


# Rate cases: events fed at the given page times (ms), then the view read at `at`. The first
# event starts the measurement; ten more bring 1 MB a second for 10 seconds.
MB = 1024 * 1024
STEADY = [(0, "Transferring", 0)] + [(t * 1000, "Transferring", MB) for t in range(1, 11)]
RATE_CASES = [
    ("minutes", STEADY, 10000, 150 * MB, ["1.0 MB/s", "About 3 min left"]),
    ("hours", STEADY, 10000, 5400 * MB, ["1.0 MB/s", "About 1.5 hr left"]),
    ("under a minute", STEADY, 10000, 59 * MB, ["1.0 MB/s", "About a minute left"]),
    ("all sent", STEADY, 10000, 0, ["1.0 MB/s", "Waiting for final verification"]),
    ("too early", [(0, "Transferring", MB), (1000, "Transferring", MB)], 1500, MB, ["—", "Measuring time remaining…"]),
    ("stale data", [(0, "Transferring", MB), (3000, "Transferring", MB)], 8500, MB,
     ["—", "Waiting for data · estimate unavailable"]),
    ("a check keeps the measurement", [(0, "Transferring", MB), (2000, "Checking", 0), (3000, "Transferring", MB)],
     3000, 3 * MB, ["683 KB/s", "About a minute left"]),
    ("a check has its own wording", [(0, "Transferring", MB), (2000, "Checking", 0)], 2500, MB,
     ["—", "Checking files · estimate unavailable"]),
    ("a gap restarts the measurement", [(0, "Transferring", MB), (6000, "Transferring", MB)], 7000, MB,
     ["—", "Measuring time remaining…"]),
    ("only the last 10 seconds count", STEADY + [(t * 1000, "Transferring", 3 * MB) for t in range(11, 21)], 20000,
     310 * MB, ["3.1 MB/s", "About 2 min left"]),
]


def test_speed_and_time_left_from_the_measured_window(launch):
    device = launch()
    device.wait_for_startup()
    got = {}
    for name, events, at, remaining, _ in RATE_CASES:
        got[name] = device.js_async("""
            const m = await import('/modules/views/live-job.js');
            const [name, events, at, remaining, total] = arguments;
            let done = 0;
            events.forEach(([time, status, delta], index) => {
              done += delta;
              const last = index === events.length - 1;
              m.updateTransferRate({ payloadDelta: delta, jobId: name, direction: 'Sent', status,
                bytesDone: last ? total - remaining : done, totalBytes: total }, 1000000 + time);
            });
            const view = m.transferRateView(1000000 + at);
            return [view.speed, view.timeLeft];""", name, events, at, remaining, 10000 * MB)
    assert got == {name: expected for name, _, _, _, expected in RATE_CASES}


def test_progress_events_drive_the_live_card(launch):
    device = launch()
    device.name_device("Study desk")
    card_hidden = "return document.getElementById('queue-active-job').hidden"
    device.show("queue")
    # A send that is not the running queue row never shows the card; the queue counts it.
    device.deliver("transfer-progress", progress("Connecting", total=4 * MB))
    device.deliver("transfer-progress", progress("Transferring", done=MB, total=4 * MB, delta=MB))
    assert device.js(card_hidden) is True
    assert (device.text("#queue-count"), device.text("#queue-summary-title")) == ("1 JOB", "Waiting transfers")
    # A local copy shows it at once.
    device.deliver("transfer-progress", progress("Transferring", done=MB, total=4 * MB, delta=MB, job="job-2",
                                                 direction="Local"))
    assert device.js(card_hidden) is False
    assert device.text("#queue-summary-title") == "Up next"
    assert [device.text(s) for s in ("#job-title", ".live-label", ".job-route", "#progress-percent", "#progress-bytes",
                                     "#current-file", "#verified-count", "#transfer-message", "#speed-label")] == \
        ["Photos", "COPYING LOCALLY", "This device → Desk", "25%", "1.0 MB of 4.0 MB", "a/b.jpg", "1 of 3 files",
         "Transferring message", "Live speed"]
    assert device.text("#progress-eta") == "Measuring time remaining…"
    assert device.find("#pause-button").is_enabled() and device.find("#cancel-button").is_enabled()
    # Two seconds of data later the page has a speed and a time left of its own.
    time.sleep(2.2)
    device.deliver("transfer-progress", progress("Transferring", done=2 * MB, total=4000 * MB, delta=MB, job="job-2",
                                                 direction="Local"))
    assert device.text("#current-speed").endswith("KB/s")
    assert device.text("#progress-eta").startswith("About ") and device.text("#progress-eta").endswith(" left")
    # A terminal event of another job leaves the card as it is.
    device.deliver("transfer-progress", progress("Failed", job="other"))
    assert device.js(card_hidden) is False and device.text("#progress-bytes") == "2.0 MB of 3.9 GB"
    # A pause answered by the backend for a job it does not run is reported and changes nothing.
    device.find("#pause-button").click()
    assert device.wait_for_toast("Could not change transfer")[1] != ""
    assert device.text("#pause-button") == "Pause" and device.page_state("page.nativeTransferPaused") is False
    # Cancelling asks first; the backend's answer comes later as a notice.
    device.find("#cancel-button").click()
    device.wait_for_modal("Cancel this transfer?")
    device.find("#confirm-cancel").click()
    assert device.text(".live-label") == "CANCELLING SAFELY"
    device.wait_for_toast("Could not cancel transfer")
    # A received job cannot be paused or cancelled from the card; an empty job shows 0%.
    device.deliver("transfer-progress", progress("Checking", job="in-1", direction="Received", total=0))
    assert not device.find("#pause-button").is_enabled() and not device.find("#cancel-button").is_enabled()
    assert device.text("#progress-percent") == "0%"
    assert device.text(".job-route") == "Desk → This device"
    device.deliver("transfer-progress", progress("Completed", job="in-1", direction="Received", total=0))
    assert device.wait_for_toast("Transfer received")[1] == "Completed message"
    assert device.js(card_hidden) is True
    assert device.page_state("[page.currentNativeJobId, page.displayedNativeJobId]") == [None, None]


def queue_row(id_, kind, status, source, **extra):
    row = {"id": id_, "direction": "Outgoing", "kind": kind, "paths": ["/tmp/x"], "peerId": None,
           "peerName": "Desk", "destination": None, "destinationName": "Desk", "remoteDestinationName": "Archive",
           "sourceName": source, "fileCount": 4, "totalBytes": 4096, "transferredBytes": 0, "transferredFiles": 0,
           "dueAt": NOW, "createdAt": NOW - 60, "status": status, "detail": f"{status} detail", "attempts": 1,
           "nextAttemptAt": 0}
    row.update(extra)
    return row


def seed_queue(state):
    state["schedules"] = [
        queue_row("q-wait", "Queued", "Waiting", "Waiting send", nextAttemptAt=NOW + 3600, transferredBytes=1024,
                  transferredFiles=1),
        queue_row("s-blocked", "Scheduled", "Blocked", "Blocked copy"),
        queue_row("in-blocked", "Queued", "Blocked", "Incoming one", direction="Incoming"),
        queue_row("s-later", "Scheduled", "Scheduled", "Not in the queue"),
    ]


def test_queue_rows_show_their_figures_actions_and_countdowns(launch):
    device = launch(refuse={"cancel_scheduled_transfer": "That outgoing transfer no longer exists",
                            "retry_transfer_checks": "This job is not waiting for safety checks"})
    device.name_device("Study desk")
    device.restart(seed_queue)
    device.wait_for_startup()
    device.show("queue")
    assert (device.text("#queue-count"), device.text("#queue-nav-count")) == ("3 JOBS", "3")
    rows = device.js("""return Array.from(document.querySelectorAll('#queued-transfer-list .mini-job')).map((row) => [
        row.querySelector('strong').textContent, row.querySelector('.mini-job-figures').textContent,
        row.querySelector('[data-retry-at]')?.textContent ?? null,
        Array.from(row.querySelectorAll('button')).map((b) => b.textContent),
        row.querySelector('.queue-note')?.textContent ?? null]);""")
    assert rows == [
        ["Waiting send", "1.0 KB of 4.0 KB · 1 of 4 files verified · This device → Desk · Archive",
         "Network sharing is off — enable a trusted-network session to continue", ["Cancel"], None],
        ["Needs attention · Blocked copy", "4.0 KB · 0 of 4 files verified · This device → Desk · Archive", None,
         ["Show source", "Choose destination", "Retry checks", "Cancel"], None],
        ["Needs attention · Incoming one", "4.0 KB · 0 of 4 files verified · Desk → This device", None, [],
         "Fix issue, then retry on sender"],
    ]
    assert device.text("#queue-summary-title") == "Waiting transfers"
    assert device.js("return document.getElementById('queue-active').classList.contains('waiting-only')")
    # With sharing on, the countdown counts the seconds to the next attempt.
    device.invoke("set_network_sharing", {"enabled": True, "minutes": 60})
    wait_until(lambda: (device.text("[data-retry-at]") or "").startswith("Next connection attempt in "))
    seconds = int(device.text("[data-retry-at]").split(" in ")[1].rstrip("s"))
    assert abs(seconds - (NOW + 3600 - time.time())) < 5
    # A refused cancel is reported and the button comes back.
    device.click_fresh('.cancel-queued-transfer[data-queue-id="q-wait"]')
    assert device.wait_for_toast("Could not cancel queued transfer")[1] == "That outgoing transfer no longer exists"
    assert device.find('.cancel-queued-transfer[data-queue-id="q-wait"]').is_enabled()
    device.click_fresh('.retry-transfer-checks[data-queue-id="s-blocked"]')
    device.wait_for_toast("Could not retry checks")


def test_the_conflict_rule_the_destination_choices_and_a_failed_copy(launch, folders):
    tree = os.path.join(folders, "Docs")
    write(os.path.join(tree, "a.txt"), b"a")
    target = os.path.join(folders, "target")
    os.makedirs(target)
    refusal = "Pre-transfer checks need attention: Not enough free space"
    device = launch(refuse={"copy_paths_locally": refusal}, dialogs=[json.dumps([target]), json.dumps([tree])])
    device.name_device("Study desk")
    # The stored default asks; a copy keeps both until another rule is saved.
    assert device.text("#conflict-button strong") == "Keep both files"
    device.find("#conflict-button").click()
    device.wait_for_modal("If a file already exists")
    assert device.texts("#modal-content .option-row.selected strong") == ["Keep both files"]
    device.find('#modal-content [data-label="Skip identical files"]').click()
    device.find("#save-conflict").click()
    assert device.wait_for_toast("Conflict rule updated")[1] == "Skip identical files"
    assert device.text("#conflict-button strong") == "Skip identical files"
    assert device.js("return JSON.parse(localStorage.getItem('dirirodEvuvoroSettings')).conflictRule") \
        == "Skip identical files"

    # Without paired devices the choices offer NAS and a local copy; local mode opens the folder dialog.
    device.find("#destination-device-button").click()
    device.wait_for_modal("Choose where to send")
    assert device.js("return document.querySelectorAll('[data-choose-peer]').length") == 0
    device.find("#choose-local-mode").click()
    device.wait_for_modal("Choose a folder")
    assert device.text("#destination-device-detail") == "Local copy on this device"
    device.find("#choose-native-folder").click()
    wait_until(lambda: device.text("#destination-name") == "target")
    pick_source(device, "#choose-real-folder")
    device.wait_for_toast("Source selected")

    device.find("#transfer-button").click()
    assert device.wait_for_toast("Local copy failed")[1] == refusal
    assert device.text(".live-label") == "COPY FAILED"
    assert device.js("return document.getElementById('queue-active-job').hidden")
    assert device.text("#queue-count") == "0 JOBS"
    assert device.text("#source-name") == "Docs", "a failed copy keeps its source for a retry"


def test_a_send_goes_to_the_selected_device_and_a_refusal_is_shown(launch, folders):
    tree = os.path.join(folders, "Share")
    write(os.path.join(tree, "a.txt"), b"a")
    refusal = "This connection is configured for receiving only. Change its direction from Connections before sending."
    desk = launch(refuse={"send_paths": refusal}, dialogs=[json.dumps([tree])])
    laptop = launch()
    desk.name_device("Study desk")
    laptop.name_device("Attic laptop")
    for device in (desk, laptop):
        device.invoke("set_network_sharing", {"enabled": True, "minutes": 60})
    code = laptop.invoke("create_pairing_code")["code"]
    port = laptop.invoke("get_device_info")["listenPort"]
    outcome = desk.invoke("pair_with_device", {"address": f"127.0.0.1:{port}", "code": code})
    if not outcome["paired"]:
        desk.invoke("confirm_pairing", {"pendingId": outcome["pendingId"], "sas": outcome["sas"]})
    wait_until(lambda: desk.js("return document.querySelectorAll('#paired-device-list [data-peer-id]').length") == 1,
               timeout=20, message="the paired device in the sidebar")
    desk.js("document.getElementById('modal-close').click();")
    desk.click_fresh("#paired-device-list [data-peer-id]")
    desk.wait_for_toast("Destination selected")
    wait_until(lambda: desk.text("#destination-device-name") == "Attic laptop")
    # Whatever the laptop answers, a destination is always there: its default receive folder.
    assert desk.text("#destination-name") == "Default receive folder"
    assert desk.js("return document.getElementById('verify-copy-option').hidden") is True
    assert desk.text("#conflict-button strong") == "Review matches on receiver"
    pick_source(desk, "#choose-real-folder")
    desk.wait_for_toast("Source selected")
    assert desk.text("#ready-badge") == "Ready to send securely"
    assert desk.js("return document.getElementById('transfer-button').firstChild.textContent") == "Send securely"
    assert desk.text("#estimate-title") == "Ready to send to Attic laptop"
    # The chosen destination is remembered for this source on this device.
    desk.find("#open-destination").click()
    desk.wait_for_modal("Default receive folder")
    desk.find("#change-approved-destination").click()
    desk.wait_for_modal("Choose an approved destination")
    assert desk.text("#modal-content .toggle-row small") == "Remember it for Share on this paired device."
    desk.find('[data-remote-destination="default"]').click()
    wait_until(lambda: ["Destination selected", "Default receive folder"] in desk.toasts())
    assert desk.modal_title() is None
    peer_id = laptop.invoke("get_device_info")["id"]
    assert desk.js("return JSON.parse(localStorage.getItem(arguments[0]))", f"dirirodEvuvoroDestination:{peer_id}:Share") \
        == {"id": "default", "relativePath": ""}
    desk.find("#transfer-button").click()
    assert desk.wait_for_toast("Transfer failed")[1] == refusal
    assert desk.text(".live-label") == "TRANSFER FAILED"
    assert desk.text("#progress-eta") == refusal
    assert desk.text("#source-name") == "Share"
    # Going back to a local copy shows the verification option again, unticked.
    desk.show("transfer")
    desk.find("#destination-device-button").click()
    desk.wait_for_modal("Choose where to send")
    desk.find("#choose-local-mode").click()
    desk.wait_for_modal("Choose a folder")
    assert desk.js("return [document.getElementById('verify-copy-option').hidden,"
                   " document.getElementById('verify-destination').checked]") == [False, False]


def test_a_source_picked_while_a_copy_runs_stays_selected(launch, folders):
    first = os.path.join(folders, "First")
    for n in range(2000):
        write(os.path.join(first, f"f{n:04}.bin"), os.urandom(4096))
    second = os.path.join(folders, "Second")
    write(os.path.join(second, "b.txt"), b"b")
    target = os.path.join(folders, "target")
    os.makedirs(target)
    device = launch(dialogs=[json.dumps([first]), json.dumps([target]), json.dumps([second])])
    device.name_device("Study desk")
    pick_source(device, "#choose-real-folder")
    device.wait_for_toast("Source selected")
    pick_folder_destination(device)
    device.find("#transfer-button").click()
    # Held paused, the copy is still running whatever the machine's speed while the next source is picked.
    wait_until(lambda: device.page_state("page.currentNativeJobId") is not None, timeout=30,
               message="the copy's first progress")
    pause_live_job(device, "copy")
    device.show("transfer")
    pick_source(device, "#choose-real-folder")
    wait_until(lambda: device.text("#source-name") == "Second")
    assert "Local copy completed" not in [title for title, _ in device.toasts()]
    device.press("pause-button")
    assert device.wait_for_toast("Local copy completed", timeout=60)[1] == "2,000 files SHA-256 verified"
    assert device.text("#source-name") == "Second"
    assert device.text("#ready-badge") == "Ready for local copy"
