// The real program in its window, under an Xvfb that the test starts on a free display. The page
// is probed through the program's RORO_UI_PROBE hook (see desktop/shell/app.hpp).
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/shell/profile_presence.hpp"
#include "state/instance_lock.hpp"

namespace {

// Waits for the page to show the version it asked the backend for, then checks what the page
// can and cannot do.
constexpr const char *kPageProbe = R"js(
const deadline = Date.now() + 20000;
const version = () => document.getElementById('app-version').textContent;
while (version() === 'v.\u2014' && Date.now() < deadline) {
  await new Promise((resolve) => setTimeout(resolve, 50));
}
let violations = 0;
document.addEventListener('securitypolicyviolation', () => { violations += 1; });
const inline = document.createElement('script');
inline.textContent = 'window.inlineScriptRan = true;';
document.body.appendChild(inline);
await new Promise((resolve) => setTimeout(resolve, 300));
const rejection = (promise) => promise.then(() => 'resolved', (error) => error);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const received = [];
const unsubscribe = await window.rorozavari.listen('ui-test-event', (message) => received.push(message));
await window.rorozavari.listen('other-event', (message) => received.push(message));
while (received.length < 2 && Date.now() < deadline) await sleep(50);
unsubscribe();
const receivedBeforeUnsubscribe = received.length;
await sleep(400);
const storedBefore = localStorage.getItem('ui-test-key');
localStorage.setItem('ui-test-key', 'kept');
location.href = 'https://example.com/';
await new Promise((resolve) => setTimeout(resolve, 300));
return {
  version: version(),
  inlineScriptRan: window.inlineScriptRan === true,
  violations,
  unknownCommand: await rejection(window.rorozavari.invoke('get_app_versions')),
  badArgument: await rejection(window.rorozavari.invoke('set_keep_awake', { enabled: 'yes' })),
  powerStatus: await window.rorozavari.invoke('get_power_status'),
  firstEvent: received[0],
  sequences: received.map((message) => message.payload.sequence),
  eventsAfterUnsubscribe: received.length - receivedBeforeUnsubscribe,
  storedBefore,
  location: location.href,
};
)js";

