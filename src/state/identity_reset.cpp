/*
 * Changes who this device is, by a full reset or by a new name, in both cases by altering memory,
 * saving, and undoing the change if the save fails. The lock is not held during the save, so the
 * undo merges the remembered values into whatever the state holds by then instead of restoring a
 * snapshot. A reset stores the new key first, swaps and saves the persisted state, then replaces
 * the live identity and drops the old credential last. A rename touches the live identity before
 * the persisted state, and on failure undoes them in the same order.
 */
#include "state/identity_reset.hpp"

#include <algorithm>
#include <set>

#include <utility>

#include "platform/random.hpp"
#include "runtime/log.hpp"
#include "state/kestrel_state.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"
#include "state/log_target.hpp"

namespace roro::state {
namespace {

// Counted in code points after normalising, not in bytes.
constexpr std::size_t kMaxNameCharacters = 48;

// What a reset took out of the persisted state, so a failed save can put back exactly that.
struct ResetUndo {
  std::string old_device_id;
  std::string old_public_key;
  std::string new_device_id;
  std::string new_public_key;
  std::vector<records::PairedDevice> peers;
  std::vector<records::ScheduledTransfer> schedules;
  std::vector<records::IncomingTransferRequest> requests;
  records::CancellationSet acknowledged;
  records::CancellationSet incoming;
  std::map<std::string, std::vector<std::string>> allowed_by_destination;  // lists as they were
  std::set<std::string> nas_receivers;
};

// Moves each affected part into the undo record and leaves an empty one behind. The caller must
// hold the persisted-state lock throughout, so that nobody sees the new id beside the old
// pairings.
ResetUndo apply_reset(PersistedState &persisted, const std::string &device_id, const std::string &public_key) {
  ResetUndo undo;
  undo.old_device_id = std::exchange(persisted.device_id, device_id);
  undo.old_public_key = std::exchange(persisted.public_key, public_key);
  undo.new_device_id = device_id;
  undo.new_public_key = public_key;
  undo.peers = std::exchange(persisted.peers, {});
  undo.schedules = std::exchange(persisted.schedules, {});
  undo.requests = std::exchange(persisted.incoming_transfer_requests, {});
  undo.acknowledged = std::exchange(persisted.acknowledged_cancellations, {});
  undo.incoming = std::exchange(persisted.incoming_cancellations, {});
  // No device is paired any more: ids left in access lists would hand folder access back to a
  // device that pairs again under the same id, without the user approving it anew.
  for (auto &destination : persisted.approved_destinations) {
    // Folders whose list was already empty get no entry, and the undo then leaves their lists
    // alone.
    if (destination.allowed_peer_ids.empty()) continue;
    undo.allowed_by_destination[destination.id] = std::exchange(destination.allowed_peer_ids, {});
  }
  undo.nas_receivers = std::exchange(persisted.nas_receiver_ids, {});
  return undo;
}

// Items taken out go back before anything added since; an item added again meanwhile (same id)
// is not doubled.
template <class T, class Id>
void put_back_before(std::vector<T> &current, std::vector<T> taken, Id id_of) {
  // If A and B were taken out and the list now holds B and C, B is erased from the taken items and
  // the result is A, B, C. The B that stays is the current one.
  std::set<std::string> present;
  for (const auto &item : current) present.insert(id_of(item));
  std::erase_if(taken, [&](const T &item) { return present.contains(id_of(item)); });
  taken.insert(taken.end(), std::make_move_iterator(current.begin()), std::make_move_iterator(current.end()));
  current = std::move(taken);
}

void undo_reset(PersistedState &persisted, ResetUndo undo) {
  // The old value returns only where the reset's own value still stands, so an id or key set by
  // someone else since then is kept.
  if (persisted.device_id == undo.new_device_id) persisted.device_id = undo.old_device_id;
  if (persisted.public_key == undo.new_public_key) persisted.public_key = undo.old_public_key;
  put_back_before(persisted.peers, std::move(undo.peers), [](const auto &d) { return d.id; });
  put_back_before(persisted.schedules, std::move(undo.schedules), [](const auto &r) { return r.id; });
  // A request is recognised by three fields together. The newline keeps them apart: without it,
  // "a" with "bc" and "ab" with "c" would give the same text.
  put_back_before(persisted.incoming_transfer_requests, std::move(undo.requests),
                  [](const auto &r) { return r.id + '\n' + r.peer_id + '\n' + r.job_id; });
  persisted.acknowledged_cancellations.merge(undo.acknowledged);
  persisted.incoming_cancellations.merge(undo.incoming);
  // The walk covers the folders that exist now, so one removed since the reset does not come back.
  for (auto &destination : persisted.approved_destinations) {
    auto taken = undo.allowed_by_destination.find(destination.id);
    if (taken == undo.allowed_by_destination.end()) continue;
    auto restored = taken->second;
    // Ids allowed since the reset go after the old ones, without repeats: old A, B and current B,
    // C give A, B, C.
    for (auto &id : destination.allowed_peer_ids) {
      if (std::find(restored.begin(), restored.end(), id) == restored.end()) restored.push_back(id);
    }
    destination.allowed_peer_ids = std::move(restored);
  }
  // Merging sets adds only the ids that are absent, so receivers added in the meantime stay.
  persisted.nas_receiver_ids.merge(undo.nas_receivers);
}

// A failed removal is only logged, because the reset has already succeeded or failed by this
// point. An absent entry is normal for the old id, whose credential may have been lost before the
// reset, but not for the new id, whose entry was just written.
void discard_credential(KestrelState &state, const std::string &account, std::string_view log_prefix,
                        bool missing_is_fine) {
  auto removed = delete_credential(*state.services.credentials, state.services.identifier, account);
  if (removed.ok()) return;
  if (missing_is_fine && removed.fault() == platform::CredentialFault::no_entry) return;
  log::warn(kLogTarget, std::string(log_prefix) + removed.error());
}

// Holds the part's lock for one assignment and releases it on return, so a caller replacing
// several parts never holds two of these locks at once.
template <class T>
Status replace_part(runtime::Guarded<T> &part, T value) {
  auto guard = part.lock();
  if (!guard) return fail(guard.error());
  **guard = std::move(value);
  return {};
}

Status adopt_new_identity(KestrelState &state, DeviceIdentity identity) {
  // The identity goes in before the status is cleared. A reader such as require_device_identity
  // looks at the status first, so once it sees the status cleared here it finds the new key, not
  // the old unusable one.
  RORO_TRY(replace_part(state.identity, std::move(identity)));
  RORO_TRY(replace_part(state.identity_status, IdentityStatus{}));
  RORO_TRY(replace_part(state.presence.discovery.nearby, NearbyDeviceMap{}));
  RORO_TRY(replace_part(state.presence.pairing.pending, PendingPairings{}));
  return {};
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits and are skipped. For "é", stored as C3
    // A9, C3 masks to C0 and counts, A9 masks to 80 and does not, giving one character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

Result<DeviceIdentity> reset_identity_and_pairings(KestrelState &state, std::string_view confirmation) {
  // The word must match exactly, in capitals. This test and the sharing test come before any key
  // is made, so a refusal leaves the keyring and the state as they were.
  if (confirmation != "RESET") {
    return fail("Type RESET to confirm removing every paired device and pending schedule");
  }
  if (state.presence.sharing.is_active()) {
    return fail("Turn network sharing off before resetting this device identity");
  }
  auto pair = platform::generate_x25519_key_pair();
  if (!pair) return fail(pair.error());
  auto device_id = platform::uuid_v4();
  if (!device_id) return fail(device_id.error());
  // The entry goes under the new id, so the old credential remains under its own account and a
  // failed save can still fall back to it.
  auto written = state.services.credentials->write(state.services.identifier, *device_id,
                                                   pair->private_key.view());
  if (!written) return fail(credential_save_error(written.failure()));

  DeviceIdentity identity;
  {
    auto current = state.identity.read();
    if (!current) return fail(current.error());
    identity.display_name = (*current)->display_name;
    identity.os = (*current)->os;
    identity.id = *device_id;
  }
  identity.private_key.assign(pair->private_key.view().begin(), pair->private_key.view().end());
  identity.public_key.assign(pair->public_key.begin(), pair->public_key.end());

  // Declared outside the lock's scope because the rollback needs it after the save, and the
  // success path needs the old device id.
  ResetUndo undo;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    undo = apply_reset(**persisted, *device_id, platform::base64_encode(pair->public_key));
  }
  // Other writers may change the state while this runs, which is why the rollback takes the lock
  // again and merges.
  if (Status saved = save_persisted_state(state); !saved) {
    {
      auto persisted = state.persisted.lock();
      if (!persisted) return fail(persisted.error());
      undo_reset(**persisted, std::move(undo));
    }
    discard_credential(state, *device_id,
                       "Could not remove the unused replacement keyring credential after reset rollback: ",
                       false);
    return fail(saved.error());
  }
  // The live identity changes only after a successful save, so the rollback above has nothing to
  // restore there.
  RORO_TRY(adopt_new_identity(state, identity));
  // Were the two ids equal, this removal would delete the key that was just stored.
  if (undo.old_device_id != *device_id) {
    discard_credential(state, undo.old_device_id,
                       "Device identity reset succeeded, but the obsolete keyring credential could not be "
                       "removed: ",
                       true);
  }
  return identity;
}

// Rebuilds the name from its words: "  My   Laptop " becomes "My Laptop". Input without words
// gives an empty string, which store_device_name refuses.
std::string normalize_device_name(std::string_view requested) {
  std::string name;
  for (const auto &word : device_name_words(requested)) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  return name;
}

Result<DeviceIdentity> store_device_name(KestrelState &state, std::string_view requested) {
  const std::string name = normalize_device_name(requested);
  // Both limits apply to the normalised name, so surplus spaces neither make a name valid nor use
  // up its length.
  if (name.empty()) return fail("Enter a name for this device");
  if (character_count(name) > kMaxNameCharacters) return fail("Device names can be up to 48 characters");

  // The live and the persisted name are remembered separately, so each gets its own earlier value
  // back if the save fails.
  std::string old_identity_name;
  {
    auto identity = state.identity.lock();
    if (!identity) return fail(identity.error());
    old_identity_name = std::exchange((*identity)->display_name, name);
  }
  std::string old_name;
  bool old_configured = false;
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    old_name = std::exchange((*persisted)->display_name, name);
    // The earlier flag is kept too, so a first naming that cannot be saved leaves the device
    // marked as not yet named.
    old_configured = std::exchange((*persisted)->device_name_configured, true);
  }
  if (Status saved = save_persisted_state(state); !saved) {
    // Only this rename is undone, and only where nobody renamed the device again meanwhile.
    {
      auto identity = state.identity.lock();
      if (!identity) return fail(identity.error());
      if ((*identity)->display_name == name) (*identity)->display_name = old_identity_name;
    }
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    if ((*persisted)->display_name == name) {
      (*persisted)->display_name = old_name;
      (*persisted)->device_name_configured = old_configured;
    }
    return fail(saved.error());
  }
  // An open pairing code holds its own copy of the name and has to be updated as well. If this
  // lock fails the step is skipped, since the name is already saved.
  if (auto code = state.presence.pairing.open_code.lock(); code && **code) (**code)->display_name = name;
  return require_device_identity(state);
}

}  // namespace roro::state
