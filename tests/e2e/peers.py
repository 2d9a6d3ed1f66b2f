"""Devices as separate processes: the program without its window (`rorozavari-peer`), driven through
its standard input and output, each with its own home, D-Bus session and unlocked keyring.

A `Peer` keeps its home and keyring across `kill()` and `start()`, so its device key, pairings and
state file survive, as they would on a computer that lost power. Every wait has a deadline.
"""
import contextlib
import json
import os
import signal
import subprocess
import threading
import time

from conftest import PrivateSession, stop, wait_until

PEER = os.environ.get("RORO_PEER", "")


class PeerGone(AssertionError):
    """The peer's process ended while an answer or an event was awaited."""


class Peer(PrivateSession):
    """One device: `invoke` and `call` run its commands, `events` holds what it emitted since its last
    start, in order."""

    def __init__(self, name, dialogs=None, environment=None):
        """`name` is also the device name the other devices see."""
        assert PEER, "RORO_PEER must name the peer program"
        super().__init__(f"rorozavari-{name}-", environment)
        self.name = name
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if dialogs is not None:
            self.script_dialogs(dialogs)
        self.process = None
        self._changed = threading.Condition()
        try:
            self.start_bus_and_keyring()
            self.start()
            self.invoke("set_device_name", {"name": name})
        except BaseException:
            self.close()
            raise

    def script_dialogs(self, answers):
        """The answers of the folder and file dialogs, one per line (see scripted_file_dialogs); they
        apply from the next start."""
        script = os.path.join(self.root, "dialogs.txt")
        with open(script, "w") as out:
            out.write("\n".join(answers) + "\n")
        self.env["RORO_AUTOMATION_DIALOGS"] = script

    # ---- the process ----

    def start(self, timeout=60):
        assert self.process is None or self.process.poll() is not None, "the peer is running"
        self.events = []
        self._answers = {}
        self._next_id = 0
        self.ready = None
        if getattr(self, "stderr", None):
            self.stderr.close()
        self.stderr = open(os.path.join(self.root, "stderr.log"), "ab")
        self.process = self._spawn([PEER], self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=self.stderr)
        self._reader = threading.Thread(target=self._read, args=(self.process,), daemon=True)
        self._reader.start()
        self._wait(lambda: self.ready, timeout, "the peer to be ready")
        self.pid = self.ready["pid"]
        self.app_data = self.ready["appData"]

    def _read(self, process):
        for raw in process.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            with self._changed:
                if "ready" in line:
                    self.ready = line
                elif "event" in line:
                    self.events.append((line["event"], line.get("payload")))
                elif "id" in line:
                    self._answers[line["id"]] = line
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def _wait(self, found, timeout, what):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                result = found()
                if result:
                    return result
                if not self._reader.is_alive():
                    raise PeerGone(f"{self.name} ended while waiting for {what}; {self.stderr_tail()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{self.name}: timed out waiting for {what}; {self.stderr_tail()}")
                self._changed.wait(min(left, 0.5))

    def stderr_tail(self, size=2000):
        with open(os.path.join(self.root, "stderr.log"), errors="replace") as log:
            return "its last output: " + log.read()[-size:]

    def kill(self):
        """Ends the process at once, as a power cut would."""
        if self.running():
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=10)
        self._reader.join(timeout=10)

    def shutdown(self, timeout=30):
        """Ends the process the ordinary way: its input ends, what runs is waited for."""
        if not self.running():
            return
        try:
            self.process.stdin.close()
            self.process.wait(timeout=timeout)
        except (OSError, subprocess.TimeoutExpired):
            stop(self.process)
        self._reader.join(timeout=10)

    def restart(self):
        """Stops the process (if it still runs) and starts it again with the same home and keyring."""
        self.shutdown()
        self.start()

    def close(self):
        if self.process is not None:
            self.shutdown()
        if getattr(self, "stderr", None):
            self.stderr.close()
        super().close()

    # ---- commands and events ----

    def call(self, command, args=None, timeout=60):
        """The command's answer line without its id: {"ok": result} or {"error": sentence}."""
        with self._changed:
            self._next_id += 1
            id_ = self._next_id
        request = json.dumps({"id": id_, "command": command, "args": args or {}}) + "\n"
        try:
            self.process.stdin.write(request.encode())
            self.process.stdin.flush()
        except OSError as error:
            raise PeerGone(f"{self.name} cannot take {command}: {error}") from None
        answer = self._wait(lambda: self._answers.pop(id_, None), timeout, f"the answer to {command}")
        del answer["id"]
        return answer

    def invoke(self, command, args=None, timeout=60):
        """The command's result; fails the test when the command refuses."""
        answer = self.call(command, args, timeout)
        assert "error" not in answer, (self.name, command, answer["error"])
        return answer["ok"]

    def find_events(self, name, predicate=None, since=0):
        return [payload for event, payload in self.events[since:]
                if event == name and (predicate is None or predicate(payload))]

    def wait_for_event(self, name, predicate=None, timeout=30, since=0):
        """The first payload of the event `name` (from index `since` of `events`) that `predicate`
        accepts."""
        found = self._wait(lambda: self.find_events(name, predicate, since)[:1], timeout, f"the event {name!r}")
        return found[0]

    def mark(self):
        """The index of the next event, for a later `wait_for_event(..., since=...)`."""
        with self._changed:
            return len(self.events)

    # ---- what tests ask often ----

    def info(self):
        return self.invoke("get_device_info")

    @property
    def id(self):
        return self.info()["id"]

    def address(self):
        return f"127.0.0.1:{self.info()['listenPort']}"

    def share(self, minutes=240):
        """Turns the sharing session on; it starts off after every start."""
        return self.invoke("set_network_sharing", {"enabled": True, "minutes": minutes})

    def receive_folder(self):
        return self.invoke("get_receive_folder")


