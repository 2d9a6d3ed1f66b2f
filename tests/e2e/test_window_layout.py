"""The window at its minimum width and at a common desktop width: the Transfer view's columns, the
version corner clear of every control in every view, and the connected-locations menu of an
approved folder on this computer."""
import json

import pytest

from conftest import Device, wait_until

MEASURE = """
const rect = (s) => document.querySelector(s).getBoundingClientRect();
const columns = (s) => getComputedStyle(document.querySelector(s)).gridTemplateColumns.split(' ').length;
const cards = Array.from(document.querySelectorAll('.transfer-grid > *')).map((e) => e.getBoundingClientRect());
return {
  width: innerWidth,
  sidebar: Math.round(rect('.sidebar').width),
  sourceBesideDestination: cards.length === 2 && Math.abs(cards[0].top - cards[1].top) < 1 && cards[0].right <= cards[1].left,
  planColumns: columns('.plan-stats'),
  deviceColumn: Math.round(rect('.location-devices').width),
};
"""

# Every visible control the version corner could cover, with what covers it at its centre.
OVERLAPS = """
const corner = document.getElementById('app-version').getBoundingClientRect();
const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
return Array.from(document.querySelectorAll('button, input, select, a, summary, [role="option"]'))
  .filter((e) => e.offsetParent !== null || getComputedStyle(e).position === 'fixed')
  .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && hit(r, corner); })
  .map((e) => e.id || e.className || e.tagName);
"""


@pytest.fixture(scope="module")
def device(display, tmp_path_factory):
    shared = tmp_path_factory.mktemp("approved") / "Team share"
    shared.mkdir()
    instance = Device(display, dialogs=[json.dumps([str(shared)])])
    instance.name_device("Corner desk")
    yield instance
    instance.close()


def resize(device, width, height=860):
    device.driver.set_window_size(width, height)
    wait_until(lambda: abs(device.js("return innerWidth") - width) <= 20, message=f"a layout width near {width}")


@pytest.mark.parametrize("width, sidebar, plan_columns, device_column", [(980, 200, 2, 180), (1320, 224, 4, 220)])
def test_the_transfer_view_keeps_two_columns_down_to_the_minimum_window(device, width, sidebar, plan_columns,
                                                                        device_column):
    resize(device, width)
    device.show("transfer")
    got = device.js(MEASURE)
    device.screenshot(f"transfer-{width}")
    assert got["sidebar"] == sidebar, got
    assert got["sourceBesideDestination"], got
    assert got["planColumns"] == plan_columns, got
    assert got["deviceColumn"] == device_column, got


@pytest.mark.parametrize("width", [980, 1320])
def test_the_version_corner_covers_no_control_in_any_view(device, width):
    resize(device, width)
    assert device.text("#app-version") == "v.0.15.4"
    for view in ("transfer", "queue", "schedule", "activity", "connections"):
        device.show(view)
        for scroll in (0, 100000):  # the top of the view and its end
            device.js("window.scrollTo(0, arguments[0]);", scroll)
            assert device.js(OVERLAPS) == [], (view, scroll)
        device.screenshot(f"{view}-{width}")
    device.js("window.scrollTo(0, 0);")
    device.find("#toolbar-settings").click()
    wait_until(lambda: device.js("return document.getElementById('settings-view').classList.contains('active')"))
    assert device.js(OVERLAPS) == [], "settings"
    device.screenshot(f"settings-{width}")


def test_an_approved_folder_on_this_computer_can_be_forgotten_from_its_menu(device):
    resize(device, 1320)
    device.show("transfer")
    device.invoke("add_approved_destination", {"browseEnabled": False})
    device.find("#refresh-locations").click()
    row = '#location-list [data-location-index="1"]'
    wait_until(lambda: "Team share" in (device.text(row) or ""), message="the approved folder's row")
    device.find(f"{row} .location-menu-button").click()
    items = device.js("return Array.from(document.querySelectorAll('#location-context-menu [data-location-action]'))"
                      ".map((b) => [b.dataset.locationAction, b.textContent, b.className, b.disabled]);")
    assert items == [
        ["use", "Use as source", "", False],
        ["open-tree", "Open folder in tree", "", False],
        ["open-native", "Open in file manager", "", False],
        ["manage", "Manage sharing", "", False],
        ["toggle", "Pause sharing", "", False],
        ["forget", "Forget from Rorozavari", "danger", False],
    ]
    device.js("window.confirm = () => true;")
    device.find('#location-context-menu [data-location-action="forget"]').click()
    assert device.wait_for_toast("Folder access forgotten") == ["Folder access forgotten", "Files were not changed."]
    assert [d["isDefault"] for d in device.invoke("get_approved_destinations")] == [True], "only the default is left"
