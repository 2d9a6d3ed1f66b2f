/*
 * Checks how a path is shown to the user, at two levels. First reveal_location runs against a
 * recorder, which tells whether it chose the folder call, the item call or a refusal. Then the
 * desktop implementation runs against a private message bus, with a file manager served from its
 * own thread and a shell script as the opener. The bus must be up before the file manager
 * connects, and its address is what steers the code under test to it. Calls recorded on the bus
 * and the file left by the script show which route was taken.
 */
#include "platform/reveal.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using roro::platform::LocationReveal;
using roro::platform::RevealOptions;

// The stream is closed on return, so a script written here can be started right away; Linux
// refuses to execute a file that is still open for writing.
void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Remembers what it was asked to show, as "item {path}" or "folder {path}".
class RecordingReveal final : public LocationReveal {
 public:
  roro::Status show_item(const fs::path &item) override {
    shown.push_back("item " + item.string());
    return {};
  }
  roro::Status show_folder(const fs::path &folder) override {
    shown.push_back("folder " + folder.string());
    return {};
  }
  std::vector<std::string> shown;
};

TEST(Reveal, ShowsFoldersAndSelectsEverythingElse) {
  roro_test::TempFolder temp;
  fs::create_directory(temp / "dir");
  write_file(temp / "file.txt", "x");
  fs::create_symlink(temp / "dir", temp / "dir-link");
  fs::create_symlink(temp / "file.txt", temp / "file-link");
  // The link's target is never created, so the link itself exists but following it finds nothing;
  // it must be refused just like a name that is absent.
  fs::create_symlink(temp / "gone", temp / "broken-link");
  struct Case {
    std::string name, shown;  // empty shown: the missing-item sentence
  };
  const Case cases[] = {
      {"dir", "folder"},         {"file.txt", "item"}, {"dir-link", "folder"},
      {"file-link", "item"},     {"gone", ""},          {"broken-link", ""},
  };
  for (const auto &c : cases) {
    // A new recorder for each case keeps the comparison below to the calls of this case alone.
    RecordingReveal reveal;
    auto status = roro::platform::reveal_location(reveal, temp / c.name);
    if (c.shown.empty()) {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), "That file or folder no longer exists") << c.name;
      EXPECT_TRUE(reveal.shown.empty()) << c.name;
    } else {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error();
      // The path must arrive as given, with links unresolved: "dir-link" expects "folder
      // {temp}/dir-link", not the path of "dir".
      EXPECT_EQ(reveal.shown, std::vector<std::string>{c.shown + " " + (temp / c.name).string()}) << c.name;
    }
  }
}

// Nothing on this bus is started on demand: only what a test puts there answers.
constexpr const char *kBusConfig = R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
)";

// A private message bus: dbus-daemon started for the test and stopped with it.
class PrivateBus {
 public:
  // Returns once the daemon has printed its address. When the daemon cannot be spawned the address
  // stays empty, and the fixture's SetUp ends the test on that.
  explicit PrivateBus(const fs::path &folder) {
    const std::string config = (folder / "bus.conf").string();
    write_file(config, kBusConfig);
    GError *error = nullptr;
    // With --nofork the daemon stays the direct child, so the destructor's kill and wait reach the
    // daemon itself.
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--nofork",
                               ("--config-file=" + config).c_str(), "--print-address", nullptr);
    if (daemon_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream *out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    // Blocks until a whole line arrives; a daemon that exits without printing gives null, which
    // leaves the address empty.
    char *line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    if (line != nullptr) address_ = line;
    g_free(line);
    g_object_unref(out);
  }
  ~PrivateBus() {
    if (daemon_ == nullptr) return;
    g_subprocess_force_exit(daemon_);
    // Waits for the killed process to be gone before its handle is released.
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }
  const std::string &address() const { return address_; }

 private:
  GSubprocess *daemon_ = nullptr;
  std::string address_;
};

