"""The window at its minimum width and at a common desktop width: the Transfer view's columns, the
version corner clear of every control in every view, every text inside its card, button or pill,
and the connected-locations menu of an approved folder on this computer."""
import base64
import hashlib
import json
import time

import pytest

from conftest import Device, schedule_row, wait_until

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


# Labels that keep to one line. "fit" labels show all of their text; "fit or cut" labels hold names
# and states of any length, so a long one may end in an ellipsis with the whole text in its title.
ONE_LINE_LABELS = [
    ("#network-safety-label", "fit"),
    (".location-device strong, .location-device small", "fit or cut"),
    ("button.primary, button.secondary, button.ghost, button.text-action, .nav-item, .schedule-tab, .activity-filter,"
     " .settings-nav button, .crumb", "fit"),
    (".pill, .ready-badge, .nav-count, .section-count, .activity-result, .connection-state, .live-label, .card-label,"
     " .kicker", "fit"),
]

# The boxes a text must stay inside: the nearest one around it.
BOXES = ("button, .pill, .ready-badge, .nav-count, .section-count, .activity-result, .card, .schedule-card,"
         " .connection-card, .connection-empty, .plan-stat, .notice, .queue-tip, .settings-page, #network-safety,"
         " .sidebar, .main")

# Every fault in the sidebar, the top bar and the shown view: a text outside its box, a cut text
# without its title, and a one-line label that wraps or is cut; with the number of labels of each
# kind it measured.
TEXT_FAULTS = """
const [labels, boxes] = arguments;
const faults = [];
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const describe = (e) => `${e.id ? '#' + e.id : e.tagName.toLowerCase()} "${e.textContent.trim().slice(0, 40)}"`;
const textNodes = (root) => {
  const nodes = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.textContent.trim() && !node.parentElement.closest('select') && shown(node.parentElement)) nodes.push(node);
  }
  return nodes;
};
const lineRects = (node) => {
  const range = document.createRange();
  range.selectNodeContents(node);
  return Array.from(range.getClientRects()).filter((r) => r.width > 0);
};
const lineCount = (rects) => {  // rects that share some height share a line
  let lines = 0, bottom = -Infinity;
  for (const r of [...rects].sort((a, b) => a.top - b.top)) {
    if (r.top >= bottom - 1) { lines += 1; bottom = r.bottom; } else bottom = Math.max(bottom, r.bottom);
  }
  return lines;
};
const overflows = (e) => e.scrollWidth > e.clientWidth;
const ellipsis = (e) => { const s = getComputedStyle(e); return s.textOverflow === 'ellipsis' && s.overflowX !== 'visible'; };
const cutWithTitle = (e) => ellipsis(e) && e.title === e.textContent.trim();
const inside = (r, box) => {  // within the box's border
  const b = box.getBoundingClientRect(), s = getComputedStyle(box);
  return r.left >= b.left + parseFloat(s.borderLeftWidth) - 0.5 && r.right <= b.right - parseFloat(s.borderRightWidth) + 0.5
    && r.top >= b.top + parseFloat(s.borderTopWidth) - 0.5 && r.bottom <= b.bottom - parseFloat(s.borderBottomWidth) + 0.5;
};
const roots = ['.sidebar', '.topbar', '.view.active'].map((s) => document.querySelector(s));
for (const node of roots.flatMap(textNodes)) {
  const parent = node.parentElement;
  const box = parent.closest(boxes);
  let clip = parent;  // an ellipsis between the text and its box cuts it there
  while (clip !== box && !ellipsis(clip)) clip = clip.parentElement;
  if (clip !== box && overflows(clip) && !cutWithTitle(clip)) faults.push(`${describe(clip)} is cut without its title`);
  const rects = clip !== box ? [clip.getBoundingClientRect()] : lineRects(node);
  if (rects.some((r) => !inside(r, box))) faults.push(`${describe(parent)} runs out of ${describe(box)}`);
}
const measured = labels.map(([selector, rule]) => {
  const shownLabels = roots.flatMap((root) => Array.from(root.querySelectorAll(selector))).filter(shown);
  for (const label of shownLabels) {
    const rects = textNodes(label).flatMap(lineRects);
    if (lineCount(rects) > 1) faults.push(`${describe(label)} wraps`);
    else if (overflows(label) && !(rule === 'fit or cut' && cutWithTitle(label))) faults.push(`${describe(label)} is cut`);
  }
  return shownLabels.length;
});
return [faults, measured];
"""

