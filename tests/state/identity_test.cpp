/*
 * Covers how the device identity is loaded, judged and handed out. Loading compares the public key
 * in the saved document with the private key in the credential store and ends in one of three
 * ways: a usable identity, an identity with a status that disables sharing, or a failed load. A
 * table runs those combinations against a store in memory, and a fixture then checks what callers
 * get from a loaded state. The last tests repeat the main paths against a real keyring and across
 * restarts.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crypto.hpp"
#include "state/identity.hpp"
#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

using platform::Bytes;
using platform::CredentialFault;

const std::string kDamaged =
    "This device's Rorozavari keyring credential is damaged. Network sharing is disabled until you reset "
    "this device identity and pair again.";
const std::string kMissing =
    "This device's Rorozavari keyring credential is missing. Network sharing is disabled until you restore "
    "it or reset this device identity and pair again.";
const std::string kMismatch =
    "This device's Rorozavari keyring credential does not match its public key. Network sharing is "
    "disabled until you reset this device identity and pair again.";
const std::string kUnavailable =
    "Rorozavari's device identity is unavailable. Reset it and pair again before using the network.";

// The store's own error text is embedded in the message, so the expected status depends on which
// fault the store reports.
std::string unreadable(const std::string &store_error) {
  return "Rorozavari could not read its keyring credential (" + store_error +
         "). Network sharing is disabled; unlock the system keyring and retry, or reset this device "
         "identity and pair again.";
}

// The private half is kept as raw bytes, as the store takes it, and the public half as Base64, as
// the document holds it.
struct KeyPair {
  Bytes private_key;
  std::string public_text;
};

KeyPair new_pair() {
  auto pair = platform::generate_x25519_key_pair();
  // A fatal assertion cannot be used in a function that returns a value, so this one records the
  // failure and goes on.
  EXPECT_TRUE(pair.ok());
  return {Bytes(pair->private_key.view().begin(), pair->private_key.view().end()),
          platform::base64_encode(pair->public_key)};
}

// Asks a throwaway store for its error, so the expected messages follow the store's wording
// instead of repeating it here.
std::string store_error_for(CredentialFault fault) {
  platform::MemoryCredentialStore probe;
  probe.fail_with(fault);
  return probe.read("s", "a").error();
}

// What the store holds for the device before the load.
enum class Stored { matching_key, other_key, short_key, long_key, nothing, unavailable };
// What the saved document says about the public key before the load.
enum class PublicKey { present, absent, not_base64, wrong_length };

// With neither a status nor a fatal text, the load must give a usable key. A fatal text means that
// there is no identity at all, while a status comes with an identity that lacks its private key.
struct Case {
  const char *name;
  PublicKey public_key;
  Stored stored;
  std::optional<std::string> status;  // expected status when the load goes on
  std::optional<std::string> fatal;   // expected failure of the load
  bool generated = false;             // a new key pair was made and stored
};

// The public key decides how a bad credential is treated. With one in the document, the load goes
// on and reports a status, so the known identity is kept. Without one, a damaged or absent
// credential is replaced by a new pair, but a 32-byte key stops the load, as does a store that
// cannot be read.
TEST(DeviceIdentityLoad, JudgesTheStoredCredential) {
  const std::string store_error = store_error_for(CredentialFault::unavailable);
  const Case cases[] = {
      {"usable key", PublicKey::present, Stored::matching_key, std::nullopt, std::nullopt},
      {"key of another pair", PublicKey::present, Stored::other_key, kMismatch, std::nullopt},
      {"31 bytes", PublicKey::present, Stored::short_key, kDamaged, std::nullopt},
      {"33 bytes", PublicKey::present, Stored::long_key, kDamaged, std::nullopt},
      {"no entry", PublicKey::present, Stored::nothing, kMissing, std::nullopt},
      {"store unavailable", PublicKey::present, Stored::unavailable, unreadable(store_error), std::nullopt},
      {"public key of 16 bytes", PublicKey::wrong_length, Stored::matching_key, kMismatch, std::nullopt},
      {"no public key, 32-byte key", PublicKey::absent, Stored::matching_key, std::nullopt,
       "Device public key is missing. Remove the Rorozavari credential and state file, then relaunch."},
      {"no public key, damaged key", PublicKey::absent, Stored::short_key, std::nullopt, std::nullopt, true},
      {"no public key, no entry", PublicKey::absent, Stored::nothing, std::nullopt, std::nullopt, true},
      {"no public key, store unavailable", PublicKey::absent, Stored::unavailable, std::nullopt,
       "Could not initialize Rorozavari's keyring credential: " + store_error},
      {"public key not Base64", PublicKey::not_base64, Stored::matching_key, std::nullopt,
       platform::base64_decode("not base64!").error()},
  };
  for (const auto &item : cases) {
    SCOPED_TRACE(item.name);
    platform::MemoryCredentialStore store;
    const KeyPair pair = new_pair();
    PersistedState document;
    document.device_id = "device-1";
    switch (item.public_key) {
      case PublicKey::present: document.public_key = pair.public_text; break;
      case PublicKey::absent: break;
      case PublicKey::not_base64: document.public_key = "not base64!"; break;
      case PublicKey::wrong_length: document.public_key = platform::base64_encode(Bytes(16, 7)); break;
    }
    // Keys are 32 bytes long, so 31 and 33 test the length check from both sides.
    Bytes secret = pair.private_key;
    if (item.stored == Stored::other_key) secret = new_pair().private_key;
    if (item.stored == Stored::short_key) secret.resize(31);
    if (item.stored == Stored::long_key) secret.push_back(1);
    if (item.stored != Stored::nothing) {
      ASSERT_TRUE(store.write(kApplicationIdentifier, "device-1", secret).ok());
    }
    // The fault is switched on after the write, because the entry has to get into the store first.
    if (item.stored == Stored::unavailable) store.fail_with(CredentialFault::unavailable);

    // The document may be changed by the load: when a new pair is made, its public key is written
    // there, which the checks below rely on.
    auto loaded = load_device_identity(document, store, kApplicationIdentifier);
    if (item.fatal) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), *item.fatal);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->status, item.status);
    EXPECT_EQ(loaded->identity.os, "linux");
    EXPECT_EQ(loaded->identity.id, "device-1");
    if (item.status) {
      // The id and system name are still filled in, but no private key may come along with a
      // status.
      EXPECT_TRUE(loaded->identity.private_key.empty());
      continue;
    }
    ASSERT_EQ(loaded->identity.private_key.size(), 32u);
    // The document, the identity and the store must all describe the same pair once the load
    // succeeds.
    EXPECT_EQ(platform::base64_encode(loaded->identity.public_key), document.public_key);
    auto stored = store.read(kApplicationIdentifier, "device-1");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value(), loaded->identity.private_key);
    if (item.generated) {
      // A damaged key is not repaired: the new public key differs from that of the pair the
      // damaged bytes came from.
      EXPECT_NE(document.public_key, pair.public_text);
    }
  }
}

class DeviceIdentityState : public ::testing::Test {
 protected:
  // The folder comes first because the load uses its path, and the reference comes last because it
  // points into the loaded state.
  TempFolder folder_;
  LoadedState loaded_ = load_in(folder_.path());
  KestrelState &state_ = *loaded_.state;
};

TEST_F(DeviceIdentityState, UsableIdentityIsHandedOutWithItsKey) {
  auto identity = require_device_identity(state_);
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(identity->private_key.size(), 32u);
  const auto hello = device_hello(*identity, 40123);
  EXPECT_EQ(hello, (records::DeviceHello{identity->id, "test-host", "linux", 40123}));
  const auto info = local_device_info(*identity, 40123, true);
  EXPECT_EQ(info.fingerprint, key_fingerprint(identity->public_key));
  // Ten bytes at two hex digits each, with nine colons between them, make 29 characters.
  EXPECT_EQ(info.fingerprint.size(), 29u);
  EXPECT_TRUE(info.name_configured);
}

// The status is looked at before the identity, so the steps below go from a set status to an empty
// key and then to locks that can no longer be used.
TEST_F(DeviceIdentityState, StatusTakesPrecedenceAndLocksAreReported) {
  {
    auto status = state_.identity_status.lock();
    **status = kMissing;
  }
  EXPECT_EQ(require_device_identity(state_).error(), kMissing);
  // The first star opens the result and the second the optional status inside it.
  EXPECT_EQ(**identity_status_error(state_), kMissing);
  {
    auto status = state_.identity_status.lock();
    **status = std::nullopt;
    // With no status set, a missing private key must still be refused, and it gets a message of
    // its own.
    auto identity = state_.identity.lock();
    (*identity)->private_key.clear();
  }
  EXPECT_EQ(require_device_identity(state_).error(), kUnavailable);
  // The identity lock is poisoned first, while the status can still be read. Once the status lock
  // is poisoned too, its error hides this one.
  poison(state_.identity);
  EXPECT_EQ(require_device_identity(state_).error(), "Identity lock poisoned");
  poison(state_.identity_status);
  EXPECT_EQ(require_device_identity(state_).error(), "Identity status lock poisoned");
  EXPECT_EQ(identity_status_error(state_).error(), "Identity status lock poisoned");
}

// The expected text is the first ten bytes of the SHA-256 digest of "abc", in upper-case hex.
TEST(DeviceIdentityHelpers, FingerprintOfKnownBytes) {
  EXPECT_EQ(key_fingerprint(platform::as_bytes("abc")), "BA:78:16:BF:8F:01:CF:EA:41:41");
}

// ---- against the session's real keyring (scripts/test-env.sh) ----

class IntegrationIdentityKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *keyring = std::getenv("RORO_TEST_KEYRING");
    // A fatal failure in the set-up keeps the test body from running, so these tests do not write
    // to the user's own keyring. The null check comes first because a string view cannot be built
    // from a null pointer.
    ASSERT_TRUE(keyring != nullptr && std::string_view(keyring) == "private")
        << "Run the keyring tests through scripts/test-env.sh, which gives them a private keyring";
  }
  // Each load shares one store object, and the fixed host name keeps the result independent of the
  // machine.
  StateServices keyring_services() {
    StateServices services;
    services.credentials = store_;
    services.host_name = [] { return Result<std::string>(std::string("keyring-host")); };
    return services;
  }
  // Calling this again reads the same folder and keyring, which is how the tests play a restart.
  Result<std::shared_ptr<KestrelState>> load() {
    return load_kestrel_state(folder_.path(), folder_.path() / "Received", keyring_services());
  }

  TempFolder folder_;
  std::shared_ptr<platform::SecretServiceStore> store_ = std::make_shared<platform::SecretServiceStore>();
};

TEST_F(IntegrationIdentityKeyring, KeyOutlivesRestartsAndItsLossLeavesOnlySharingUnusable) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.error();
  auto identity = require_device_identity(**first);
  ASSERT_TRUE(identity.ok()) << identity.error();
  const std::string fingerprint = key_fingerprint(identity->public_key);
  const std::string saved = read_file(folder_.path() / "state.json");
  // Dropping the state here makes the next load start from the file and the keyring alone.
  first->reset();

  auto second = load();
  ASSERT_TRUE(second.ok()) << second.error();
  auto again = require_device_identity(**second);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->private_key, identity->private_key);
  EXPECT_EQ(key_fingerprint(again->public_key), fingerprint);
  EXPECT_EQ(read_file(folder_.path() / "state.json"), saved) << "a second load changes nothing";
  second->reset();

  // Deleting the entry plays the lost credential, and it also leaves the keyring without this
  // test's key.
  ASSERT_TRUE(store_->remove(kApplicationIdentifier, identity->id).ok());
  auto third = load();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(**identity_status_error(**third), kMissing);
  EXPECT_EQ(require_device_identity(**third).error(), kMissing);
  auto shown = (*third)->identity.read();
  // The fingerprint is computed from the public key, which is kept in the state file, so it can
  // still be shown after the private key is lost.
  const auto info = local_device_info(**shown, 0, false);
  EXPECT_EQ(info.id, identity->id);
  EXPECT_EQ(info.fingerprint, fingerprint);
  // Local work goes on: the history still saves.
  EXPECT_TRUE(add_history_record(**third, records::TransferRecord{}).ok());
}

// The session bus is fixed when a process first reaches it, so the case without a keyring runs in
// a child of its own (a death test re-runs this binary) whose bus address leads nowhere.
TEST_F(IntegrationIdentityKeyring, UnreachableKeyringGivesItsStatusAtStart) {
  // This load runs with a working keyring so that the document gets its public key. Without one,
  // an unreadable store would make the load fail instead of giving a status.
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string device_id = (*first)->identity.read()->operator*().id;
  first->reset();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/roro-bus", 1);
        unsetenv("DISPLAY");
        StateServices services;
        services.credentials = std::make_shared<platform::SecretServiceStore>(std::chrono::seconds(2));
        auto state = load_kestrel_state(folder_.path(), folder_.path() / "Received", services);
        if (!state) {
          // The death test compares standard error and the exit code, so the child reports through
          // those two and not through test assertions.
          std::fprintf(stderr, "load failed: %s\n", state.error().c_str());
          std::exit(1);
        }
        auto status = identity_status_error(**state);
        const bool as_expected = status.ok() && status->has_value() &&
                                 (*status)->starts_with("Rorozavari could not read its keyring credential (") &&
                                 require_device_identity(**state).error() == **status;
        std::fprintf(stderr, "status: %s\n", status.ok() && status->has_value() ? (*status)->c_str() : "none");
        std::exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "status: Rorozavari could not read its keyring credential");
  // Removes the key made by the first load, so that it does not stay behind in the keyring.
  ASSERT_TRUE(store_->remove(kApplicationIdentifier, device_id).ok());
}

}  // namespace
}  // namespace state_test
