"""One program per profile, and a quit that records what it stopped: a second start on a profile
that a program holds is refused and changes nothing, while the first keeps running and saving; a
copy that runs or is paused when the program quits ends as a cancel, with its history record, its
ledger trailer and no temporary left behind."""
import os
import subprocess
import time

import pytest

from peers import PEER, Peer, wait_until

COPY_FILES = 4
COPY_FILE_SIZE = 512 << 20  # sparse: quick to make, long enough to copy that a quit finds it running


@pytest.fixture
def device():
    peer = Peer("Profile")
    try:
        yield peer
    finally:
        peer.close()


def saved_state(device):
    with open(device.state_path()) as state:
        return state.read()


def test_a_second_start_on_one_profile_is_refused_and_the_first_keeps_every_save(device):
    device.invoke("set_device_name", {"name": "Before second start"})
    before = os.stat(device.state_path()).st_mtime_ns
    second = subprocess.run([PEER], env=device.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert second.returncode == 101, second
    assert b'"ready"' not in second.stdout
    refusal = second.stderr.decode(errors="replace")
    assert "Rorozavari is already running for this profile (" + device.app_data + ") but does not answer." in refusal
    assert os.stat(device.state_path()).st_mtime_ns == before, "the refused start saved the state"

    # The first program keeps running and what it saves stays saved.
    assert device.running()
    device.invoke("set_device_name", {"name": "After second start"})
    assert '"After second start"' in saved_state(device)
    device.restart()
    assert device.info()["displayName"] == "After second start"


def test_another_profile_runs_beside_it(device):
    other = Peer("Other profile")
    try:
        assert device.running() and other.running()
        assert other.app_data != device.app_data
    finally:
        other.close()


def sparse_tree(folder):
    os.makedirs(folder)
    for index in range(COPY_FILES):
        with open(os.path.join(folder, f"part-{index}.bin"), "wb") as out:
            out.truncate(COPY_FILE_SIZE)
            out.write(os.urandom(4096))


@pytest.mark.parametrize("paused", [False, True], ids=["running", "paused"])
def test_quitting_during_a_copy_records_it_as_cancelled(device, paused):
    source = os.path.join(device.root, "source")
    target = os.path.join(device.root, "target")
    sparse_tree(source)
    os.makedirs(target)
    since = device.mark()
    device.process.stdin.write((
        '{"id": 9001, "command": "copy_paths_locally", "args": {"paths": ["%s"], "destination": "%s", '
        '"conflictPolicy": "keep-both"}}\n' % (source, target)).encode())
    device.process.stdin.flush()
    progress = device.wait_for_event("transfer-progress", lambda p: p["bytesDone"] > 0, since=since, timeout=60)
    job_id = progress["jobId"]
    if paused:
        device.invoke("set_transfer_paused", {"jobId": job_id, "paused": True})
    device.shutdown(timeout=90)
    assert device.process.returncode == 0, device.stderr_tail()

    device.start()
    history = [record for record in device.invoke("get_transfer_history") if record["jobId"] == job_id]
    assert len(history) == 1, history
    assert history[0]["outcome"] == "Cancelled"
    assert history[0]["detail"] == "Transfer cancelled"
    ledger = device.invoke("get_transfer_ledger", {"direction": "Local", "jobId": job_id})
    assert ledger["trailer"] is not None, ledger
    assert ledger["trailer"]["outcome"] == "Cancelled"
    left = [name for _, _, names in os.walk(target) for name in names]
    assert all(not name.endswith(".part") for name in left), left
