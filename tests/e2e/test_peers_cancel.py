"""Two devices as separate processes on loopback: the laptop sends, the desk receives, and the
laptop cancels while the send is paused, after a pause and resume, and while it streams. However
the cancel reaches the desk, it keeps no partial file and no checkpoint of the cancelled job."""
import os
import re
import time

import pytest

from peers import desk_and_laptop, wait_until

TEMPORARY = re.compile(r"^\.dirirodevuvoro-[0-9a-f]{64}\.part$")
# Rounds per way of cancelling; RORO_CANCEL_ROUNDS=20 repeats each as often as a hand run does.
ROUNDS = int(os.environ.get("RORO_CANCEL_ROUNDS", "2"))


@pytest.fixture(scope="module")
def devices():
    with desk_and_laptop() as devices:
        yield devices


def temporaries(folder):
    return [os.path.join(base, name) for base, _, names in os.walk(folder) for name in names
            if TEMPORARY.match(name)]


def journals(desk):
    folder = os.path.join(desk.app_data, "transfer-checkpoints")
    return [name for name in os.listdir(folder) if name.endswith(".json")] if os.path.isdir(folder) else []


@pytest.mark.parametrize("way", ["paused", "resumed", "streaming"])
def test_a_cancelled_send_leaves_no_partial_data_on_the_receiver(devices, way):
    desk, laptop, desk_id = devices
    inbox = desk.receive_folder()
    for round_ in range(ROUNDS):
        name = f"Cancel-{way}-{round_}"
        source = os.path.join(laptop.root, "sources", name)
        os.makedirs(source, exist_ok=True)
        with open(os.path.join(source, "big.bin"), "wb") as out:
            out.truncate(512 << 20)
        answer = laptop.invoke("send_paths", {"peerId": desk_id, "paths": [source]})
        job = answer["jobId"]
        desk.wait_for_event("transfer-progress", lambda p: p["sourceName"] == name and p["direction"] == "Received"
                            and p["status"] == "Transferring" and p["bytesDone"] >= 4 << 20, timeout=60)
        if way in ("paused", "resumed"):
            laptop.invoke("set_transfer_paused", {"jobId": job, "paused": True})
            time.sleep(0.5)
        if way == "resumed":
            laptop.invoke("set_transfer_paused", {"jobId": job, "paused": False})
            time.sleep(0.3)
        laptop.invoke("cancel_transfer", {"jobId": job})

        wait_until(lambda: next(r for r in laptop.invoke("get_scheduled_transfers") if r["id"] == job)["status"]
                   == "Cancelled", timeout=60, interval=0.2, message="the sent row to be cancelled")
        target = os.path.join(inbox, name)
        wait_until(lambda: not temporaries(target) and not journals(desk), timeout=30, interval=0.2,
                   message=f"round {round_}: the desk to drop the partial data and the checkpoint")