// Returns a folder under the build tree, created with its parents when missing, so a snapshot
// outlives the temporary home that TearDown deletes.
std::string test_artifacts() {
  auto folder = std::filesystem::path(RORO_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(folder);
  return folder.string();
}

// Gives each test its own X server, D-Bus session bus, keyring and home folder, and starts the
// real program against them. SetUp runs in dependency order: the keyring needs the bus address and
// the home, and the program needs all four. The tests then either run the program to its end or
// keep it running while they look at its window or its bus name. The program's standard output is
// the result they parse, and TearDown stops the helpers and deletes the home.
class UiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *xvfb = g_find_program_in_path("Xvfb");
    // A skip or a failed assertion here keeps the test body from running, but gtest still calls
    // TearDown, which therefore has to cope with a half-built fixture.
    if (xvfb == nullptr) GTEST_SKIP() << "Xvfb is not installed";
    g_free(xvfb);
    // -displayfd makes Xvfb choose a free display and print its number once it accepts clients.
    const char *argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten",
                          "tcp", nullptr};
    // Standard output is piped because -displayfd 1 writes the display number there.
    xvfb_ = g_subprocess_newv(argv,
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                              nullptr);
    ASSERT_NE(xvfb_, nullptr);
    GDataInputStream *lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(xvfb_));
    // The read blocks until a full line or the end of the stream, so no polling is needed. An Xvfb
    // that exits early closes the pipe and gives null.
    char *line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    g_object_unref(lines);
    ASSERT_NE(line, nullptr) << "Xvfb did not report a display";
    // Xvfb prints the bare number; a reported 1 becomes the display name ":1".
    display_ = std::string(":") + line;
    g_free(line);
    // Has to come before the keyring and the program, since both are handed the address that this
    // call stores.
    session_bus_ = start_session_bus();
    ASSERT_FALSE(session_bus_address_.empty()) << "dbus-daemon did not start";
    char *home = g_dir_make_tmp("rorozavari-ui-XXXXXX", nullptr);
    ASSERT_NE(home, nullptr);
    home_ = home;
    g_free(home);
    // Needs home_ as well as the bus address, because the keyring's files go under the temporary
    // home.
    keyring_ = start_keyring();
    // Spawning returns before the daemon has claimed its bus name, so this waits for the name
    // instead of only checking the process.
    ASSERT_TRUE(keyring_owns_secrets()) << "gnome-keyring did not start on the test's bus";
  }

  // The program keeps its device key in the Secret Service: an unlocked keyring of its own on the
  // test's bus, with its files under the temporary home. The password arrives on standard input.
  GSubprocess *start_keyring() {
    GSubprocessLauncher *launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // These variables are set on the launcher, so they reach this child only and leave the test
    // process's own environment alone.
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", session_bus_address_.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "HOME", home_.c_str(), TRUE);
    // The same data folder that start_program() gives the program, so nothing is read from or
    // written to the real user's keyrings.
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home_ + "/data").c_str(), TRUE);
    const char *argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
    GSubprocess *keyring = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
    g_object_unref(launcher);
    if (keyring == nullptr) return nullptr;
    GOutputStream *input = g_subprocess_get_stdin_pipe(keyring);
    // 16 is the length of the password without its terminating zero, which must not become part of
    // it.
    g_output_stream_write_all(input, "ui-test-password", 16, nullptr, nullptr, nullptr);
    // Closing the pipe marks the end of the password; without it the daemon would go on waiting
    // for input.
    g_output_stream_close(input, nullptr, nullptr);
    return keyring;
  }

  // Asks the bus up to 200 times, 50 ms apart, so it gives up after about ten seconds of waiting.
  // It answers false at once when the keyring did not start or the bus cannot be reached.
  bool keyring_owns_secrets() {
    if (keyring_ == nullptr) return false;
    // Connects by address because the test process's own session bus, if it has one, is a
    // different bus. The message-bus flag makes GIO register with the daemon, which it requires
    // before it accepts method calls.
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        session_bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool owned = false;
    for (int attempt = 0; attempt < 200 && !owned; ++attempt) {
      // NameHasOwner only looks the name up and does not start a service for it, so a positive
      // answer means a running process holds the name.
      GVariant *reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      // A failed call gives null and counts as "not yet", so the loop tries again.
      if (reply != nullptr) {
        // GLib writes a gboolean, which is an int, through this pointer; a C++ bool would be too
        // small to receive it.
        gboolean has_owner = FALSE;
        g_variant_get(reply, "(b)", &has_owner);
        g_variant_unref(reply);
        owned = has_owner;
      }
      if (!owned) g_usleep(50 * 1000);
    }
    g_object_unref(bus);
    return owned;
  }

  // Without a session bus of its own, GIO would autolaunch one for the display, and it and the
  // accessibility services it starts would outlive the test.
  GSubprocess *start_session_bus() {
    // --nofork keeps the daemon as the direct child, so stop() ends the bus itself and not a
    // launcher that has already exited. --print-address=1 writes the address to the piped standard
    // output.
    const char *argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    GSubprocess *daemon = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
    if (daemon == nullptr) return nullptr;
    GDataInputStream *lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon));
    char *line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    g_object_unref(lines);
    // With no line the address stays empty, and SetUp asserts on that. The process is still
    // returned, so TearDown can stop it.
    if (line != nullptr) session_bus_address_ = line;
    g_free(line);
    return daemon;
  }

  // Kills the process, waits until it is gone, then drops the reference. Null is accepted because
  // SetUp may have ended before starting it.
  static void stop(GSubprocess *process) {
    if (process == nullptr) return;
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(process);
  }

  void TearDown() override {
    // The reverse of the start order: the keyring goes before the bus it is connected to. The home
    // is deleted last, when the keyring can no longer write files into it.
    stop(keyring_);
    stop(session_bus_);
    stop(xvfb_);
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Starts the program with the probe; it closes its window once the probe has run.
  GSubprocess *start_program(const std::string &snapshot, const char *probe = kPageProbe) {
    // Only standard output is captured, since the tests parse it. Standard error is inherited, so
    // the program's messages show up in the test's own log.
    GSubprocessLauncher *launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    // Set on top of the inherited environment. The HOME and XDG entries keep every run inside the
    // temporary home, and runs within one test share them, which the storage and second-start
    // checks depend on. XDG_DATA_HOME has to agree with app_data().
    const std::pair<const char *, std::string> environment[] = {
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", session_bus_address_},
        {"HOME", home_},
        {"XDG_DATA_HOME", home_ + "/data"},
        {"XDG_CACHE_HOME", home_ + "/cache"},
        {"XDG_CONFIG_HOME", home_ + "/config"},
        {"NO_AT_BRIDGE", "1"},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},  // the tests run as root
        {"ASAN_OPTIONS", "detect_leaks=0"},  // GTK and WebKit keep process-lifetime allocations
        {"RORO_UI_PROBE", probe},
        {"RORO_UI_SNAPSHOT", snapshot},
        {"RORO_UI_TEST_EVENT", "ui-test-event"},
    };
    for (const auto &[name, value] : environment) {
      g_subprocess_launcher_setenv(launcher, name, value.c_str(), TRUE);
    }
    // The timeout command ends a hung program after 120 seconds and exits with 124, so a stuck
    // page shows up as a wrong exit code and does not block the test for good.
    const char *argv[] = {"timeout", "120", RORO_PROGRAM, nullptr};
    GSubprocess *program = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
    g_object_unref(launcher);
    return program;
  }

  // Waits for the program to end; answers its standard output and sets `exit_code`.
  static std::string finish_program(GSubprocess *program, int &exit_code) {
    // A program that never started leaves `exit_code` as the caller set it.
    if (program == nullptr) return "";
    char *out = nullptr;
    // Reads the pipe to its end and waits for the exit, so a long output cannot fill the pipe and
    // stall the program. The exit status below may be read only after that.
    g_subprocess_communicate_utf8(program, nullptr, nullptr, &out, nullptr, nullptr);
    exit_code = g_subprocess_get_exit_status(program);
    // Takes over the caller's reference; `program` must not be used after this call.
    g_object_unref(program);
    std::string text = out != nullptr ? out : "";
    g_free(out);
    return text;
  }

  // For runs that need no look at the window from outside while it is open.
  std::string run_program(const std::string &snapshot, int &exit_code) {
    return finish_program(start_program(snapshot), exit_code);
  }

  // Standard output of a command line, or "" when it fails.
  static std::string output_of(const std::string &command) {
    char *out = nullptr;
    char *errors = nullptr;
    gint status = -1;
    bool ran = g_spawn_command_line_sync(command.c_str(), &out, &errors, &status, nullptr);
    // `status` is a wait status, which is 0 only for a normal exit with code 0. The output of a
    // command that failed is dropped, even when it printed something.
    std::string text = ran && status == 0 && out != nullptr ? out : "";
    g_free(out);
    g_free(errors);
    return text;
  }

  // The size hints and icon of the main window, read with xprop while it is open. The main
  // window is the "Rorozavari" window of class "app.rorozavari.desktop"; GDK's hidden leader
  // window has the same title.
  std::string window_size_hints() const {
    const std::string marker = "\"Rorozavari\": (\"app.rorozavari.desktop\"";
    // Up to 400 looks with 50 ms between them, so at least 20 seconds before it gives up, plus the
    // time the commands take.
    for (int attempt = 0; attempt < 400; ++attempt) {
      std::string tree = output_of("xwininfo -display " + display_ + " -root -tree");
      auto found = tree.find(marker);
      if (found != std::string::npos) {
        // When the match is on the very first line, rfind gives npos, and adding 1 wraps that to
        // 0, the start of the text.
        auto line_start = tree.rfind('\n', found) + 1;
        auto id_start = tree.find_first_not_of(' ', line_start);
        // The id is the first word of the line: from `     0x400003 "Rorozavari": (...` this takes
        // "0x400003".
        std::string id = tree.substr(id_start, tree.find(' ', id_start) - id_start);
        std::string hints =
            output_of("xprop -display " + display_ + " -id " + id + " WM_NORMAL_HINTS _NET_WM_ICON");
        // The window can be in the tree before its size hints are set, so a reply without a
        // minimum size counts as "not yet" and the search starts over.
        if (hints.find("minimum size") != std::string::npos) return hints;
      }
      g_usleep(50 * 1000);
    }
    return "";
  }

  // The program's data folder as seen from the test, following the XDG_DATA_HOME that
  // start_program() sets. Tests use it to plant a state file, to hold the profile's lock and to
  // derive the profile's bus name.
  std::filesystem::path app_data() const { return std::filesystem::path(home_) / "data" / "app.rorozavari.desktop"; }

  // Whether `name` has an owner on the test's bus, looked at every 50 ms for up to 30 seconds.
  bool bus_name_appears(const std::string &name) const {
    // A connection of its own to the test's bus, opened by address for the same reason as in
    // keyring_owns_secrets().
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        session_bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool owned = false;
    for (int attempt = 0; attempt < 600 && !owned; ++attempt) {
      GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // No reply is treated like "no owner" and asked again.
      if (reply != nullptr) {
        gboolean has_owner = FALSE;
        g_variant_get(reply, "(b)", &has_owner);
        g_variant_unref(reply);
        owned = has_owner;
      }
      if (!owned) g_usleep(50 * 1000);
    }
    g_object_unref(bus);
    return owned;
  }

  // The three helper processes stay null until SetUp starts them, which is how stop() tells what
  // there is to end.
  GSubprocess *xvfb_ = nullptr;
  GSubprocess *session_bus_ = nullptr;
  GSubprocess *keyring_ = nullptr;
  // Filled in by start_session_bus() from the daemon's first output line; empty means that the bus
  // did not start.
  std::string session_bus_address_;
  std::string display_;
  // Root of the data, cache and config folders. It stays empty until SetUp has made the folder,
  // and TearDown deletes nothing while it is empty.
  std::string home_;
};

