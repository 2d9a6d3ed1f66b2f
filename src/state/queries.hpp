// Removals, finds, filtered copies and rows over the persisted lists, and the small text shapers
// beside them. Nothing here takes a lock or saves: callers hold the State lock (reading for a
// query, writing for a removal) or work on a copy. Texts compare exactly, byte for byte; results
// keep the order of their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/host.hpp"
#include "records/destinations.hpp"
#include "records/device_results.hpp"
#include "records/history.hpp"
#include "records/incoming.hpp"
#include "records/nas.hpp"
#include "records/paired_device.hpp"
#include "records/reports.hpp"
#include "records/schedule.hpp"
#include "state/neighbours.hpp"
#include "state/presence.hpp"
#include "state/persisted_state.hpp"

namespace roro::state {

// A row whose status is finished (records::is_finished_schedule_status).
bool is_finished_schedule(const records::ScheduledTransfer &row);

// ---- removals: every match goes, the rest keep their order ----
void remove_peer_id(std::vector<std::string> &ids, std::string_view device_id);
void remove_mounted_nas_by_id(std::vector<records::MountedNas> &folders, std::string_view id);
void remove_stored_destination_by_id(std::vector<records::StoredDestination> &destinations,
                                     std::string_view id);
void remove_paired_device_entry(std::vector<records::PairedDevice> &peers, std::string_view id);
void remove_incoming_schedule(std::vector<records::ScheduledTransfer> &rows, std::string_view device_id,
                              std::string_view job_id);
void remove_requests_from_peer(std::vector<records::IncomingTransferRequest> &requests,
                               std::string_view device_id);
void remove_request_entries(std::vector<records::IncomingTransferRequest> &requests,
                            std::string_view device_id, std::string_view job_id);
// `keep` has one flag per row.
void retain_schedules_by_mask(std::vector<records::ScheduledTransfer> &rows, const std::vector<bool> &keep);
std::vector<records::ScheduledTransfer> take_finished_schedules(std::vector<records::ScheduledTransfer> &rows);

// ---- restores after a failed save: taken items go back at the end unless already there ----
void restore_history_records(std::vector<records::TransferRecord> &history,
                             const std::vector<records::TransferRecord> &taken,
                             const std::set<std::string> &present_record_ids);
void restore_schedules(std::vector<records::ScheduledTransfer> &rows,
                       const std::vector<records::ScheduledTransfer> &taken,
                       const std::set<std::string> &present_ids);

// ---- finds: the first match in list order ----
const records::PairedDevice *find_paired_device(const std::vector<records::PairedDevice> &peers,
                                                std::string_view id);
records::PairedDevice *find_paired_device(std::vector<records::PairedDevice> &peers, std::string_view id);
// An enabled device with this id whose pinned key is exactly the padded Base64 of `remote_key`.
const records::PairedDevice *find_enabled_device_by_id_and_key(
    const std::vector<records::PairedDevice> &peers, std::string_view id, platform::ByteView remote_key);
const records::ScheduledTransfer *find_schedule(const std::vector<records::ScheduledTransfer> &rows,
                                                std::string_view id);
records::ScheduledTransfer *find_schedule(std::vector<records::ScheduledTransfer> &rows, std::string_view id);
// The first row of that direction, id and (when given) sending device.
records::ScheduledTransfer *find_directed_schedule(std::vector<records::ScheduledTransfer> &rows,
                                                   std::string_view direction, std::string_view id,
                                                   std::optional<std::string_view> device_id = std::nullopt);
const records::StoredDestination *find_stored_destination(
    const std::vector<records::StoredDestination> &destinations, std::string_view id);
records::StoredDestination *find_stored_destination(std::vector<records::StoredDestination> &destinations,
                                                    std::string_view id);
bool has_destination_request_from(const std::map<std::string, DestinationApprovalRequest> &requests,
                                  std::string_view device_id);
std::optional<records::IncomingTransferRequest> take_incoming_request(
    std::vector<records::IncomingTransferRequest> requests, std::string_view device_id,
    std::string_view job_id);

// ---- filtered copies and rows ----
std::vector<std::string> pending_request_ids(const std::vector<records::IncomingTransferRequest> &requests,
                                             std::string_view device_id);
std::vector<records::IncomingTransferRequest> pending_incoming_requests(
    const std::vector<records::IncomingTransferRequest> &requests);
std::vector<std::size_t> pending_request_positions(
    const std::vector<records::IncomingTransferRequest> &requests, std::string_view request_id);
std::vector<records::PairedDevice> clone_enabled_devices(const std::vector<records::PairedDevice> &peers);
// The tag of each device that has one, in order, at most 16; `tag_of` gives none for a device
// whose stored key cannot be used.
std::vector<std::string> discovery_tags_for_devices(
    const std::vector<records::PairedDevice> &devices,
    const std::function<std::optional<std::string>(const records::PairedDevice &)> &tag_of);
// Outgoing, non-queued rows of the device that are waiting, running or scheduled (not blocked).
std::vector<records::ScheduledTransfer> active_schedules(const std::vector<records::ScheduledTransfer> &rows,
                                                         std::string_view device_id);
std::vector<records::ScheduledTransfer> collect_cancellation_receipt_schedules(
    const PersistedState &state,
    const std::function<bool(const PersistedState &, const records::ScheduledTransfer &)> &needs_receipt);
std::vector<std::string> paired_device_ids(const std::vector<records::PairedDevice> &peers);
std::vector<records::ApprovedDestination> approved_destination_rows(
    const std::vector<records::StoredDestination> &destinations);
std::vector<records::ApprovedDestination> destination_rows_for_peer(
    const std::vector<records::StoredDestination> &destinations, const records::PairedDevice &device);
std::vector<records::DiscoveredDevice> discovered_device_rows(const NearbyDeviceMap &nearby);
// The rows of the reviews still waiting for an answer (their sender present), in the store's order.
std::vector<records::FileConflict> conflict_review_rows(const ConflictReviewStore &store);
std::vector<records::NasStatus> mounted_nas_rows(
    const std::vector<records::MountedNas> &folders,
    const std::function<records::NasStatus(const records::MountedNas &)> &describe_folder_ready);

// ---- local addresses ----
using platform::usable_local_addresses;
std::vector<std::string> format_local_addresses(const std::vector<platform::Ipv4Address> &addresses,
                                                std::uint16_t port);

// ---- text shapers ----
std::vector<std::string> split_path_components(std::string_view path);
// The runs between Unicode White_Space characters; no empty words.
std::vector<std::string> device_name_words(std::string_view text);
// Letters, digits (Unicode alphabetic or numeric) and "_" kept, every other character "-".
std::string slugify_export_name(std::string_view text);
// Control characters and < > : " | ? * become "-".
std::string replace_unsafe_name_chars(std::string_view text);
void append_hex(platform::ByteView bytes, std::string &text);
void append_upper_hex(platform::ByteView bytes, std::string &text);
std::vector<std::string> sas_digit_groups(platform::ByteView bytes, std::size_t group_size);
std::vector<std::string> hex_byte_texts(platform::ByteView bytes);
std::vector<std::filesystem::path> selection_path_strings(const std::vector<std::string> &texts);
// A pointer to each entry in the map's own order, for callers that sort them.
template <class Map>
std::vector<const typename Map::value_type *> map_entry_refs(const Map &map) {
  std::vector<const typename Map::value_type *> refs;
  refs.reserve(map.size());
  for (const auto &entry : map) refs.push_back(&entry);
  return refs;
}
// Destination-safe name -> sender's name; a later rename of the same destination wins.
void extend_string_map(const std::vector<records::DestinationRename> &renames,
                       std::map<std::string, std::string> &map);

}  // namespace roro::state
