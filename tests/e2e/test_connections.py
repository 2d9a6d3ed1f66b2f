"""Two program instances as two computers: pairing through both pages, the connections view with its
menu and configuration dialog, approved folders, a peer's destination request and the browser of
connected locations. The tests build on each other in file order, as a user would: one pairing
serves them all, and forgetting comes last."""
import json

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import Device, wait_until

DESK = "Study desk"
LAPTOP = "Attic laptop"


def wait_for_texts(device, selector, expected):
    wait_until(lambda: device.texts(selector) == expected, message=f"{selector} to read {expected}")


def menu_items(device, menu):
    return device.texts(f"#{menu} [role=menuitem]")


def choose_menu_item(device, menu, label):
    device.js("Array.from(document.querySelectorAll(arguments[0])).find((b) => b.textContent === arguments[1]).click();",
              f"#{menu} [role=menuitem]", label)


def menu_open(device):
    return not device.js("return document.getElementById('connection-context-menu').classList.contains('hidden')")


def card_menu(device, peer_id):
    device.click_until(f'[data-connection-menu="{peer_id}"]', lambda: menu_open(device))


def location_row(device, name):
    return device.js("return Array.from(document.querySelectorAll('#location-list [data-location-index]'))"
                     ".find((r) => r.querySelector('strong').textContent === arguments[0]) ?? null;", name)


def location_rows(device):
    return device.js("return Array.from(document.querySelectorAll('#location-list [data-location-index]'))"
                     ".map((r) => [r.querySelector('strong').textContent, r.querySelector('small').textContent]);")


def wait_for_rows(device, expected, timeout=20):
    try:
        wait_until(lambda: location_rows(device) == expected, timeout=timeout)
    except AssertionError:
        raise AssertionError(f"rows {location_rows(device)}; list {device.text('#location-list')!r}; "
                             f"status {device.text('#location-status')!r}") from None


@pytest.fixture(scope="module")
def computers(display, tmp_path_factory):
    """Two named computers; the desk answers its folder dialogs from a script."""
    folders = tmp_path_factory.mktemp("folders")
    archive = folders / "Shared archive"
    for sub in ("Photos/2024", "Music"):
        (archive / sub).mkdir(parents=True)
    inbox = folders / "Inbox"
    inbox.mkdir()
    desk = Device(display, dialogs=[json.dumps([str(archive)]), json.dumps([str(inbox)])])
    laptop = None
    try:
        laptop = Device(display)
        desk.name_device(DESK)
        laptop.name_device(LAPTOP)
        yield {"desk": desk, "laptop": laptop}
    finally:
        if laptop is not None:
            laptop.close()
        desk.close()


