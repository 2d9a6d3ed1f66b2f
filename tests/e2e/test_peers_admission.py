"""Two devices as separate processes on loopback, paired through the pairing exchange: the laptop
sends, the desk receives. How the desk admits a send (connection mode, incoming policy, approved
folder), a same-size name clash reviewed with each choice, the sender's cancel, and an approved
folder revoked while a receive into it runs."""
import json
import os
import re

import pytest

from peers import ENDED, Peer, SendingLink, configure, pair, wait_until

COMMITTED = "Receiver committed and verified every file"
PAUSED = "Connection paused; received data is saved for automatic resume"
TEMPORARY = re.compile(r"^\.dirirodevuvoro-[0-9a-f]{64}\.part$")


class Link(SendingLink):
    """The two paired devices and what the tests ask of them."""

    def __init__(self, desk, laptop, desk_id, laptop_id, folders):
        self.desk, self.laptop = desk, laptop
        self.desk_id, self.laptop_id = desk_id, laptop_id
        self.folders = folders
        self.inbox = desk.receive_folder()

    def source(self, name, files):
        """A folder `name` on the laptop; `files` maps relative paths to bytes, or to a size for a
        sparse file."""
        root = os.path.join(self.laptop.root, "sources", name)
        for relative, content in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                if isinstance(content, int):
                    out.truncate(content)
                else:
                    out.write(content)
        return root

    def send(self, folder, **extra):
        args = {"peerId": self.desk_id, "paths": [folder]}
        args.update(extra)
        answer = self.laptop.invoke("send_paths", args)
        assert answer["queued"] is True
        return answer["jobId"]

    def attempted(self, job):
        """The row once an attempt failed and it waits for the next one."""
        return self.wait_row(job, lambda row: row["status"] == "Waiting" and row["attempts"] >= 1,
                             what="a failed attempt")

    def received_records(self, source_name):
        return [record for record in self.desk.invoke("get_transfer_history") if record["sourceName"] == source_name]

    def receiving(self, source_name, at_least):
        """Waits until the desk has received `at_least` bytes of the transfer of `source_name`."""
        self.desk.wait_for_event(
            "transfer-progress", lambda p: p["sourceName"] == source_name and p["direction"] == "Received"
            and p["status"] == "Transferring" and p["bytesDone"] >= at_least, timeout=60)

    def approved(self):
        """The desk's approved folder "Archive", enabled and open to the laptop: every dialog of the
        desk answers it, and approving it again enables it again."""
        folder = self.desk.invoke("add_approved_destination", {})
        assert folder["name"] == "Archive" and folder["enabled"], folder
        self.desk.invoke("set_destination_peer_access", {"id": folder["id"], "peerId": self.laptop_id, "allowed": True})
        return folder

    def drop(self, job):
        """Ends a row that would go on retrying."""
        if self.row(job)["status"] not in ENDED:
            self.laptop.invoke("cancel_scheduled_transfer", {"id": job})


def files_below(folder):
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as data:
                found[os.path.relpath(path, folder)] = data.read()
    return found


def final_names(folder):
    """The files below `folder` that do not carry the name of a file still being received."""
    if not os.path.exists(folder):
        return []
    return [path for path in files_below(folder) if not TEMPORARY.match(os.path.basename(path))]


@pytest.fixture(scope="module")
def link(tmp_path_factory):
    folders = tmp_path_factory.mktemp("approved")
    desk = Peer("Desk", dialogs=[json.dumps([str(folders / "Archive")])] * 8)
    laptop = None
    try:
        laptop = Peer("Laptop")
        desk_id, laptop_id = pair(desk, laptop)
        configure(desk, laptop_id, "both", "always-allow", folder_access=True)
        yield Link(desk, laptop, desk_id, laptop_id, folders)
    finally:
        if laptop is not None:
            laptop.close()
        desk.close()


# ---- admission ----

