/*
 * Shows a path in the desktop's file manager, over D-Bus if possible and through an opener program
 * otherwise. The path is checked first, and whether it is a folder decides which of the two show
 * calls is made. Both calls make the path absolute, try the bus on a connection opened for that
 * one request, and start the opener if the bus attempt gives false. Bus failures are only logged;
 * the caller sees an error only if the opener cannot be started.
 */
#include "platform/reveal.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "runtime/log.hpp"
#include "platform/log_target.hpp"

extern char **environ;

namespace roro::platform {
namespace {

constexpr const char *kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char *kFileManagerPath = "/org/freedesktop/FileManager1";
// Long enough for the bus to start a file manager that is not running yet.
constexpr int kCallTimeoutMs = 5000;

struct GErrorRelease {
  void operator()(GError *error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, GErrorRelease>;

std::string error_message(GError *error) { return error != nullptr ? error->message : "unknown error"; }

// Falls back to the path as given when the current folder cannot be determined. Links are not
// resolved, so the user sees the location by the name they chose.
std::filesystem::path absolute_form(const std::filesystem::path &path) {
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute;
}

// A connection we own a reference to: the shared session bus, or a private one to `address`.
class BusConnection {
 public:
  explicit BusConnection(const std::string &address) : private_(!address.empty()) {
    GError *error = nullptr;
    if (private_) {
      // A connection made by address needs both flags: one runs the client side of the
      // authentication, the other registers with the message bus, which a bus requires before it
      // passes on calls.
      auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    } else {
      connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    }
    // Frees the error after it has been logged; with no error the pointer is null and the deleter
    // does not run.
    OwnedError owned(error);
    if (connection_ == nullptr) log::info(kLogTarget, "no session bus: " + error_message(error));
  }
  ~BusConnection() {
    if (connection_ == nullptr) return;
    // Only a private connection is closed. The session connection is shared by the whole process,
    // so closing it would cut off its other users; dropping our reference is enough.
    if (private_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  BusConnection(const BusConnection &) = delete;
  BusConnection &operator=(const BusConnection &) = delete;

  GDBusConnection *get() const { return connection_; }

 private:
  bool private_;
  GDBusConnection *connection_ = nullptr;
};

// Calls ShowItems or ShowFolders with the one path; false when nothing on the bus took the call.
bool ask_file_manager(const std::string &bus_address, const char *method, const std::filesystem::path &path) {
  BusConnection bus(bus_address);
  if (bus.get() == nullptr) return false;
  GError *error = nullptr;
  char *uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    OwnedError owned(error);
    log::info(kLogTarget, "no URI for the path: " + error_message(error));
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  // The builder has made its own copy of the string, so the URI can go before the call.
  g_free(uri);
  // The call takes over the newly built arguments, so neither outcome has to release them. Any
  // reply counts as success, whatever it holds; an error or a timeout leads to the opener.
  GVariant *reply =
      g_dbus_connection_call_sync(bus.get(), kFileManagerName, kFileManagerPath, kFileManagerName, method,
                                  g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    OwnedError owned(error);
    log::info(kLogTarget, std::string(method) + " was not answered: " + error_message(error));
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Starts `opener folder` without a shell. The command does not wait for the child; a thread of
// its own collects it so that it never lingers as a zombie.
Status start_opener(const std::string &opener, const std::filesystem::path &folder) {
  // The spawn functions want mutable character pointers, so both strings are copied into locals
  // that outlive the call.
  std::string program = opener;
  std::string argument = folder.native();
  std::vector<char *> argv{program.data(), argument.data(), nullptr};
  pid_t child = 0;
  int error = opener.find('/') == std::string::npos
                  ? posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ)
                  : posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // These functions return the error number instead of setting errno. Success means only that the
  // child was started, as its exit status is not looked at.
  if (error != 0) return fail(os_error_text(error));
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return {};
}

class DesktopReveal final : public LocationReveal {
 public:
  explicit DesktopReveal(RevealOptions options) : options_(std::move(options)) {}

  Status show_item(const std::filesystem::path &item) override {
    auto absolute = absolute_form(item);
    if (ask_file_manager(options_.bus_address, "ShowItems", absolute)) return {};
    // The opener cannot select an item, so it gets the folder around it: for "/home/a/b.txt" that
    // is "/home/a".
    return start_opener(options_.opener, absolute.parent_path());
  }
  Status show_folder(const std::filesystem::path &folder) override {
    auto absolute = absolute_form(folder);
    if (ask_file_manager(options_.bus_address, "ShowFolders", absolute)) return {};
    return start_opener(options_.opener, absolute);
  }

 private:
  RevealOptions options_;
};

}  // namespace

Status reveal_location(LocationReveal &reveal, const std::filesystem::path &path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return fail("That file or folder no longer exists");
  // Since the status follows links, a link to a folder opens that folder instead of being selected
  // in its parent.
  if (std::filesystem::is_directory(status)) return reveal.show_folder(path);
  return reveal.show_item(path);
}

std::shared_ptr<LocationReveal> desktop_location_reveal(RevealOptions options) {
  return std::make_shared<DesktopReveal>(std::move(options));
}

}  // namespace roro::platform
