/*
 * Checks the credential stores from three sides: the in-memory store on its own, the Secret
 * Service store against a real private keyring, and the same store when the keyring is absent,
 * silent, slow or refusing. The real-keyring tests count items over D-Bus directly, so that a
 * store that both writes and reads wrongly cannot hide it. The failure tests run the store in a
 * child process whose bus address is chosen per case; the child prints the outcome to standard
 * error and the parent matches the text and the exit code. Helper classes supply the other end: a
 * second keyring that can be locked, a private bus daemon, and two scripted services. Helpers that
 * use ASSERT macros are void functions, since those macros return from the function they stand in.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"

namespace {

using namespace std::chrono_literals;
using roro::platform::CredentialFault;
using roro::platform::CredentialStore;
using roro::platform::MemoryCredentialStore;
using roro::platform::SecretBytes;
using roro::platform::SecretServiceStore;

constexpr const char *kService = "app.rorozavari.desktop.test";

// A 32-byte secret that is not text: NUL bytes, high bytes, no terminator.
SecretBytes binary_secret(std::uint8_t seed) {
  SecretBytes bytes(32);
  // The sum wraps at 256: with seed 1, byte 1 is 38 and byte 7 is 1 + 259 = 260, stored as 4. The
  // first and last bytes are then fixed, so secrets of different seeds differ in the 30 bytes
  // between.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 37);
  bytes[0] = 0x00;
  bytes[31] = 0xff;
  return bytes;
}

// Accounts unique to this process, so parallel test runs on one keyring never meet.
std::string unique_account(const std::string &name) {
  // A plain int without a lock, so accounts must be made on one thread; the threaded test makes
  // all of its accounts before it starts any thread.
  static int counter = 0;
  return "test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + name;
}

// How one operation ended, for tables that run several operations alike.
struct Outcome {
  // Not owned: it must point to text that outlives the outcome, as the string literals passed in
  // this file do.
  const char *operation;
  std::optional<CredentialFault> fault;  // none: it succeeded
  std::string message;
};

template <class T>
Outcome outcome_of(const char *operation, const roro::platform::CredentialResult<T> &result) {
  // Reads return bytes and other operations do not, so their result types differ. Reducing them to
  // one Outcome lets a table or a vector hold them together.
  if (result.ok()) return {operation, std::nullopt, ""};
  return {operation, result.fault(), result.error()};
}

// The fault of a failed operation; none when it succeeded.
template <class T>
std::optional<CredentialFault> fault_of(const roro::platform::CredentialResult<T> &result) {
  if (result.ok()) return std::nullopt;
  return result.fault();
}

// Success, or the fault and sentence of the failure for the test's message.
template <class T>
::testing::AssertionResult succeeded(const roro::platform::CredentialResult<T> &result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << result.error();
}

SecretBytes read_back(CredentialStore &store, std::string_view service, const std::string &account) {
  auto read = store.read(service, account);
  // A failed read is reported as a non-fatal failure and yields empty bytes, so the test goes on.
  // An empty return alone does not tell a failure from a stored empty secret.
  if (!read) {
    ADD_FAILURE() << "read of " << account << " failed: " << read.error();
    return {};
  }
  return std::move(read).value();
}

// ---- MemoryCredentialStore ----

TEST(MemoryCredentials, KeepsEntriesApartAndReportsMissingOnes) {
  MemoryCredentialStore store;
  ASSERT_TRUE(succeeded(store.write(kService, "a", binary_secret(1))));
  ASSERT_TRUE(succeeded(store.write(kService, "b", binary_secret(2))));
  // Overwrites "a" after "b" was stored, so the reads below show both that the last write wins and
  // that the neighbour is untouched.
  ASSERT_TRUE(succeeded(store.write(kService, "a", binary_secret(3))));
  EXPECT_EQ(read_back(store, kService, "a"), binary_secret(3));
  EXPECT_EQ(read_back(store, kService, "b"), binary_secret(2));
  // The service name is part of the key: the same account under another service does not exist.
  EXPECT_EQ(fault_of(store.read("other.service", "a")), CredentialFault::no_entry);

  ASSERT_TRUE(succeeded(store.remove(kService, "a")));
  EXPECT_EQ(fault_of(store.read(kService, "a")), CredentialFault::no_entry);
  EXPECT_EQ(fault_of(store.remove(kService, "a")), CredentialFault::no_entry);
  EXPECT_TRUE(succeeded(store.read(kService, "b")));
}

TEST(MemoryCredentials, SimulatedFaultsHitEveryOperationUntilCleared) {
  MemoryCredentialStore store;
  ASSERT_TRUE(succeeded(store.write(kService, "a", binary_secret(1))));
  for (auto fault : {CredentialFault::unavailable, CredentialFault::denied, CredentialFault::failed}) {
    store.fail_with(fault);
    auto read = store.read(kService, "a");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.fault(), fault);
    EXPECT_FALSE(read.error().empty());
    // Tries to store a different secret while the fault is on. The read after the loop still finds
    // the one from seed 1, which proves that neither the failing writes nor the failing removals
    // touched the entry.
    EXPECT_EQ(fault_of(store.write(kService, "a", binary_secret(2))), fault);
    EXPECT_EQ(fault_of(store.remove(kService, "a")), fault);
  }
  store.fail_with(std::nullopt);
  EXPECT_EQ(read_back(store, kService, "a"), binary_secret(1));
}

// ---- the real keyring of the test environment ----

// The number of keyring items that carry this application and account, asked of the Secret
// Service directly rather than through the store under test.
int keyring_item_count(const std::string &account) {
  GError *error = nullptr;
  // Returns the process's shared session connection with a new reference, so the unref further
  // down gives up only this function's share.
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    // Differs from any real count, so a caller's comparison fails as well as the reported failure.
    return -1;
  }
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  // A search returns the items that carry all the given attributes, whatever else they carry and
  // whichever keyring they are in.
  g_variant_builder_add(&attributes, "{ss}", "application", kService);
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  // The call takes over the freshly built arguments, so neither they nor the builder are released
  // here. The reply belongs to this function.
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  // The service answers with two lists, unlocked items first and locked ones second. Both are
  // counted, because the locked-keyring test needs to see an item it cannot open.
  GVariant *unlocked = g_variant_get_child_value(reply, 0);
  GVariant *locked = g_variant_get_child_value(reply, 1);
  int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
}

class IntegrationCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails loudly rather than skipping: these tests are what proves the keyring works. They write
    // into the session's keyring, so they run only in the throw-away one of scripts/test-env.sh.
    const char *keyring = getenv("RORO_TEST_KEYRING");
    // The null check must come first, since a string_view cannot be built from a null pointer. A
    // fatal failure in SetUp keeps the test body from running, so nothing is written to a person's
    // own keyring.
    ASSERT_TRUE(keyring != nullptr && std::string_view(keyring) == "private")
        << "Run the keyring tests through scripts/test-env.sh, which gives them a private keyring";
    // Looks up an account that was never written. "No entry" is the good answer here: the keyring
    // was reached and searched.
    auto probe = store_.read(kService, unique_account("probe"));
    ASSERT_TRUE(probe.ok() || probe.fault() == CredentialFault::no_entry)
        << "The test keyring is not usable: " << probe.error();
  }

  SecretServiceStore store_;
};

TEST_F(IntegrationCredentials, WriteReadOverwriteDelete) {
  const std::string account = unique_account("cycle");
  ASSERT_TRUE(succeeded(store_.write(kService, account, binary_secret(1))));
  auto first = store_.read(kService, account);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), binary_secret(1));

  // One byte shorter than the first secret, so a leftover tail of the old value would show in the
  // comparison.
  SecretBytes shorter(31, 0x5a);
  ASSERT_TRUE(succeeded(store_.write(kService, account, shorter)));
  EXPECT_EQ(read_back(store_, kService, account), shorter);
  EXPECT_EQ(keyring_item_count(account), 1) << "an overwrite must replace the item, not add one";

  auto removed = store_.remove(kService, account);
  ASSERT_TRUE(removed) << removed.error();
  auto gone = store_.read(kService, account);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.fault(), CredentialFault::no_entry) << gone.error();
  EXPECT_EQ(keyring_item_count(account), 0);
}

TEST_F(IntegrationCredentials, DeleteOfMissingEntryIsNoEntry) {
  auto removed = store_.remove(kService, unique_account("never-written"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.fault(), CredentialFault::no_entry) << removed.error();
}

TEST_F(IntegrationCredentials, AccountsAndServicesKeptApart) {
  const std::string first = unique_account("first");
  const std::string second = unique_account("second");
  ASSERT_TRUE(succeeded(store_.write(kService, first, binary_secret(1))));
  ASSERT_TRUE(succeeded(store_.write(kService, second, binary_secret(2))));
  EXPECT_EQ(read_back(store_, kService, first), binary_secret(1));
  EXPECT_EQ(read_back(store_, kService, second), binary_secret(2));
  // The account exists under the other service name, so only the service can make this lookup
  // fail.
  EXPECT_EQ(fault_of(store_.read("app.rorozavari.desktop.other", first)), CredentialFault::no_entry);

  ASSERT_TRUE(succeeded(store_.remove(kService, first)));
  EXPECT_EQ(fault_of(store_.read(kService, first)), CredentialFault::no_entry);
  EXPECT_EQ(read_back(store_, kService, second), binary_secret(2));
  ASSERT_TRUE(succeeded(store_.remove(kService, second)));
}

TEST_F(IntegrationCredentials, EmptySecretRoundTrips) {
  const std::string account = unique_account("empty");
  ASSERT_TRUE(succeeded(store_.write(kService, account, SecretBytes{})));
  // Read directly rather than through read_back, whose empty result could also mean a failure. An
  // empty secret has to come back as a success with no bytes, not as a missing entry.
  auto read = store_.read(kService, account);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read.value().empty());
  ASSERT_TRUE(succeeded(store_.remove(kService, account)));
}

// Each operation runs its own main context, so threads without a main loop may use one store at
// once.
TEST_F(IntegrationCredentials, ThreadsShareOneStore) {
  constexpr int kThreads = 4;
  std::vector<std::string> accounts;
  for (int i = 0; i < kThreads; ++i) accounts.push_back(unique_account("thread"));
  // Sized before the threads start, and each thread writes only its own slots, so no lock is
  // needed. Thread 2, for example, uses outcomes 6, 7 and 8 and reads slot 2.
  std::vector<Outcome> outcomes(kThreads * 3);
  std::vector<SecretBytes> reads(kThreads);
  {
    // The inner scope matters: a jthread joins in its destructor, so every thread has finished
    // before the results are looked at.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while earlier threads may still
      // be running.
      threads.emplace_back([&, i] {
        const auto secret = binary_secret(static_cast<std::uint8_t>(i));
        outcomes[i * 3] = outcome_of("write", store_.write(kService, accounts[i], secret));
        auto read = store_.read(kService, accounts[i]);
        outcomes[i * 3 + 1] = outcome_of("read", read);
        // After a failed read the slot stays empty, and the comparison below then fails as well.
        if (read) reads[i] = read.value();
        outcomes[i * 3 + 2] = outcome_of("remove", store_.remove(kService, accounts[i]));
      });
    }
  }
  for (const Outcome &outcome : outcomes) EXPECT_FALSE(outcome.fault) << outcome.operation << ": " << outcome.message;
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(reads[i], binary_secret(static_cast<std::uint8_t>(i)));
}

// A second keyring beside the default one, created unlocked through gnome-keyring's own interface
// (the standard one asks for its password through a prompt). A headless session cannot show the
// unlock prompt, so once locked it stays locked whatever the store tries.
class SideKeyring {
 public:
  SideKeyring() { create(); }

  // Deletes the whole collection, and with it the items the test left inside. When creation
  // stopped early the path is still empty and there is nothing to delete.
  ~SideKeyring() {
    if (!collection_.empty()) {
      GVariant *reply = call(collection_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)");
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  SideKeyring(const SideKeyring &) = delete;
  SideKeyring &operator=(const SideKeyring &) = delete;

  // Adds an item of this application and account, even when one exists already.
  void add_item(const std::string &account, std::string_view secret) {
    ASSERT_FALSE(collection_.empty());
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "application", kService);
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    // libsecret keeps an item's schema name in this attribute and by default also searches by it,
    // so an item made without it could be passed over.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "app.rorozavari.desktop.Credential");
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(account.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    // The final FALSE is the "replace" argument: an item with equal attributes is not overwritten,
    // which is how a test gets two items for one account.
    GVariant *item = call(collection_.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                          g_variant_new("(a{sv}@(oayays)b)", &properties,
                                        plain_secret(secret, "application/octet-stream"), FALSE),
                          "(oo)");
    ASSERT_NE(item, nullptr);
    g_variant_unref(item);
  }

  void lock() {
    // The path list must end in a null pointer for this format. The temporary array lives until
    // the whole call expression is done, which is long enough for its contents to be copied.
    GVariant *locked = call(kServicePath, "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(^ao)", std::array<const char *, 2>{collection_.c_str(), nullptr}.data()),
                            "(aoo)");
    ASSERT_NE(locked, nullptr);
    g_variant_unref(locked);
  }

 private:
  static constexpr const char *kServicePath = "/org/freedesktop/secrets";

  GVariant *call(const char *path, const char *interface, const char *method, GVariant *arguments,
                 const char *reply_type) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, arguments,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  &error);
    // The failure is recorded here but does not stop the caller, which has to check for null
    // itself. A reply that is not null belongs to the caller and must be released.
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  static GVariant *bytes(std::string_view text) {
    // Copies by length, not up to a terminator, so NUL bytes pass through and an empty view gives
    // an empty array.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  }

  // A secret as the "plain" transfer algorithm sends it: no parameters, the bytes as they are.
  GVariant *plain_secret(std::string_view value, const char *content_type) const {
    // Names the session the secret is sent in, so the session must have been opened first; create
    // does this before it makes the collection.
    return g_variant_new("(o@ay@ays)", session_.c_str(), bytes(""), bytes(value), content_type);
  }

  void create() {
    GError *error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Fatal checks return at once and leave the later members empty. The destructor and add_item
    // test for that.
    ASSERT_NE(bus_, nullptr) << error->message;
    GVariant *opened = call(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    ASSERT_NE(opened, nullptr);
    const char *session = nullptr;
    // The path is borrowed from the reply, so it is copied into the member before the reply is
    // released. The collection path below is handled in the same way.
    g_variant_get(opened, "(v&o)", nullptr, &session);
    session_ = session;
    g_variant_unref(opened);

    GVariantBuilder label;
    g_variant_builder_init(&label, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&label, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Rorozavari side test keyring"));
    GVariant *created = call(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "CreateWithMasterPassword",
                             g_variant_new("(a{sv}@(oayays))", &label, plain_secret("side-password", "text/plain")),
                             "(o)");
    ASSERT_NE(created, nullptr);
    const char *collection = nullptr;
    g_variant_get(created, "(&o)", &collection);
    collection_ = collection;
    g_variant_unref(created);
  }

  GDBusConnection *bus_ = nullptr;
  std::string session_;
  std::string collection_;
};

TEST_F(IntegrationCredentials, LockedEntryIsDeniedNotMissing) {
  // Each operation gets a keyring of its own, freshly locked. After a refused unlock prompt the
  // keyring's own search has been seen in CI to list the collection's items wrongly for seconds,
  // so a second operation on the same collection would test the keyring's recovery, not the store.
  struct Case {
    const char *operation;
    // Takes the account at call time, since each round of the loop makes a new one.
    std::function<Outcome(const std::string &)> run;
  };
  const Case cases[] = {
      {"read", [&](const std::string &account) { return outcome_of("read", store_.read(kService, account)); }},
      {"write",
       [&](const std::string &account) {
         return outcome_of("write", store_.write(kService, account, binary_secret(1)));
       }},
      {"remove", [&](const std::string &account) { return outcome_of("remove", store_.remove(kService, account)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string account = unique_account(std::string("locked-") + c.operation);
    // Lives for one round only: its destructor deletes the locked collection before the next
    // operation gets its own.
    SideKeyring side;
    side.add_item(account, "locked secret");
    side.lock();
    // A fatal failure inside a helper leaves only that helper, so the test has to ask for it here.
    // Going on without a locked item would give a misleading result.
    if (HasFatalFailure()) return;
    // Shows that the item can be found although it is locked. Only then does "denied" rather than
    // "no entry" say something about the store.
    ASSERT_EQ(keyring_item_count(account), 1);

    Outcome outcome = c.run(account);
    ASSERT_TRUE(outcome.fault.has_value()) << c.operation << " succeeded on a locked keyring";
    EXPECT_EQ(*outcome.fault, CredentialFault::denied) << outcome.message;
    EXPECT_NE(outcome.message.find("Access to the keyring was denied"), std::string::npos) << outcome.message;
    if (*outcome.fault != CredentialFault::no_entry) {  // a "missing" answer has failed above already
      EXPECT_EQ(keyring_item_count(account), 1) << "a refused " << c.operation << " added or removed an item";
    }
  }
}

TEST_F(IntegrationCredentials, WriteLeavesOneItemWhereverTheEntryLives) {
  const std::string account = unique_account("elsewhere");
  SideKeyring side;
  // Both items lie outside the default keyring. The write has to deal with them there: a plain add
  // would leave three, and replacing just one would leave two.
  side.add_item(account, "older");
  side.add_item(account, "oldest");
  if (HasFatalFailure()) return;
  ASSERT_EQ(keyring_item_count(account), 2);

  ASSERT_TRUE(succeeded(store_.write(kService, account, binary_secret(7))));
  EXPECT_EQ(keyring_item_count(account), 1);
  // A count of one could also mean that an old item survived, so the content is checked too.
  EXPECT_EQ(read_back(store_, kService, account), binary_secret(7));
  ASSERT_TRUE(succeeded(store_.remove(kService, account)));
}

// ---- no usable keyring ----
//
// libsecret reaches the Secret Service on the process's session bus, which GLib fixes when the
// process first connects. Each case therefore runs in a fresh child process (a death test in the
// "threadsafe" style re-runs this binary) with its own DBUS_SESSION_BUS_ADDRESS, so nothing leaks
// into the other tests.

const char *fault_name(CredentialFault fault) {
  switch (fault) {
    case CredentialFault::no_entry: return "no_entry";
    case CredentialFault::unavailable: return "unavailable";
    case CredentialFault::denied: return "denied";
    case CredentialFault::failed: return "failed";
  }
  // Reached only for a value outside the enumeration; the switch has no default branch, so a
  // compiler can warn when a new fault is not handled.
  return "?";
}

// Child side: every operation must fail as "unavailable" within the bound; the sentences go to
// standard error for the parent to match.
[[noreturn]] void run_without_keyring(const std::string &bus_address, std::chrono::milliseconds timeout) {
  // An empty address stands for no session bus at all, so a caller that means a real bus must
  // check its address first.
  if (bus_address.empty()) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  }
  unsetenv("DISPLAY");  // no autolaunch of a bus
  setenv("XDG_RUNTIME_DIR", "/nonexistent/roro-runtime", 1);  // no per-user bus socket either
  SecretServiceStore store(timeout);
  bool as_expected = true;
  // Takes each operation as a callable because the result types differ. One bad result clears the
  // flag for good, while the remaining operations still run and print their line.
  auto check = [&](const char *operation, auto &&run) {
    auto start = std::chrono::steady_clock::now();
    auto result = run();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (result.ok()) {
      std::fprintf(stderr, "%s: unexpectedly succeeded\n", operation);
      as_expected = false;
      return;
    }
    std::fprintf(stderr, "%s: %s after %lld ms: %s\n", operation, fault_name(result.fault()),
                 static_cast<long long>(elapsed.count()), result.error().c_str());
    // The 2 second limit is separate from the store's own time-out. With a 5 second time-out it
    // proves that an unreachable bus is noticed at once rather than waited for.
    as_expected = as_expected && result.fault() == CredentialFault::unavailable && elapsed < 2s;
  };
  const std::string account = unique_account("unreachable");
  check("read", [&] { return store.read(kService, account); });
  check("write", [&] { return store.write(kService, account, binary_secret(1)); });
  check("remove", [&] { return store.remove(kService, account); });
  // Comes before _Exit, which does not promise to flush open streams and also skips destructors
  // and exit handlers.
  std::fflush(stderr);
  std::_Exit(as_expected ? 0 : 1);
}

// A private bus daemon with no service folders, so nothing on it can be activated. Started once by
// the parent; the re-run child finds its address in the environment and only uses it.
class PrivateBus {
 public:
  explicit PrivateBus(std::string name) : variable_("RORO_TEST_BUS_" + std::move(name)) {
    // In the re-run child the variable is already set. The process ID then stays -1, which keeps
    // the child's destructor from stopping a daemon that belongs to the parent.
    if (const char *inherited = getenv(variable_.c_str())) {
      address_ = inherited;
      return;
    }
    start();
    if (!address_.empty()) setenv(variable_.c_str(), address_.c_str(), 1);
  }

  ~PrivateBus() {
    if (pid_ <= 0) return;
    unsetenv(variable_.c_str());
    // The daemon is stopped and waited for before its folder goes, so no zombie stays behind and
    // the socket is not removed under a running daemon.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(folder_);
  }

  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  bool owned_by_this_process() const { return pid_ > 0; }
  const std::string &address() const { return address_; }

 private:
  void start() {
    // A writable array, not a literal, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/roro-bus-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    const std::string config = folder_ + "/bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started to read it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=" << folder_ << "</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's standard output becomes the write end of the pipe, which is how its printed
    // address reaches this process.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Kept in a named string because the argument array points into it and must stay valid until
    // the spawn call returns.
    std::string config_argument = "--config-file=" + config;
    char *argv[] = {const_cast<char *>("dbus-daemon"), config_argument.data(), const_cast<char *>("--nofork"),
                    const_cast<char *>("--print-address"), nullptr};
    int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its write end before reading. Otherwise a daemon that exits
    // without printing would never produce an end of file, and the read would block.
    close(out[1]);
    ASSERT_EQ(spawned, 0) << "dbus-daemon could not be started";
    FILE *reader = fdopen(out[0], "r");
    char line[512] = {};
    // Waits for the single line with the address; its newline is cut off below, as it would
    // otherwise become part of the address.
    bool got = std::fgets(line, sizeof line, reader) != nullptr;
    std::fclose(reader);
    ASSERT_TRUE(got) << "dbus-daemon printed no address";
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }

  std::string variable_;
  std::string folder_;
  std::string address_;
  // Positive only in the process that started the daemon, so it also serves as the mark of
  // ownership.
  pid_t pid_ = -1;
};

// Owns the Secret Service's name on a bus and never answers: its calls are dispatched to this
// process's default main context, which no one runs during the test.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string &address) { start(address); }

  ~SilentSecretService() {
    if (connection_ == nullptr) return;
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Lets the default context finish what closing the connection left queued, so that nothing
    // carries over into a later test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  SilentSecretService(const SilentSecretService &) = delete;
  SilentSecretService &operator=(const SilentSecretService &) = delete;

 private:
  void start(const std::string &address) {
    GError *error = nullptr;
    // Opens a connection of its own to the given address. The process's shared session connection
    // would go to whichever bus the environment names.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection_, nullptr) << error->message;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Secret.Service'><method name='OpenSession'>"
        "<arg type='s' direction='in'/><arg type='v' direction='in'/><arg type='v' direction='out'/>"
        "<arg type='o' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable never_answers = {};
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the object behind it.
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/secrets", node->interfaces[0],
                                                      &never_answers, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The flag 4 tells the bus not to queue this request if the name is already taken.
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
  }

  GDBusConnection *connection_ = nullptr;
  guint registration_ = 0;
};

// A Secret Service that holds no item and whose default keyring must first be created or unlocked:
// storing an item answers with a prompt, which the person accepts `delay` after the store shows it,
// or, when `refuses`, is refused at once with AccessDenied. It runs on a thread of its own, so it
// answers while the store under test blocks.
class PromptingSecretService {
 public:
  PromptingSecretService(const std::string &address, std::chrono::milliseconds delay, bool refuses)
      : delay_(delay), refuses_(refuses), context_(g_main_context_new()) {
    // Started in the body, not in the initialiser list: the mutex and the condition variable are
    // declared after the thread and would not exist yet. The address is copied because the thread
    // may outlive the caller's string.
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    // The service thread reports ready whether or not it got the name, so a failed start is
    // noticed at once and the 10 seconds are only an upper limit.
    started_.wait_for(lock, 10s, [&] { return ready_; });
  }

  ~PromptingSecretService() {
    // The loop runs on the other thread, so the request to quit is handed to that thread's
    // context. The join comes before the context is released, since the thread uses it to its end.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop *>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_context_unref(context_);
  }

  bool serving() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

 private:
  // This path appears in three places that must agree: the reply to CreateItem, the registered
  // prompt object and the sender path of the Completed signal.
  static constexpr const char *kPrompt = "/org/freedesktop/secrets/prompt/p1";
  static constexpr const char *kItem = "/org/freedesktop/secrets/collection/login/1";

  static void on_call(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                      const gchar *method, GVariant *arguments, GDBusMethodInvocation *invocation, gpointer data) {
    // Runs on the service thread, because the objects are registered while that thread's own
    // context is the default one.
    auto *self = static_cast<PromptingSecretService *>(data);
    std::string_view name(method);
    if (name == "OpenSession") {
      const gchar *algorithm = nullptr;
      g_variant_get(arguments, "(&sv)", &algorithm, nullptr);
      // Refusing other algorithms as not supported makes libsecret fall back to "plain", which
      // spares this service a key exchange.
      if (std::string_view(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "plain only");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")),
                                    "/org/freedesktop/secrets/session/s1"));
    } else if (name == "SearchItems") {
      // Both lists are empty, so a write finds nothing to update and has to create an item.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0),
                                                                      g_variant_new_objv(nullptr, 0)));
    } else if (name == "ReadAlias") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/secrets/collection/login"));
    } else if (name == "CreateItem" && self->refuses_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "The keyring refused to store the item");
    } else if (name == "CreateItem") {
      // The path "/" means that no item exists yet, and the second path names the prompt that the
      // client must show first.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", kPrompt));
    } else if (name == "Prompt") {
      // Prompt itself returns nothing and returns at once; the person's decision follows later as
      // a signal. Even with a delay of 0 the signal comes from a timer, after this reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->complete_later(connection);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // The prompt's answer: accepted, with the new item.
  void complete_later(GDBusConnection *connection) {
    // A timer rather than a sleep, so the loop goes on answering calls during the wait. A delay of
    // 30 s becomes 30000 milliseconds.
    GSource *timer = g_timeout_source_new(static_cast<guint>(delay_.count()));
    g_source_set_callback(timer, [](gpointer data) -> gboolean {
      auto *done = static_cast<GDBusConnection *>(data);
      // The first value says whether the prompt was dismissed, so FALSE means accepted. The second
      // carries the path of the new item, wrapped in a variant.
      g_dbus_connection_emit_signal(done, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
                                    g_variant_new("(b@v)", FALSE, g_variant_new_variant(g_variant_new_object_path(kItem))),
                                    nullptr);
      g_dbus_connection_flush_sync(done, nullptr, nullptr);
      // Gives back the reference that was taken when the callback was set, which kept the
      // connection alive until the timer fired.
      g_object_unref(done);
      return G_SOURCE_REMOVE;
    }, g_object_ref(connection), nullptr);
    g_source_attach(timer, context_);
    // The context holds its own reference once the timer is attached, so this one is no longer
    // needed.
    g_source_unref(timer);
  }

  void serve(const std::string &address) {
    // Has to come before connecting and registering: GDBus delivers method calls to the context
    // that is the thread's default at registration.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // No error is collected. A failed connection shows as null, skips the registration and ends as
    // a service that reports it is not serving.
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::vector<guint> registrations;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(R"(<node>
      <interface name='org.freedesktop.Secret.Service'>
        <method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>
          <arg type='v' direction='out'/><arg type='o' direction='out'/></method>
        <method name='SearchItems'><arg type='a{ss}' direction='in'/>
          <arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>
        <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
      </interface>
      <interface name='org.freedesktop.Secret.Collection'>
        <method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>
          <arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/></method>
      </interface>
      <interface name='org.freedesktop.Secret.Prompt'>
        <method name='Prompt'><arg type='s' direction='in'/></method>
        <method name='Dismiss'/>
        <signal name='Completed'><arg type='b'/><arg type='v'/></signal>
      </interface></node>)", nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The numbers index the interfaces in the order of the XML above: 0 is Service, 1 Collection,
    // 2 Prompt. The alias and the real path are both collections, so a CreateItem on either is
    // answered.
    const std::pair<const char *, int> objects[] = {{"/org/freedesktop/secrets", 0},
                                                    {"/org/freedesktop/secrets/aliases/default", 1},
                                                    {"/org/freedesktop/secrets/collection/login", 1},
                                                    {kPrompt, 2}};
    bool owned = false;
    if (connection != nullptr) {
      for (const auto &[path, interface] : objects) {
        registrations.push_back(g_dbus_connection_register_object(connection, path, node->interfaces[interface], &vtable,
                                                                  this, nullptr, nullptr));
      }
      GVariant *reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // A reply of 1 means that this connection is now the name's primary owner. With any other
        // reply, calls to the name might not arrive here.
        owned = answer == 1;
        g_variant_unref(reply);
      }
    }
    g_dbus_node_info_unref(node);
    {
      // Both flags are set together under the lock, so the waiting constructor never sees "ready"
      // with an outdated answer about the name.
      std::lock_guard lock(mutex_);
      ready_ = true;
      owned_ = owned;
    }
    started_.notify_all();
    // Blocks until the destructor asks the loop to quit. Calls that arrived since the registration
    // have waited in the context and are answered now.
    g_main_loop_run(loop_);
    // Without a connection the list is empty, so the null pointer is never used here.
    for (guint registration : registrations) g_dbus_connection_unregister_object(connection, registration);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Runs what closing the connection left in the context, while the thread still has it as its
    // default.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  std::chrono::milliseconds delay_;
  bool refuses_;
  GMainContext *context_;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable started_;
  // Ready means that the start is over, owned that it succeeded. Both are guarded by the mutex, as
  // one thread writes them and another reads them.
  bool ready_ = false;
  bool owned_ = false;
};

// Child side: one write through a store with the program's own time-outs against a keyring that
// prompts; the outcome and how long it took go to standard error for the parent to match.
[[noreturn]] void write_through_prompt(const std::string &bus_address, std::chrono::milliseconds delay,
                                       bool refuses) {
  // Must come before anything connects to the session bus, since GLib keeps the first address it
  // uses for the life of the process.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  PromptingSecretService keyring(bus_address, delay, refuses);
  if (!keyring.serving()) {
    std::fprintf(stderr, "the scripted keyring did not start\n");
    // The parent expects exit code 0, so a scripted keyring that failed to start cannot pass as a
    // result of the store.
    std::_Exit(2);
  }
  SecretServiceStore store;  // the program's own time-outs
  auto start = std::chrono::steady_clock::now();
  auto written = store.write(kService, unique_account("prompted"), binary_secret(1));
  // Whole seconds, cut off and not rounded: 30.9 seconds count as 30.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  if (written.ok()) {
    std::fprintf(stderr, "written after %lld s\n", static_cast<long long>(seconds));
  } else {
    std::fprintf(stderr, "%s after %lld s: %s\n", fault_name(written.fault()), static_cast<long long>(seconds),
                 written.error().c_str());
  }
  std::fflush(stderr);
  // Exits with 0 even when the write failed, because one of the tests expects a failure; the
  // verdict lies in the text the parent matches. The scripted service is not shut down first:
  // _Exit ends its thread with the process.
  std::_Exit(0);
}

class IntegrationCredentialsUnavailable : public ::testing::Test {
 protected:
  // Set for each test, because GoogleTest restores its flags when a test ends.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IntegrationCredentialsUnavailable, NoSessionBus) {
  // The pattern looks at the line of one operation only; exit code 0 vouches for all three. The
  // tests that follow each pick a line in the same way.
  EXPECT_EXIT(run_without_keyring("", 5s), ::testing::ExitedWithCode(0),
              "read: unavailable .*The keyring is unavailable: the D-Bus session bus cannot be reached");
}

TEST_F(IntegrationCredentialsUnavailable, SessionBusSocketMissing) {
  // The re-run child builds this address again with its own process ID, so the path differs from
  // the parent's.
  std::string address = "unix:path=/tmp/roro-no-such-bus-" + std::to_string(getpid());
  EXPECT_EXIT(run_without_keyring(address, 5s), ::testing::ExitedWithCode(0),
              "remove: unavailable .*the D-Bus session bus cannot be reached");
}

TEST_F(IntegrationCredentialsUnavailable, NoSecretServiceOnTheBus) {
  PrivateBus bus("EMPTY");
  // An empty address would turn this into the case without any session bus, and the test would no
  // longer check what it is meant to.
  ASSERT_FALSE(bus.address().empty());
  EXPECT_EXIT(run_without_keyring(bus.address(), 5s), ::testing::ExitedWithCode(0),
              "write: unavailable .*no Secret Service answers on the D-Bus session bus");
}

TEST_F(IntegrationCredentialsUnavailable, SilentSecretServiceTimesOut) {
  PrivateBus bus("SILENT");
  ASSERT_FALSE(bus.address().empty());
  std::unique_ptr<SilentSecretService> silent;
  // Only the parent plays the silent service. The child goes through the same lines but has an
  // inherited bus, so it skips this and acts purely as the client.
  if (bus.owned_by_this_process()) silent = std::make_unique<SilentSecretService>(bus.address());
  // The short time-out keeps each of the three operations under the child's 2 second limit, and
  // the number must reappear in the message, which shows that the given value is the one used.
  EXPECT_EXIT(run_without_keyring(bus.address(), 300ms), ::testing::ExitedWithCode(0),
              "read: unavailable .*The keyring did not answer within 300 milliseconds");
}

// The person takes 30 seconds to choose the new keyring's password: far longer than a call to the
// service may take, well within the wait for a prompt.
TEST_F(IntegrationCredentialsUnavailable, APromptAnsweredAfterHalfAMinuteStillStores) {
  PrivateBus bus("PROMPT_ACCEPTED");
  ASSERT_FALSE(bus.address().empty());
  // The lower bound proves that the store really waited for the answer; the 5 seconds above it
  // allow for a slow machine.
  EXPECT_EXIT(write_through_prompt(bus.address(), 30s, false), ::testing::ExitedWithCode(0),
              "written after (30|31|32|33|34|35) s");
}

TEST_F(IntegrationCredentialsUnavailable, ARefusingKeyringIsDenied) {
  PrivateBus bus("REFUSING");
  ASSERT_FALSE(bus.address().empty());
  // The delay plays no part here, since a refusal comes without a prompt. The parentheses are
  // escaped so that the pattern takes them literally: the service's own reason must appear inside
  // the store's sentence.
  EXPECT_EXIT(write_through_prompt(bus.address(), 0ms, true), ::testing::ExitedWithCode(0),
              "denied after [0-2] s: Access to the keyring was denied \\(The keyring refused to store the item\\)");
}

}  // namespace
