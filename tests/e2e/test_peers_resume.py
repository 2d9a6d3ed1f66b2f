"""A 1 GiB send between two devices as separate processes on loopback, with either side killed at
random at least twenty times. Each killed side starts again with its home and keyring; the
sender's queued row resumes through the runner, and the receive resumes from its checkpoint. After
every kill each file under its final name on the receiving side is whole and correct; at the end
every file matches its source's SHA-256."""
import hashlib
import os
import random
import re
import time

import pytest

from peers import desk_and_laptop, wait_until

FILES = 8
FILE_SIZE = 128 << 20  # 1 GiB in all
KILLS = 20
TEMPORARY = re.compile(r"^\.dirirodevuvoro-[0-9a-f]{64}\.part$")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        while chunk := data.read(8 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def sparse_source(folder, rng):
    """Files of FILE_SIZE bytes, mostly holes (fast to read and hash), each with random blocks of its
    own every 16 MiB so that no two files and no two regions are alike."""
    expected = {}
    os.makedirs(folder)
    for index in range(FILES):
        name = f"part-{index}.bin"
        with open(os.path.join(folder, name), "wb") as out:
            out.truncate(FILE_SIZE)
            for offset in range(0, FILE_SIZE, 16 << 20):
                out.seek(offset + rng.randrange(0, (16 << 20) - 4096))
                out.write(rng.randbytes(4096))
        expected[name] = sha256_of(os.path.join(folder, name))
    return expected


class FinalNames:
    """Checks that every file under a final name is complete and correct; a file checked once is
    checked again only when it changed."""

    def __init__(self, folder, expected):
        self.folder, self.expected, self.seen = folder, expected, {}

    def check(self):
        if not os.path.isdir(self.folder):
            return 0
        names = [name for name in os.listdir(self.folder) if not TEMPORARY.match(name)]
        assert set(names) <= set(self.expected), f"unexpected files: {names}"
        for name in names:
            path = os.path.join(self.folder, name)
            status = os.stat(path)
            key = (status.st_ino, status.st_mtime_ns, status.st_size)
            if self.seen.get(name) == key:
                continue
            assert status.st_size == FILE_SIZE, f"{name} is under its final name with {status.st_size} bytes"
            assert sha256_of(path) == self.expected[name], f"{name} is under its final name with other bytes"
            self.seen[name] = key
        return len(names)


def received_bytes(desk):
    return max([p["bytesDone"] for p in desk.find_events("transfer-progress", lambda p: p["direction"] == "Received")],
               default=0)


def finished(desk):
    return bool(desk.find_events("transfer-progress", lambda p: p["status"] == "Completed"))


@pytest.fixture
def devices():
    with desk_and_laptop() as devices:
        yield devices


def test_a_large_send_resumes_after_random_kills_of_either_side(devices):
    desk, laptop, desk_id = devices
    seed = int(os.environ.get("RORO_KILL_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    print(f"kill seed {seed}")  # shown when the test fails; RORO_KILL_SEED repeats the run
    source = os.path.join(laptop.root, "Large")
    expected = sparse_source(source, rng)
    final = FinalNames(os.path.join(desk.receive_folder(), "Large"), expected)

    # Each kill comes once the receive passed a byte count, or at a random moment after the last
    # start (while the sides prepare, hash and check what they saved). Either side, ten times each.
    total = FILES * FILE_SIZE
    marks = sorted(rng.randrange(total // 100, total * 95 // 100) for _ in range(KILLS))
    sides = [desk, laptop] * (KILLS // 2)
    rng.shuffle(sides)
    job = laptop.invoke("send_paths", {"peerId": desk_id, "paths": [source]})["jobId"]

    began = time.monotonic()
    for kill, (mark, side) in enumerate(zip(marks, sides), 1):
        # A moment soon after the last start, only in the first half: later, on a fast machine, the
        # rest of the send could end before the kill.
        if rng.random() < 0.25 and received_bytes(desk) < total // 2:
            time.sleep(rng.uniform(0, 0.5))
        else:
            wait_until(lambda: received_bytes(desk) >= mark or finished(desk), timeout=180, interval=0.05,
                       message=f"kill {kill}: the receive to pass {mark} bytes")
        assert not finished(desk), f"the send finished before kill {kill}"
        at = received_bytes(desk)
        side.kill()
        whole = final.check()
        print(f"{time.monotonic() - began:6.1f}s kill {kill:2} of the {side.name.lower()} at {at >> 20} MiB "
              f"received, {whole} files whole")
        side.start()
        side.share()

    row = wait_until(lambda: (lambda r: r if r["status"] in ("Completed", "Failed", "Blocked") else None)(
        next(r for r in laptop.invoke("get_scheduled_transfers") if r["id"] == job)), timeout=600, interval=0.5,
        message="the send to end")
    print(f"{time.monotonic() - began:6.1f}s the send ended")
    assert row["status"] == "Completed", row
    assert final.check() == FILES
    assert sorted(os.listdir(final.folder)) == sorted(expected), "no partial file is left behind"
    records = [r for r in desk.invoke("get_transfer_history") if r["sourceName"] == "Large"]
    assert [(r["outcome"], r["filesTransferred"], r["bytesTransferred"]) for r in records] == [
        ("Completed", FILES, total)]
    checkpoints = os.path.join(desk.app_data, "transfer-checkpoints")
    assert not os.path.isdir(checkpoints) or os.listdir(checkpoints) == [], "the checkpoint went with the receipt"