def test_two_pages_pair_by_address_and_see_the_same_verification_code(computers):
    desk, laptop = computers["desk"], computers["laptop"]
    # The desk asks for a code with sharing off: the safety dialog comes first, the code after it.
    desk.show("connections")
    desk.find("#create-connection-code").click()
    desk.wait_for_modal("Network safety")
    desk.find("#sharing-consent").click()
    desk.find("#enable-sharing").click()
    desk.wait_for_modal("Connect another device")
    wait_until(lambda: desk.text("#created-pair-code-value"), message="the created code")
    code = desk.text("#created-pair-code-value")
    assert len(code) == 6 and code.isdigit()
    assert f"choose {DESK} with badge" in desk.text("#created-pair-code")
    port = desk.invoke("get_device_info")["listenPort"]

    laptop.invoke("set_network_sharing", {"enabled": True, "minutes": 60})
    wait_until(lambda: laptop.text("#network-safety-label") == "Network sharing on")
    laptop.show("connections")
    laptop.find("#add-connection").click()
    laptop.wait_for_modal("Connect another device")
    assert not laptop.find("#pair-code").is_enabled() and not laptop.find("#confirm-pair").is_enabled()
    laptop.find(".pair-manual summary").click()
    address = laptop.find("#pair-manual-address")
    address.send_keys(f" 127.0.0.1:{port} ")
    assert laptop.find("#pair-code").is_enabled() and laptop.find("#confirm-pair").is_enabled()
    # A code of five digits is refused before anything is sent.
    laptop.find("#pair-code").send_keys("12345")
    laptop.find("#confirm-pair").click()
    laptop.wait_for_toast("Choose the computer and enter its 6-digit code")
    assert "pair_with_device" not in laptop.commands()
    laptop.find("#pair-code").clear()
    laptop.find("#pair-code").send_keys(code)
    laptop.find("#confirm-pair").click()

    # Each side now holds one request; the desk's open dialog is not replaced by it.
    assert laptop.wait_for_toast("New connection request", timeout=20) == [
        "New connection request", f"{DESK} is waiting for secure code confirmation in Connections."]
    assert desk.wait_for_toast("New connection request", timeout=20) == [
        "New connection request", f"{LAPTOP} is waiting for secure code confirmation in Connections."]
    assert desk.modal_title() == "Connect another device"
    desk.find("#modal-close").click()
    codes = []
    for device, other in ((desk, LAPTOP), (laptop, DESK)):
        assert device.text("#connection-nav-count") == "1"
        assert device.find("#connection-nav-count").get_attribute("aria-label") == "1 new connection request"
        assert device.texts("#connection-request-list .connection-text strong") == [other]
        assert device.texts("#connection-request-list .connection-text small") == [f"{other} wants to connect · Compare the secure code"]
        device.click_fresh("#connection-request-list .request-card")
        device.wait_for_modal("Verify both devices")
        assert device.texts(".identity-route strong") == [DESK if other == LAPTOP else LAPTOP, other]
        codes.append(device.text("#pairing-sas"))
    assert codes[0] and codes[0] == codes[1], "both screens show one verification code"

    for device, other in ((desk, LAPTOP), (laptop, DESK)):
        device.find("#confirm-pairing-sas").click()
        device.wait_for_modal("Set up this connection")
        assert device.text("#save-connection") == "Finish connection"
        assert not device.find("#connection-folder-access").is_selected(), "first setup starts without folder access"
        if device is desk:
            device.find("#connection-folder-access").click()  # the laptop may browse the desk's folders
        device.find("#save-connection").click()
        assert device.wait_for_toast("Connection ready") == ["Connection ready", f"{other} · Both ways"]
        wait_for_texts(device, "#active-connection-list .connection-text strong", [other])
        assert device.text("#active-connection-count") == "1"
        assert device.js("return document.getElementById('connection-request-section').hidden") is True
        assert device.js("return document.getElementById('connection-nav-count').hidden") is True
        assert device.js("return document.getElementById('active-connection-empty').hidden") is True
        assert device.js("return document.getElementById('inactive-connection-empty').hidden") is False
    computers["desk_id"] = desk.invoke("get_device_info")["id"]
    computers["laptop_id"] = laptop.invoke("get_device_info")["id"]
    assert [peer["id"] for peer in desk.invoke("get_paired_devices")] == [computers["laptop_id"]]
    assert [peer["id"] for peer in laptop.invoke("get_paired_devices")] == [computers["desk_id"]]


