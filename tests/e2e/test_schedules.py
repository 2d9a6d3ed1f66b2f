"""The Schedule view's cards, tabs and dialog against the real backend's schedule list."""
import json
import time

from conftest import schedule_row, wait_until

NOW = int(time.time())


def seed(state):
    state["schedules"] = [
        schedule_row("s-plan", "Scheduled", "Planned", NOW + 3600),
        schedule_row("s-wait", "Waiting", "Retrying", NOW + 600, attempts=3),
        schedule_row("s-in", "Scheduled", "Announced", NOW + 7200, direction="Incoming", peerId="peer-1",
                     peerName="Laptop", destination=None, destinationName="This device"),
        schedule_row("p-old", "Failed", "Old failure", NOW - 90000),
        schedule_row("p-in", "Completed", "Received set", NOW - 5000, direction="Incoming", peerId="peer-1",
                     peerName="Laptop", destination="/home/me/in", finishedAt=NOW - 4000),
        schedule_row("p-late", "Cancelled", "Cancelled late", NOW - 8000, finishedAt=NOW - 100),
    ]


CARDS = """
return Array.from(document.querySelectorAll(arguments[0] + ' .schedule-card')).map((card) => ({
  id: card.dataset.scheduleId,
  label: (card.querySelector('.scheduled-label') || card.querySelector('.schedule-result')).textContent,
  meta: card.querySelector('.schedule-meta').textContent.replace(/\\s+/g, ' ').trim(),
  buttons: Array.from(card.querySelectorAll('button')).map((b) => [b.textContent, b.title]),
}));
"""


def test_cards_cancel_open_and_tabs(launch):
    device = launch(refuse={"open_known_location": "That folder is gone"})
    device.name_device("Desk")
    device.restart(seed)
    device.wait_for_startup()
    device.show("schedule")
    active = device.js(CARDS, "#schedule-list")
    assert [(c["id"], c["label"], c["buttons"]) for c in active] == [
        ("s-wait", "OUTGOING · WAITING · ATTEMPT 3", [["Cancel", ""]]),
        ("s-plan", "OUTGOING · PERSISTENT", [["Cancel", ""]]),
        ("s-in", "INCOMING · SCHEDULED", []),
    ]
    assert active[2]["meta"].endswith("From Laptop")
    past = device.js(CARDS, "#past-schedule-list")
    # Newest finish first; a row without a finish time counts with its due time.
    assert [(c["id"], c["label"], c["buttons"]) for c in past] == [
        ("p-late", "Cancelled", []),
        ("p-in", "Completed", [["Open file location", "Open the folder used for this transfer"]]),
        ("p-old", "Failed", []),
    ]
    assert past[1]["meta"].startswith("Scheduled for ")

    # A cancelled schedule leaves the active list for the past one.
    device.find('.cancel-desktop-schedule[data-schedule-id="s-plan"]').click()
    wait_until(lambda: [c["id"] for c in device.js(CARDS, "#schedule-list")] == ["s-wait", "s-in"],
               message="the cancelled schedule gone from the active list")
    assert ("s-plan", "Cancelled") in [(c["id"], c["label"]) for c in device.js(CARDS, "#past-schedule-list")]

    # Keyboard: End shows the past list, Right arrow on the last tab wraps to the first, Home stays there.
    device.find("#scheduled-tab").click()
    device.js("document.getElementById('scheduled-tab').dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true, cancelable: true}));")
    tabs = "return [document.activeElement.id, document.getElementById('past-panel').classList.contains('hidden'), document.getElementById('past-schedules-tab').getAttribute('aria-selected'), document.getElementById('past-schedules-tab').tabIndex];"
    assert device.js(tabs) == ["past-schedules-tab", False, "true", 0]
    prevented = device.js("const e = new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true, cancelable: true});"
                          "document.getElementById('past-schedules-tab').dispatchEvent(e); return e.defaultPrevented;")
    assert prevented is True
    assert device.js(tabs) == ["scheduled-tab", True, "false", -1]
    device.js("document.getElementById('scheduled-tab').dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowLeft', bubbles: true, cancelable: true}));")
    assert device.js(tabs)[0] == "past-schedules-tab"

    device.find('.open-schedule-location[data-schedule-id="p-in"]').click()
    assert device.wait_for_toast("Could not open file location")[1] == "That folder is gone"


