"""The page's frame: hash navigation, the modal host, notices and its helpers, in the real window."""
import json
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import wait_until


@pytest.fixture(scope="module")
def device(display):
    from conftest import Device
    instance = Device(display)
    instance.wait_for_startup()
    # The first-start name dialog would hold the focus after every load; these tests start with
    # a named device and no dialog open.
    wait_until(lambda: instance.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    instance.js_async("await window.rorozavari.invoke('set_device_name', { name: 'Shell test' });")
    instance.js("document.getElementById('modal-close').click();")
    yield instance
    instance.close()


def active_view(device):
    return device.js("return document.querySelector('section.view.active').id")


LOADS = iter(range(1000))


@pytest.mark.parametrize("hash_, view, final_hash", [
    ("queue", "queue-view", "#queue"),
    ("nowhere", "transfer-view", "#transfer"),
    ("", "transfer-view", "#transfer"),
])
def test_the_hash_at_load_picks_the_view(device, hash_, view, final_hash):
    # A fresh query makes each a new document load, not a hash change of the loaded one.
    url = f"rorozavari://app/index.html?load={next(LOADS)}"
    device.driver.get(f"{url}#{hash_}" if hash_ else url)
    # The markup shows the Transfer view and a hash given in the address is there before the page's
    # script runs, so neither alone says that navigation has settled: both must match.
    wait_until(lambda: device.js("return location.hash") == final_hash and active_view(device) == view,
               message=f"hash {final_hash} with the {view}")
    title = device.text("#view-title")
    assert title == {"queue-view": "Queue", "transfer-view": "Transfer"}[view]


def test_navigation_follows_clicks_and_hash_changes(device):
    device.find('.nav-item[data-view="activity"]').click()
    assert active_view(device) == "activity-view"
    assert device.js("return location.hash") == "#activity"
    current = device.js("return Array.from(document.querySelectorAll('.nav-item[aria-current=page]')).map((e) => e.dataset.view || e.id)")
    assert current == ["activity"]
    device.js("location.hash = 'connections';")
    wait_until(lambda: active_view(device) == "connections-view")
    # The settings button opens Settings; the brand link goes back to Transfer through the hash.
    device.find("#toolbar-settings").click()
    wait_until(lambda: active_view(device) == "settings-view")
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    device.find(".brand").click()
    wait_until(lambda: active_view(device) == "transfer-view")
    assert device.js("return document.getElementById('settings-button').hasAttribute('aria-current')") is False


def open_test_modal(device, markup):
    device.js("""
        const opener = document.getElementById('toolbar-settings');
        opener.focus();
        window.__shell.openModal(arguments[0]);
    """, markup)


MODAL = ('<h2>Heading</h2><button id="m-first">First</button><button id="m-off" disabled>Off</button>'
         '<input id="m-input"><button id="m-hidden" hidden>Hidden</button><button id="m-last">Last</button>')


@pytest.fixture
def shell(device):
    device.js_async("window.__shell = await import('/modules/core/shell.js');")
    yield device
    device.js("window.__shell.closeModal();")


def focused(device):
    return device.js("return document.activeElement.id")


def test_focus_is_trapped_in_the_modal(shell):
    device = shell
    open_test_modal(device, MODAL)
    assert focused(device) == "modal-title"
    assert device.js("return document.querySelector('.app-shell').hasAttribute('inert')")
    ActionChains(device.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
    assert focused(device) == "m-last"
    ActionChains(device.driver).send_keys(Keys.TAB).perform()
    assert focused(device) == "modal-close", "Tab from the last control goes to the first"
    ActionChains(device.driver).send_keys(Keys.TAB).perform()
    ActionChains(device.driver).send_keys(Keys.TAB).perform()
    assert focused(device) == "m-input", "disabled controls are skipped"
    ActionChains(device.driver).send_keys(Keys.TAB).perform()
    assert focused(device) == "m-last", "hidden controls are skipped"


@pytest.mark.parametrize("close", ["escape", "backdrop", "close-button"])
def test_the_modal_closes_and_focus_returns(shell, close):
    device = shell
    open_test_modal(device, MODAL)
    # A second modal replaces the first and keeps the first return target.
    device.js("window.__shell.openModal('<p id=\"second\">No heading here</p>');")
    assert focused(device) == "modal-close"
    device.find("#second").click()
    assert device.js("return document.getElementById('modal-backdrop').classList.contains('open')"), \
        "a click inside the dialog keeps it open"
    if close == "escape":
        ActionChains(device.driver).send_keys(Keys.ESCAPE).perform()
    elif close == "backdrop":
        # The dim area's top left corner, outside the dialog box.
        backdrop = device.find("#modal-backdrop")
        ActionChains(device.driver).move_to_element_with_offset(
            backdrop, -backdrop.size["width"] // 2 + 5, -backdrop.size["height"] // 2 + 5).click().perform()
    else:
        device.find("#modal-close").click()
    assert device.js("return document.getElementById('modal-backdrop').classList.contains('open')") is False
    assert device.js("return document.getElementById('modal-backdrop').getAttribute('aria-hidden')") == "true"
    assert device.js("return document.querySelector('.app-shell').hasAttribute('inert')") is False
    assert focused(device) == "toolbar-settings"


def test_a_removed_return_target_leaves_focus_alone(shell):
    device = shell
    device.js("const b = document.createElement('button'); b.id = 'gone'; document.body.append(b); b.focus();"
              "window.__shell.openModal('<h2>Hi</h2>'); b.remove(); window.__shell.closeModal();")
    assert focused(device) != "gone"
    assert device.js("return document.getElementById('modal-backdrop').classList.contains('open')") is False


def test_notices_live_four_seconds_and_escape_their_text(shell):
    device = shell
    device.js("window.__shell.toast('Saved <b>now</b>', 'in <i>Documents</i>');")
    start = time.monotonic()
    notice = device.js("const t = document.querySelector('#toast-stack .toast:last-child');"
                       "return [t.querySelector('strong').textContent, t.querySelector('small').textContent,"
                       " t.querySelectorAll('b, i').length, t.classList.contains('visible')];")
    assert notice == ["Saved <b>now</b>", "in <i>Documents</i>", 0, True]
    wait_until(lambda: device.js("return document.querySelector('#toast-stack .toast.visible') === null"), timeout=6)
    faded = time.monotonic() - start
    wait_until(lambda: device.js("return document.querySelectorAll('#toast-stack .toast').length") == 0, timeout=2)
    assert 3.8 <= faded <= 4.6, faded


def test_helpers_format_bytes_and_read_stored_json(device):
    cases = [[0, "0 bytes"], [None, "0 bytes"], [1, "1 bytes"], [0.4, "0 bytes"], [1023, "1023 bytes"],
             [1024, "1.0 KB"], [1536, "1.5 KB"], [10240, "10 KB"], [5242880, "5.0 MB"],
             [1024 ** 5, "1024 TB"]]
    got = device.js_async("const cases = arguments[0]; const { formatBytes } = await import('/modules/core/dom.js');"
                          "return cases.map(([value]) => formatBytes(value));", cases)
    assert got == [expected for _, expected in cases]
    stored = device.js_async("""
        const { readStoredJson } = await import('/modules/core/dom.js');
        localStorage.setItem('t-bad', '{not json'); localStorage.setItem('t-null', 'null');
        localStorage.setItem('t-good', '{"a":1}');
        return [readStoredJson('t-bad', 'fb'), readStoredJson('t-null', 'fb'), readStoredJson('t-none', 'fb'),
                readStoredJson('t-good', 'fb')];""")
    assert stored == ["fb", "fb", "fb", {"a": 1}]


def test_scripted_dialog_answers_come_in_order(launch, tmp_path):
    chosen = tmp_path / "photo.jpg"
    chosen.write_bytes(b"x")
    device = launch(dialogs=[json.dumps([str(chosen)]), "cancel"])
    answers = device.js_async("""
        const ask = (c) => window.rorozavari.invoke(c).then((v) => ({ value: v }), (e) => ({ error: e }));
        return [await ask('pick_source_files'), await ask('pick_local_destination'),
                await ask('pick_local_destination')];""")
    assert answers[1] == {"value": None}
    assert answers[2] == {"error": "No scripted dialog answer is left"}
    assert str(chosen) in json.dumps(answers[0]), answers[0]
