"""Settings: the save order, what a refusal leaves unsaved, the device name and keep-awake."""
import pytest
from selenium.webdriver.common.keys import Keys

from conftest import Device, wait_until

HTML_NAME = '<img src=x id=injected>Desk & "Co"'


def power_text(status):
    if status["error"]:
        return f"Keep-awake unavailable: {status['error']}"
    if not status["enabled"]:
        return "Keep-awake off · enable in Settings on each computer"
    if status["active"]:
        return "Keep-awake request active on this device · screen may turn off"
    return "Keep-awake ready · no active request on this device"


def close_name_dialog(device):
    wait_until(lambda: device.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    device.js("document.getElementById('modal-close').click();")


def open_settings(device, section=None):
    device.find("#settings-button").click()
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    if section:
        device.find(f'[data-settings-section="{section}"]').click()


def stored_settings(device):
    return device.js("return JSON.parse(localStorage.getItem('dirirodEvuvoroSettings'))")


def test_the_first_start_dialog_names_the_device_and_markup_stays_text(launch):
    device = launch()
    device.wait_for_startup()
    wait_until(lambda: device.text("#modal-title") == "Name this device")
    field = device.find("#device-name-input")
    field.send_keys("x" * 60)
    assert len(field.get_attribute("value")) == 48, "no more than 48 characters can be typed"
    device.js("document.getElementById('device-name-input').value = arguments[0];", HTML_NAME)
    field.send_keys(Keys.ENTER)
    device.wait_for_toast("Device name saved")
    assert ["Device name saved", f"{HTML_NAME} will appear during secure pairing."] in device.toasts()
    assert device.js("return document.getElementById('modal-backdrop').classList.contains('open')") is False
    assert device.text("#this-device-item strong") == HTML_NAME
    assert device.text("#source-device-name") == HTML_NAME
    assert device.js("return document.getElementById('injected')") is None
    assert device.js("return location.href").startswith("rorozavari://app/index.html"), "the form did not submit"
    # The settings field shows the same name as text in its value.
    open_settings(device, "connections")
    assert device.find("#settings-device-name").get_attribute("value") == HTML_NAME
    assert device.js("return document.getElementById('injected')") is None


def test_an_empty_name_is_refused_and_the_dialog_stays(launch):
    device = launch()
    device.wait_for_startup()
    wait_until(lambda: device.text("#modal-title") == "Name this device")
    device.js("document.getElementById('device-name-input').value = '   ';")
    device.find("#save-device-name").click()
    assert device.wait_for_toast("Could not save device name") == ["Could not save device name",
                                                                   "Enter a name for this device"]
    assert device.find("#save-device-name").is_enabled()
    assert device.text("#modal-title") == "Name this device"


@pytest.fixture(scope="module")
def device(display):
    instance = Device(display)
    instance.wait_for_startup()
    close_name_dialog(instance)
    yield instance
    instance.close()


def test_saving_calls_keep_awake_then_the_name_then_stores_the_page_preferences(device):
    open_settings(device)
    assert device.find("#settings-power-status").text == "Keep-awake off · enable in Settings on each computer"
    device.find("#settings-keep-awake").click()
    device.find('[data-settings-section="connections"]').click()
    name = device.find("#settings-device-name")
    name.clear()
    name.send_keys("  Study  desk ")
    device.find('[data-settings-section="app"]').click()
    device.js("document.getElementById('settings-retention').value = 'forever';"
              "document.getElementById('settings-motion').value = 'reduce';")
    before = len(device.commands())
    device.find("#save-settings").click()
    device.wait_for_toast("Settings saved")
    saves = [c for c in device.commands()[before:] if c.startswith("set_")]
    assert saves == ["set_keep_awake", "set_device_name"]
    assert device.text("#this-device-item strong") == "Study desk", "the backend folds inner blanks"
    assert stored_settings(device)["retentionDays"] == "forever"
    assert stored_settings(device)["reducedMotion"] == "reduce"
    assert device.js("return document.documentElement.classList.contains('force-reduced-motion')")
    status = device.js_async("return window.rorozavari.invoke('get_power_status');")
    assert status["enabled"] is True
    assert device.find("#settings-power-status").get_attribute("textContent") == power_text(status)
    # Only blanks added at the ends of the stored name: the name is not sent again.
    open_settings(device, "connections")
    device.js("const field = document.getElementById('settings-device-name'); field.value = ` ${field.value}  `;")
    before = len(device.commands())
    device.find("#save-settings").click()
    wait_until(lambda: "set_keep_awake" in device.commands()[before:])
    wait_until(lambda: device.find("#save-settings").is_enabled())
    assert "set_device_name" not in device.commands()[before:]
    assert device.toasts()[-1] == ["Settings saved", ""]


def test_the_view_returns_to_the_last_section_and_discards_unsaved_edits(device):
    open_settings(device, "app")
    device.js("document.getElementById('settings-motion').value = 'system';")
    device.find("#toolbar-settings").click()
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    assert device.js("return document.querySelector('.settings-section.active').dataset.settingsPanel") == "app"
    assert device.js("return document.getElementById('settings-motion').value") == stored_settings(device)["reducedMotion"]


def test_a_refused_keep_awake_leaves_the_page_preferences_unsaved(display):
    sentence = "State lock poisoned"
    device = Device(display, refuse={"set_keep_awake": sentence})
    try:
        device.wait_for_startup()
        close_name_dialog(device)
        open_settings(device, "app")
        device.js("document.getElementById('settings-retention').value = '30';")
        device.find("#save-settings").click()
        assert device.wait_for_toast("Could not save settings") == ["Could not save settings", sentence]
        assert stored_settings(device) is None
        assert device.find("#save-settings").is_enabled()
        assert "set_device_name" not in device.commands()
    finally:
        device.close()


def test_notices_off_silences_the_saved_notice(device):
    open_settings(device, "app")
    checkbox = device.find("#settings-notifications")
    if checkbox.is_selected():
        checkbox.click()
    before = len(device.toasts())
    device.find("#save-settings").click()
    wait_until(lambda: stored_settings(device)["notifications"] is False)
    wait_until(lambda: device.find("#save-settings").is_enabled())
    assert len(device.toasts()) <= before
    device.js("localStorage.removeItem('dirirodEvuvoroSettings');")


def test_open_connections_and_clear_history_confirmation(device):
    open_settings(device, "connections")
    device.find("#open-connections-from-settings").click()
    wait_until(lambda: device.js("return document.getElementById('connections-view').classList.contains('active')"))
    assert device.js("return location.hash") == "#connections"
    # Declining the confirmation clears nothing; accepting asks the backend.
    for accept, cleared in ((False, False), (True, True)):
        open_settings(device, "app")
        before = len(device.commands())
        device.find("#clear-history").click()
        alert = wait_until(lambda: device.driver.switch_to.alert, message="the confirmation")
        alert.accept() if accept else alert.dismiss()
        if cleared:
            wait_until(lambda: "clear_transfer_history" in device.commands()[before:])
        else:
            wait_until(lambda: device.js("return document.activeElement !== null"))
            assert "clear_transfer_history" not in device.commands()[before:]


def answer_prompt(device, text):
    device.find("#reset-device-identity").click()
    alert = wait_until(lambda: device.driver.switch_to.alert, message="the reset prompt")
    assert alert.text.endswith("Type RESET to continue.")
    if text is None:
        alert.dismiss()
    else:
        alert.send_keys(text)
        alert.accept()


def test_identity_reset_needs_the_exact_word_and_sharing_off(display):
    problem = 'Device key <b>unreadable</b>'
    device = Device(display, refuse={"get_identity_error": problem})
    try:
        device.wait_for_startup()
        close_name_dialog(device)
        open_settings(device, "connections")
        assert device.text(".identity-notice p") == problem, "the problem shows as text"
        assert device.js("return document.querySelector('.identity-notice b')") is None
        for answer in ("reset", None):
            answer_prompt(device, answer)
            wait_until(lambda: device.js("return !!document.getElementById('reset-device-identity')"))
            assert "reset_device_identity" not in device.commands(), answer
        # Sharing on: the backend refuses and the page says so.
        device.js_async("return window.rorozavari.invoke('set_network_sharing', { enabled: true, minutes: 60 });")
        answer_prompt(device, "RESET")
        assert device.wait_for_toast("Could not reset device identity") == [
            "Could not reset device identity", "Turn network sharing off before resetting this device identity"]
        device.js_async("return window.rorozavari.invoke('set_network_sharing', { enabled: false, minutes: 60 });")
        open_settings(device, "transfers")
        open_settings(device, "connections")
        before = len(device.commands())
        answer_prompt(device, "RESET")
        assert device.wait_for_toast("Device identity reset") == ["Device identity reset",
                                                                  "Pair both computers again before transferring."]
        calls = device.commands()[before:]
        assert calls.index("reset_device_identity") < calls.index("get_identity_error")
        assert calls.count("get_approved_destinations") == 2, "the location browser and the view reload"
        # The view is opened again on its network section.
        assert device.js("return document.querySelector('.settings-section.active').dataset.settingsPanel") \
            == "connections"
    finally:
        device.close()
