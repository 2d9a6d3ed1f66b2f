"""Two devices as separate processes on loopback: the laptop sends, the desk receives, and the
receive stops for a cause on the desk. A cause the desk's user must mend blocks the laptop's row
with the desk's own sentence, and nothing is tried again until the checks are retried; once the
cause is mended, the retried send completes with every file intact. A save receipt the laptop
never read is given again at once, with nothing sent twice; a review whose existing file went
away leaves the incoming copy under its name. A full disk, during the data or under the saved
progress, blocks the row with the desk's sentence."""
import hashlib
import os
import random
import signal
import subprocess
import time

import pytest

from peers import ENDED, SendingLink, desk_and_laptop, wait_until

ATTENTION = "Pre-transfer checks need attention: "
MiB = 1 << 20


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        while chunk := data.read(8 * MiB):
            digest.update(chunk)
    return digest.hexdigest()


def sparse_source(folder, sizes, seed):
    """Files part-N.bin of the given sizes, mostly holes, with random blocks every 8 MiB; answers
    their SHA-256 by name."""
    rng = random.Random(seed)
    os.makedirs(folder)
    expected = {}
    for index, size in enumerate(sizes):
        path = os.path.join(folder, f"part-{index}.bin")
        with open(path, "wb") as out:
            out.truncate(size)
            for offset in range(0, size, 8 * MiB):
                out.seek(offset + rng.randrange(0, min(8 * MiB, size - offset) - 4096))
                out.write(rng.randbytes(4096))
        expected[f"part-{index}.bin"] = sha256_of(path)
    return expected


class Link(SendingLink):
    ended_within = 120

    def __init__(self, desk, laptop, desk_id):
        self.desk, self.laptop, self.desk_id = desk, laptop, desk_id
        self.inbox = desk.receive_folder()
        self.sends = 0

    def send(self, name, sizes):
        """A new source `name` on the laptop and its send; answers (job id, expected digests)."""
        self.sends += 1
        source = os.path.join(self.laptop.root, "sources", name)
        expected = sparse_source(source, sizes, seed=self.sends)
        job = self.laptop.invoke("send_paths", {"peerId": self.desk_id, "paths": [source]})["jobId"]
        return job, expected

    def incoming_rows(self, name):
        return [row for row in self.desk.invoke("get_scheduled_transfers") if row["sourceName"] == name]

    def receiving(self, name, check, timeout=60):
        return self.desk.wait_for_event(
            "transfer-progress", lambda p: p["sourceName"] == name and p["direction"] == "Received" and check(p),
            timeout=timeout)

    def blocked_and_left_alone(self, job, timeout=30):
        """The row once it is blocked; it must stay so, without a further attempt, past the retry delay."""
        row = self.wait_row(job, lambda row: row["status"] in ENDED, timeout, "the send to be blocked")
        assert row["status"] == "Blocked", row
        time.sleep(7)  # longer than the 5 s between retried attempts
        later = self.row(job)
        assert (later["status"], later["attempts"]) == ("Blocked", row["attempts"]), (row, later)
        return row

    def retried_to_completion(self, job, name, expected):
        self.laptop.invoke("retry_transfer_checks", {"id": job})
        row = self.ended(job)
        assert row["status"] == "Completed", (row["status"], row["detail"])
        folder = os.path.join(self.inbox, name)
        assert sorted(os.listdir(folder)) == sorted(expected), "no temporary file is left behind"
        assert {file: sha256_of(os.path.join(folder, file)) for file in expected} == expected


@pytest.fixture(scope="module")
def link():
    with desk_and_laptop() as (desk, laptop, desk_id):
        yield Link(desk, laptop, desk_id)


def restart(peer):
    peer.kill()
    peer.start()
    peer.share()


