#!/usr/bin/env python3
"""Sends three sets between two devices (separate processes, paired through the pairing exchange)
over loopback, and the same sets with scp and rsync over a private sshd, all in one run:

  big    one file of 2 GiB
  many   64 files of 32 MiB
  small  10,000 files of 4 KiB

Sources, the receiving folder and both devices' homes (their application data) live on a tmpfs, so
the figures are those of the programs, not of a disk. Each case runs `--rounds` times and the
median is printed (for the big file also the fastest round), with each device's peak memory (VmHWM)
and the protocol's limit on this machine computed from the best of a few `openssl speed` samples
taken in the same run. Each run also prints the processor time the host stole while it ran: on a
shared virtual machine a busy neighbour shows there, and in the wall time. A write of 2 GiB into
the tmpfs, first into idle memory and then into memory just freed, shows whether the host makes
fresh memory slow to take; the receiving side of a large file meets the same. A plain TCP stream
over loopback, without encryption, shows what the kernel alone lets the data phase move. Peak
memory only grows over a process's life and the devices run every set, so a set's figure is the
peak up to its end."""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

MiB = 1 << 20
GiB = 1 << 30
CIPHER = "chacha20-poly1305@openssh.com"
SETS = [("big", "1 x 2 GiB"), ("many", "64 x 32 MiB"), ("small", "10,000 x 4 KiB")]


# ---- the place everything lives --------------------------------------------------------------

def make_workspace():
    """A tmpfs of our own when root (unmounted at the end), else a folder in /dev/shm."""
    if os.geteuid() == 0:
        folder = tempfile.mkdtemp(prefix="roro-bench-transfer-")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12g,mode=0755", "tmpfs", folder],
                                 capture_output=True)
        if mounted.returncode == 0:
            return folder, True
        os.rmdir(folder)
    return tempfile.mkdtemp(prefix="roro-bench-transfer-", dir="/dev/shm"), False


def write_sets(root, names):
    """The three source sets, of incompressible bytes (no tool here compresses, but none should win
    by it either)."""
    block = bytearray(os.urandom(64 * MiB))

    def fill(path, size, seed):
        with open(path, "wb") as out:
            written = 0
            while written < size:
                chunk = min(size - written, len(block))
                block[0:16] = seed.to_bytes(8, "little") + written.to_bytes(8, "little")
                out.write(memoryview(block)[:chunk])
                written += chunk

    sets = {}
    for name in names:
        sets[name] = os.path.join(root, "sources", name)
        os.makedirs(sets[name])
    if "big" in sets:
        fill(os.path.join(sets["big"], "big.bin"), 2 * GiB, 1)
    if "many" in sets:
        for i in range(64):
            fill(os.path.join(sets["many"], f"part-{i:02d}.bin"), 32 * MiB, 100 + i)
    if "small" in sets:
        for i in range(10000):
            with open(os.path.join(sets["small"], f"note-{i:05d}.txt"), "wb") as out:
                out.write(os.urandom(4096))
    return sets


def set_totals(folder):
    files = 0
    size = 0
    for base, _, names in os.walk(folder):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(base, name))
    return files, size


# ---- the machine's crypto speed --------------------------------------------------------------

