"""Choices in the Transfer view that outlive or undo earlier ones, in one window: a local folder
chosen after a NAS folder, pickers cancelled after a choice, and a local copy cancelled from the
live card. The tests build on each other in file order; the native dialogs answer in that order."""
import json
import os
import time

import pytest

from conftest import Device, wait_until

GB = 1024 * 1024 * 1024
UNAVAILABLE = "That recorded location is unavailable"


@pytest.fixture(scope="module")
def device(display, tmp_path_factory):
    root = tmp_path_factory.mktemp("choices")
    paths = {name: root / name for name in ("Attic NAS", "Backups", "Notes.txt", "Disk image.iso")}
    paths["Attic NAS"].mkdir()
    paths["Backups"].mkdir()
    paths["Notes.txt"].write_bytes(os.urandom(4096))
    with open(paths["Disk image.iso"], "wb") as out:  # sparse: slow to copy, nothing on this disk
        out.truncate(4 * GB)
    answers = [[str(paths["Attic NAS"])], [str(paths["Backups"])], "cancel", [str(paths["Notes.txt"])], "cancel",
               [str(paths["Disk image.iso"])]]
    instance = Device(display, dialogs=[a if a == "cancel" else json.dumps(a) for a in answers])
    instance.name_device("Hall desk")
    instance.paths = paths
    yield instance
    instance.close()


def destination_card(device):
    return {
        "caption": device.text("#destination-picker small"),
        "name": device.text("#destination-name"),
        "notice": device.text("#destination-notice strong"),
        "note": device.text("#security-note span strong"),
        "tip": device.text("#wired-tip span b"),
        "verify": device.js("const v = document.getElementById('verify-destination'); return [v.checked, v.disabled];"),
    }


def choose_local_folder(device):
    device.show("transfer")
    device.press("destination-picker")
    device.wait_for_modal("Choose a folder")
    device.find("#choose-native-folder").click()


def test_a_local_folder_chosen_after_a_nas_folder_shows_nothing_of_the_nas(device):
    nas = device.invoke("add_mounted_nas", {"name": "Attic NAS", "replaceId": None})
    device.show("connections")
    device.click_fresh(f'[data-nas-use="{nas["id"]}"]')
    device.wait_for_toast("NAS destination selected")
    wait_until(lambda: destination_card(device)["caption"] == "Mounted NAS folder")
    assert destination_card(device)["verify"] == [True, True]

    choose_local_folder(device)
    device.wait_for_toast("Destination selected")
    assert destination_card(device) == {
        "caption": "Destination folder", "name": "Backups", "notice": "Local destination ready",
        "note": "Local copy", "tip": "Local copy", "verify": [False, False],
    }


def test_cancelled_pickers_leave_page_and_backend_on_the_same_choice(device):
    # The destination picker cancelled: "Backups" stays chosen, and opening it finds it recorded.
    choose_local_folder(device)
    wait_until(lambda: device.commands().count("pick_local_destination") == 2, message="the cancelled pick")
    assert device.text("#destination-name") == "Backups"
    device.press("open-destination")
    title, detail = wait_until(lambda: next((t for t in device.toasts()
                                                     if t[0] in ("Opened destination", "Could not open destination")), None),
                               message="the answer of Open destination")
    assert detail != UNAVAILABLE, (title, detail)

    for answer in ("Notes.txt", None):  # a pick, then a cancelled one
        device.press("source-picker")
        device.wait_for_modal("Choose what to copy")
        device.find("#choose-real-files").click()
        if answer:
            wait_until(lambda: device.text("#source-name") == answer, message="the picked source")
        else:
            wait_until(lambda: device.commands().count("pick_source_files") == 2, message="the cancelled pick")
    assert device.text("#source-name") == "Notes.txt"
    device.press("open-source")
    title, detail = wait_until(lambda: next((t for t in device.toasts()
                                                     if t[0] in ("Opened source folder", "Could not open source")), None),
                               message="the answer of Open source")
    assert detail != UNAVAILABLE, (title, detail)


def test_a_local_copy_cancelled_from_the_card_says_cancelled(device):
    device.show("transfer")
    device.press("source-picker")
    device.wait_for_modal("Choose what to copy")
    device.find("#choose-real-files").click()
    wait_until(lambda: device.text("#source-name") == "Disk image.iso", message="the large source")
    wait_until(lambda: device.find("#transfer-button").is_enabled(), message="the copy to be ready")
    device.press("transfer-button")
    wait_until(lambda: device.page_state("page.currentNativeJobId") is not None
               and device.text("#progress-bytes").split(" of ")[0] not in ("0 bytes", ""),
               timeout=60, message="the copy to move data")
    device.press("cancel-button")
    device.wait_for_modal("Cancel this transfer?")
    device.find("#confirm-cancel").click()
    seen = set()

    def cancelled():
        seen.add(device.text(".live-label"))
        return device.text(".live-label") == "CANCELLED SAFELY"
    wait_until(cancelled, timeout=30, interval=0.02, message="the cancelled card")
    assert seen <= {"CANCELLING SAFELY", "CANCELLED SAFELY"}, seen
    assert device.text("#progress-eta") == "Cancelled"
    time.sleep(0.5)
    assert device.text(".live-label") == "CANCELLED SAFELY", "no later event takes it back"
    titles = [t[0] for t in device.toasts()]
    assert "Local copy failed" not in titles and "Transfer completed" not in titles, titles
    wait_until(lambda: any(r["outcome"] == "Cancelled" and r["sourceName"] == "Disk image.iso"
                           for r in device.invoke("get_transfer_history")), message="the cancelled record")
    assert device.text("#source-name") == "Disk image.iso", "a cancelled copy keeps its source"
