"""Start-up: its calls in their order, what a failing step stops, and the first-start name dialog."""
import time

import pytest

from conftest import Device, wait_until

# The calls start-up makes, in order, up to its first timer (steps 1 to 19).
STARTUP_ORDER = [
    {"get_device_info", "get_receive_folder", "get_app_version"},  # together
    "get_power_status",
    "get_nas_connections",
    {"get_paired_devices", "get_discovered_devices"},  # together
    "get_approved_destinations",
    "get_pending_incoming_transfers",
    "get_scheduled_transfers",
    "get_transfer_history",
    "get_network_status",
    "get_file_conflicts",
]


@pytest.fixture(scope="module", autouse=True)
def nas_watch(display):
    """Two instances, one on Connections and one on Transfer, started with the module so that the
    NAS timer's half minute passes while the other start-up tests run."""
    # Transfer's instance starts first, so its timer has fired by the time Connections' has.
    hidden = Device(display)
    shown = None
    try:
        hidden.wait_for_startup()
        shown = Device(display, hash_="connections")
        shown.wait_for_startup()
        counts = [device.commands().count("get_nas_connections") for device in (shown, hidden)]
        yield shown, hidden, counts
    finally:
        if shown is not None:
            shown.close()
        hidden.close()


def group_calls(calls, order):
    """Splits the log into the expected groups, failing on anything out of place."""
    at = 0
    for expected in order:
        names = expected if isinstance(expected, set) else {expected}
        seen = set(calls[at:at + len(names)])
        assert seen == names, f"at call {at}: expected {sorted(names)}, got {calls[at:at + len(names)]} in {calls}"
        at += len(names)
    return at


def test_startup_calls_run_in_order_then_the_name_dialog_opens_last(launch):
    device = launch()
    device.wait_for_startup()
    calls = device.commands()
    group_calls(calls, STARTUP_ORDER)
    assert device.text("#app-version") == "v.0.15.4"
    assert device.js("return document.querySelector('#this-device-item small').textContent") == "This linux device"
    # A name never configured: the dialog is offered once everything else is wired.
    wait_until(lambda: device.js("return document.getElementById('modal-title')?.textContent") == "Name this device")
    assert device.js("return document.activeElement.id") == "device-name-input"
    selected = device.js("const i = document.activeElement; return i.value.slice(i.selectionStart, i.selectionEnd);")
    assert selected == device.js("return document.getElementById('device-name-input').value") != ""
    # The timers run: the keep-awake status every 2 s, devices and same-name files every 5 s.
    before = device.commands().count("get_power_status")
    wait_until(lambda: device.commands().count("get_power_status") >= before + 2, timeout=6,
               message="the keep-awake timer")


def test_a_failing_step_stops_everything_after_it(launch):
    sentence = "The paired devices could not be read"
    device = launch(refuse={"get_paired_devices": sentence})
    device.wait_for_toast("Desktop service unavailable")
    assert ["Desktop service unavailable", sentence] in device.toasts()
    time.sleep(2.5)
    calls = device.commands()
    # What ran before the failed step stays; nothing after it ran.
    assert "get_nas_connections" in calls and "get_paired_devices" in calls
    for later in ("get_pending_incoming_transfers", "get_network_status", "get_file_conflicts"):
        assert later not in calls, calls
    assert calls.count("get_power_status") == 1, "no timer started"
    assert device.text("#app-version") == "v.0.15.4"
    assert device.js("return document.getElementById('network-safety').classList.contains('hidden')")
    assert device.js("return getComputedStyle(document.getElementById('security-note')).display") != "none"
    # No subscription was registered: a status event changes nothing.
    device.deliver("network-status-changed", {"enabled": True, "expiresAt": int(time.time()) + 600, "reason": "on"})
    time.sleep(0.3)
    assert device.js("return document.getElementById('network-safety').classList.contains('hidden')")
    assert device.js("return document.getElementById('modal-backdrop').classList.contains('open')") is False


def test_a_failed_start_with_notifications_off_shows_no_notice(launch):
    device = launch(refuse={"get_network_status": "The sharing status could not be read"})
    device.wait_for_toast("Desktop service unavailable")
    device.js("localStorage.setItem('dirirodEvuvoroSettings', JSON.stringify({ notifications: false }));"
              "location.reload();")
    wait_until(lambda: device.commands().count("get_network_status") >= 2, timeout=30, message="the second start")
    time.sleep(0.5)
    assert device.toasts() == []
    assert device.js("return document.getElementById('network-safety').classList.contains('hidden')")


def test_settings_opened_by_hash_wait_for_startup(launch):
    device = launch(hash_="settings")
    # Start-up has settled before the sections are drawn; until then the static text shows.
    device.wait_for_startup()
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    assert device.js("return document.getElementById('settings-view').classList.contains('active')")
    assert device.js("return document.querySelector('.settings-section.active').dataset.settingsPanel") == "transfers"
    assert device.js("return document.getElementById('settings-button').getAttribute('aria-current')") == "page"


def test_the_nas_folders_refresh_every_30_s_only_while_connections_shows(nas_watch):
    shown, hidden, counts = nas_watch
    wait_until(lambda: shown.commands().count("get_nas_connections") > counts[0], timeout=35,
               interval=0.5, message="the NAS timer on Connections")
    assert hidden.commands().count("get_nas_connections") == counts[1], "no refresh while Transfer shows"
