"""The harness of the page tests: the real program in its real window, driven through WebDriver.

Each test file gets one Xvfb. Each program instance (`Device`) gets its own temporary home and
XDG folders, its own D-Bus session with an unlocked keyring, and its own WebKitWebDriver on a free
loopback port; the driver starts the program with `--automation`, so two instances can run side
by side as two devices. Every wait has a deadline.
"""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = os.environ.get("RORO_PROGRAM", "")
ARTIFACTS = os.environ.get("RORO_ARTIFACTS", os.path.join(tempfile.gettempdir(), "rorozavari-ui-artifacts"))
SCREEN = (1800, 1100)
# The devices of the test running now: a failed test shows the end of each one's driver log, which
# holds the program's own output (a sanitizer's report among it).
LIVE_DEVICES = []


def schedule_row(id_, status, source, due, **extra):
    """A stored schedule row as the state file holds it: an outgoing user schedule unless `extra`
    says otherwise."""
    row = {"id": id_, "direction": "Outgoing", "kind": "Scheduled", "paths": ["/tmp/source"], "peerId": None,
           "peerName": "", "destination": "/tmp/target", "destinationName": "target", "sourceName": source,
           "fileCount": 3, "totalBytes": 3072, "dueAt": due, "createdAt": int(time.time()) - 600, "status": status,
           "detail": f"{status} detail", "attempts": 1, "nextAttemptAt": 0}
    row.update(extra)
    return row


def wait_until(check, timeout=15.0, interval=0.05, message="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except WebDriverException as error:  # the page may be between states
            last = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {message} (last: {last!r})")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)


class Display:
    def __init__(self):
        if shutil.which("Xvfb") is None:
            pytest.skip("Xvfb is not installed")
        # -displayfd: Xvfb picks a free display and prints it once it accepts clients.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("Xvfb did not report a display")
        self.name = f":{line}"

    def close(self):
        stop(self.process)


class PrivateSession:
    """A temporary home with its own XDG folders, its own D-Bus session and an unlocked keyring: what
    one device needs of its own. `env` is the environment for the device's processes."""

    def __init__(self, prefix, environment=None):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.root, "home")
        self.processes = []
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            # A sanitized build's stop shows where it happened; the web engine's false type reports
            # are suppressed.
            "UBSAN_OPTIONS": "print_stacktrace=1:suppressions="
            + os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "ubsan-suppressions.txt"),
        }
        env.update(environment or {})
        for folder in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[folder], exist_ok=True)
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        self.env = env

    def start_bus_and_keyring(self):
        self._start_bus(self.env)
        self._start_keyring(self.env)

    def state_path(self):
        return os.path.join(self.home, ".local/share/app.rorozavari.desktop/state.json")

    def _spawn(self, argv, env, **kwargs):
        process = subprocess.Popen(argv, env=env, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def _start_bus(self, env):
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        assert address, "dbus-daemon did not start"
        env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_keyring(self, env):
        keyring = self._spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"page-test-password")
        keyring.stdin.close()

        def owned():
            reply = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                env=env, capture_output=True, text=True)
            return "boolean true" in reply.stdout
        wait_until(owned, timeout=10, interval=0.1, message="the keyring on the test's bus")

    def close(self):
        for process in reversed(self.processes):
            stop(process)
        self.processes = []
        shutil.rmtree(self.root, ignore_errors=True)


