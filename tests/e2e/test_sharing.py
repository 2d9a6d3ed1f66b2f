"""The sharing panel and the "Network safety" dialog against the real backend."""
import time

import pytest

from conftest import Device, wait_until


@pytest.fixture(scope="module")
def device(display):
    instance = Device(display)
    instance.wait_for_startup()
    wait_until(lambda: instance.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    instance.js("document.getElementById('modal-close').click();")
    yield instance
    instance.close()


def panel(device):
    return device.js("""return ['network-safety-label', 'network-safety-detail', 'network-safety-button']
        .map((id) => document.getElementById(id).textContent)
        .concat([document.getElementById('network-safety').classList.contains('sharing-enabled')]);""")


def test_the_panel_starts_off_with_the_backends_reason(device):
    reason = "Sharing starts off. Local copies work without network access."
    assert panel(device) == ["Network sharing off", reason, "Enable on trusted network", False]
    assert device.js("return getComputedStyle(document.getElementById('security-note')).display") == "none"


def test_consent_gates_the_switch_and_sharing_turns_on_and_off(device):
    device.find("#network-safety-button").click()
    wait_until(lambda: device.text("#modal-title") == "Network safety")
    enable = device.find("#enable-sharing")
    assert enable.get_attribute("textContent") == "Enable sharing" and not enable.is_enabled()
    assert device.js("return document.getElementById('sharing-duration').value") == "240"
    assert device.js("return document.getElementById('sharing-off-modal')") is None
    consent = device.find("#sharing-consent")
    consent.click()
    assert enable.is_enabled()
    consent.click()
    assert not enable.is_enabled(), "unticking disables the switch again"
    consent.click()
    device.js("document.getElementById('sharing-duration').value = '60';")
    enable.click()
    device.wait_for_toast("Trusted-network session enabled")
    label, detail, button, enabled = panel(device)
    assert (label, button, enabled) == ("Network sharing on", "Turn sharing off", True)
    assert detail in ("Trusted session · 60 min left. Turn off before using public Wi-Fi.",
                      "Trusted session · 59 min left. Turn off before using public Wi-Fi.")
    calls = device.commands()
    assert calls[calls.index("set_network_sharing") + 1:][:2] in (["get_paired_devices", "get_discovered_devices"],
                                                                   ["get_discovered_devices", "get_paired_devices"])

    # While a session runs the dialog offers to end it and never extends it.
    device.js_async("const m = await import('/modules/views/sharing.js'); m.openNetworkSafety();")
    assert device.find("#enable-sharing").get_attribute("textContent") == "Session already active"
    device.find("#sharing-consent").click()
    assert not device.find("#enable-sharing").is_enabled()
    device.find("#sharing-off-modal").click()
    device.wait_for_toast("Network sharing off")
    wait_until(lambda: device.js("return document.getElementById('modal-backdrop').classList.contains('open')") is False)
    assert panel(device)[0] == "Network sharing off"
    assert "get_scheduled_transfers" in device.commands()[-6:]


# A margin of seconds above 59 minutes, so a slow delivery still rounds up to 60.
@pytest.mark.parametrize("seconds_left, shown", [(3555, 60), (30, 1), (-5, 0), (None, 0)])
def test_minutes_left_round_up_and_never_go_below_zero(device, seconds_left, shown):
    expires = None if seconds_left is None else int(time.time()) + seconds_left
    device.deliver("network-status-changed", {"enabled": True, "expiresAt": expires, "reason": "Sharing is on."})
    detail = device.text("#network-safety-detail")
    assert detail == f"Trusted session · {shown} min left. Turn off before using public Wi-Fi."


def test_an_ended_session_shows_the_backends_reason(device):
    reason = "Sharing session expired. Enable again on a trusted network to resume queued work."
    before = len(device.commands())
    device.deliver("network-status-changed", {"enabled": False, "expiresAt": None, "reason": reason})
    assert panel(device) == ["Network sharing off", reason, "Enable on trusted network", False]
    # The page lets go of a network job and reloads the queue and the devices.
    wait_until(lambda: {"get_scheduled_transfers", "get_paired_devices"} <= set(device.commands()[before:]))


def test_a_refused_switch_keeps_the_dialog_open(display):
    sentence = "Choose a 1, 4, or 8 hour sharing session"
    device = Device(display, refuse={"set_network_sharing": sentence})
    try:
        device.wait_for_startup()
        device.js_async("const m = await import('/modules/views/sharing.js'); m.openNetworkSafety();")
        device.find("#sharing-consent").click()
        device.find("#enable-sharing").click()
        assert device.wait_for_toast("Sharing remains off") == ["Sharing remains off", sentence]
        assert device.text("#modal-title") == "Network safety"
        assert device.find("#enable-sharing").is_enabled()
        assert panel(device)[0] == "Network sharing off"
    finally:
        device.close()


CONTINUED = """
const m = await import('/modules/views/sharing.js');
window.__continued = null;
m.openNetworkSafety(async () => {
  window.__continued = {
    modalOpen: document.getElementById('modal-backdrop').classList.contains('open'),
    sharing: document.getElementById('network-safety-label').textContent,
    notices: Array.from(document.querySelectorAll('#toast-stack strong')).map((e) => e.textContent),
  };
});
"""


def test_the_continuation_runs_only_after_sharing_is_on(device):
    # Cancelling leaves the caller's next step unstarted.
    device.js_async(CONTINUED)
    device.find("#modal-content [data-close]").click()
    wait_until(lambda: device.js("return document.getElementById('modal-backdrop').classList.contains('open')") is False)
    assert device.js("return window.__continued") is None
    device.js_async(CONTINUED)
    device.find("#sharing-consent").click()
    device.find("#enable-sharing").click()
    got = wait_until(lambda: device.js("return window.__continued"), message="the continuation")
    assert got["modalOpen"] is False and got["sharing"] == "Network sharing on"
    assert "Trusted-network session enabled" in got["notices"]
    device.find("#network-safety-button").click()
    device.wait_for_toast("Network sharing off")
