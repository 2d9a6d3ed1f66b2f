/*
 * Blocks system sleep by asking logind over D-Bus for an inhibitor and keeping the file descriptor
 * it answers with. One acquisition opens a private bus connection, makes the Inhibit call, closes
 * the connection and wraps the descriptor in an object whose destruction closes it. A failed step
 * comes back as message text instead.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "power/power_request.hpp"

namespace roro::power {
namespace {

constexpr int kCallTimeoutMs = 3000;

// logind keeps the inhibitor exactly as long as one copy of its file descriptor stays open.
class InhibitorLock final : public PowerRequest {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override { ::close(fd_); }
  // A copy would close the same descriptor number twice.
  InhibitorLock(const InhibitorLock &) = delete;
  InhibitorLock &operator=(const InhibitorLock &) = delete;

 private:
  int fd_;
};

// Consumes the error: the message is copied before the error is freed, so the caller's pointer
// must not be used afterwards. Null gives the fixed text, as when a reply carries no descriptor
// list.
std::string take_message(GError *error) {
  std::string text = error != nullptr ? error->message : "Unknown D-Bus failure";
  g_clear_error(&error);
  return text;
}

Result<GDBusConnection *> connect_system_bus() {
  GError *error = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return fail(take_message(error));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection *connection =
      g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return fail(take_message(error));
  return connection;
}

Result<int> call_inhibit(GDBusConnection *connection) {
  GError *error = nullptr;
  GUnixFDList *fds = nullptr;
  GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Rorozavari", "Rorozavari active file transfer", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &error);
  if (reply == nullptr) return fail(take_message(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The reply holds an index into the descriptor list, not a descriptor. The getter returns a
  // duplicate, which stays open when the list is released and closes its own.
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return fail(take_message(error));
  return fd;
}

}  // namespace

Result<std::unique_ptr<PowerRequest>> acquire_logind_inhibitor() {
  auto connection = connect_system_bus();
  if (!connection) return fail(connection.error());
  auto fd = call_inhibit(*connection);
  // The lock lives in the descriptor, not in the connection, so the connection can go now.
  g_dbus_connection_close_sync(*connection, nullptr, nullptr);
  g_object_unref(*connection);
  // Checked only after the connection is released, so a failed call does not leak it.
  if (!fd) return fail(fd.error());
  return std::unique_ptr<PowerRequest>(std::make_unique<InhibitorLock>(*fd));
}

}  // namespace roro::power