class Device(PrivateSession):
    """One program instance with everything of its own, driven by its own WebDriver session."""

    def __init__(self, display, refuse=None, dialogs=None, zoom=None, hash_="", reduced_motion=False,
                 environment=None):
        if shutil.which("WebKitWebDriver") is None:
            pytest.skip("WebKitWebDriver is not installed (package webkit2gtk-driver)")
        assert PROGRAM, "RORO_PROGRAM must name the program"
        super().__init__("rorozavari-page-")
        self.command_log = os.path.join(self.root, "commands.log")
        self.driver = None
        self.driver_log = None
        LIVE_DEVICES.append(self)
        env = self.env
        env.update({
            "DISPLAY": display.name,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",  # the tests may run as root
            "ASAN_OPTIONS": "detect_leaks=0",  # GTK and WebKit keep process-lifetime allocations
            "RORO_AUTOMATION_COMMAND_LOG": self.command_log,
        })
        env.update(environment or {})
        if refuse:
            env["RORO_AUTOMATION_REFUSE"] = json.dumps(refuse)
        if dialogs is not None:
            script = os.path.join(self.root, "dialogs.txt")
            with open(script, "w") as out:
                out.write("\n".join(dialogs) + "\n")
            env["RORO_AUTOMATION_DIALOGS"] = script
        if zoom:
            env["RORO_AUTOMATION_ZOOM"] = str(zoom)
        if reduced_motion:
            # GTK's animation setting is what WebKitGTK reports as prefers-reduced-motion.
            settings = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
            os.makedirs(settings, exist_ok=True)
            with open(os.path.join(settings, "settings.ini"), "w") as out:
                out.write("[Settings]\ngtk-enable-animations=false\n")
        try:
            self.start_bus_and_keyring()
            self._start_session(env, hash_)
        except BaseException:
            self.close()
            raise

    def _start_session(self, env, hash_):
        port = free_port()
        self.driver_log = open(os.path.join(self.root, "driver.log"), "w")
        self._spawn(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env,
                    stdout=self.driver_log, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}"

        def ready():
            with urllib.request.urlopen(f"{url}/status", timeout=1) as answer:
                return json.load(answer)["value"]["ready"]
        wait_until(lambda: _quietly(ready), timeout=10, interval=0.1, message="WebKitWebDriver")
        options = Options()
        options.binary_location = PROGRAM
        options.add_argument("--automation")
        # The driver matches these against the name and version the program reports.
        options.set_capability("browserName", "Rorozavari")
        options.set_capability("browserVersion", "0.15.4")
        options._caps.pop("platform", None)
        self._session = (url, options, hash_)
        self._open_window()

    def _open_window(self):
        url, options, hash_ = self._session
        self.driver = webdriver.Remote(command_executor=url, options=options)
        self.driver.set_script_timeout(20)
        if hash_:
            self.driver.get(f"rorozavari://app/index.html#{hash_}")

    def restart(self, edit_state):
        """Closes the program, lets `edit_state` change its state file, and starts it again with the
        same home, keyring and driver: the way to give the backend records no command can make."""
        try:
            self.driver.quit()
        except WebDriverException:  # the driver may report the closing window as gone
            pass
        self.driver = None
        # The program is the driver's child; its state file is ours once it has gone.
        driver_pid = self.processes[-1].pid
        wait_until(lambda: not _children(driver_pid), timeout=15, interval=0.1, message="the program to exit")
        with open(self.state_path()) as source:
            state = json.load(source)
        edit_state(state)
        with open(self.state_path(), "w") as out:
            json.dump(state, out, indent=2)
        with open(self.command_log, "w"):
            pass
        self._open_window()

    # ---- page helpers ----

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, body, *args):
        """Runs an async function body (its arguments as `arguments`); its result, or the thrown text."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async function () {" + body + "}).apply(null, Array.from(arguments).slice(0, -1))"
            ".then(done, (error) => done({ thrown: String(error) }));", *args)

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def wait_for_startup(self):
        """Start-up has read the sharing status (the sidebar panel shows) and subscribed to all."""
        try:
            wait_until(lambda: self.commands().count("get_file_conflicts") >= 1, timeout=60,
                       message="start-up to reach its last list")
        except AssertionError as error:
            raise AssertionError(f"{error}; commands so far: {' '.join(self.commands())}; "
                                 f"driver log: {self.driver_log_tail()}") from None
        wait_until(lambda: not self.js("return document.getElementById('network-safety').classList.contains('hidden')"),
                   message="the sharing panel")

    def driver_log_tail(self, size=3000):
        if self.driver_log is None:
            return ""
        self.driver_log.flush()
        with open(self.driver_log.name, errors="replace") as log:
            return log.read()[-size:]

    def commands(self):
        try:
            with open(self.command_log) as log:
                return log.read().split()
        except FileNotFoundError:
            return []

    def deliver(self, event, payload):
        """Hands the page an event along the same path the window uses for the backend's events."""
        self.js("window.__rorozavariDeliver(arguments[0], arguments[1]);", event, payload)

    def toasts(self):
        return self.js("return Array.from(document.querySelectorAll('#toast-stack .toast'))"
                       ".map((t) => [t.querySelector('strong').textContent, t.querySelector('small')?.textContent ?? '']);")

    def wait_for_toast(self, title, timeout=10):
        return wait_until(lambda: next((t for t in self.toasts() if t[0] == title), None), timeout=timeout,
                          message=f"the notice {title!r}")

    def click_fresh(self, selector):
        """Clicks what `selector` finds, again when a periodic refresh redrew it in between."""
        def attempt():
            self.find(selector).click()
            return True
        wait_until(attempt, timeout=10, message=f"a click on {selector}")

    def click_until(self, selector, shown, attempts=3):
        """Clicks what `selector` finds until `shown()` holds, at most `attempts` times. On a loaded
        machine a click of the driver's is now and then lost (here about one menu click in 300, with
        no redraw of the button any more); a page that never answers the click still fails."""
        for _ in range(attempts):
            self.click_fresh(selector)
            try:
                return wait_until(shown, timeout=3, message=f"what a click on {selector} opens")
            except AssertionError:
                continue
        raise AssertionError(f"{attempts} clicks on {selector} opened nothing")

    def press(self, element_id):
        """Clicks a button through the page: a notice in the corner may cover it from the pointer."""
        self.js("document.getElementById(arguments[0]).click();", element_id)

    def invoke(self, command, args=None):
        """Calls a backend command the way the page does; fails the test when the command refuses."""
        answer = self.js_async("return await window.rorozavari.invoke(arguments[0], arguments[1]);", command, args or {})
        assert not (isinstance(answer, dict) and "thrown" in answer), (command, answer)
        return answer

    def page_state(self, expression):
        """An expression over the page's own copies (`page` of modules/core/state.js)."""
        return self.js_async(f"const {{ page }} = await import('/modules/core/state.js'); return {expression};")

    def texts(self, selector):
        return self.js("return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent.trim());",
                       selector)

    def modal_title(self):
        """The open dialog's heading, or None while no dialog is open."""
        return self.js("return document.getElementById('modal-backdrop').classList.contains('open')"
                       " ? document.getElementById('modal-title')?.textContent : null;")

    def wait_for_modal(self, title, timeout=15):
        wait_until(lambda: self.modal_title() == title, timeout=timeout, message=f"the dialog {title!r}")

    def show(self, view):
        self.find(f'.nav-item[data-view="{view}"]').click()
        wait_until(lambda: self.js(f"return document.getElementById('{view}-view').classList.contains('active')"),
                   message=f"the {view} view")

    def name_device(self, name):
        """Waits for start-up and answers the first-start dialog with `name`."""
        self.wait_for_startup()
        self.wait_for_modal("Name this device")
        self.js("document.getElementById('device-name-input').value = arguments[0];", name)
        self.find("#save-device-name").click()
        self.wait_for_toast("Device name saved")

    def screenshot(self, name, display=None):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, f"{name}.png")
        try:
            if self.driver.get_screenshot_as_file(path):
                return path
        except WebDriverException:
            pass
        return None

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if getattr(self, "driver_log", None):
            self.driver_log.close()
            self.driver_log = None
        if self in LIVE_DEVICES:
            LIVE_DEVICES.remove(self)
        super().close()