def ask_then_accept_once(link, job, name):
    request = link.desk.wait_for_event("incoming-transfer-requested", lambda p: p["sourceName"] == name)
    assert request["peerName"] == "Laptop" and request["status"] == "Pending"
    waiting = link.attempted(job)
    assert waiting["detail"].startswith("Waiting for recipient approval. No files have been sent."), waiting
    held = [row for row in link.desk.invoke("get_scheduled_transfers") if row["sourceName"] == name]
    assert [(row["status"], row["detail"]) for row in held] == [
        ("Waiting", "Waiting for your permission to receive from Laptop")]
    assert not os.path.exists(os.path.join(link.inbox, name))
    link.desk.invoke("respond_to_incoming_transfer", {"requestId": request["id"], "action": "accept-once"})


def disabled_then_enabled(link, job, name):
    waiting = link.attempted(job)
    assert waiting["detail"].startswith("Waiting to reconnect to Desk."), waiting
    assert final_names(link.folders / "Archive" / name) == []
    assert link.received_records(name) == []
    link.desk.invoke("set_approved_destination_enabled", {"id": link.archive["id"], "enabled": True})


SEND_ONLY_RECORD = ("Declined", "This connection is set to send only, so the transfer was refused. "
                    "No file payload was received.")

# name, mode, policy, into the approved folder (disabled first), what happens before the outcome,
# the sender's outcome and detail, the desk's history record
ADMISSION = [
    ("Allowed", "both", "always-allow", False, None,
     "Completed", COMMITTED + " · Saved to Default receive folder", ("Completed", COMMITTED + " · Saved to {root}")),
    ("Asked", "both", "ask-every-time", False, ask_then_accept_once,
     "Completed", COMMITTED + " · Saved to Default receive folder", ("Completed", COMMITTED + " · Saved to {root}")),
    ("Blocked", "both", "block", False, None,
     "Declined", "The recipient has blocked incoming transfers from this device. No file payload was sent.", None),
    ("SendOnly", "send-only", "always-allow", False, None,
     "Declined", "The recipient configured this connection for sending only. No file payload was sent.",
     SEND_ONLY_RECORD),
    ("Disabled", "both", "always-allow", True, disabled_then_enabled,
     "Completed", COMMITTED + " · Saved to Archive", ("Completed", COMMITTED + " · Saved to {root}")),
]


@pytest.mark.parametrize("name, mode, policy, approved, before, status, detail, record", ADMISSION,
                         ids=[case[0] for case in ADMISSION])
def test_the_desk_admits_a_send_by_connection_mode_policy_and_folder(link, name, mode, policy, approved, before,
                                                                     status, detail, record):
    configure(link.desk, link.laptop_id, mode, policy, folder_access=True)
    content = {"notes.txt": f"notes of {name}".encode(), "sub/data.bin": os.urandom(300_000)}
    folder = link.source(name, content)
    extra = {}
    root = link.inbox
    if approved:
        link.archive = link.approved()
        link.desk.invoke("set_approved_destination_enabled", {"id": link.archive["id"], "enabled": False})
        extra = {"destinationId": link.archive["id"], "destinationName": "Archive"}
        root = os.path.realpath(link.folders / "Archive")
    job = link.send(folder, **extra)
    try:
        if before:
            before(link, job, name)
        row = link.ended(job)
        assert (row["status"], row["detail"]) == (status, detail)
        landed = files_below(os.path.join(root, name))
        assert landed == (content if status == "Completed" else {})
        records = [(r["outcome"], r["detail"]) for r in link.received_records(name)]
        assert records == ([(record[0], record[1].format(root=root))] if record else [])
        # The sender's record follows its row.
        sent = wait_until(lambda: [r["outcome"] for r in link.laptop.invoke("get_transfer_history")
                                   if r["sourceName"] == name], message="the sender's record")
        assert sent == [status]
    finally:
        link.drop(job)
        configure(link.desk, link.laptop_id, "both", "always-allow", folder_access=True)


# ---- the same-name review ----

