"""The receiving user's side of a send between two program instances, driven through both windows: a
file arriving under a name the receiver already holds (same size, other contents) is compared in
the same-name review and replaced by the sender's copy; a schedule to the other device is created
from the Transfer view, listed on both devices and cancelled from the Schedule view; a folder sent
twice lands the second time without a single review, every file kept as already identical. One
pairing serves the tests, which run in file order."""
import hashlib
import os

import pytest

from conftest import laptop_sending_to_desk, wait_until

DESK = "Study desk"
LAPTOP = "Attic laptop"

INCOMING = b"Packing list, second draft: tent, stove, two maps.\n"
EXISTING = b"Packing list, first draft: tent, lamp, three maps.\n"
TRIP = {
    "route.txt": b"North along the ridge, then down to the lake.\n",
    "photos/lake.jpg": bytes(range(256)) * 300,
    "photos/ridge.jpg": bytes(reversed(range(256))) * 300,
}


@pytest.fixture(scope="module")
def devices(display, tmp_path_factory):
    """The laptop sends to the desk, which asks every time; the laptop's source dialogs answer one
    file per test, in order."""
    sources = tmp_path_factory.mktemp("sources")
    files = {"list": sources / "packing.txt", "plan": sources / "Weekly plan.txt"}
    files["list"].write_bytes(INCOMING)
    files["plan"].write_bytes(b"plan" * 1000)
    files["trip"] = sources / "Trip"
    for name, content in TRIP.items():
        (files["trip"] / name).parent.mkdir(parents=True, exist_ok=True)
        (files["trip"] / name).write_bytes(content)
    answers = [files["list"], files["plan"], files["trip"], files["trip"]]  # the folder is sent twice
    with laptop_sending_to_desk(display, answers, LAPTOP, DESK) as pair:
        yield dict(pair, files=files)


def pick_file(laptop, name, picker="#choose-real-files"):
    laptop.show("transfer")
    laptop.press("source-picker")
    laptop.wait_for_modal("Choose what to copy")
    laptop.find(picker).click()
    wait_until(lambda: laptop.text("#source-name") == name, message=f"{name} as the source")
    # The destination remembered for this source is looked up before the plan is ready.
    wait_until(lambda: laptop.text("#ready-badge") == "Ready to send securely", message="the send to be ready")


def test_a_same_name_file_is_compared_and_replaced(devices):
    laptop, desk = devices["laptop"], devices["desk"]
    source = devices["files"]["list"]
    existing = os.path.join(devices["inbox"], source.name)
    os.makedirs(devices["inbox"], exist_ok=True)
    with open(existing, "wb") as out:
        out.write(EXISTING)

    pick_file(laptop, source.name)
    # With a device chosen, the rule's dialog explains the receiver's review instead of offering rules.
    laptop.press("conflict-button")
    laptop.wait_for_modal("Review matching files on the receiver")
    laptop.click_fresh("#modal-content [data-close]")
    laptop.press("transfer-button")
    laptop.wait_for_toast("Transfer queued", timeout=20)
    desk.wait_for_modal("Allow this incoming transfer?", timeout=30)
    desk.find("#accept-incoming-once").click()

    # Once the incoming copy is received and verified, the desk's user decides.
    desk.wait_for_modal("Review same-name files", timeout=40)
    assert desk.text("#modal-content .file-conflict-review h2 + p") == (
        f"{source.name} already exists with the same size ({len(INCOMING)} bytes). The incoming copy from {LAPTOP} "
        "is fully received and verified. Your existing file has not been changed.")
    assert desk.text("#modal-content .settings-note").strip() == \
        "Their SHA-256 checksums differ: these files have different contents despite the same name and size."
    assert desk.js("return document.getElementById('review-file-conflicts').textContent") == "Review files (1)"
    with open(existing, "rb") as kept:
        assert kept.read() == EXISTING, "nothing is replaced before the user decides"

    desk.find("#compare-conflict").click()
    wait_until(lambda: not desk.js("return document.getElementById('conflict-comparison').hidden"),
               message="the comparison")
    compared = desk.js("const area = document.getElementById('conflict-comparison'); return {"
                       " previews: Array.from(area.querySelectorAll('.conflict-preview-grid section')).map((s) =>"
                       "   [s.firstElementChild.textContent, s.querySelector('pre').textContent]),"
                       " sums: Array.from(area.querySelectorAll('dl dt, dl dd')).map((e) => e.textContent),"
                       " summary: area.querySelector('details summary').textContent };")
    assert compared == {
        "previews": [["Incoming copy", INCOMING.decode()], ["Existing file", EXISTING.decode()]],
        "sums": ["Incoming SHA-256", hashlib.sha256(INCOMING).hexdigest(),
                 "Existing SHA-256", hashlib.sha256(EXISTING).hexdigest()],
        "summary": "View full SHA-256 checksums",
    }
    assert desk.js("return document.getElementById('compare-conflict').disabled") is False

    desk.find('[data-file-choice="replace"]').click()
    wait_until(lambda: desk.modal_title() is None, message="the review to close")
    # The sender hears that nothing existing was kept in place of its copy.
    assert laptop.wait_for_toast("Transfer completed", timeout=40) == [
        "Transfer completed", "Receiver committed and verified every file · Saved to Default receive folder"]
    with open(existing, "rb") as replaced:
        assert replaced.read() == INCOMING
    assert sorted(os.listdir(devices["inbox"])) == [source.name], "replacing leaves no second copy"
    assert desk.js("return document.getElementById('review-file-conflicts').hidden") is True
    assert desk.invoke("get_file_conflicts") == []


