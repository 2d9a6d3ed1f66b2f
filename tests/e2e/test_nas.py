"""NAS storage from the Connections view: a mounted shared folder on a real tmpfs (saved, checked
while writable and read-only, used as the destination, forgotten), and a second program instance
paired and marked as a NAS receiver, then checked for its destinations."""
import json
import os
import subprocess
import tempfile

import pytest

from conftest import wait_until

WRITE_OK = "Write access verified. Ready for a verified copy."


@pytest.fixture
def share():
    """A tmpfs mounted for the test when the system allows it; otherwise a plain folder (then the
    read-only case cannot be made and is left out)."""
    root = tempfile.mkdtemp(prefix="rorozavari-nas-")
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", root], capture_output=True).returncode == 0
    yield root, mounted
    if mounted:
        subprocess.run(["umount", root], check=True)
    os.rmdir(root)


def remount(root, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", root], check=True)


def nas_cards(device):
    return device.js("return Array.from(document.querySelectorAll('#nas-connection-list .connection-card')).map((c) =>"
                     " [c.querySelector('strong').textContent, c.querySelector('small').textContent,"
                     "  c.querySelector('.connection-state').textContent]);")


def test_add_check_use_and_forget_a_mounted_folder(launch, share):
    root, mounted = share
    device = launch(dialogs=["cancel", json.dumps([root])])
    device.name_device("Hall desk")
    device.show("connections")
    assert device.text("#nas-connection-count") == "0"
    assert device.js("return document.getElementById('nas-connection-empty').hidden") is False
    device.find("#add-nas-empty").click()
    device.wait_for_modal("Add NAS")
    device.find("#nas-mounted-choice").click()
    device.wait_for_modal("Connect your shared folder")
    name = device.find("#nas-folder-name")
    assert name.get_attribute("value") == "My NAS"
    # An empty name never reaches the backend; a cancelled picker saves nothing.
    name.clear()
    device.find("#nas-choose-mounted").click()
    assert device.text("#nas-setup-status") == "Enter a name for this NAS folder."
    assert "add_mounted_nas" not in device.commands()
    name.send_keys("  Attic NAS ")
    device.find("#nas-choose-mounted").click()
    wait_until(lambda: device.text("#nas-setup-status") == "No folder selected. Nothing was saved.")
    device.find("#nas-choose-mounted").click()
    assert device.wait_for_toast("NAS folder saved") == ["NAS folder saved", "Attic NAS"]
    device.wait_for_modal("Attic NAS")
    assert device.text("#nas-folder-status") != "" and device.find("#nas-use-folder").is_enabled()
    path = device.text(".path-line")
    assert os.path.realpath(path) == os.path.realpath(root)
    wait_until(lambda: nas_cards(device) == [["Attic NAS", f"Mounted shared folder · {path}", "Folder found"]])
    assert device.text("#nas-connection-count") == "1"
    assert device.js("return document.getElementById('nas-connection-empty').hidden") is True
    assert device.text("#nas-status-note").startswith("Folders checked just now.")

    if mounted:
        remount(root, "ro")
        try:
            device.find("#nas-check-folder").click()
            wait_until(lambda: device.text("#nas-folder-status") not in ("Checking write access…", WRITE_OK, ""),
                       message="the failed check")
            assert not device.find("#nas-use-folder").is_enabled(), "a folder without write access cannot be used"
        finally:
            remount(root, "rw")
    device.find("#nas-check-folder").click()
    wait_until(lambda: device.text("#nas-folder-status") == WRITE_OK)
    assert device.find("#nas-use-folder").is_enabled()

    device.find("#nas-use-folder").click()
    assert device.wait_for_toast("NAS destination selected") == ["NAS destination selected", "Attic NAS"]
    wait_until(lambda: device.js("return document.getElementById('transfer-view').classList.contains('active')"))
    assert device.page_state("[page.destinationHandle?.name, page.destinationHandle?.available, page.selectedPeer]") \
        == ["Attic NAS", True, None]

    device.show("connections")
    device.click_fresh("[data-nas-manage]")
    device.wait_for_modal("Attic NAS")
    device.find("#nas-forget-folder").click()
    device.wait_for_modal("Forget Attic NAS?")
    device.find("#nas-confirm-forget").click()
    device.wait_for_toast("Saved NAS folder removed")
    assert device.modal_title() is None
    wait_until(lambda: nas_cards(device) == [])
    assert device.js("return document.getElementById('nas-connection-empty').hidden") is False
    assert device.page_state("page.destinationHandle") is None, "the forgotten destination is dropped"
    assert device.invoke("get_nas_connections")["mountedFolders"] == []


def test_pair_mark_and_check_a_nas_receiver(launch):
    desk = launch()
    receiver = launch()
    desk.name_device("Study desk")
    receiver.name_device("Basement NAS")
    for device in (desk, receiver):
        device.invoke("set_network_sharing", {"enabled": True, "minutes": 60})
        wait_until(lambda: device.text("#network-safety-label") == "Network sharing on")
    code = receiver.invoke("create_pairing_code")["code"]
    port = receiver.invoke("get_device_info")["listenPort"]
    receiver_id = receiver.invoke("get_device_info")["id"]
    desk_id = desk.invoke("get_device_info")["id"]

    desk.show("connections")
    desk.find("#add-nas").click()
    desk.wait_for_modal("Add NAS")
    desk.find("#nas-receiver-choice").click()
    desk.wait_for_modal("Set up a NAS receiver")
    desk.find("#nas-receiver-pair").click()
    desk.wait_for_modal("Pair your NAS receiver")
    assert desk.find("#pair-manual-address").get_attribute("placeholder") == "192.168.1.25:53319"
    desk.find(".pair-manual summary").click()
    desk.find("#pair-manual-address").send_keys(f"127.0.0.1:{port}")
    desk.find("#pair-code").send_keys(code)
    desk.find("#confirm-pair").click()
    # In receiver mode the code comparison follows at once; nothing is queued as a request.
    desk.wait_for_modal("Verify both devices")
    assert desk.js("return document.getElementById('connection-nav-count').hidden") is True
    assert "New connection request" not in [title for title, _ in desk.toasts()]
    desk.find("#confirm-pairing-sas").click()
    desk.wait_for_modal("Basement NAS")
    assert f"zuvedoroda-dov allow {desk_id} --data-dir /path/to/state" in desk.texts("code.command")
    assert desk.text("#nas-receiver-status") == "Ready to check the receiver’s paired identity and available destinations."
    assert desk.invoke("get_nas_connections")["receiverIds"] == [receiver_id]
    # A receiver is listed in the NAS section only.
    wait_until(lambda: desk.texts("#nas-connection-list .connection-text strong") == ["Basement NAS"])
    assert desk.texts("#nas-connection-list .connection-state") == ["Not checked"]
    assert (desk.text("#active-connection-count"), desk.text("#nas-connection-count")) == ("0", "1")

    # The receiver confirms its own side, then the desk checks it.
    receiver.show("connections")
    receiver.wait_for_toast("New connection request", timeout=20)
    receiver.click_fresh("#connection-request-list .request-card")
    receiver.wait_for_modal("Verify both devices")
    receiver.find("#confirm-pairing-sas").click()
    receiver.wait_for_modal("Set up this connection")
    receiver.find("#save-connection").click()
    receiver.wait_for_toast("Connection ready")

    desk.find("#nas-check-receiver").click()
    wait_until(lambda: desk.text("#nas-receiver-status") == "Paired identity verified. Choose an approved receiving folder.",
               timeout=20, message="the receiver check")
    assert desk.texts("#nas-receiver-destinations .option-row strong") == ["Default receive folder"]
    assert desk.texts("#nas-receiver-destinations .option-row small") == ["Approved receive-only folder"]
    state = desk.texts("#nas-connection-list .connection-state")
    assert len(state) == 1 and state[0].startswith("Authenticated at "), state
    desk.click_fresh("#nas-receiver-destinations .option-row")
    wait_until(lambda: desk.js("return document.getElementById('transfer-view').classList.contains('active')"))
    assert desk.modal_title() is None
    assert desk.page_state("[page.selectedPeer?.id, page.selectedRemoteDestination?.id]") == [receiver_id, "default"]