@pytest.mark.parametrize("choice, expected", [
    ("keep-both", {"notes.txt": b"existing text", "notes (1).txt": b"incoming text"}),
    ("replace", {"notes.txt": b"incoming text"}),
    ("keep-existing", {"notes.txt": b"existing text"}),
])
def test_a_same_size_name_clash_waits_for_the_desks_choice(link, choice, expected):
    name = f"Review-{choice}"
    held = os.path.join(link.inbox, name)
    os.makedirs(held)
    with open(os.path.join(held, "notes.txt"), "wb") as out:
        out.write(b"existing text")

    since = link.desk.mark()
    job = link.send(link.source(name, {"notes.txt": b"incoming text"}))
    link.desk.wait_for_event("file-conflict", since=since)
    conflicts = link.desk.invoke("get_file_conflicts")
    assert len(conflicts) == 1, conflicts
    conflict = conflicts[0]
    assert conflict["size"] == 13 and conflict["peerName"] == "Laptop"
    assert conflict["incomingHash"] != conflict["existingHash"]
    assert link.desk.invoke("compare_conflict_files", {"id": conflict["id"]}) == ["incoming text", "existing text"]
    assert link.row(job)["status"] == "Running", "the send waits for the choice"
    link.desk.invoke("resolve_file_conflict", {"id": conflict["id"], "choice": choice})

    row = link.ended(job)
    assert row["status"] == "Completed", row
    assert files_below(held) == expected
    assert link.desk.invoke("get_file_conflicts") == []
    [record] = link.received_records(name)
    if choice == "keep-existing":
        kept = "Transfer reviewed and verified; recipient chose to keep 1 existing file(s) instead of the incoming copy"
        assert row["detail"].startswith(kept) and record["detail"].startswith(kept), (row, record)
    else:
        assert record["detail"].startswith(COMMITTED), record


# ---- stopping a running receive ----

def test_a_sender_cancel_stops_both_sides_and_the_desk_records_it(link):
    name = "Cancelled"
    job = link.send(link.source(name, {"big.bin": 256 << 20}))
    link.receiving(name, 4 << 20)
    link.laptop.invoke("cancel_transfer", {"jobId": job})

    row = link.ended(job)
    assert row["status"] == "Cancelled", row
    record = wait_until(lambda: link.received_records(name), message="the desk's record")[0]
    assert record["outcome"] == "Cancelled", record
    # The desk records the attempt, then ends its Incoming row.
    incoming = wait_until(lambda: (lambda rows: rows if rows and rows[0]["status"] != "Running" else None)(
        [r for r in link.desk.invoke("get_scheduled_transfers") if r["sourceName"] == name]), message="the desk's row")
    assert [r["status"] for r in incoming] == ["Cancelled"]
    # The receive loop hears the cancel, or the cancellation notice ends the receive first.
    assert (incoming[0]["detail"].startswith("Sender cancelled after ") or incoming[0]["detail"] ==
            "Cancelled by Laptop. Files already saved were kept; partial data was removed."), incoming
    target = os.path.join(link.inbox, name)
    assert final_names(target) == [], "no partial file under its final name"


@pytest.mark.parametrize("revoke", ["disable", "forget"])
def test_a_folder_revoked_during_a_receive_stops_it(link, revoke):
    name = f"Revoked-{revoke}"
    folder = link.approved()
    job = link.send(link.source(name, {"big.bin": 256 << 20}),
                    destinationId=folder["id"], destinationName=folder["name"])
    try:
        link.receiving(name, 4 << 20)
        since = link.desk.mark()
        if revoke == "disable":
            link.desk.invoke("set_approved_destination_enabled", {"id": folder["id"], "enabled": False})
        else:
            link.desk.invoke("forget_approved_destination", {"id": folder["id"]})

        paused = link.desk.wait_for_event(
            "transfer-progress", lambda p: p["sourceName"] == name and p["status"] == "Waiting", since=since)
        assert paused["message"] == PAUSED
        assert paused["bytesDone"] < 256 << 20
        assert final_names(link.folders / "Archive" / name) == [], "nothing under its final name"
        if revoke == "disable":
            waiting = link.attempted(job)
            assert waiting["detail"].startswith("Paused safely with "), waiting
            assert "Retrying Desk in 5 seconds" in waiting["detail"], waiting
        else:
            row = link.ended(job)
            assert (row["status"], row["detail"]) == (
                "Blocked", "Pre-transfer checks need attention: The selected destination was forgotten on the "
                "receiving device. Choose another destination."), row
        after = link.desk.events[since:]
        after = after[after.index(("transfer-progress", paused)) + 1:]
        assert not [p for event, p in after if event == "transfer-progress" and p["sourceName"] == name
                    and p["status"] == "Transferring"], "nothing more is received"
        assert link.received_records(name) == []
    finally:
        link.drop(job)