@pytest.mark.parametrize("damage", ["blank line", "text after a record"])
def test_a_damaged_receive_journal_blocks_the_send_until_it_is_mended(link, damage):
    name = f"Journal-{damage.replace(' ', '-')}"
    job, expected = link.send(name, [48 * MiB, 48 * MiB, 48 * MiB])
    link.receiving(name, lambda p: p["status"] == "Transferring" and p["filesDone"] >= 1)
    link.laptop.kill()
    checkpoints = os.path.join(link.desk.app_data, "transfer-checkpoints")
    wait_until(lambda: os.listdir(checkpoints), timeout=10, message="the desk's checkpoint")
    time.sleep(1)  # the desk's receive ends with the lost connection
    [journal] = [os.path.join(checkpoints, file) for file in os.listdir(checkpoints)]
    with open(journal, "rb") as saved:
        intact = saved.read()
    assert intact.endswith(b"\n") and intact.count(b"\n") >= 2, intact[-200:]
    damaged = intact + b"\n" if damage == "blank line" else intact[:-1] + b" x\n"
    with open(journal, "wb") as out:
        out.write(damaged)

    link.laptop.start()
    link.laptop.share()
    row = link.blocked_and_left_alone(job)
    assert row["detail"].startswith(ATTENTION + "The receiving device could not open the saved progress"), row
    assert "Cancel the transfer and send it again" in row["detail"], row
    assert [held["status"] for held in link.incoming_rows(name)] == ["Blocked"]

    with open(journal, "wb") as out:
        out.write(intact)
    link.retried_to_completion(job, name, expected)