def test_browse_a_peers_approved_folder_and_pick_a_subfolder_as_destination(computers):
    desk, laptop = computers["desk"], computers["laptop"]
    # The desk approves a browsable folder and opens it to the laptop.
    desk.show("transfer")
    desk.find("#approve-location-folder").click()
    desk.wait_for_modal("Approve a shared destination")
    desk.find("#new-destination-browse").click()
    desk.find("#choose-approved-folder").click()
    assert desk.wait_for_toast("Folder approved") == [
        "Folder approved", "Shared archive is ready to manage from its … menu."]
    wait_for_rows(desk, [
        ["Default receive folder", "Available to paired devices · receive only"],
        ["Shared archive", "Not shared with a device · browse and receive"]])
    # The default receive folder can be neither paused nor forgotten.
    ActionChains(desk.driver).context_click(location_row(desk, "Default receive folder")).perform()
    assert menu_items(desk, "location-context-menu") == [
        "Use as source", "Open folder in tree", "Open in file manager", "Manage sharing"]
    desk.find("body").send_keys(Keys.ESCAPE)
    ActionChains(desk.driver).context_click(location_row(desk, "Shared archive")).perform()
    assert menu_items(desk, "location-context-menu") == [
        "Use as source", "Open folder in tree", "Open in file manager", "Manage sharing", "Pause sharing",
        "Forget from Rorozavari"]
    choose_menu_item(desk, "location-context-menu", "Manage sharing")
    desk.wait_for_modal("Manage Shared archive")
    access = desk.find(f'.folder-peer-access[data-peer-id="{computers["laptop_id"]}"]')
    assert not access.is_selected(), "a new folder is shared with no device"
    access.click()
    desk.wait_for_toast("Folder access granted")
    desk.find('#modal-content [data-close]').click()

    # The laptop browses the desk's destinations.
    laptop.show("transfer")
    laptop.click_fresh(f'[data-location-device="{computers["desk_id"]}"]')
    # With folder access the laptop may browse the desk's default receive folder too.
    wait_for_rows(laptop, [
        ["Default receive folder", "Browse and receive · open to choose a subfolder"],
        ["Shared archive", "Browse and receive · open to choose a subfolder"]])
    # The keyboard enters the browsable root.
    location_row(laptop, "Shared archive").send_keys(Keys.ARROW_RIGHT)
    wait_for_rows(laptop, [["Music", "Inside Shared archive"], ["Photos", "Inside Shared archive"]])
    assert laptop.texts("#location-breadcrumb .crumb") == [DESK, "Shared archive"]
    assert laptop.text("#location-status") == f"Select a folder on {DESK}."
    location_row(laptop, "Photos").click()
    assert laptop.text("#location-status") == "Destination: Shared archive / Photos"
    assert laptop.text("#use-location") == "Use as destination"
    laptop.find("#use-location").click()
    assert laptop.wait_for_toast("Destination selected") == ["Destination selected", f"{DESK} · Shared archive / Photos"]
    chosen = laptop.page_state("[page.selectedPeer?.id, page.selectedRemoteDestination?.name, page.selectedRemoteDestination?.relativePath]")
    assert chosen == [computers["desk_id"], "Shared archive", "Photos"]
    remembered = laptop.js("return JSON.parse(localStorage.getItem(arguments[0]));",
                           f"dirirodEvuvoroDestination:{computers['desk_id']}:*")
    assert remembered["relativePath"] == "Photos"
    assert laptop.js("return localStorage.getItem(arguments[0]) !== null;",
                     f"dirirodEvuvoroFolderList:{computers['desk_id']}:{remembered['id']}:root")


def test_approve_a_peers_destination_request_end_to_end(computers):
    desk, laptop = computers["desk"], computers["laptop"]
    laptop.invoke("request_remote_destination", {"peerId": computers["desk_id"]})
    desk.wait_for_modal(f"{LAPTOP} requested a destination")
    assert not desk.find("#approval-browse").is_selected()
    desk.find("#approve-destination-request").click()
    assert desk.wait_for_toast("Destination approved") == [
        "Destination approved", f"Inbox is available to {LAPTOP} for receiving."]
    assert desk.modal_title() is None
    # The laptop sees the new destination at the desk's top level; it is receive-only.
    laptop.find('#location-breadcrumb [data-location-crumb="device"]').click()
    wait_until(lambda: ["Inbox", "Receive only · subfolder names stay private"] in location_rows(laptop), timeout=20)
    row = location_row(laptop, "Inbox")
    assert laptop.js("return arguments[0].querySelector('[data-location-enter]')", row) is None, "it has no open button"
    # A double click selects it instead of entering it, and it can still be used. The page gets the
    # double click as its own events: on a loaded machine the driver's two presses can come further
    # apart than the desktop's double-click time, and then no double click reaches the page at all.
    laptop.js("arguments[0].click(); arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true, detail: 2}));",
              row)
    laptop.wait_for_toast("Receive-only destination")
    assert laptop.text("#location-status") == "Destination: Inbox"
    laptop.find("#use-location").click()
    wait_until(lambda: ["Destination selected", f"{DESK} · Inbox"] in laptop.toasts(), message="the Inbox notice")


def test_a_refresh_that_changes_nothing_keeps_the_cards_under_the_pointer(computers):
    desk, laptop_id = computers["desk"], computers["laptop_id"]
    desk.show("connections")
    button = desk.find(f'[data-connection-menu="{laptop_id}"]')
    # Both ways a list is fetched again: the timer's and an event's, and one after a user's action.
    assert desk.js_async("const { refreshDevices, refreshDevicesQuietly } = await import('/modules/data/lists.js');"
                         "await refreshDevicesQuietly(); await refreshDevices(); return true;") is True
    assert desk.js("return arguments[0].isConnected", button), "a redraw of the same cards replaced them"
    card_menu(desk, laptop_id)
    desk.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));")


