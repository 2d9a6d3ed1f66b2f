"""Sends between two program instances, driven through both windows as their users would: the
receiver asks every time, so each send waits in the sender's queue until the receiver's user accepts
it in the request dialog. A send that lands with the same bytes; a large send followed on the
sender's live job card through pause, resume and cancel; a send that failed, retried from Activity
under its own job id. The tests build on each other in file order; one pairing serves them all."""
import os
import time

import pytest

from conftest import laptop_sending_to_desk, pause_live_job, wait_until

DESK = "Study desk"
LAPTOP = "Attic laptop"
MB = 1024 * 1024


@pytest.fixture(scope="module")
def devices(display, tmp_path_factory):
    """The laptop sends to the desk; its source dialogs answer, in order, one file per test."""
    sources = tmp_path_factory.mktemp("sources")
    files = {
        "notes": sources / "Holiday notes.txt",
        "big": sources / "Disk image.iso",
        "retry": sources / "Thesis",
    }
    files["notes"].write_bytes(os.urandom(200 * 1024))
    with open(files["big"], "wb") as out:  # sparse: large on the wire, nothing on this disk
        out.truncate(768 * MB)
    files["retry"].mkdir()
    (files["retry"] / "draft.pdf").write_bytes(os.urandom(64 * 1024))
    with laptop_sending_to_desk(display, files.values(), LAPTOP, DESK) as pair:
        yield dict(pair, files=files)


def start_send(laptop, name, picker="#choose-real-files"):
    """Picks a source through the Transfer view and starts the send; answers the queued row."""
    laptop.show("transfer")
    laptop.press("source-picker")
    laptop.wait_for_modal("Choose what to copy")
    laptop.find(picker).click()
    wait_until(lambda: laptop.text("#source-name") == name, message=f"{name} as the source")
    wait_until(lambda: laptop.find("#transfer-button").is_enabled(), message="the send to be ready")
    laptop.press("transfer-button")
    title, detail = laptop.wait_for_toast("Transfer queued", timeout=20)
    # Whether the desk was discovered nearby decides the wording, not whether the send is queued.
    assert detail in (f"Queued for automatic retry to {DESK}", f"Waiting for {DESK} to come online"), detail
    assert laptop.text("#source-name") == "Nothing selected", "a queued send clears its source"
    rows = [row for row in laptop.invoke("get_scheduled_transfers") if row["sourceName"] == name]
    assert len(rows) == 1 and rows[0]["kind"] == "Queued", rows
    return rows[0]


def accept_request(desk, name):
    desk.wait_for_modal("Allow this incoming transfer?", timeout=30)
    text = desk.text("#modal-content h2 + p")
    assert text == f"{LAPTOP} wants to send {name} to this device. No file payload moves until you approve it."
    desk.find("#accept-incoming-once").click()
    assert desk.wait_for_toast("Transfer approved") == [
        "Transfer approved", "The sender will reconnect and begin automatically."]
    assert desk.modal_title() is None


def history(device, job_id):
    return [(record["direction"], record["outcome"]) for record in device.invoke("get_transfer_history")
            if record["jobId"] == job_id]


def test_an_ask_every_time_send_accepted_once_lands(devices):
    laptop, desk = devices["laptop"], devices["desk"]
    source = devices["files"]["notes"]
    row = start_send(laptop, source.name)
    # The receiver's user is asked; until then the sender's queue says why it waits.
    desk.wait_for_modal("Allow this incoming transfer?", timeout=30)
    summary = desk.js("return Array.from(document.querySelectorAll('#modal-content .incoming-request-summary > div'))"
                      ".map((d) => [d.querySelector('small').textContent, d.querySelector('strong').textContent]);")
    assert summary[:2] == [["From", LAPTOP], ["Transfer", "1 file · 200 KB"]]
    laptop.show("queue")
    detail = f'#queued-transfer-list [data-queue-id="{row["id"]}"] .mini-job-detail'
    wait_until(lambda: (laptop.text(detail) or "").startswith("Waiting for recipient approval."), timeout=20,
               message="the row waiting for approval")
    assert laptop.text(f'#queued-transfer-list [data-queue-id="{row["id"]}"] strong') == source.name

    accept_request(desk, source.name)
    assert laptop.wait_for_toast("Transfer completed", timeout=40) == [
        "Transfer completed", "Receiver committed and verified every file · Saved to Default receive folder"]
    assert desk.wait_for_toast("Transfer received", timeout=20) == [
        "Transfer received", "Receiver committed and verified every file"]
    landed = os.path.join(devices["inbox"], source.name)
    with open(landed, "rb") as received:
        assert received.read() == source.read_bytes()
    wait_until(lambda: history(laptop, row["id"]) == [("Sent", "Completed")], message="the sender's record")
    received = [r for r in desk.invoke("get_transfer_history") if r["direction"] == "Received"]
    assert [(r["sourceName"], r["outcome"], r["peerName"]) for r in received] == [(source.name, "Completed", LAPTOP)]
    wait_until(lambda: laptop.text("#queue-count") == "0 JOBS", message="the sender's queue to empty")