constexpr const char *kFileManagerXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A file manager on the bus that records each call as "{method} {uri} ..." and answers it.
class FileManagerStandIn {
 public:
  // Waits for the serving thread's answer, so a test can make calls as soon as the object exists.
  // By then context_ and loop_ are set, which the destructor relies on.
  explicit FileManagerStandIn(const std::string &address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    EXPECT_TRUE(started.get()) << "the stand-in did not start";
  }
  ~FileManagerStandIn() {
    // The quit is queued on the loop's own context, so it also works when the loop has not begun
    // to run; a direct g_main_loop_quit before g_main_loop_run would be lost.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop *>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }
  // Returns a copy made under the lock, because on_call appends from the serving thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection *, const char *, const char *, const char *, const char *method,
                      GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self) {
    GVariantIter *uris = nullptr;
    const char *startup_id = nullptr;
    // The iterator is allocated and must be freed, while "&s" strings are borrowed from parameters
    // and must not be.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    std::string call = method;
    const char *uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) call += std::string(" ") + uri;
    g_variant_iter_free(uris);
    auto *stand_in = static_cast<FileManagerStandIn *>(self);
    {
      // Recorded before the reply goes out, so a caller that has its answer is sure to find the
      // call in calls().
      std::lock_guard lock(stand_in->mutex_);
      stand_in->calls_.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Body of the serving thread: it creates the context and loop, connects, exports the object,
  // takes the name, reports the outcome through ready and then dispatches calls until told to
  // quit.
  void serve(const std::string &address, std::promise<bool> &ready) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Must come before the connection and the registration: GDBus delivers method calls to the
    // context that is the thread's default when the object is registered.
    g_main_context_push_thread_default(context_);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
    bool started = bus != nullptr && node != nullptr;
    if (started) {
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      started = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr) != 0;
      // The name is requested after the object is registered, so nobody who finds the name can
      // meet a missing object.
      GVariant *owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      started = started && owned != nullptr;
      if (owned != nullptr) g_variant_unref(owned);
    }
    // Calls that arrive between this and g_main_loop_run wait in the context and are dispatched
    // once the loop runs.
    ready.set_value(started);
    if (started) g_main_loop_run(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An opener script that writes its argument count and each argument on a line of its own.
class RecordingOpener {
 public:
  // The script writes to a ".part" file and then renames it, so a poll for the record never sees
  // half of it. One argument /a/b gives "1\n/a/b\n". The folder's path must hold no single quote,
  // since the script quotes it that way.
  explicit RecordingOpener(const fs::path &folder) : program_(folder / "opener"), record_(folder / "opened") {
    write_file(program_, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record_.string() +
                             ".part'\nmv '" + record_.string() + ".part' '" + record_.string() + "'\n");
    fs::permissions(program_, fs::perms::owner_all);
  }
  std::string program() const { return program_.string(); }
  // What the opener was started with, or "" when it did not run within a few seconds.
  std::string wait_for_record() const {
    // At most 500 pauses of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = fs::exists(record_) ? read_file(record_) : "";
    // Taking the record away makes the next wait answer for a later run only; removing an absent
    // file is not an error.
    fs::remove(record_);
    return text;
  }
  // Looks once without waiting, so the caller must first give a started opener time to finish.
  bool ran() const { return fs::exists(record_); }

 private:
  fs::path program_, record_;
};

class IntegrationReveal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty());
    fs::create_directories(folder_);
    write_file(item_, "x");
  }
  // Declared first because the bus, the opener and the paths below are built from it; it is also
  // destroyed last, after the daemon has stopped.
  roro_test::TempFolder temp_;
  PrivateBus bus_{temp_.path()};
  RecordingOpener opener_{temp_.path()};
  // A leading dash, spaces and a non-ASCII letter test both the URI escaping and the passing of
  // the path as a single argument.
  fs::path folder_ = temp_ / "-odd name é";
  fs::path item_ = folder_ / "a file.txt";
};

TEST_F(IntegrationReveal, AsksTheFileManagerWithFileUris) {
  FileManagerStandIn file_manager(bus_.address());
  auto reveal = roro::platform::desktop_location_reveal(RevealOptions{bus_.address(), opener_.program()});
  ASSERT_TRUE(reveal->show_item(item_).ok());
  ASSERT_TRUE(reveal->show_folder(folder_).ok());
  // Each space becomes %20, and é becomes its two UTF-8 bytes, %C3%A9. The temporary folder's own
  // path is added unescaped, so it must need no escaping.
  std::string folder_uri = "file://" + temp_.path().string() + "/-odd%20name%20%C3%A9";
  EXPECT_EQ(file_manager.calls(),
            (std::vector<std::string>{"ShowItems " + folder_uri + "/a%20file.txt", "ShowFolders " + folder_uri}));
  // Gives an opener started by mistake the time to leave its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opener_.ran()) << "the opener runs only when no file manager answers";
}

TEST_F(IntegrationReveal, WithoutAFileManagerTheOpenerGetsTheFolderAsOneArgument) {
  const std::string unreachable = "unix:path=" + (temp_ / "no-bus").string();
  // Two ways to have no file manager: a working bus where nobody owns the name, and an address
  // that nothing listens on.
  for (const auto &address : {bus_.address(), unreachable}) {
    auto reveal = roro::platform::desktop_location_reveal(RevealOptions{address, opener_.program()});
    ASSERT_TRUE(reveal->show_item(item_).ok()) << address;
    // For an item the opener receives the containing folder, not the file, hence the same record
    // as for show_folder below.
    EXPECT_EQ(opener_.wait_for_record(), "1\n" + folder_.string() + "\n") << address;
    ASSERT_TRUE(reveal->show_folder(folder_).ok()) << address;
    EXPECT_EQ(opener_.wait_for_record(), "1\n" + folder_.string() + "\n") << address;
  }
}

TEST_F(IntegrationReveal, AnOpenerThatCannotStartGivesTheSystemText) {
  const std::string unreachable = "unix:path=" + (temp_ / "no-bus").string();
  struct Case {
    std::string opener, sentence;
  };
  // Written without execute permission, so this one fails with EACCES rather than ENOENT. The
  // other two are an absolute path and a bare name, neither of which exists.
  write_file(temp_ / "not-executable", "#!/bin/sh\n");
  const Case cases[] = {
      {(temp_ / "missing").string(), "No such file or directory (os error 2)"},
      {"roro-no-such-opener", "No such file or directory (os error 2)"},
      {(temp_ / "not-executable").string(), "Permission denied (os error 13)"},
  };
  for (const auto &c : cases) {
    auto reveal = roro::platform::desktop_location_reveal(RevealOptions{unreachable, c.opener});
    auto status = reveal->show_folder(folder_);
    ASSERT_FALSE(status.ok()) << c.opener;
    EXPECT_EQ(status.error(), c.sentence) << c.opener;
  }
}

}  // namespace
