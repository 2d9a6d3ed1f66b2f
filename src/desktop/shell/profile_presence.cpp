/*
 * Claims one session bus name per profile and lets a second start call its owner.
 * publish_profile_presence starts a thread with its own GMainContext, connection and loop, then
 * waits until that thread reports whether it got the name. An Activate call is answered on that
 * thread, while the raise callback is queued to the default main context.
 * hand_over_to_running_program is the calling side. Destroying the presence stops the loop and
 * joins the thread, which closes the connection and so gives up the name.
 */
#include "desktop/shell/profile_presence.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/crypto.hpp"

namespace roro::desktop {
namespace {

constexpr const char *kObjectPath = "/app/rorozavari/desktop";
constexpr const char *kInterface = "org.freedesktop.Application";
constexpr const char *kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' direction='in'/></method>"
    "</interface></node>";
// Flag 1, which would let others take the name over, is left out, so a later request is refused
// while this owner stays connected.
constexpr guint32 kNameFlags = 2 | 4;  // replace an owner on the way out; never queue
constexpr guint32 kPrimaryOwner = 1;

// Called from serve()'s thread, whose thread default is context_, so GLib queues the work on the
// default context instead of running it inline. The heap copy outlives this call and is deleted by
// the destroy notify.
void run_on_main_thread(std::function<void()> work) {
  auto *heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

class BusPresence final : public ProfilePresence {
 public:
  BusPresence(std::string name, std::function<void()> raise)
      : name_(std::move(name)), raise_(std::move(raise)), context_(g_main_context_new()) {}

  // The quit is posted as a source on context_, so it takes effect only once the loop iterates. A
  // direct g_main_loop_quit ahead of g_main_loop_run would be lost, and join() would hang.
  ~BusPresence() override {
    if (thread_.joinable()) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    g_main_context_unref(context_);
  }

  // Starts the thread and waits until it owns the name or has given up.
  bool start() {
    // The loop must exist before the thread starts, since serve() reads loop_ without locking.
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return settled_flag_; });
    return owned_;
  }

 private:
  static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *, GDBusMethodInvocation *invocation, gpointer data) {
    auto *self = static_cast<BusPresence *>(data);
    // The empty reply goes out first, so the caller does not wait for the main loop. raise_ is
    // copied into the queued work, which may run after this object is gone.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    run_on_main_thread(self->raise_);
  }

  bool own(GDBusConnection *connection, guint &registration) {
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so whoever finds the name also finds the object. If
    // the request then fails, registration stays non-zero and serve() unregisters it.
    registration = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0], &vtable, this,
                                                     nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (registration == 0) return false;
    GVariant *reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), kNameFlags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == kPrimaryOwner;
  }

  void settle(bool owned) {
    {
      std::lock_guard lock(mutex_);
      settled_flag_ = true;
      owned_ = owned;
    }
    settled_.notify_all();
  }

  // The name lives on a connection of its own, so that its calls are dispatched on this thread.
  void serve() {
    // Must precede the registration: GDBus delivers method calls to the context that is thread
    // default at that moment.
    g_main_context_push_thread_default(context_);
    GDBusConnection *connection = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    guint registration = 0;
    bool owned = connection != nullptr && own(connection, registration);
    settle(owned);
    if (owned) g_main_loop_run(loop_);
    if (connection != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Runs what is still queued, such as a quit posted by the destructor, while loop_ is still
    // valid.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  std::string name_;
  std::function<void()> raise_;
  GMainContext *context_;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable settled_;
  bool settled_flag_ = false;
  bool owned_ = false;
};

}  // namespace

// Normalising is purely lexical: "/data/./x" and "/data/x" give the same name, but symbolic links
// are not resolved.
std::string profile_bus_name(const std::filesystem::path &app_data) {
  const std::string path = app_data.lexically_normal().string();
  auto digest = platform::sha256(platform::as_bytes(path));
  std::string name = "app.rorozavari.desktop.p";
  static constexpr char kHex[] = "0123456789abcdef";
  if (digest) {
    // Eight bytes give 16 digits, high half first: 0x3f becomes "3f".
    for (std::size_t i = 0; i < 8; ++i) {
      name += kHex[(*digest)[i] >> 4];
      name += kHex[(*digest)[i] & 0x0f];
    }
  }
  return name;
}

std::unique_ptr<ProfilePresence> publish_profile_presence(const std::string &name, std::function<void()> raise) {
  auto presence = std::make_unique<BusPresence>(name, std::move(raise));
  if (!presence->start()) return nullptr;
  return presence;
}

Status hand_over_to_running_program(const std::string &name, std::chrono::milliseconds timeout) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  // G_DBUS_CALL_FLAGS_NO_AUTO_START makes the call fail when nobody owns the name, instead of
  // having the bus start a service. g_variant_new consumes the builder, which is left empty.
  GVariant *reply = g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "Activate",
                                                g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()),
                                                nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace roro::desktop