def test_configure_and_disable_a_connection(computers):
    desk = computers["desk"]
    laptop_id = computers["laptop_id"]
    desk.show("connections")
    card_menu(desk, laptop_id)
    assert menu_items(desk, "connection-context-menu") == [
        "Connection settings", "Create reconnect code", "Disable connection", "Forget device"]
    choose_menu_item(desk, "connection-context-menu", "Connection settings")
    desk.wait_for_modal("Connection settings")
    assert desk.js("return document.querySelector('input[name=connection-mode]:checked').value") == "both"
    assert desk.find("#connection-folder-access").is_selected()
    assert desk.find("#connection-incoming-policy").get_attribute("value") == "ask-every-time"
    desk.find('input[name="connection-mode"][value="send-only"]').click()
    assert desk.js("return document.getElementById('connection-receive-options').classList.contains('disabled')")
    assert not desk.find("#connection-folder-access").is_enabled()
    desk.find('input[name="connection-mode"][value="receive-only"]').click()
    assert desk.find("#connection-folder-access").is_enabled(), "leaving send-only restores the options"
    desk.find('input[name="connection-mode"][value="send-only"]').click()
    desk.find("#save-connection").click()
    assert desk.wait_for_toast("Connection updated") == ["Connection updated", f"{LAPTOP} · Send only"]
    stored = desk.invoke("get_paired_devices")[0]
    assert (stored["connectionMode"], stored["incomingPolicy"], stored["receiveDestinationId"],
            stored["allowFolderAccess"]) == ("send-only", "block", None, False)
    wait_until(lambda: "Send only" in desk.text("#active-connection-list small"))
    assert "receive folder" not in desk.text("#active-connection-list small"), "a send-only card names no folder"

    card_menu(desk, laptop_id)
    choose_menu_item(desk, "connection-context-menu", "Disable connection")
    assert desk.wait_for_toast("Connection disabled") == ["Connection disabled", LAPTOP]
    wait_for_texts(desk, "#inactive-connection-list .connection-state", ["Disabled"])
    assert desk.js("return document.querySelector('#inactive-connection-list .connection-card').classList.contains('inactive')")
    assert (desk.text("#active-connection-count"), desk.text("#inactive-connection-count")) == ("0", "1")
    assert desk.js("return document.getElementById('active-connection-empty').hidden") is False
    assert desk.invoke("get_paired_devices")[0]["enabled"] is False
    card_menu(desk, laptop_id)
    assert "Enable connection" in menu_items(desk, "connection-context-menu")
    choose_menu_item(desk, "connection-context-menu", "Enable connection")
    desk.wait_for_toast("Connection enabled")
    wait_for_texts(desk, "#active-connection-list .connection-text strong", [LAPTOP])


# Where the menu's trigger sits: pinned to a window corner, the menu must still stay 8 px inside.
EDGE_TRIGGERS = [
    ("bottom-right", "right: 0; bottom: 0;"),
    ("top-left", "left: 0; top: 0;"),
]


