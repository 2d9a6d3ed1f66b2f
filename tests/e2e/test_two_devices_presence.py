"""Two program instances paired while both share: each window shows the other online within
seconds, without turning sharing off and on; after a restart the first paired device is the
destination at once, with its destinations loaded and its notice shown."""
import pytest

from conftest import Device, pair_devices, wait_until

DESK = "Desk Alpha"
LAPTOP = "Laptop Beta"


@pytest.fixture(scope="module")
def devices(display):
    laptop = Device(display)
    desk = None
    try:
        desk = Device(display)
        laptop.name_device(LAPTOP)
        desk.name_device(DESK)
        yield laptop, desk
    finally:
        if desk is not None:
            desk.close()
        laptop.close()


def sidebar_state(device, peer_id):
    return device.text(f'#paired-device-list [data-peer-id="{peer_id}"] small')


def test_a_device_paired_during_a_session_shows_online_on_both_sides(devices):
    laptop, desk = devices
    desk_id, laptop_id = pair_devices(desk, laptop, policy="always-allow")
    for device, other, name in ((laptop, desk_id, DESK), (desk, laptop_id, LAPTOP)):
        # Discovery learns of the pairing by itself: well inside one page refresh of the 20 s seen before.
        wait_until(lambda: other in [d["id"] for d in device.invoke("get_discovered_devices")], timeout=12,
                   message=f"{name} among the nearby devices under its paired id")
        # Other programs sharing on this network may be listed too; the other device is listed once.
        nearby = device.invoke("get_discovered_devices")
        entry = next(d for d in nearby if d["id"] == other)
        assert entry["displayName"] == name
        assert [d for d in nearby if d["address"] == entry["address"]] == [entry], "no second entry for the same device"
        wait_until(lambda: sidebar_state(device, other) == "linux · online", timeout=8,
                   message=f"{name} online in the sidebar")
        device.show("connections")
        wait_until(lambda: device.text(f'[data-connection-id="{other}"] .connection-state') == "Connected",
                   message=f"{name} connected in Connections")
        assert device.text("#connection-status") == "2 devices online"


def test_start_up_preselects_the_first_paired_device_with_its_destinations(devices):
    laptop, desk = devices
    desk_id = desk.invoke("get_device_info")["id"]
    laptop.restart(lambda state: None)
    laptop.wait_for_startup()
    # Start-up goes through the same selection as a click: destinations asked for, card and notice.
    assert laptop.wait_for_toast("Destination selected", timeout=15) == ["Destination selected", DESK]
    assert "get_remote_destinations" in laptop.commands()
    assert laptop.page_state("page.selectedPeer?.id") == desk_id
    assert laptop.text("#destination-device-name") == DESK
    assert laptop.text("#destination-name") == "Default receive folder"
    assert laptop.text("#destination-notice strong") == "Secure destination ready"
    assert laptop.text("#transfer-button").startswith("Send securely")
