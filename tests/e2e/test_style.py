"""Layout at each breakpoint and the motion rules, measured in the real engine.

The window cannot be narrower than 980 logical pixels, so the narrow rows are reached the way a
user reaches them: with the page zoomed, which lays it out narrower than the window."""
import pytest

from conftest import Device, wait_until

# Layout width, zoom, and what that row of the layout gives.
BREAKPOINTS = [
    ("1700", 1700, 1.0, {"sidebar": 224, "padding": 48}),
    ("1320", 1320, 1.0, {"sidebar": 224, "padding": 32}),
    ("1180", 1180, 1.0, {"sidebar": 224, "padding": 24}),
    ("1000", 1000, 1.0, {"sidebar": 200, "padding": 24, "settings_nav": 180}),
    ("820", 1640, 2.0, {"sidebar": 200, "padding": 24, "settings_nav_row": True}),
    ("620", 1240, 2.0, {"sidebar_row": True, "padding": 16, "topbar": 56}),
    ("600", 1200, 2.0, {"sidebar_row": True, "padding": 16, "topbar": 56}),
]

MEASURE = """
const rect = (s) => document.querySelector(s).getBoundingClientRect();
const style = (s) => getComputedStyle(document.querySelector(s));
return {
  width: innerWidth,
  sidebar: Math.round(rect('.sidebar').width),
  sidebarAboveMain: rect('.sidebar').bottom <= rect('.main').top + 1,
  padding: parseFloat(style('.main').paddingLeft),
  topbar: Math.round(rect('.topbar').height),
  settingsNav: Math.round(rect('.settings-nav').width),
  settingsNavRow: style('.settings-nav').flexDirection === 'row',
  settingsButtonTopRight: rect('#settings-button').top < rect('.nav-list').top && rect('#settings-button').left > rect('.brand').right,
  toolbarSettingsShown: style('#toolbar-settings').display !== 'none',
  navItemsReachable: Array.from(document.querySelectorAll('.nav-item[data-view]')).every((e) => e.getBoundingClientRect().width > 0),
  sharingButtonShown: rect('#network-safety-button').width > 0,
};
"""


@pytest.fixture(scope="module", params=[1.0, 2.0], ids=["zoom1", "zoom2"])
def device(display, request):
    instance = Device(display, zoom=request.param if request.param != 1.0 else None, hash_="settings")
    instance.wait_for_startup()
    wait_until(lambda: instance.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    instance.js("document.getElementById('modal-close').click();")
    instance.zoom = request.param
    yield instance
    instance.close()


@pytest.mark.parametrize("name, window_width, zoom, expected", BREAKPOINTS, ids=[b[0] for b in BREAKPOINTS])
def test_layout_at_each_breakpoint(device, name, window_width, zoom, expected):
    if device.zoom != zoom:
        pytest.skip("measured by the instance with the other zoom")
    device.driver.set_window_size(window_width, 900)
    wait_until(lambda: abs(device.js("return innerWidth") - window_width / zoom) <= 20,
               message=f"a layout width near {window_width / zoom}")
    got = device.js(MEASURE)
    device.screenshot(f"layout-{name}")
    assert got["padding"] == expected["padding"], got
    if "sidebar" in expected:
        assert got["sidebar"] == expected["sidebar"], got
        assert not got["sidebarAboveMain"]
    if "settings_nav" in expected:
        assert got["settingsNav"] == expected["settings_nav"], got
    if expected.get("settings_nav_row"):
        assert got["settingsNavRow"], got
    if expected.get("sidebar_row"):
        assert got["sidebarAboveMain"] and got["topbar"] == expected["topbar"], got
        assert got["settingsButtonTopRight"] and not got["toolbarSettingsShown"], got
        assert got["navItemsReachable"] and got["sharingButtonShown"], got
    else:
        assert got["toolbarSettingsShown"], got


DIALOG_MOTION = """
const m = await import('/modules/shell.js');
m.openModal('<h2>Motion</h2>');
const modal = getComputedStyle(document.querySelector('.modal'));
const backdrop = getComputedStyle(document.getElementById('modal-backdrop'));
const result = { modal: modal.transitionDuration, backdrop: backdrop.transitionDuration };
m.closeModal();
return result;
"""


def test_motion_follows_the_setting_and_the_input_mode(launch):
    device = launch()
    device.wait_for_startup()
    wait_until(lambda: device.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    device.js("document.getElementById('modal-close').click(); document.body.classList.remove('keyboard-input');")
    assert device.js_async(DIALOG_MOTION) == {"modal": "0.22s", "backdrop": "0.22s"}
    device.js("document.documentElement.classList.add('force-reduced-motion');")
    assert device.js_async(DIALOG_MOTION) == {"modal": "0s", "backdrop": "0s"}
    device.js("document.documentElement.classList.remove('force-reduced-motion');"
              "document.body.classList.add('keyboard-input');")
    assert device.js_async(DIALOG_MOTION) == {"modal": "0s", "backdrop": "0s"}
    # A pointer press brings the motion back.
    device.find(".view-header h2").click()
    assert device.js_async(DIALOG_MOTION) == {"modal": "0.22s", "backdrop": "0.22s"}


def test_the_systems_reduced_motion_stops_transitions(launch):
    device = launch(reduced_motion=True)
    device.wait_for_startup()
    assert device.js("return matchMedia('(prefers-reduced-motion: reduce)').matches"), \
        "the engine reports the system's reduced motion"
    device.js("document.body.classList.remove('keyboard-input');")
    assert device.js_async(DIALOG_MOTION) == {"modal": "0s", "backdrop": "0s"}