def pair_devices(first, second, policy="ask-every-time"):
    """Pairs two started devices through their backends, the way the pairing dialogs do: sharing on
    for both, a code from `first`, `second` pairs with it by address, and both confirm the one
    verification code (`first` through the request its page keeps). Each then lets the other send to
    it under `policy`. Answers the two device ids."""
    for device in (first, second):
        device.invoke("set_network_sharing", {"enabled": True, "minutes": 60})
    code = first.invoke("create_pairing_code")["code"]
    port = first.invoke("get_device_info")["listenPort"]
    outcome = second.invoke("pair_with_device", {"address": f"127.0.0.1:{port}", "code": code})
    asked = wait_until(lambda: first.page_state("page.pendingConnectionRequests[0] ?? null"), timeout=20,
                       message="the pairing request on the first device")
    assert asked["sas"] == outcome["sas"], "both devices compare one verification code"
    first.invoke("confirm_pairing", {"pendingId": asked["pendingId"], "sas": asked["sas"]})
    second.invoke("confirm_pairing", {"pendingId": outcome["pendingId"], "sas": outcome["sas"]})
    ids = [device.invoke("get_device_info")["id"] for device in (first, second)]
    for device, other in ((first, ids[1]), (second, ids[0])):
        device.invoke("configure_device_connection", {"id": other, "connectionMode": "both", "incomingPolicy": policy,
                                                      "allowFolderAccess": False})
        wait_until(lambda: device.page_state("page.pairedDevices.map((d) => d.id)") == [other],
                   message="the paired device in the page")
    return ids


