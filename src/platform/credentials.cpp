/*
 * Keeps secrets either in the desktop keyring through libsecret or in a locked map. A keyring
 * operation turns libsecret's asynchronous calls into blocking ones: it creates a KeyringCall,
 * connects to the session bus, opens a service proxy, searches for the items, and then reads,
 * rewrites or deletes them. Each step starts its GLib call through await(), collects the outcome
 * with the matching finish function and turns a GError into a CredentialError. The steps share the
 * KeyringCall's context, cancellable and time-out flag, so one missed deadline ends the whole
 * operation. The in-memory store uses none of this and can be told to fail.
 */
#include "platform/credentials.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>

#include "runtime/log.hpp"
#include "platform/log_target.hpp"

namespace roro::platform {
namespace {

constexpr const char *kSecretContentType = "application/octet-stream";
// How long a cancelled call may take to wind down before the operation gives up waiting on it.
constexpr guint kCancelGraceMs = 1000;

// The schema name takes part in matching, because SECRET_SCHEMA_NONE does not switch that off.
// Changing the name or an attribute name would leave entries already in a keyring unfound. The
// null name ends the attribute list.
const SecretSchema kSchema = {
    "app.rorozavari.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

CredentialError no_entry() {
  return {CredentialFault::no_entry, "The keyring holds no credential for this application and account"};
}

// Builds the error that MemoryCredentialStore returns for a fault set by fail_with. The `failed`
// case leaves the switch for the last return, which also gives the function a result after the
// switch.
CredentialError simulated(CredentialFault fault) {
  switch (fault) {
    case CredentialFault::no_entry: return no_entry();
    case CredentialFault::unavailable: return {fault, "The keyring is unavailable"};
    case CredentialFault::denied: return {fault, "Access to the keyring was denied"};
    case CredentialFault::failed: break;
  }
  return {CredentialFault::failed, "The keyring failed"};
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. Only the current size is overwritten, so this has to run before the vector is shortened
// or reallocated.
void wipe(SecretBytes &bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// ---- GLib ownership ----

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError *error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Frees the list nodes and drops the reference held on each item. Item pointers taken from the
// list, such as the one open_item returns, are therefore borrowed and valid only while the list
// lives.
struct ItemListFree {
  void operator()(GList *items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
  void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
  void operator()(SecretValue *value) const { secret_value_unref(value); }
};

// ---- one operation on a private main context ----

// What a call of the operation does; a call that may show the keyring's own prompt (an unlock, the
// creation of the default keyring) waits for the person, every other one only for the service.
enum class Stage { connecting, working, unlocking };

// How long each kind of call may take.
struct Waits {
  std::chrono::milliseconds call;
  std::chrono::milliseconds prompt;
  // Only the unlocking stage gets the long wait. With the store's default times that is five
  // minutes, against five seconds for connecting and working.
  std::chrono::milliseconds of(Stage stage) const { return stage == Stage::unlocking ? prompt : call; }
};

// Where a finished asynchronous call leaves its result. Heap-allocated so that a call given up
// after its cancellation can never write into freed memory.
struct Completion {
  GAsyncResult *result = nullptr;
};

// Takes a reference of its own, because the caller's hold on the result is only sure to last for
// the duration of this callback. await() takes that reference over. Setting the pointer is also
// what ends await()'s loop.
void on_completed(GObject *, GAsyncResult *result, gpointer data) {
  static_cast<Completion *>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// The frame of one store operation: a main context of its own, pushed as the thread's default so
// that every asynchronous call started in it reports there, and a cancellable that the deadline
// of the call running at the time cancels.
class KeyringCall {
 public:
  explicit KeyringCall(Waits waits)
      : waits_(waits), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    // GLib delivers an asynchronous call's callback to the context that was the thread's default
    // when the call started. Without this push the results would go to a context that await() does
    // not run.
    g_main_context_push_thread_default(context_);
  }

  // Runs what is still ready on the private context without blocking, so that work queued by
  // finished calls is not left behind. After an abandoned call this is skipped. The pop must
  // happen on the thread that pushed the context, and before the last reference is dropped.
  ~KeyringCall() {
    drop_timers();
    while (!abandoned_ && g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  KeyringCall(const KeyringCall &) = delete;
  KeyringCall &operator=(const KeyringCall &) = delete;

  GCancellable *cancellable() const { return cancellable_; }
  std::chrono::milliseconds timeout(Stage stage) const { return waits_.of(stage); }
  bool timed_out() const { return timed_out_; }

  // Starts one asynchronous call through `start(callback, data)` and runs the private context
  // until it reports, for at most the wait of its stage. Null when the call did not wind down
  // after its cancellation.
  template <class Start>
  GObjectPtr<GAsyncResult> await(Stage stage, Start start) {
    // The cancellable stays cancelled after a deadline, so a further call could not succeed. The
    // null result makes the calling step report a time-out as well.
    if (timed_out_) return nullptr;
    drop_timers();
    // Each call gets a fresh deadline, so the limit applies to one step and not to the operation.
    // Reading a locked item takes five steps: connect, open, search, unlock and load.
    deadline_ = attach_timer(static_cast<guint>(waits_.of(stage).count()), &KeyringCall::on_deadline);
    auto *completion = new Completion;
    // `start` runs here and now, which is why the callers' lambdas may capture locals by
    // reference. The loop below blocks in each iteration; the deadline timer, and after it the
    // grace timer, guarantee that it wakes even if the service stays silent.
    start(&on_completed, completion);
    while (completion->result == nullptr && !abandoned_) g_main_context_iteration(context_, TRUE);
    if (completion->result == nullptr) return nullptr;  // `completion` stays with the stuck call
    GObjectPtr<GAsyncResult> result(completion->result);
    delete completion;
    return result;
  }

 private:
  // The returned pointer carries the reference from g_timeout_source_new, and the context holds
  // another once the source is attached. drop_timers gives the first one back.
  GSource *attach_timer(guint milliseconds, GSourceFunc callback) {
    GSource *timer = g_timeout_source_new(milliseconds);
    g_source_set_callback(timer, callback, this, nullptr);
    g_source_attach(timer, context_);
    return timer;
  }

  // Also handles timers that have already fired: destroying such a source again does nothing, but
  // our reference to it still has to be released. Clearing the pointers lets the next await() and
  // the destructor call this again.
  void drop_timers() {
    for (GSource **timer : {&deadline_, &grace_}) {
      if (*timer == nullptr) continue;
      g_source_destroy(*timer);
      g_source_unref(*timer);
      *timer = nullptr;
    }
  }

  // Runs inside await()'s loop and does not end it. Cancelling normally makes the pending call
  // report soon, with a cancelled error, and that report ends the loop. The grace timer covers a
  // call that does not react: with a wait of 5,000 ms, await() gives up after about 6,000 ms.
  static gboolean on_deadline(gpointer self_pointer) {
    auto *self = static_cast<KeyringCall *>(self_pointer);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_);
    self->grace_ = self->attach_timer(kCancelGraceMs, &KeyringCall::on_grace_over);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_grace_over(gpointer self_pointer) {
    static_cast<KeyringCall *>(self_pointer)->abandoned_ = true;
    return G_SOURCE_REMOVE;
  }

  Waits waits_;
  GMainContext *context_;
  GCancellable *cancellable_;
  GSource *deadline_ = nullptr;
  GSource *grace_ = nullptr;
  bool timed_out_ = false;
  // Set only after timed_out_, since the grace timer is started by the deadline. A null result
  // from await() therefore always means a time-out, and the steps report it without looking
  // further.
  bool abandoned_ = false;
};

// ---- error sentences ----

std::string duration_text(std::chrono::milliseconds timeout) {
  // Picks the largest unit that divides the time evenly: 300,000 ms gives "5 minutes", 90,000 ms
  // gives "90 seconds" and 1,500 ms gives "1500 milliseconds". Zero fails the first test and gives
  // "0 seconds".
  if (timeout.count() >= 60000 && timeout.count() % 60000 == 0) {
    auto minutes = timeout.count() / 60000;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  if (timeout.count() % 1000 == 0) {
    auto seconds = timeout.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(timeout.count()) + " milliseconds";
}

// Errors from a D-Bus peer carry a prefix with the remote error's name, which a user should not
// have to read. Stripping changes the error in place, so it is done on a copy.
std::string remote_message(const GError *error) {
  GErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// Covers the bus errors that mean nobody owns the service name, the service could not be started
// or the connection is gone. The domain is checked first because error codes are unique only
// within their domain.
bool means_no_service(const GError *error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    case G_DBUS_ERROR_DISCONNECTED:
      return true;
    default:
      return false;
  }
}

// Cancellation counts as a refusal here because a dismissed prompt is reported that way. Our own
// deadline cancels too, so classify() must rule out a time-out before it asks this.
bool means_denied(const GError *error) {
  return (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
         (error->domain == G_DBUS_ERROR &&
          (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);  // a dismissed prompt
}

CredentialError stayed_locked() {
  return {CredentialFault::denied, "Access to the keyring was denied: it stayed locked"};
}

// The same missed deadline means different things by stage. A prompt left unanswered is a refusal
// by the person (denied), while silence in the other stages is a service that does not respond
// (unavailable).
CredentialError timed_out(const KeyringCall &call, Stage stage) {
  if (stage == Stage::unlocking) {
    return {CredentialFault::denied,
            "Access to the keyring was denied: it was not unlocked within " + duration_text(call.timeout(stage))};
  }
  return {CredentialFault::unavailable,
          "The keyring did not answer within " + duration_text(call.timeout(stage))};
}

// The order of the tests matters. The time-out comes first, since its cancellation would otherwise
// pass for a dismissed prompt. The connecting stage comes before means_denied, so a bus that
// rejects the login counts as an unavailable keyring and not as a refusal by it.
CredentialError classify(const KeyringCall &call, Stage stage, const GError *error) {
  if (call.timed_out()) return timed_out(call, stage);
  if (error == nullptr) return {CredentialFault::failed, "The keyring failed without saying why"};
  if (means_no_service(error)) {
    return {CredentialFault::unavailable,
            "The keyring is unavailable: no Secret Service answers on the D-Bus session bus"};
  }
  if (stage == Stage::connecting) {
    return {CredentialFault::unavailable,
            "The keyring is unavailable: the D-Bus session bus cannot be reached (" + remote_message(error) + ")"};
  }
  if (means_denied(error)) {
    return {CredentialFault::denied, "Access to the keyring was denied (" + remote_message(error) + ")"};
  }
  return {CredentialFault::failed, "The keyring failed: " + remote_message(error)};
}

// ---- the steps of an operation ----

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes attributes_for(std::string_view service, std::string_view account) {
  // The views need not end in a zero byte, and the C function expects strings that do.
  // secret_attributes_build copies them, so these locals may go when the function returns. The
  // final null ends its argument list.
  std::string service_text(service), account_text(account);
  return Attributes(secret_attributes_build(&kSchema, "application", service_text.c_str(), "account",
                                            account_text.c_str(), nullptr));
}

// Connecting is a step of its own so that a missing session bus gets its own sentence, apart from
// a bus on which no Secret Service answers.
CredentialResult<GObjectPtr<GDBusConnection>> connect_bus(KeyringCall &call) {
  auto done = call.await(Stage::connecting, [&](GAsyncReadyCallback callback, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), callback, data);
  });
  if (!done) return timed_out(call, Stage::connecting);
  GError *raw = nullptr;
  GObjectPtr<GDBusConnection> connection(g_bus_get_finish(done.get(), &raw));
  GErrorPtr error(raw);
  if (!connection) return classify(call, Stage::connecting, error.get());
  return connection;
}

// A Secret Service proxy of our own with its transfer session open. libsecret's shared instance
// would outlive the operation and keep its signal subscriptions on the private context of the call
// that created it, which no one runs afterwards.
CredentialResult<GObjectPtr<SecretService>> open_service(KeyringCall &call) {
  auto done = call.await(Stage::working, [&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call.cancellable(), callback,
                        data);
  });
  if (!done) return timed_out(call, Stage::working);
  GError *raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_open_finish(done.get(), &raw));
  GErrorPtr error(raw);
  if (!service) return classify(call, Stage::working, error.get());
  return service;
}

// The Secret Service for one operation. The session bus connection is the process's shared one;
// holding it here keeps the proxy and our checks on the same connection.
struct Keyring {
  GObjectPtr<GDBusConnection> connection;
  GObjectPtr<SecretService> service;
};

CredentialResult<Keyring> open_keyring(KeyringCall &call) {
  auto connection = connect_bus(call);
  if (!connection) return connection.failure();
  auto service = open_service(call);
  if (!service) return service.failure();
  return Keyring{std::move(connection).value(), std::move(service).value()};
}

// Every item of this application and account, locked or not.
CredentialResult<ItemList> find_items(KeyringCall &call, SecretService *service, std::string_view application,
                                      std::string_view account) {
  Attributes attributes = attributes_for(application, account);
  auto done = call.await(Stage::working, [&](GAsyncReadyCallback callback, gpointer data) {
    // SECRET_SEARCH_ALL asks for every match instead of just the first. Neither unlocking nor
    // loading of secrets is requested, so no prompt appears here, items may come back locked, and
    // load_secret has to fetch the bytes later.
    secret_service_search(service, &kSchema, attributes.get(), SECRET_SEARCH_ALL, call.cancellable(), callback,
                          data);
  });
  if (!done) return timed_out(call, Stage::working);
  GError *raw = nullptr;
  ItemList items(secret_service_search_finish(service, done.get(), &raw));
  GErrorPtr error(raw);
  // The error decides, not the pointer: an empty GList is a null pointer, so null with no error
  // means that nothing matched. Callers check for that themselves.
  if (error) return classify(call, Stage::working, error.get());
  return items;
}

// Unlocks the item through the keyring's prompt when it is locked.
CredentialResult<void> ensure_unlocked(KeyringCall &call, SecretService *service, SecretItem *item) {
  if (!secret_item_get_locked(item)) return {};
  // A list of one node on the stack; it borrows the item and needs no freeing.
  GList objects{item, nullptr, nullptr};
  auto done = call.await(Stage::unlocking, [&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_unlock(service, &objects, call.cancellable(), callback, data);
  });
  if (!done) return timed_out(call, Stage::unlocking);
  GError *raw = nullptr;
  gint count = secret_service_unlock_finish(service, done.get(), nullptr, &raw);
  GErrorPtr error(raw);
  if (error) return classify(call, Stage::unlocking, error.get());
  // The call can finish without an error and still have unlocked nothing, for example when the
  // prompt was closed. Without this test the next step would run on a locked item.
  if (count == 0) return stayed_locked();
  return {};
}

// The item to read: an unlocked one if there is one, else the first, unlocked now.
CredentialResult<SecretItem *> open_item(KeyringCall &call, SecretService *service, GList *items) {
  if (items == nullptr) return no_entry();
  // Looking for an unlocked item first avoids a prompt where one is not needed. With a locked item
  // followed by an unlocked one, the second is returned and the person is not asked.
  for (GList *node = items; node != nullptr; node = node->next) {
    auto *item = SECRET_ITEM(node->data);
    if (!secret_item_get_locked(item)) return item;
  }
  auto *first = SECRET_ITEM(items->data);
  auto unlocked = ensure_unlocked(call, service, first);
  if (!unlocked) return unlocked.failure();
  return first;
}

CredentialResult<SecretBytes> load_secret(KeyringCall &call, SecretItem *item) {
  auto done = call.await(Stage::working, [&](GAsyncReadyCallback callback, gpointer data) {
    secret_item_load_secret(item, call.cancellable(), callback, data);
  });
  if (!done) return timed_out(call, Stage::working);
  GError *raw = nullptr;
  // Finishing only stores the secret inside the item; it is fetched from there below. The bytes
  // returned by secret_value_get belong to `value`, so they are copied out before it is released.
  secret_item_load_secret_finish(item, done.get(), &raw);
  GErrorPtr error(raw);
  if (error) return classify(call, Stage::working, error.get());
  std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
  if (!value) return no_entry();  // removed between the search and the read
  gsize length = 0;
  const gchar *bytes = secret_value_get(value.get(), &length);
  return SecretBytes(bytes, bytes + length);
}

// Unlocks first, so removing a locked item may show a prompt and wait the long time; the deletion
// itself has the short wait.
CredentialResult<void> delete_item(KeyringCall &call, SecretService *service, SecretItem *item) {
  auto unlocked = ensure_unlocked(call, service, item);
  if (!unlocked) return unlocked;
  auto done = call.await(Stage::working, [&](GAsyncReadyCallback callback, gpointer data) {
    secret_item_delete(item, call.cancellable(), callback, data);
  });
  if (!done) return timed_out(call, Stage::working);
  GError *raw = nullptr;
  secret_item_delete_finish(item, done.get(), &raw);
  GErrorPtr error(raw);
  if (error) return classify(call, Stage::working, error.get());
  return {};
}

using Value = std::unique_ptr<SecretValue, SecretValueUnref>;

Value secret_value(std::span<const std::uint8_t> secret) {
  // The length is passed explicitly, so a secret containing zero bytes is stored whole. libsecret
  // makes its own copy of the bytes.
  return Value(secret_value_new(reinterpret_cast<const gchar *>(secret.data()), static_cast<gssize>(secret.size()),
                                kSecretContentType));
}

// Creates the item in the default keyring, which may first have to be unlocked.
CredentialResult<void> store_new_item(KeyringCall &call, SecretService *service, std::string_view application,
                                      std::string_view account, std::span<const std::uint8_t> secret) {
  Attributes attributes = attributes_for(application, account);
  std::string label = "Rorozavari credential (" + std::string(account) + ")";
  Value value = secret_value(secret);
  // The whole call runs under the prompt wait, because unlocking or creating the default keyring
  // happens inside it and cannot be timed separately. A silent service is therefore noticed only
  // after that longer wait.
  auto done = call.await(Stage::unlocking, [&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_store(service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                         value.get(), call.cancellable(), callback, data);
  });
  if (!done) return timed_out(call, Stage::unlocking);
  GError *raw = nullptr;
  secret_service_store_finish(service, done.get(), &raw);
  GErrorPtr error(raw);
  if (error) return classify(call, Stage::unlocking, error.get());
  return {};
}

CredentialResult<void> replace_secret(KeyringCall &call, SecretService *service, SecretItem *item,
                                      std::span<const std::uint8_t> secret) {
  auto unlocked = ensure_unlocked(call, service, item);
  if (!unlocked) return unlocked;
  Value value = secret_value(secret);
  auto done = call.await(Stage::working, [&](GAsyncReadyCallback callback, gpointer data) {
    secret_item_set_secret(item, value.get(), call.cancellable(), callback, data);
  });
  if (!done) return timed_out(call, Stage::working);
  GError *raw = nullptr;
  secret_item_set_secret_finish(item, done.get(), &raw);
  GErrorPtr error(raw);
  if (error) return classify(call, Stage::working, error.get());
  return {};
}

// An existing entry is rewritten where it lies, whichever keyring holds it, and any duplicate is
// removed, so that a read can never find an older secret beside the new one.
CredentialResult<void> write_entry(KeyringCall &call, SecretService *service, std::string_view application,
                                   std::string_view account, std::span<const std::uint8_t> secret) {
  auto items = find_items(call, service, application, account);
  if (!items) return items.failure();
  if (items.value() == nullptr) return store_new_item(call, service, application, account, secret);
  auto target = open_item(call, service, items.value().get());
  if (!target) return target.failure();
  // The new secret is stored before a duplicate is deleted, so a failure in between cannot leave
  // the account with no entry. If a deletion fails, the write reports that failure although the
  // new secret is already in place.
  auto replaced = replace_secret(call, service, target.value(), secret);
  if (!replaced) return replaced;
  for (GList *node = items.value().get(); node != nullptr; node = node->next) {
    // Comparing pointers is enough, since `target` was taken from this same list.
    if (node->data == target.value()) continue;
    auto deleted = delete_item(call, service, SECRET_ITEM(node->data));
    if (!deleted) return deleted;
  }
  return {};
}

// Passes the result through unchanged and logs a failure on the way. A missing entry is an
// ordinary answer and is not logged. The message holds the operation and the error sentence, not
// the secret.
template <class T>
CredentialResult<T> logged(std::string_view operation, CredentialResult<T> result) {
  if (!result.ok() && result.fault() != CredentialFault::no_entry) {
    log::warn(kLogTarget, "Keyring " + std::string(operation) + " failed: " + result.error());
  }
  return result;
}

}  // namespace

// ---- SecretServiceStore ----

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_timeout)
    : timeout_(timeout), prompt_timeout_(prompt_timeout) {}

CredentialResult<SecretBytes> SecretServiceStore::read(std::string_view service, std::string_view account) {
  // Must be declared before the keyring and the items. Locals are destroyed in reverse order, so
  // the proxies are released while the private context is still the thread's default, and the
  // KeyringCall then runs what their release left ready.
  KeyringCall call(Waits{timeout_, prompt_timeout_});
  auto keyring = open_keyring(call);
  if (!keyring) return logged<SecretBytes>("read", keyring.failure());
  auto items = find_items(call, keyring.value().service.get(), service, account);
  if (!items) return logged<SecretBytes>("read", items.failure());
  auto item = open_item(call, keyring.value().service.get(), items.value().get());
  if (!item) return logged<SecretBytes>("read", item.failure());
  return logged("read", load_secret(call, item.value()));
}

CredentialResult<void> SecretServiceStore::write(std::string_view service, std::string_view account,
                                                 std::span<const std::uint8_t> secret) {
  KeyringCall call(Waits{timeout_, prompt_timeout_});
  auto keyring = open_keyring(call);
  if (!keyring) return logged<void>("write", keyring.failure());
  return logged("write", write_entry(call, keyring.value().service.get(), service, account, secret));
}

CredentialResult<void> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  KeyringCall call(Waits{timeout_, prompt_timeout_});
  auto keyring = open_keyring(call);
  if (!keyring) return logged<void>("delete", keyring.failure());
  SecretService *secret_service = keyring.value().service.get();
  auto items = find_items(call, secret_service, service, account);
  if (!items) return logged<void>("delete", items.failure());
  // An empty search result is reported as no_entry. Otherwise the loop below deletes every match,
  // duplicates included, and stops at the first failure; items deleted before it stay deleted.
  if (items.value() == nullptr) return no_entry();
  for (GList *node = items.value().get(); node != nullptr; node = node->next) {
    auto deleted = delete_item(call, secret_service, SECRET_ITEM(node->data));
    if (!deleted) return logged("delete", std::move(deleted));
  }
  return {};
}

// ---- MemoryCredentialStore ----

MemoryCredentialStore::~MemoryCredentialStore() {
  for (auto &[key, secret] : entries_) wipe(secret);
}

CredentialResult<SecretBytes> MemoryCredentialStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return simulated(*failure_);
  auto found = entries_.find({std::string(service), std::string(account)});
  if (found == entries_.end()) return no_entry();
  // Returns a copy made under the lock, so later writes do not affect it. Wiping that copy is up
  // to the caller.
  return found->second;
}

CredentialResult<void> MemoryCredentialStore::write(std::string_view service, std::string_view account,
                                                    std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  // Tested before the map is touched: operator[] below creates a missing entry, and a simulated
  // failure must not leave an empty one behind.
  if (failure_) return simulated(*failure_);
  SecretBytes &stored = entries_[{std::string(service), std::string(account)}];
  // The old bytes are overwritten before assign(), which may free the old memory or, for a shorter
  // secret, leave the tail of the longer one in the spare capacity. For a new entry the vector is
  // empty and nothing happens.
  wipe(stored);
  stored.assign(secret.begin(), secret.end());
  return {};
}

CredentialResult<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return simulated(*failure_);
  auto found = entries_.find({std::string(service), std::string(account)});
  if (found == entries_.end()) return no_entry();
  wipe(found->second);
  entries_.erase(found);
  return {};
}

// Takes the same lock as the operations, so one already running finishes under the old setting.
// Stored entries are kept and can be read again once the fault is cleared.
void MemoryCredentialStore::fail_with(std::optional<CredentialFault> fault) {
  std::lock_guard lock(mutex_);
  failure_ = fault;
}

}  // namespace roro::platform