// Reads width and height straight from the header. A PNG starts with an 8-byte signature, then the
// length and type of the IHDR chunk at 4 bytes each, so the width is at byte 16 and the height at
// byte 20. A missing, short or foreign file gives {0, 0}.
std::pair<unsigned, unsigned> png_size(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned value = 0;
    // Big-endian, so each step shifts the earlier bytes up: 00 00 05 28 becomes 5 * 256 + 40 =
    // 1320. The cast keeps bytes of 0x80 and above from being sign-extended into the result.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

TEST_F(UiWindow, PageTalksToTheBackendUnderItsPolicy) {
  const std::string snapshot = test_artifacts() + "/main-window.png";
  // A picture left by an earlier test run would otherwise satisfy the size check at the end.
  std::filesystem::remove(snapshot);
  int exit_code = -1;
  // Started and finished in two steps, because the window's hints can be read only while the probe
  // still holds the window open.
  GSubprocess *program = start_program(snapshot);
  ASSERT_NE(program, nullptr);
  gchar *xprop = g_find_program_in_path("xprop");  // xprop and xwininfo come together
  std::string hints = xprop != nullptr ? window_size_hints() : "";
  std::string output = finish_program(program, exit_code);
  ASSERT_EQ(exit_code, 0) << output;
  if (xprop == nullptr) {
    std::printf("xprop is not installed: the window's title and minimum size are not checked\n");
  } else {
    EXPECT_NE(hints.find("program specified minimum size: 980 by 680"), std::string::npos) << hints;
    EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << "the window's icon";
  }
  g_free(xprop);
  // Parsing without exceptions gives a discarded value for bad input, so the next assertion fails
  // and prints the raw output.
  auto page = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(page.is_object()) << output;

  EXPECT_EQ(page["version"], "v.0.15.4");
  EXPECT_EQ(page["inlineScriptRan"], false);
  // At least one, because only the blocked inline script is certain to be reported.
  EXPECT_GE(page["violations"].get<int>(), 1);
  EXPECT_EQ(page["unknownCommand"], "Command get_app_versions not found");
  EXPECT_EQ(page["badArgument"],
            "invalid args `enabled` for command `set_keep_awake`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(page["powerStatus"], nlohmann::json({{"enabled", false}, {"active", false}, {"error", nullptr}}));
  // Emitted from a worker thread, delivered on the main thread, gone after unsubscribing.
  EXPECT_EQ(page["firstEvent"]["event"], "ui-test-event");
  EXPECT_EQ(page["firstEvent"]["payload"]["from"], "worker");
  const auto &sequences = page["sequences"];
  ASSERT_GE(sequences.size(), 2u) << page.dump();
  // Compares neighbours and not fixed numbers, because the page may subscribe after the first
  // events were sent: 3, 4, 5 passes, while 3, 5 or 4, 3 fails.
  for (std::size_t i = 1; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i].get<int>(), sequences[i - 1].get<int>() + 1) << "in order, none lost";
  }
  // The probe waits another 400 ms after unsubscribing, which gives late events time to show up.
  EXPECT_EQ(page["eventsAfterUnsubscribe"], 0);
  // The home is new for this test, so the key cannot exist yet. The probe reads it before writing
  // "kept", which the second run below then finds.
  EXPECT_EQ(page["storedBefore"], nullptr);
  EXPECT_EQ(page["location"], "rorozavari://app/index.html#transfer") << "navigation away is refused";
  EXPECT_EQ(png_size(snapshot), std::make_pair(1320u, 860u)) << snapshot;

  // Local storage outlives the process.
  std::string second = run_program(snapshot, exit_code);
  ASSERT_EQ(exit_code, 0) << second;
  EXPECT_EQ(nlohmann::json::parse(second, nullptr, false)["storedBefore"], "kept") << second;
}