NOW = int(time.time())


def paired_record(name):
    """A paired device as the state file keeps it, with a key of its own and that key's fingerprint."""
    key = hashlib.sha256(name.encode()).digest()
    fingerprint = ":".join(f"{byte:02X}" for byte in hashlib.sha256(key).digest()[:10])
    return {"id": "7c1d0c52-5b0e-4d7e-9a3e-2f4b9c1e6a11", "displayName": name, "os": "linux",
            "publicKey": base64.b64encode(key).decode(), "fingerprint": fingerprint, "address": "127.0.0.1:9",
            "pairedAt": NOW - 86400, "lastSeen": NOW - 3600, "enabled": True, "incomingPolicy": "ask-every-time",
            "connectionMode": "both", "receiveDestinationId": None, "allowFolderAccess": False}


def history_record(id_, direction, outcome, source, **extra):
    record = {"recordId": id_, "jobId": f"{id_}-0000-job", "direction": direction, "sourceName": source,
              "peerName": "Attic laptop of the family", "localPath": None, "bytesTransferred": 2048,
              "filesTransferred": 1, "plannedBytes": 4096, "plannedFiles": 2, "outcome": outcome, "detail": "",
              "finishedAt": NOW - 600}
    record.update(extra)
    return record


def furnish(state):
    """Something in every list: a paired device that is away, schedules, a queued send and history."""
    state["peers"] = [paired_record("Attic laptop of the family")]
    state["schedules"] = [
        schedule_row("s-wait", "Waiting", "Quarterly reports for the accountant", NOW + 3600),
        schedule_row("s-plan", "Scheduled", "Photos", NOW + 7200),
        # Due later, so that the schedule runner leaves it waiting while the page is measured.
        schedule_row("q-send", "Waiting", "Thesis drafts", NOW + 3600, kind="Queued"),
        schedule_row("s-done", "Completed", "Music", NOW - 7200, finishedAt=NOW - 7000),
    ]
    state["history"] = [
        history_record("h1", "Local", "Completed", "Photos of the summer holidays", localPath="/data/photos"),
        history_record("h2", "Sent", "Failed", "Quarterly reports", detail="The receiving device ran out of space"),
        history_record("h3", "Received", "Cancelled", "Music"),
    ]


@pytest.fixture(scope="module")
def furnished(device):
    device.restart(furnish)
    device.wait_for_startup()
    for selector, count in (("#activity-rows .history-row", 3), ("#schedule-list .schedule-card", 2),
                            ("#location-peer-list .location-device", 1), ("#queued-transfer-list .mini-job", 1)):
        wait_until(lambda: device.js("return document.querySelectorAll(arguments[0]).length", selector) == count,
                   message=f"{count} of {selector}")
    return device


VIEWS = ["transfer", "queue", "schedule", "activity", "connections", "settings transfers", "settings connections",
         "settings app"]


def open_view(device, view):
    if not view.startswith("settings"):
        device.show(view)
        return
    device.find("#toolbar-settings").click()
    wait_until(lambda: device.js("return document.getElementById('settings-view').classList.contains('active')"))
    section = view.split()[1]
    device.find(f'[data-settings-section="{section}"]').click()
    wait_until(lambda: device.js("return document.querySelector(arguments[0])?.classList.contains('active')",
                                 f'[data-settings-panel="{section}"]'), message=f"the settings section {section}")


@pytest.mark.parametrize("width", [980, 1320])
@pytest.mark.parametrize("view", VIEWS)
def test_every_text_stays_inside_its_card_button_or_pill(furnished, view, width):
    resize(furnished, width)
    open_view(furnished, view)
    faults, measured = furnished.js(TEXT_FAULTS, ONE_LINE_LABELS, BOXES)
    furnished.screenshot(f"text-{view.replace(' ', '-')}-{width}")
    assert faults == [], f"{view} at {width} px: {faults}"
    if view == "transfer":  # the view that shows a label of every kind
        assert all(measured), measured