@pytest.mark.parametrize("corner, placement", EDGE_TRIGGERS)
def test_context_menus_stay_inside_the_window_at_its_edges(computers, corner, placement):
    desk = computers["desk"]
    desk.show("connections")
    selector = f'[data-connection-menu="{computers["laptop_id"]}"]'
    # A style rule rather than the button's own style, so a redrawn card keeps the placement.
    desk.js("const rule = document.createElement('style'); rule.id = 'edge-trigger';"
            "rule.textContent = arguments[0] + ' { position: fixed; z-index: 40; ' + arguments[1] + ' }';"
            "document.head.append(rule);", selector, placement)
    desk.click_until(selector, lambda: menu_open(desk))
    box = desk.js("const r = document.getElementById('connection-context-menu').getBoundingClientRect();"
                  "return [r.left, r.top, r.right, r.bottom, r.width, innerWidth, innerHeight];")
    left, top, right, bottom, width, window_width, window_height = box
    assert width == 220
    assert left >= 8 and right <= window_width - 8, (corner, box)
    assert top >= 0 and bottom <= window_height - 8, (corner, box)
    desk.find("body").send_keys(Keys.ESCAPE)
    assert desk.js("return document.getElementById('connection-context-menu').classList.contains('hidden')")
    desk.js("document.getElementById('edge-trigger').remove();")

    # A right click on a location row at the window's corner.
    desk.show("transfer")
    wait_until(lambda: location_row(desk, "Shared archive"))
    x, y = (desk.js("return innerWidth") - 2, desk.js("return innerHeight") - 2) if corner == "bottom-right" else (0, 0)
    desk.js("arguments[0].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: arguments[1], clientY: arguments[2] }));",
            location_row(desk, "Shared archive"), x, y)
    box = desk.js("const r = document.getElementById('location-context-menu').getBoundingClientRect();"
                  "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];")
    assert box[0] >= 8 and box[1] >= 8 and box[2] <= box[4] - 8 and box[3] <= box[5] - 8, (corner, box)
    desk.js("window.dispatchEvent(new Event('resize'));")
    assert desk.js("return document.getElementById('location-context-menu').classList.contains('hidden')"), \
        "a resize closes the menu"


def test_forget_the_device_the_location_browser_shows(computers):
    laptop = computers["laptop"]
    desk_id = computers["desk_id"]
    assert laptop.js("return document.querySelector('#location-this-device').classList.contains('active')") is False
    laptop.show("connections")
    card_menu(laptop, desk_id)
    choose_menu_item(laptop, "connection-context-menu", "Forget device")
    laptop.wait_for_modal("Forget this device?")
    laptop.find("#modal-content [data-close]").click()
    assert laptop.invoke("get_paired_devices") != [], "keeping the device changes nothing"
    card_menu(laptop, desk_id)
    choose_menu_item(laptop, "connection-context-menu", "Forget device")
    laptop.wait_for_modal("Forget this device?")
    laptop.find("#confirm-forget-device").click()
    assert laptop.wait_for_toast("Device forgotten") == [
        "Device forgotten", "Secure pairing is required to connect again."]
    assert laptop.invoke("get_paired_devices") == []
    wait_for_texts(laptop, "#active-connection-list .connection-card", [])
    assert laptop.js("return document.getElementById('active-connection-empty').hidden") is False
    # The location browser went back to this computer, and the forgotten device is no destination.
    assert laptop.js("return document.querySelector('#location-this-device').classList.contains('active')")
    assert laptop.page_state("page.selectedPeer") is None
    assert laptop.texts("#location-peer-list .location-device") == []


def test_a_code_whose_attempts_are_used_up_says_so_in_the_open_dialog(computers):
    desk, laptop = computers["desk"], computers["laptop"]
    desk.show("connections")
    desk.find("#create-connection-code").click()
    desk.wait_for_modal("Connect another device")
    wait_until(lambda: desk.text("#created-pair-code-value"), message="the created code")
    code = desk.text("#created-pair-code-value")
    wrong = f"{(int(code) + 1) % 1000000:06}"
    port = desk.invoke("get_device_info")["listenPort"]
    attempt = "return await window.rorozavari.invoke('pair_with_device', arguments[0]).catch((error) => String(error));"
    answers = [laptop.js_async(attempt, {"address": f"127.0.0.1:{port}", "code": wrong}) for _ in range(6)]
    assert answers[-1] == "Create a fresh pairing code to accept pairing attempts", answers
    # The desk's open dialog marks its code as no longer usable, and no request appears.
    wait_until(lambda: desk.js("return document.getElementById('created-pair-code').classList.contains('retired')"),
               message="the shown code marked as used up")
    assert desk.text("#created-pair-code-status") == "Create a fresh pairing code to accept pairing attempts"
    assert desk.find("#created-pair-code-value").get_attribute("aria-disabled") == "true"
    assert desk.modal_title() == "Connect another device"
    assert desk.texts("#connection-request-list .request-card") == []
    # A fresh code is usable again.
    desk.find("#create-pair-code").click()
    wait_until(lambda: not desk.js("return document.getElementById('created-pair-code').classList.contains('retired')"),
               message="a fresh code")
    assert desk.js("return document.getElementById('created-pair-code-status')") is None
    desk.find("#modal-close").click()