SCHEDULE_CARDS = """
return Array.from(document.querySelectorAll(arguments[0] + ' .schedule-card')).map((card) => [
  (card.querySelector('.scheduled-label') || card.querySelector('.schedule-result')).textContent,
  card.querySelector('h3').textContent + ' · ' + card.querySelector('.schedule-figures').textContent,
  card.querySelector('.schedule-meta').textContent.replace(/\\s+/g, ' ').trim(),
  Array.from(card.querySelectorAll('button')).map((b) => b.textContent)]);
"""


def test_a_schedule_to_the_other_device_is_listed_and_cancelled(devices):
    laptop, desk = devices["laptop"], devices["desk"]
    source = devices["files"]["plan"]
    pick_file(laptop, source.name)
    laptop.press("schedule-button")
    laptop.wait_for_modal("Schedule this transfer")
    assert laptop.js("return document.getElementById('schedule-destination').value") == \
        f"{DESK} · Default receive folder"
    assert laptop.text("#modal-content > p").startswith("This schedule is saved on this device.")
    # An hour from now, in the input's own local form.
    laptop.js("const at = new Date(Date.now() + 3600000); at.setSeconds(0, 0);"
              "const local = new Date(at.getTime() - at.getTimezoneOffset() * 60000).toISOString().slice(0, 16);"
              "document.getElementById('schedule-at').value = local;")
    laptop.press("save-schedule")
    laptop.wait_for_toast("Transfer scheduled")
    assert laptop.js("return document.getElementById('schedule-view').classList.contains('active')")
    assert laptop.text("#source-name") == source.name, "scheduling keeps the selection"

    rows = [row for row in laptop.invoke("get_scheduled_transfers") if row["sourceName"] == source.name]
    assert [(row["kind"], row["status"], row["peerId"]) for row in rows] == [("Scheduled", "Scheduled",
                                                                              devices["desk_id"])]
    schedule_id = rows[0]["id"]
    card = f'#schedule-list .schedule-card[data-schedule-id="{schedule_id}"]'
    wait_until(lambda: laptop.js(f"return document.querySelector('{card}') !== null"), message="the new card")
    label, figures, meta, buttons = laptop.js(SCHEDULE_CARDS, "#schedule-list")[0]
    assert (label, figures, buttons) == ("OUTGOING · PERSISTENT", f"{source.name} · 1 file · 3.9 KB → {DESK}",
                                         ["Cancel"])
    assert laptop.text("#scheduled-count") == "1"
    assert not laptop.js("return document.getElementById('schedule-nav-status').hidden")

    # The desk learns of it: a read-only incoming schedule from the laptop.
    desk.show("schedule")
    wait_until(lambda: desk.js(SCHEDULE_CARDS, "#schedule-list"), timeout=20, message="the announced schedule")
    label, figures, meta, buttons = desk.js(SCHEDULE_CARDS, "#schedule-list")[0]
    assert (label, figures.split(" · ")[0], buttons) == ("INCOMING · SCHEDULED", source.name, [])
    assert meta.endswith(f"From {LAPTOP}")

    laptop.find(f'{card} .cancel-desktop-schedule').click()
    laptop.wait_for_toast("Schedule cancelled")
    wait_until(lambda: laptop.js(SCHEDULE_CARDS, "#schedule-list") == [], message="the active list to empty")
    assert laptop.text("#scheduled-count") == "0"
    assert laptop.js(SCHEDULE_CARDS, "#past-schedule-list")[0][0] == "Cancelled"
    assert [row["status"] for row in laptop.invoke("get_scheduled_transfers") if row["id"] == schedule_id] == \
        ["Cancelled"]
    # The cancellation reaches the desk too, and its schedule moves to its past list.
    wait_until(lambda: desk.js(SCHEDULE_CARDS, "#schedule-list") == [], timeout=20,
               message="the desk's schedule to leave its active list")
    assert desk.js(SCHEDULE_CARDS, "#past-schedule-list")[0][0] == "Cancelled"