// Keeps the window open for eight seconds, then answers.
constexpr const char *kWaitingProbe = R"js(
await new Promise((resolve) => setTimeout(resolve, 8000));
return { stillOpen: true };
)js";

TEST_F(UiWindow, ASecondStartOnTheProfileHandsOverToTheRunningWindow) {
  GSubprocess *first = start_program("", kWaitingProbe);
  ASSERT_NE(first, nullptr);
  // The second start may only begin once the first has claimed the name; otherwise the two would
  // race for the profile.
  ASSERT_TRUE(bus_name_appears(roro::desktop::profile_bus_name(app_data()))) << "the first start never claimed its profile";

  int second_exit = -1;
  // This start gets the full page probe, yet has to print only the sentence below, which shows
  // that it never opened a page of its own. It has to reach the first program within the eight
  // seconds that its window stays open.
  std::string second = finish_program(start_program(""), second_exit);
  EXPECT_EQ(second_exit, 0) << second;
  EXPECT_EQ(second, "Rorozavari is already running for this profile; its window was brought forward.\n");

  int first_exit = -1;
  // The first program's probe has to run to its end, so being brought forward neither closed nor
  // reloaded its page.
  std::string output = finish_program(first, first_exit);
  EXPECT_EQ(first_exit, 0) << output;
  EXPECT_EQ(nlohmann::json::parse(output, nullptr, false), nlohmann::json({{"stillOpen", true}})) << output;
}