# The page's messages to the backend, as the window's message handler receives them.
RECORD_MESSAGES = """
const handler = window.webkit.messageHandlers.rorozavari;
const post = handler.postMessage.bind(handler);
window.__sent = [];
handler.postMessage = (text) => { window.__sent.push(text); return post(text); };
"""
OPEN_DIALOG = "const { scheduleModal } = await import('/modules/views/schedule-view.js'); scheduleModal();"
SET_PAGE = "const { page } = await import('/modules/core/state.js'); Object.assign(page, arguments[0]);"


def test_the_schedule_dialog_checks_its_inputs(launch, tmp_path):
    device = launch()
    device.name_device("Desk")
    # The Transfer view's first readiness update enables it; the dialog checks the choices itself.
    assert device.js("return document.getElementById('new-schedule').disabled") is False
    device.show("schedule")
    device.js_async(OPEN_DIALOG)
    device.wait_for_toast("Choose the files or folder you want to schedule first")
    assert device.js("return document.getElementById('transfer-view').classList.contains('active')")
    device.js_async(SET_PAGE, {"nativeSelection": {"paths": [str(tmp_path)], "sourceName": "stuff"},
                               "selectedPeer": None, "destinationHandle": None})
    device.js_async(OPEN_DIALOG)
    device.wait_for_toast("Choose a paired computer or local destination first")
    assert device.modal_title() is None

    device.js_async(SET_PAGE, {"destinationHandle": {"mode": "native", "nasId": "nas-1", "name": "Shelf",
                                                     "path": str(tmp_path)}})
    device.js_async(OPEN_DIALOG)
    device.wait_for_modal("Schedule this transfer")
    fields = device.js("const at = document.getElementById('schedule-at'); return [at.value, at.min,"
                       " document.getElementById('schedule-destination').value,"
                       " document.querySelector('#modal-content > p').textContent,"
                       " Date.now(), new Date().getTimezoneOffset()];")
    value, minimum, destination, intro, now_ms, offset = fields

    def local_minutes(ms):
        return time.strftime("%Y-%m-%dT%H:%M", time.gmtime(ms / 1000 - offset * 60))
    assert value in (local_minutes(now_ms + 120000), local_minutes(now_ms + 60000))
    assert minimum in (local_minutes(now_ms), local_minutes(now_ms - 60000))
    assert destination == "Shelf"
    assert intro.startswith("Keep this computer awake and the NAS share mounted at the scheduled time.")

    # A time that has passed keeps the dialog open; a future one reaches the backend.
    device.js("document.getElementById('schedule-at').value = arguments[0];", local_minutes(now_ms - 3600000))
    device.find("#save-schedule").click()
    device.wait_for_toast("Choose a future time")
    assert device.modal_title() == "Schedule this transfer" and "create_scheduled_transfer" not in device.commands()
    device.js("document.getElementById('schedule-at').value = arguments[0];", local_minutes(now_ms + 3600000))
    device.js(RECORD_MESSAGES)
    device.find("#save-schedule").click()
    # The backend refuses the empty folder; the dialog stays open for another choice.
    assert device.wait_for_toast("Could not save schedule")[1] == "The selection contains no files"
    sent = [json.loads(text) for text in device.js("return window.__sent")]
    due = (now_ms + 3600000) // 60000 * 60
    assert sent == [{"command": "create_scheduled_transfer", "args": {
        "paths": [str(tmp_path)], "conflictPolicy": "keep-both", "peerId": None, "destination": str(tmp_path),
        "dueAt": due, "verifyDestination": True, "remoteDestinationId": None, "remoteDestinationName": None,
        "remoteDestinationPath": None, "mountedNasId": "nas-1"}}]
    assert device.modal_title() == "Schedule this transfer"
    assert device.js("return document.getElementById('save-schedule').disabled") is False