def test_a_second_send_of_the_same_folder_keeps_every_file_without_a_review(devices):
    laptop, desk = devices["laptop"], devices["desk"]
    tree = devices["files"]["trip"]
    kept = (f"Transfer reviewed and verified; recipient chose to keep {len(TRIP)} existing file(s) instead of the "
            "incoming copy")

    def received():
        return [r for r in desk.invoke("get_transfer_history")
                if r["direction"] == "Received" and r["sourceName"] == tree.name]

    for sends, completion in enumerate(("Receiver committed and verified every file", kept), 1):
        pick_file(laptop, tree.name, picker="#choose-real-folder")
        laptop.press("transfer-button")
        laptop.wait_for_toast("Transfer queued", timeout=20)
        desk.wait_for_modal("Allow this incoming transfer?", timeout=30)
        desk.find("#accept-incoming-once").click()
        # A review would hold the send until the desk's user answers: it completes on its own. The
        # first send's notices may still show, so each is awaited with its own text.
        sent = ["Transfer completed", completion + " · Saved to Default receive folder"]
        wait_until(lambda: sent in laptop.toasts(), timeout=40, message=f"the notice {sent!r}")
        wait_until(lambda: ["Transfer received", completion] in desk.toasts(), timeout=20,
                   message=f"the received notice {completion!r}")
        wait_until(lambda: len(received()) == sends, timeout=20, message=f"the desk's record of send {sends}")
        assert desk.modal_title() is None

    assert desk.invoke("get_file_conflicts") == []
    assert desk.js("return document.getElementById('review-file-conflicts').hidden") is True
    landed = os.path.join(devices["inbox"], tree.name)
    found = {os.path.relpath(os.path.join(folder, name), landed)
             for folder, _, names in os.walk(landed) for name in names}
    assert found == set(TRIP), "no second copy and no temporary file"
    for name, content in TRIP.items():
        with open(os.path.join(landed, name), "rb") as held:
            assert held.read() == content

    records = received()
    assert [r["outcome"] for r in records] == ["Completed", "Completed"]
    reused = [r.get("reused", {}).get("files", 0) for r in records]
    assert sorted(reused) == [0, len(TRIP)], "the first send had nothing to reuse; the second reused every file"
    second = records[reused.index(len(TRIP))]
    assert second["reused"] == {"bytes": sum(map(len, TRIP.values())), "files": len(TRIP)}
    ledger = desk.invoke("get_transfer_ledger", {"direction": "Received", "jobId": second["jobId"]})
    assert sorted((e["path"], e["outcome"]) for e in ledger["entries"]) == sorted(
        (f"{tree.name}/{name}", "AlreadyIdentical") for name in TRIP)
    sender_records = [r for r in laptop.invoke("get_transfer_history") if r["sourceName"] == tree.name]
    assert sorted(r.get("reused", {}).get("files", 0) for r in sender_records) == [0, len(TRIP)], \
        "the sender hears every file was there"