def test_a_full_disk_during_the_data_blocks_with_the_desks_sentence_every_time(link):
    """The desk's receive folder is a small file system of its own (room for the file, the 64 MiB the
    checks keep free and what a cut-off write leaves past the saved part) that fills while data arrives.
    RORO_FULL_DISK_ROUNDS sets the number of rounds (three by default)."""
    rounds = int(os.environ.get("RORO_FULL_DISK_ROUNDS", "3"))
    os.makedirs(link.inbox, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=448m", "tmpfs", link.inbox], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"a small file system cannot be mounted here: {mounted.stderr.decode().strip()}")
    try:
        for round_ in range(1, rounds + 1):
            name = f"Full-{round_}"
            job, expected = link.send(name, [192 * MiB])
            link.receiving(name, lambda p: p["status"] == "Transferring" and p["bytesDone"] >= 16 * MiB)
            filler = os.path.join(link.inbox, "filler.bin")
            with open(filler, "wb") as out:
                try:
                    while True:
                        out.write(b"\xff" * MiB)
                        out.flush()
                except OSError:
                    pass
            row = link.blocked_and_left_alone(job)
            assert row["detail"].startswith(ATTENTION), (round_, row)
            assert "No space left on device" in row["detail"] or "space" in row["detail"].lower(), (round_, row)
            os.remove(filler)
            link.retried_to_completion(job, name, expected)
            subprocess.run(["rm", "-rf", os.path.join(link.inbox, name)], check=True)
    finally:
        subprocess.run(["umount", "-l", link.inbox], capture_output=True)


def test_saved_progress_that_cannot_be_written_blocks_with_the_desks_sentence(link):
    """The desk's folder of saved progress is a small file system of its own with two free pages: the
    journal of the next receive is started and compacted in them, and an append of progress a few
    files later finds no room. The laptop's row is blocked with the desk's storage sentence until
    space is made and the checks are retried."""
    checkpoints = os.path.join(link.desk.app_data, "transfer-checkpoints")
    os.makedirs(checkpoints, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", checkpoints], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"a small file system cannot be mounted here: {mounted.stderr.decode().strip()}")
    try:
        filler = os.path.join(checkpoints, "filler.bin")
        page = os.sysconf("SC_PAGE_SIZE")
        descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(descriptor, b"\xff" * page)
        except OSError:
            pass
        os.ftruncate(descriptor, os.fstat(descriptor).st_size - 2 * page)
        os.close(descriptor)

        name = "Progress-full"
        job, expected = link.send(name, [1 * MiB] * 16)
        row = link.blocked_and_left_alone(job)
        assert row["detail"] == (ATTENTION + "The receiving device could not write the received data: No space left "
                                 "on device (os error 28). Free space or fix write access to the receive folder, "
                                 "then retry."), row
        assert [held["status"] for held in link.incoming_rows(name)] == ["Blocked"]

        [journal] = [os.path.join(checkpoints, file) for file in os.listdir(checkpoints) if file != "filler.bin"]
        with open(journal, "rb") as saved:
            assert saved.read().count(b"\n") > 1, "the journal was started and files saved in it before it filled"
        os.remove(filler)
        link.retried_to_completion(job, name, expected)
    finally:
        subprocess.run(["umount", "-l", checkpoints], capture_output=True)


def test_a_receipt_the_sender_never_read_is_given_again_at_once(link):
    name = "Unread-receipt"
    job, expected = link.send(name, [96 * MiB, 96 * MiB])
    # The laptop stands still once it has sent everything and the desk checks what it saved; it is
    # cut off after the desk sent its receipt, which it never reads.
    link.receiving(name, lambda p: p["currentFile"] == "Final safety check", timeout=120)
    os.kill(link.laptop.pid, signal.SIGSTOP)
    link.receiving(name, lambda p: p["status"] == "Completed")
    wait_until(lambda: [held["status"] for held in link.incoming_rows(name)] == ["Completed"], timeout=10,
               message="the desk's row to finish")
    since = link.desk.mark()
    link.laptop.kill()

    link.laptop.start()
    link.laptop.share()
    row = link.ended(job, timeout=60)
    assert row["status"] == "Completed", row
    assert row["detail"].startswith("Receiver committed and verified every file"), row
    again = [p for p in link.desk.find_events("transfer-progress", since=since) if p["sourceName"] == name]
    assert [p for p in again if p["status"] in ("Running", "Transferring", "Checking")] == [], again
    assert link.desk.find_events("file-conflict", since=since) == []
    assert [held["status"] for held in link.incoming_rows(name)] == ["Completed"]
    records = [r for r in link.desk.invoke("get_transfer_history") if r["sourceName"] == name]
    assert [r["outcome"] for r in records] == ["Completed"]
    folder = os.path.join(link.inbox, name)
    assert {file: sha256_of(os.path.join(folder, file)) for file in os.listdir(folder)} == expected


def test_a_review_whose_existing_file_went_away_saves_the_incoming_copy(link):
    name = "Review-gone"
    held = os.path.join(link.inbox, name)
    os.makedirs(held)
    with open(os.path.join(held, "notes.txt"), "wb") as out:
        out.write(b"existing text")
    source = os.path.join(link.laptop.root, "sources", name)
    os.makedirs(source)
    with open(os.path.join(source, "notes.txt"), "wb") as out:
        out.write(b"incoming text")
    since = link.desk.mark()
    job = link.laptop.invoke("send_paths", {"peerId": link.desk_id, "paths": [source]})["jobId"]
    link.desk.wait_for_event("file-conflict", since=since)
    [conflict] = link.desk.invoke("get_file_conflicts")
    os.remove(os.path.join(held, "notes.txt"))
    link.desk.invoke("resolve_file_conflict", {"id": conflict["id"], "choice": "keep-existing"})
    assert link.desk.invoke("get_file_conflicts") == [], "an answered review is gone at once"
    again = link.desk.call("resolve_file_conflict", {"id": conflict["id"], "choice": "replace"})
    assert again == {"error": "This file review is no longer waiting for a decision"}

    row = link.ended(job, timeout=60)
    assert row["status"] == "Completed", row
    with open(os.path.join(held, "notes.txt"), "rb") as saved:
        assert saved.read() == b"incoming text"
    assert os.listdir(held) == ["notes.txt"]
    assert link.desk.find_events("file-conflict", since=since)[1:] == [], "asked once"