def pause_live_job(device, moving):
    """Presses the live card's Pause as soon as it is usable (checks between files disable it for a
    moment), checks the paused card's texts, and answers its byte count half a second later."""
    wait_until(lambda: device.js("const b = document.getElementById('pause-button');"
                                 " if (b.disabled || b.dataset.paused === 'true') return false; b.click(); return true;"),
               timeout=30, interval=0.02, message=f"the {moving} to move data")
    wait_until(lambda: device.text("#pause-button") == "Resume", message="the pause to take")
    assert device.text(".live-label") == "PAUSED SAFELY"
    assert device.text("#progress-eta") == "Paused · estimate unavailable"
    assert device.text("#current-speed") == "—"
    time.sleep(0.5)
    return device.text("#progress-bytes")


@contextlib.contextmanager
def laptop_sending_to_desk(display, sources, laptop_name, desk_name):
    """Two paired windowed devices: the laptop's source dialogs answer `sources` in order, one each,
    the desk asks every time, and the desk is the laptop's chosen destination."""
    laptop = Device(display, dialogs=[json.dumps([str(path)]) for path in sources])
    desk = None
    try:
        desk = Device(display)
        laptop.name_device(laptop_name)
        desk.name_device(desk_name)
        desk_id, laptop_id = pair_devices(desk, laptop, policy="ask-every-time")
        laptop.click_fresh(f'#paired-device-list [data-peer-id="{desk_id}"]')
        assert laptop.wait_for_toast("Destination selected") == ["Destination selected", desk_name]
        yield {"laptop": laptop, "desk": desk, "desk_id": desk_id, "laptop_id": laptop_id,
               "inbox": desk.invoke("get_receive_folder")}
    finally:
        if desk is not None:
            desk.close()
        laptop.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed:
        for number, device in enumerate(LIVE_DEVICES, 1):
            report.sections.append((f"driver log of device {number} ({device.root})", device.driver_log_tail(8000)))


def _children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listing:
            found += listing.read().split()
    return found


def _quietly(check):
    try:
        return check()
    except Exception:
        return False


@pytest.fixture(scope="module")
def display():
    screen = Display()
    yield screen
    screen.close()


@pytest.fixture
def launch(display):
    """Starts program instances for one test and closes them after it."""
    started = []

    def start(**options):
        device = Device(display, **options)
        started.append(device)
        return device
    yield start
    for device in started:
        device.close()
