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
const m = await import('/modules/core/shell.js');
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


LOOK = """
const s = getComputedStyle(document.querySelector(arguments[0]));
return [s.backgroundColor, s.borderTopColor, s.transform, s.boxShadow];
"""

# Button, the settings section it sits in, and its fill and border while the pointer is on it.
HOVERS = [
    ("#save-settings", "transfers", "rgb(32, 89, 64)", "rgb(36, 91, 70)"),
    ("#settings-network-safety", "connections", "rgb(243, 246, 239)", "rgb(168, 185, 164)"),
    ("#clear-history", "app", "rgb(248, 236, 232)", "rgba(0, 0, 0, 0)"),
]


def test_hover_changes_colours_only(launch):
    from selenium.webdriver.common.action_chains import ActionChains
    device = launch(hash_="settings")
    device.wait_for_startup()
    wait_until(lambda: device.js("return document.getElementById('modal-backdrop').classList.contains('open')"))
    device.js("document.getElementById('modal-close').click();")
    wait_until(lambda: device.js("return document.querySelectorAll('.settings-section').length") == 3)
    assert device.js("return matchMedia('(hover: hover) and (pointer: fine)').matches")
    for selector, section, fill, border in HOVERS:
        device.find(f'[data-settings-section="{section}"]').click()
        ActionChains(device.driver).move_to_element(device.find(".view.active .view-header h2")).perform()
        resting = device.js(LOOK, selector)
        assert resting[0] != fill, (selector, resting)
        ActionChains(device.driver).move_to_element(device.find(selector)).perform()
        hovered = wait_until(lambda: (look := device.js(LOOK, selector))[0] == fill and look,
                             timeout=3, message=f"the hover fill of {selector}")
        assert hovered == [fill, border, "none", "none"], selector


# What the more-contrast preference darkens: element, property, value.
MORE_CONTRAST = [
    (".view.active .view-header p", "color", "rgb(57, 68, 60)"),
    (".topbar", "borderBottomColor", "rgb(125, 138, 118)"),
    ("#conflict-button", "borderTopColor", "rgb(109, 127, 101)"),
    (".nav-item[data-view='queue']", "color", "rgb(211, 223, 211)"),
    ("#modal-backdrop", "backgroundColor", "rgba(16, 29, 21, 0.8)"),
    ("#modal-backdrop", "backdropFilter", "none"),
    ("#enable-sharing", "opacity", "0.7"),
]


def test_more_contrast_darkens_text_lines_and_the_backdrop(launch):
    # GTK's high-contrast theme is what the engine reports as prefers-contrast: more.
    device = launch(environment={"GTK_THEME": "HighContrast"})
    device.wait_for_startup()
    assert device.js("return matchMedia('(prefers-contrast: more)').matches")
    device.js_async("const m = await import('/modules/views/sharing.js'); m.openNetworkSafety();")
    got = device.js("""return arguments[0].map(([selector, property]) => {
        const style = getComputedStyle(document.querySelector(selector));
        return [selector, property, style[property] || style.getPropertyValue('-webkit-backdrop-filter')];
      });""", [list(row[:2]) for row in MORE_CONTRAST])
    assert got == [list(row) for row in MORE_CONTRAST]


def test_the_pre_transfer_banner_shows_passed_and_attention_looks(device):
    if device.zoom != 1.0:
        pytest.skip("measured once")
    looks = device.js("""
        const panel = document.getElementById('preflight-result');
        panel.hidden = false;
        const look = () => { const s = getComputedStyle(panel);
          return [s.backgroundColor, s.borderTopColor, s.borderLeftColor, s.borderLeftWidth]; };
        const passed = look();
        panel.classList.add('needs-attention');
        const attention = look();
        panel.classList.remove('needs-attention');
        panel.hidden = true;
        return [passed, attention];""")
    assert looks == [["rgb(242, 247, 235)", "rgb(201, 218, 190)", "rgb(122, 156, 110)", "3px"],
                     ["rgb(255, 248, 235)", "rgb(230, 206, 170)", "rgb(178, 123, 55)", "3px"]]