def openssl_speed(algorithm, samples=3):
    """Bytes per second of `openssl speed -evp`, for its largest block (16 KiB): the best of a few
    samples, as one sample taken while the host is busy can come out a quarter lower, and the limit
    with it. Every sample is printed."""
    figures = []
    for _ in range(samples):
        out = subprocess.run(["openssl", "speed", "-seconds", "2", "-evp", algorithm],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.lower().startswith(algorithm.lower()) and line.rstrip().endswith("k"):
                figures.append(float(line.split()[-1].rstrip("k")) * 1000)
                break
        else:
            raise RuntimeError(f"no openssl speed figure for {algorithm}")
    print(f"openssl speed {algorithm}: " + ", ".join(f"{figure / 1e6:.0f}" for figure in figures) + " MB/s", flush=True)
    return max(figures)


def stolen_seconds():
    """Processor time the host took from this machine's cores so far (the steal column of
    /proc/stat), in seconds; 0 where there is no such column. A run's wall time includes what was
    stolen during it, the openssl figures above hardly any."""
    try:
        with open("/proc/stat") as stat:
            fields = stat.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def tmpfs_write_seconds(root, size=2 * GiB):
    """Seconds to write `size` bytes into a new file on the workspace's tmpfs, twice: into memory
    left idle since the run began, then at once again into the memory the first file just gave
    back. On a virtual machine whose host takes idle memory back, the first write waits for the
    host to hand every page over again, and so does a device receiving a large file."""
    block = os.urandom(MiB)
    path = os.path.join(root, "tmpfs-write-probe")
    figures = []
    for _ in range(2):
        started = time.monotonic()
        with open(path, "wb", buffering=0) as probe:
            for _ in range(size // MiB):
                probe.write(block)
        figures.append(time.monotonic() - started)
        os.remove(path)
    print(f"tmpfs write of {size // GiB} GiB: {figures[0]:.2f} s into idle memory, "
          f"{figures[1]:.2f} s into memory just freed", flush=True)
    return figures


# Writes argv[2] zero bytes to 127.0.0.1:argv[1] in blocks of 256 KiB.
LOOPBACK_SENDER = """
import socket, sys
size, block = int(sys.argv[2]), memoryview(bytes(256 << 10))
with socket.create_connection(("127.0.0.1", int(sys.argv[1]))) as out:
    while size > 0:
        size -= out.send(block[:min(len(block), size)])
"""


def loopback_tcp_speed(size=2 * GiB, samples=3):
    """Bytes per second of one plain TCP stream over loopback from another process, without
    encryption: the best of a few samples, each printed. A send's data phase moves its bytes the
    same way, so where this comes near sha256's figure the kernel's copies bound that phase as
    much as the hashing does."""
    figures = []
    for _ in range(samples):
        with socket.create_server(("127.0.0.1", 0)) as server:
            server.settimeout(60)  # a sender that never connects ends the run instead of stalling it
            sender = subprocess.Popen([sys.executable, "-c", LOOPBACK_SENDER,
                                       str(server.getsockname()[1]), str(size)])
            connection, _ = server.accept()
            with connection:
                block, received, started = bytearray(256 << 10), 0, time.monotonic()
                while count := connection.recv_into(block):
                    received += count
                figures.append(received / (time.monotonic() - started))
            sender.wait()
    print("loopback TCP, one stream, no encryption: " + ", ".join(f"{figure / 1e6:.0f}" for figure in figures)
          + " MB/s", flush=True)
    return max(figures)


# ---- ssh, scp and rsync ----------------------------------------------------------------------

class PrivateSshd:
    """An sshd on a loopback port with its own host key, accepting one key of ours: the system's
    sshd and its configuration are not touched."""

    def __init__(self, root):
        self.root = os.path.join(root, "ssh")
        os.makedirs(self.root, mode=0o700)
        self.key = os.path.join(self.root, "client")
        host_key = os.path.join(self.root, "host")
        for path in (self.key, host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        authorized = os.path.join(self.root, "authorized_keys")
        shutil.copy(self.key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        self.port = free_port()
        config = os.path.join(self.root, "sshd_config")
        with open(config, "w") as out:
            out.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
                      f"AuthorizedKeysFile {authorized}\nPidFile {self.root}/sshd.pid\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                      "StrictModes no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                        stderr=open(os.path.join(self.root, "sshd.log"), "w"))
        deadline = time.monotonic() + 10
        while subprocess.run(self.ssh_command() + ["127.0.0.1", "true"], capture_output=True).returncode != 0:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the private sshd did not start: " + open(os.path.join(self.root, "sshd.log")).read())
            time.sleep(0.2)

    def options(self):
        return ["-c", CIPHER, "-i", self.key, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]

    def ssh_command(self):
        return ["ssh", "-p", str(self.port)] + self.options()

    def scp(self, source, target):
        subprocess.run(["scp", "-q", "-r", "-P", str(self.port)] + self.options() + [source, f"127.0.0.1:{target}"],
                       check=True)

    def rsync(self, source, target):
        subprocess.run(["rsync", "-a", "-e", " ".join(self.ssh_command()), source, f"127.0.0.1:{target}/"],
                       check=True)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the devices -----------------------------------------------------------------------------

def peak_memory(pid):
    """VmHWM of a running process, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class Devices:
    """Two paired devices: `sender` sends, `receiver` receives into its default receive folder
    with every send from the sender allowed."""

    def __init__(self, binary):
        os.environ["RORO_PEER"] = os.path.abspath(binary)
        import peers
        self.receiver = peers.Peer("bench-receiver")
        self.sender = peers.Peer("bench-sender")
        receiver_id, sender_id = peers.pair(self.receiver, self.sender)
        peers.configure(self.receiver, sender_id, policy="always-allow")
        self.receiver_id = receiver_id
        self.receive_folder = folder_path(self.receiver.receive_folder())
        self.phases = []

    def send(self, source, perf=None):
        """Seconds from the job's first progress event to its completion, as the sender sees it."""
        recorders = [] if not perf else [
            subprocess.Popen(["perf", "record", "-g", "-q", "-p", str(peer.pid), "-o", f"{perf}-{side}.data"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for side, peer in (("sender", self.sender), ("receiver", self.receiver))]
        try:
            return self._send(source)
        finally:
            for recorder in recorders:
                recorder.send_signal(signal.SIGINT)
                recorder.wait(timeout=120)

    def _send(self, source):
        """Seconds from the job's first progress event to its completion, as the sender sees it, and
        the phases seen in between (to within the progress ticks of about a second): until the
        sender reports its first data (its pre-hash of the first file), until the receiver starts
        its final check, and that check to the end."""
        since = self.sender.mark()
        receiver_since = self.receiver.mark()
        job = self.sender.invoke("send_paths", {"peerId": self.receiver_id, "paths": [source]})["jobId"]
        ours = lambda payload: payload.get("jobId") == job
        self.sender.wait_for_event("transfer-progress", ours, timeout=120, since=since)
        started = time.monotonic()
        self.sender.wait_for_event("transfer-progress", lambda p: ours(p) and (p.get("bytesDone", 0) > 0 or p.get("payloadDelta", 0) > 0 or p.get("status") in ENDS),
                                   timeout=1800, since=since)
        streaming = time.monotonic()
        self.receiver.wait_for_event("transfer-progress", lambda p: p.get("currentFile") == "Final safety check"
                                     or p.get("status") in ENDS, timeout=1800, since=receiver_since)
        checking = time.monotonic()
        ended = self.sender.wait_for_event(
            "transfer-progress", lambda p: ours(p) and p.get("status") in ENDS, timeout=1800, since=since)
        finished = time.monotonic()
        if ended["status"] != "Completed":
            raise RuntimeError(f"the send ended {ended['status']}: {ended.get('message')}")
        self.phases.append((streaming - started, checking - streaming, finished - checking))
        return finished - started

    def clear_received(self, name):
        shutil.rmtree(os.path.join(self.receive_folder, name), ignore_errors=True)

    def peaks(self):
        return peak_memory(self.sender.pid), peak_memory(self.receiver.pid)

    def close(self):
        self.sender.close()
        self.receiver.close()


ENDS = ("Completed", "Failed", "Cancelled", "Declined", "Blocked")


def folder_path(answer):
    return answer if isinstance(answer, str) else answer.get("path")


# ---- the run ---------------------------------------------------------------------------------

def timed(run):
    started = time.monotonic()
    run()
    return time.monotonic() - started


def fmt_rate(files, size, seconds):
    return f"{size / seconds / 1e6:8.1f} MB/s {files / seconds:9.1f} files/s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=[name for name, _ in SETS], action="append")
    parser.add_argument("--skip-tools", action="store_true", help="only the devices, no scp or rsync")
    parser.add_argument("--perf", metavar="FOLDER", help="record each device with `perf record -g` while it sends")
    args = parser.parse_args()
    chosen = [(name, label) for name, label in SETS if not args.only or name in args.only]
    if args.perf:
        args.perf = os.path.abspath(args.perf)
        os.makedirs(args.perf, exist_ok=True)

    workspace, mounted = make_workspace()
    tempfile.tempdir = os.path.join(workspace, "homes")  # each device's home, on the same tmpfs
    os.makedirs(tempfile.tempdir)
    sshd = devices = None
    try:
        print(f"cores: {os.cpu_count()}, load before: {os.getloadavg()[0]:.2f}, "
              f"SHA extensions: {'yes' if sha_extensions() else 'no'}, "
              f"tmpfs: {'own mount' if mounted else '/dev/shm'}", flush=True)
        sha = openssl_speed("sha256")
        aead = openssl_speed("chacha20-poly1305")
        tcp = loopback_tcp_speed()
        tmpfs_write_seconds(workspace)
        sets = write_sets(workspace, [name for name, _ in chosen])
        sshd = PrivateSshd(workspace)
        target = os.path.join(workspace, "ssh-target")
        devices = Devices(args.peer)

        results = {}
        for name, label in chosen:
            files, size = set_totals(sets[name])
            times = {"rorozavari": [], "scp": [], "rsync": []}
            for _ in range(args.rounds):
                runs = [("rorozavari", lambda: devices.send(sets[name], args.perf and f"{args.perf}/{name}"))]
                if not args.skip_tools:
                    runs = [("scp", lambda: sshd.scp(sets[name], target)),
                            ("rsync", lambda: sshd.rsync(sets[name], target))] + runs
                for tool, run in runs:
                    shutil.rmtree(target, ignore_errors=True)
                    os.makedirs(target)
                    devices.clear_received(name)
                    stolen_before = stolen_seconds()
                    seconds = run() if tool == "rorozavari" else timed(run)
                    stolen = stolen_seconds() - stolen_before
                    times[tool].append(seconds)
                    phases = ""
                    if tool == "rorozavari":
                        phases = "  (until data {:.2f} s, data {:.2f} s, final check {:.2f} s)".format(*devices.phases[-1])
                    print(f"  {label:15} {tool:10} {fmt_rate(files, size, seconds)}  stolen {stolen:5.1f} cpu-s{phases}",
                          flush=True)
            devices.clear_received(name)
            median = {tool: statistics.median(values) if values else float("nan") for tool, values in times.items()}
            results[name] = (files, size, median, devices.peaks(), min(times["rorozavari"]))
        report(chosen, results, sha, aead, tcp)
    finally:
        if devices:
            devices.close()
        if sshd:
            sshd.close()
        if mounted:
            subprocess.run(["umount", "-l", workspace])
        shutil.rmtree(workspace, ignore_errors=True)
    return 0


def sha_extensions():
    with open("/proc/cpuinfo") as info:
        return " sha_ni" in info.read()


def report(chosen, results, sha, aead, tcp):
    # The chains, from the code: the sender hashes a file whole before announcing it (its SHA-256
    # goes before its data), and the receiver proves every committed file again from disk before
    # the save receipt. For one file nothing overlaps those two passes. While the data flows, the
    # sender's running hash, its sealing, the receiver's opening and its running hash can each
    # have a core, so the slowest of them sets the pace of that middle phase.
    slowest_stream = min(sha, aead)
    big_limit = 1 / (1 / sha + 1 / slowest_stream + 1 / sha)
    print()
    print(f"openssl speed (16 KiB blocks, best sample): sha256 {sha / 1e6:.0f} MB/s, chacha20-poly1305 {aead / 1e6:.0f} MB/s")
    print("limit for one file: pre-hash, then the streaming pipeline (its slowest stage: "
          f"{'sha256' if sha <= aead else 'chacha20-poly1305'}), then the final re-hash, one after the other:")
    print(f"  1 / (1/sha256 + 1/min(sha256, chacha20-poly1305) + 1/sha256) = {big_limit / 1e6:.0f} MB/s")
    print(f"  the data phase's bytes also cross loopback TCP, at most {tcp / 1e6:.0f} MB/s here without encryption")
    print()
    print(f"{'set':15} {'rorozavari':>26} {'scp':>26} {'rsync':>26}  peak so far, sender / receiver")
    for name, label in chosen:
        files, size, median, (sender_peak, receiver_peak), _ = results[name]
        cells = " ".join(f"{fmt_rate(files, size, median[tool]):>26}" for tool in ("rorozavari", "scp", "rsync"))
        print(f"{label:15} {cells}  {sender_peak / MiB:.1f} / {receiver_peak / MiB:.1f} MiB")
    print()
    lines = []
    for name, label in chosen:
        files, size, median, peaks, fastest = results[name]
        vs_scp = median["scp"] / median["rorozavari"]
        vs_rsync = median["rsync"] / median["rorozavari"]
        lines.append(f"{label}: {vs_scp:.2f} x scp, {vs_rsync:.2f} x rsync")
        if name == "big":
            # The limit comes from openssl's best samples, so the fastest round is printed beside
            # the median: on a shared host it is the one that met the fewest neighbours.
            lines.append(f"  of the limit: {size / median['rorozavari'] / big_limit:.2f}, fastest round"
                         f" {size / fastest / big_limit:.2f} (target >= 0.9"
                         f"{', and >= 1.0 x scp with SHA extensions' if sha_extensions() else ''})")
        if name == "many":
            lines.append("  target >= 1.5 x scp")
        if name == "small":
            lines.append("  target >= 1.0 x rsync (files per second)")
        lines.append(f"  peak memory target <= 64 MiB per side: {'met' if max(peaks) <= 64 * MiB else 'NOT met'}")
    print("\n".join(lines))
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