def test_the_live_card_pauses_resumes_and_cancels_a_send(devices):
    laptop, desk = devices["laptop"], devices["desk"]
    source = devices["files"]["big"]
    row = start_send(laptop, source.name)
    accept_request(desk, source.name)
    laptop.show("queue")
    # The card appears once the send reports a confirmed phase; Pause is pressed as soon as data moves.
    wait_until(lambda: not laptop.js("return document.getElementById('queue-active-job').hidden"), timeout=40,
               message="the live card")
    assert laptop.text("#job-title") == source.name
    assert laptop.text(".job-route") == f"This device → {DESK}"
    held = pause_live_job(laptop, "send")
    assert held.endswith(" of 768 MB") and not held.startswith("768 MB"), held
    assert laptop.text("#verified-count") == "0 of 1 files"
    time.sleep(2)
    assert laptop.text("#progress-bytes") == held, "a paused send moves no data"
    # The desk follows the same job on its own card, which can neither pause nor cancel it.
    desk.show("queue")
    wait_until(lambda: not desk.js("return document.getElementById('queue-active-job').hidden"),
               message="the receiver's card")
    assert desk.text(".job-route") == f"{LAPTOP} → This device"
    assert desk.text("#job-title") == source.name
    assert desk.js("return [document.getElementById('pause-button').disabled,"
                   " document.getElementById('cancel-button').disabled]") == [True, True]

    laptop.find("#pause-button").click()
    wait_until(lambda: laptop.text("#pause-button") == "Pause", message="the resume to take")
    wait_until(lambda: laptop.text("#progress-bytes") != held, message="the send to move again")
    wait_until(lambda: laptop.text(".live-label") == "SENDING SECURELY", message="the sending label")

    laptop.find("#cancel-button").click()
    laptop.wait_for_modal("Cancel this transfer?")
    laptop.find("#confirm-cancel").click()
    assert laptop.modal_title() is None
    wait_until(lambda: laptop.js("return document.getElementById('queue-active-job').hidden"), timeout=30,
               message="the card to let go of the cancelled send")
    wait_until(lambda: history(laptop, row["id"]) == [("Sent", "Cancelled")], message="the sender's record")
    assert [r["status"] for r in laptop.invoke("get_scheduled_transfers") if r["id"] == row["id"]] == ["Cancelled"]
    assert laptop.commands().count("set_transfer_paused") == 2 and "cancel_transfer" in laptop.commands()
    # The receiver recorded the cancellation and kept nothing under the file's name.
    wait_until(lambda: [r["outcome"] for r in desk.invoke("get_transfer_history")
                        if r["sourceName"] == source.name] == ["Cancelled"], timeout=20,
               message="the receiver's record")
    assert not os.path.exists(os.path.join(devices["inbox"], source.name))


def test_a_failed_send_retried_from_activity_keeps_its_job_id(devices):
    laptop, desk = devices["laptop"], devices["desk"]
    source = devices["files"]["retry"]
    draft = source / "draft.pdf"
    row = start_send(laptop, source.name, picker="#choose-real-folder")
    # The receiver's user puts the question aside; meanwhile the folder is emptied and the next
    # attempt finds nothing to send.
    desk.wait_for_modal("Allow this incoming transfer?", timeout=30)
    desk.find("#modal-close").click()
    aside = source.parent / "draft.pdf"
    draft.rename(aside)
    wait_until(lambda: history(laptop, row["id"]) == [("Sent", "Failed")], timeout=30, message="the failed attempt")
    failed = [r for r in laptop.invoke("get_scheduled_transfers") if r["id"] == row["id"]]
    assert [(r["status"], r["detail"]) for r in failed] == [("Failed", "The selection contains no files")]
    aside.rename(draft)

    laptop.show("activity")
    record = next(r for r in laptop.invoke("get_transfer_history") if r["jobId"] == row["id"])
    activity_row = f'[data-activity-id="native-{record["recordId"]}"]'
    wait_until(lambda: laptop.js(f"return document.querySelector('{activity_row} [data-activity-retry]') !== null"),
               message="the retry button on the failed record")
    laptop.find(f"{activity_row} .history-name").click()
    laptop.wait_for_modal(source.name)
    laptop.find("#retry-activity-send").click()
    laptop.wait_for_modal("Retry this send?")
    assert laptop.text("#modal-content > p") == (
        f"Rorozavari will reconnect using the same transfer ID, so {DESK} can continue from its saved checkpoint.")
    laptop.find("#confirm-retry-send").click()
    assert laptop.wait_for_toast("Send queued for retry", timeout=20) == [
        "Send queued for retry", f"Continuing {source.name} from the receiver's saved checkpoint."]
    assert laptop.js("return document.getElementById('queue-view').classList.contains('active')")
    # The retried run is the same queued row, under the same id.
    retried = [r for r in laptop.invoke("get_scheduled_transfers") if r["sourceName"] == source.name]
    assert [r["id"] for r in retried] == [row["id"]] and retried[0]["status"] in ("Waiting", "Running"), retried
    wait_until(lambda: laptop.js(f"return document.querySelector('#queued-transfer-list [data-queue-id=\"{row['id']}\"]')"
                                 " !== null"), message="the retried row in the queue")

    # The receiver's request is still the one it asked about, open from its queue; accepting it lets
    # the retried send land.
    assert desk.modal_title() is None
    desk.show("queue")
    desk.click_fresh(".review-incoming-request")
    accept_request(desk, source.name)
    wait_until(lambda: sorted(history(laptop, row["id"])) == [("Sent", "Completed"), ("Sent", "Failed")], timeout=40,
               message="the retried send's record under the same job id")
    with open(os.path.join(devices["inbox"], source.name, draft.name), "rb") as received:
        assert received.read() == draft.read_bytes()
