// The sleep inhibitor against a logind stand-in (python3-dbusmock's logind template) on a private
// bus that the test starts and points DBUS_SYSTEM_BUS_ADDRESS at.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "power/keep_awake.hpp"

namespace {

using namespace std::chrono_literals;

// An absolute path: SetUp tests this very file and start_logind spawns it, so PATH cannot select
// another interpreter.
constexpr const char *kPython = "/usr/bin/python3";

// Polls every 50 ms. The check after the loop catches a condition that came true during the last
// sleep, and a slow condition can stretch the wait past the limit.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class PrivateBus {
 public:
  PrivateBus() {
    // --nofork keeps the daemon a direct child that can be killed and waited for;
    // --print-address=1 sends the address to stdout, which is the pipe read below.
    const char *argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    daemon_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
    if (daemon_ == nullptr) return;
    GDataInputStream *lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    // Blocks until the daemon prints its address or closes the pipe. In the second case the line
    // is null and address_ stays empty.
    char *line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    if (line != nullptr) address_ = line;
    g_free(line);
    g_object_unref(lines);
  }
  ~PrivateBus() {
    stop_logind();
    if (daemon_ != nullptr) {
      g_subprocess_force_exit(daemon_);
      g_subprocess_wait(daemon_, nullptr, nullptr);
      g_object_unref(daemon_);
    }
  }

  const std::string &address() const { return address_; }

  bool start_logind() {
    GSubprocessLauncher *launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    const char *argv[] = {kPython, "-m", "dbusmock", "--system", "--template", "logind", nullptr};
    logind_ = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
    g_object_unref(launcher);
    return logind_ != nullptr && eventually([&] { return inhibitors() >= 0; });
  }

  void stop_logind() {
    if (logind_ == nullptr) return;
    g_subprocess_force_exit(logind_);
    g_subprocess_wait(logind_, nullptr, nullptr);
    // Also nulls the pointer, so a later call, such as the destructor's, returns at the top.
    g_clear_object(&logind_);
  }

  // The stand-in's live inhibitors as (what, who, why, mode), or -1 when it does not answer.
  int inhibitors(std::string *first = nullptr) const {
    // The message bus flag makes GLib send the Hello call that a bus daemon expects before any
    // other message.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *bus =
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
    if (bus == nullptr) return -1;
    // A missing service, a reply of another type or 2000 ms without an answer all give null and so
    // -1, which keeps one poll from hanging.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return -1;
    GVariant *list = g_variant_get_child_value(reply, 0);
    int count = static_cast<int>(g_variant_n_children(list));
    if (first != nullptr && count > 0) {
      const char *what, *who, *why, *mode;
      // The & formats borrow text owned by the reply, so it is copied into first before the unrefs
      // below.
      g_variant_get_child(list, 0, "(&s&s&s&suu)", &what, &who, &why, &mode, nullptr, nullptr);
      *first = std::string(what) + "|" + who + "|" + why + "|" + mode;
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return count;
  }

 private:
  GSubprocess *daemon_ = nullptr;
  GSubprocess *logind_ = nullptr;
  std::string address_;
};

// The bus is a member, so each test gets its own. logind is not started here, which lets a test
// begin on a bus without it.
class IntegrationLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_file_test(kPython, G_FILE_TEST_IS_EXECUTABLE) == FALSE) GTEST_SKIP() << "no " << kPython;
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old != nullptr) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  PrivateBus bus_;
  std::optional<std::string> saved_;
};

TEST_F(IntegrationLogind, InhibitorIsHeldExactlyWhileAnActivityNeedsIt) {
  ASSERT_TRUE(bus_.start_logind()) << "the logind stand-in did not come up";
  auto keep_awake = roro::power::KeepAwake::create(true);
  {
    // Lives in an inner block so that the activity ends while keep_awake is still alive; the
    // release is then not just a side effect of destroying KeepAwake.
    auto guard = keep_awake->begin_activity("job-1", "Local");
    EXPECT_EQ(bus_.inhibitors(), 0);
    keep_awake->update_activity("job-1", "Local", "Transferring");
    std::string inhibitor;
    EXPECT_EQ(bus_.inhibitors(&inhibitor), 1);
    EXPECT_EQ(inhibitor, "sleep|Rorozavari|Rorozavari active file transfer|block");
    EXPECT_TRUE(keep_awake->status().active);
    keep_awake->update_activity("job-1", "Local", "Checking");
    EXPECT_EQ(bus_.inhibitors(), 1) << "a second status update takes no second inhibitor";
  }
  // The guard is gone: the descriptor is closed and logind drops the inhibitor.
  EXPECT_TRUE(eventually([&] { return bus_.inhibitors() == 0; }));
  EXPECT_FALSE(keep_awake->status().active);
}

TEST_F(IntegrationLogind, WithoutLogindTheStatusShowsTheErrorUntilTheNeedEnds) {
  int attempts = 0;
  // Wraps the real call to count attempts, because the inhibitor count cannot tell a failed
  // attempt from none.
  auto keep_awake = roro::power::KeepAwake::create(true, [&attempts] {
    ++attempts;
    return roro::power::acquire_logind_inhibitor();
  });
  auto guard = keep_awake->begin_activity("job-2", "Local");
  keep_awake->update_activity("job-2", "Local", "Transferring");
  auto status = keep_awake->status();
  EXPECT_FALSE(status.active);
  ASSERT_TRUE(status.error.has_value());
  EXPECT_NE(status.error->find("org.freedesktop.login1"), std::string::npos) << *status.error;

  // logind can be reached from here on, so the unchanged attempt count shows that a retry waits
  // for a new need, not for the service to return.
  ASSERT_TRUE(bus_.start_logind());
  keep_awake->update_activity("job-2", "Local", "Transferring");
  EXPECT_EQ(attempts, 1) << "no retry while the same need lasts";
  EXPECT_EQ(bus_.inhibitors(), 0);

  keep_awake->update_activity("job-2", "Local", "Waiting");
  keep_awake->update_activity("job-2", "Local", "Transferring");
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(keep_awake->status().active);
  EXPECT_EQ(bus_.inhibitors(), 1);
}

TEST_F(IntegrationLogind, UnreachableBusIsAnError) {
  // Replaces the address from SetUp with a socket path that does not exist. Here connecting itself
  // fails, whereas in the test above the bus answers and only the service is missing.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/rorozavari-test-bus", 1);
  auto request = roro::power::acquire_logind_inhibitor();
  ASSERT_FALSE(request.ok());
  EXPECT_FALSE(request.error().empty());
}

}  // namespace
