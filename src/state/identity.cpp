/*
 * Turns what the credential store answers, together with the saved public key, into either a
 * usable identity or a sentence saying why there is none. Loading judges the read first, makes a
 * new pair only where no public key exists, and then checks that the private key produces the
 * public one; a key reaches the loaded identity only after that check. Later callers take copies
 * from the shared state, where the status is looked at before the identity.
 */
#include "state/identity.hpp"

#include <utility>

#include "platform/random.hpp"
#include "records/paired_device.hpp"
#include "state/kestrel_state.hpp"
#include "state/persisted_state.hpp"

namespace roro::state {
namespace {

// The raw length of either half of an X25519 pair. A stored entry of another length counts as
// damaged when a public key exists, and is replaced by a new pair when none does.
constexpr std::size_t kKeyBytes = 32;

std::string damaged_credential() {
  return "This device's Rorozavari keyring credential is damaged. Network sharing is disabled "
         "until you reset this device identity and pair again.";
}

std::string missing_credential() {
  return "This device's Rorozavari keyring credential is missing. Network sharing is disabled "
         "until you restore it or reset this device identity and pair again.";
}

std::string unreadable_credential(const std::string &store_error) {
  return "Rorozavari could not read its keyring credential (" + store_error +
         "). Network sharing is disabled; unlock the system keyring and retry, or reset this "
         "device identity and pair again.";
}

std::string mismatched_credential() {
  return "This device's Rorozavari keyring credential does not match its public key. Network "
         "sharing is disabled until you reset this device identity and pair again.";
}

// The private key to use, the status that replaces it, or a failure that ends the load.
struct CredentialOutcome {
  platform::Bytes private_key;
  IdentityStatus status;
  // Set only where there is no public key yet, so a new pair never replaces a known identity.
  bool generate = false;
};

// Sorts the read by two questions: what came back, and whether a public key is saved. For example,
// a 31-byte entry gives the damaged status when a public key exists, but asks for generation when
// none does.
Result<CredentialOutcome> judge_credential(platform::CredentialResult<platform::SecretBytes> read,
                                           bool has_public_key) {
  using platform::CredentialFault;
  if (read.ok()) {
    platform::SecretBytes secret = std::move(read).value();
    CredentialOutcome outcome;
    if (secret.size() == kKeyBytes) {
      // Generating here would write a new key under the same account as this full-length one, so
      // the load fails instead.
      if (!has_public_key) {
        // This branch returns before the common wipe further down, so it clears the buffer itself.
        platform::wipe(secret);
        return fail("Device public key is missing. Remove the Rorozavari credential and state file, "
                    "then relaunch.");
      }
      // The bytes are copied out because the buffer they came in is wiped before the return.
      outcome.private_key.assign(secret.begin(), secret.end());
    } else if (has_public_key) {
      outcome.status = damaged_credential();
    } else {
      outcome.generate = true;
    }
    platform::wipe(secret);
    return outcome;
  }
  // Only a definite "no entry" allows generation. After another fault, such as a locked keyring, a
  // key may still exist, so without a public key the load fails and with one it becomes a status.
  if (read.fault() == CredentialFault::no_entry) {
    if (has_public_key) return CredentialOutcome{{}, missing_credential(), false};
    return CredentialOutcome{{}, std::nullopt, true};
  }
  if (has_public_key) return CredentialOutcome{{}, unreadable_credential(read.error()), false};
  return fail("Could not initialize Rorozavari's keyring credential: " + read.error());
}

// A stored key whose public half is not the stored public key would make every peer refuse this
// device (or, worse, authenticate it under a key nobody pinned).
bool derives_public_key(const platform::Bytes &private_key, const platform::Bytes &public_key) {
  // Checked before the derivation, so an empty or short key answers false without reaching the
  // curve code.
  if (private_key.size() != kKeyBytes || public_key.size() != kKeyBytes) return false;
  auto derived = platform::x25519_public_key(platform::SecretKey(private_key));
  return derived && platform::equal_constant_time(*derived, public_key);
}

// The store is written before the public key is set, so a failed write leaves the state without
// one and the next load can try again. Nothing is saved here: if the caller does not save the
// state, the next start finds a 32-byte key without a public key and refuses to load.
Result<platform::Bytes> generate_and_store(PersistedState &state, platform::CredentialStore &store,
                                           std::string_view service) {
  auto pair = platform::generate_x25519_key_pair();
  if (!pair) return fail(pair.error());
  auto written = store.write(service, state.device_id, pair->private_key.view());
  if (!written) return fail(written.error());
  state.public_key = platform::base64_encode(pair->public_key);
  return platform::Bytes(pair->private_key.view().begin(), pair->private_key.view().end());
}

}  // namespace

DeviceIdentity &DeviceIdentity::operator=(const DeviceIdentity &other) {
  // Without this check, assigning an object to itself would wipe the key it is about to copy.
  if (this == &other) return *this;
  // The old key is cleared first because the assignment may release its buffer with the bytes
  // still in it.
  platform::wipe(private_key);
  id = other.id;
  display_name = other.display_name;
  os = other.os;
  private_key = other.private_key;
  public_key = other.public_key;
  return *this;
}

DeviceIdentity &DeviceIdentity::operator=(DeviceIdentity &&other) noexcept {
  if (this == &other) return *this;
  // The move replaces this buffer as well, so its old contents are cleared beforehand.
  platform::wipe(private_key);
  id = std::move(other.id);
  display_name = std::move(other.display_name);
  os = std::move(other.os);
  private_key = std::move(other.private_key);
  public_key = std::move(other.public_key);
  return *this;
}

DeviceIdentity::~DeviceIdentity() { platform::wipe(private_key); }

Result<LoadedIdentity> load_device_identity(PersistedState &state, platform::CredentialStore &store,
                                            std::string_view service) {
  const bool has_public_key = !state.public_key.empty();
  auto outcome = judge_credential(store.read(service, state.device_id), has_public_key);
  if (!outcome) return fail(outcome.error());
  if (outcome->generate) {
    auto generated = generate_and_store(state, store, service);
    if (!generated) return fail(generated.error());
    outcome->private_key = std::move(*generated);
  }
  // Decoded after the generation step, because on a first run that step is what fills in the
  // public key.
  auto public_key = platform::base64_decode(state.public_key);
  if (!public_key) return fail(public_key.error());

  LoadedIdentity loaded;
  loaded.identity.id = state.device_id;
  loaded.identity.display_name = state.display_name;
  loaded.identity.public_key = std::move(*public_key);
  loaded.status = std::move(outcome->status);
  // An earlier status comes with an empty private key, which would also fail this check; testing
  // the status first keeps the more exact sentence.
  if (!loaded.status && !derives_public_key(outcome->private_key, loaded.identity.public_key)) {
    loaded.status = mismatched_credential();
  }
  if (!loaded.status) loaded.identity.private_key = std::move(outcome->private_key);
  // After a mismatch the rejected key is still in the outcome, and this clears it.
  platform::wipe(outcome->private_key);
  return loaded;
}

// The two read locks are taken one after the other and never held together. The status comes
// first, so its specific sentence wins over the general one about an unavailable identity.
Result<DeviceIdentity> require_device_identity(KestrelState &state) {
  {
    auto status = state.identity_status.read();
    if (!status) return fail(status.error());
    // The stars open the result, the guard and the optional, in that order, to reach the sentence.
    if (**status) return fail(***status);
  }
  DeviceIdentity copy;
  {
    auto identity = state.identity.read();
    if (!identity) return fail(identity.error());
    copy = **identity;
  }
  // Refuses an absent or wrong-sized key even when no status was set to explain it.
  if (copy.private_key.size() != kKeyBytes) {
    return fail("Rorozavari's device identity is unavailable. Reset it and pair again before using "
                "the network.");
  }
  return copy;
}

// A failure from here means the lock could not be taken; a problem with the identity arrives as
// the value.
Result<IdentityStatus> identity_status_error(KestrelState &state) {
  auto status = state.identity_status.read();
  if (!status) return fail(status.error());
  return **status;
}

DeviceIdentity clone_device_identity(const DeviceIdentity &identity) { return identity; }

records::LocalDeviceInfo local_device_info(const DeviceIdentity &identity, std::uint16_t listen_port,
                                           bool name_configured) {
  records::LocalDeviceInfo info;
  info.id = identity.id;
  info.display_name = identity.display_name;
  info.name_configured = name_configured;
  info.os = identity.os;
  // The record gets a fingerprint of the public key, and the private key stays out of it.
  info.fingerprint = key_fingerprint(identity.public_key);
  info.listen_port = listen_port;
  return info;
}

records::DeviceHello device_hello(const DeviceIdentity &identity, std::uint16_t listen_port) {
  // Filled by position, so the order of these values has to follow the record's own.
  return records::DeviceHello{identity.id, identity.display_name, identity.os, listen_port};
}

std::string key_fingerprint(platform::ByteView key) {
  auto fingerprint = records::key_fingerprint(key);
  return fingerprint ? std::move(fingerprint).value() : std::string();  // no SHA-256 in the library
}

Result<std::uint64_t> SecureRng::below(std::uint64_t bound) const { return platform::random_below(bound); }
Status SecureRng::fill(std::span<std::uint8_t> out) const { return platform::fill_random(out); }
SecureRng new_rng() { return SecureRng{}; }

std::string credential_save_error(const platform::CredentialError &error) {
  return "Could not save the new Rorozavari credential: " + error.message;
}

platform::CredentialResult<void> delete_credential(platform::CredentialStore &store,
                                                   std::string_view service, std::string_view account) {
  return store.remove(service, account);
}

}  // namespace roro::state