// Probed, the failure window prints what it shows and closes itself.
TEST_F(UiWindow, AFailedStartIsShownInAWindow) {
  // A damaged state file with no backup.
  std::filesystem::create_directories(app_data());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // program starts.
  std::ofstream(app_data() / "state.json") << "{ damaged";
  int exit_code = -1;
  auto shown = nlohmann::json::parse(run_program("", exit_code), nullptr, false);
  EXPECT_EQ(exit_code, 101);
  ASSERT_TRUE(shown.contains("startupFailure")) << shown.dump();
  // Only the start of the sentence is fixed here; what follows the colon is not compared.
  EXPECT_TRUE(shown["startupFailure"]["sentence"].get<std::string>().starts_with(
      "Rorozavari state is damaged and was not overwritten: "))
      << shown.dump();
  EXPECT_EQ(shown["startupFailure"]["advice"],
            "Rorozavari left its saved state as it was. Follow the advice above, then start Rorozavari again.");

  // The profile held by a program that does not answer on the bus.
  std::filesystem::remove(app_data() / "state.json");
  // The test process itself holds the lock but owns no bus name, so the program finds the profile
  // taken and nobody to hand over to. `held` has to live until the program has ended, or the lock
  // would be released too early.
  auto held = roro::state::take_instance_lock(app_data());
  // Two separate conditions: the attempt itself worked, and it did obtain the lock.
  ASSERT_TRUE(held.ok() && held->has_value());
  shown = nlohmann::json::parse(run_program("", exit_code), nullptr, false);
  EXPECT_EQ(exit_code, 101);
  EXPECT_EQ(shown["startupFailure"]["sentence"], roro::state::instance_refused_text(app_data())) << shown.dump();
  // The damaged file was removed above, so a state.json found now could only have been written by
  // the refused start.
  EXPECT_FALSE(std::filesystem::exists(app_data() / "state.json")) << "the refused start loaded the state";
}

}  // namespace