def pair(a, b):
    """Pairs two peers through the pairing exchange, B dialling A by its loopback address; both end
    with sharing on. Answers (A's id, B's id)."""
    a.share()
    b.share()
    since = a.mark()
    code = a.invoke("create_pairing_code")["code"]
    outcome = b.invoke("pair_with_device", {"address": a.address(), "code": code})
    asked = a.wait_for_event("pairing-confirmation-required", since=since)
    assert asked["sas"] == outcome["sas"], (asked, outcome)
    a_knows = a.invoke("confirm_pairing", {"pendingId": asked["pendingId"], "sas": asked["sas"]})
    b_knows = b.invoke("confirm_pairing", {"pendingId": outcome["pendingId"], "sas": outcome["sas"]})
    return b_knows["id"], a_knows["id"]


@contextlib.contextmanager
def desk_and_laptop():
    """Two paired peers, "Desk" and "Laptop", the desk receiving from the laptop without asking;
    both are closed on the way out. Yields (desk, laptop, the desk's id as the laptop knows it)."""
    desk = Peer("Desk")
    laptop = None
    try:
        laptop = Peer("Laptop")
        desk_id, laptop_id = pair(desk, laptop)
        configure(desk, laptop_id, "both", "always-allow")
        yield desk, laptop, desk_id
    finally:
        if laptop is not None:
            laptop.close()
        desk.close()


def configure(a, b_id, mode="both", policy="always-allow", destination_id=None, folder_access=False):
    """How A treats the paired device B: its connection mode, incoming policy, receive folder and
    whether B may choose among A's approved folders."""
    args = {"id": b_id, "connectionMode": mode, "incomingPolicy": policy, "allowFolderAccess": folder_access}
    if destination_id is not None:
        args["receiveDestinationId"] = destination_id
    a.invoke("configure_device_connection", args)


ENDED = ("Completed", "Failed", "Declined", "Cancelled", "Blocked")


class SendingLink:
    """What the two-device tests ask of the laptop's sent rows; `self.laptop` is the sending peer."""

    ended_within = 90

    def row(self, job):
        return next(row for row in self.laptop.invoke("get_scheduled_transfers") if row["id"] == job)

    def wait_row(self, job, check, timeout=60, what="the sent row"):
        try:
            return wait_until(lambda: (lambda row: row if check(row) else None)(self.row(job)), timeout=timeout,
                              interval=0.2, message=what)
        except AssertionError:
            raise AssertionError(f"{what}: {self.row(job)}") from None

    def ended(self, job, timeout=None):
        return self.wait_row(job, lambda row: row["status"] in ENDED, timeout or self.ended_within, "the send to end")
