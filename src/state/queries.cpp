/*
 * Searches, filters, removes from and reshapes the lists of the persisted state, and turns names,
 * paths and bytes into text. The functions take no lock and save nothing, so a caller working on
 * shared state must hold its lock for the call and for as long as it uses a returned pointer.
 * Removals and lookups by id go through two small templates, which fix the shared rules: a removal
 * takes out every match, a lookup gives the first match or null. The name functions share one walk
 * over UTF-8 characters, and the hex functions share one digit writer.
 */
#include "state/queries.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "records/status.hpp"

namespace roro::state {
namespace {

using records::ScheduledTransfer;

constexpr std::size_t kMaxDiscoveryTags = 16;

// Takes out every match, not just the first, and keeps the order of the rest. No match leaves the
// list as it was and is not reported.
template <class T, class Match>
void remove_matching(std::vector<T> &list, Match match) {
  std::erase_if(list, match);
}

// Gives a pointer into the list itself, so a caller can edit the element in place. Adding to or
// removing from the vector may leave that pointer dangling.
template <class T, class Match>
auto first_match(std::vector<T> &list, Match match) -> decltype(&list.front()) {
  auto found = std::find_if(list.begin(), list.end(), match);
  return found == list.end() ? nullptr : &*found;
}

// Calls `visit(code_point, bytes)` for each character; invalid sequences come as U+FFFD.
template <class Visit>
void each_code_point(std::string_view text, Visit visit) {
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
  // `U8_NEXT` works with signed 32-bit offsets, so the text must be shorter than 2 GiB.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    // Moves `offset` past one whole sequence and sets `c` negative when the bytes are malformed.
    // Since `offset` always advances, the loop ends even on broken input.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) c = 0xFFFD;
    // The visitor gets the original bytes, not an encoded U+FFFD, so one that appends `bytes`
    // copies a malformed sequence unchanged.
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
  }
}

// Covers letters and digits of all scripts, not only ASCII. The three number categories also let
// in characters such as a superscript two or a fraction sign.
bool is_alphanumeric(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Writes the high half of each byte first and always two digits, so 0x0A becomes "0a" with the
// lower-case table. Text already present is kept.
void append_hex_digits(platform::ByteView bytes, std::string &text, const char *digits) {
  for (std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
}

constexpr const char *kLowerHex = "0123456789abcdef";
constexpr const char *kUpperHex = "0123456789ABCDEF";

// Leaves `allowed_peer_ids` unfilled on purpose of its two callers: the list of all destinations
// adds it afterwards, the list made for one peer does not. Stored destinations are never marked as
// the default one.
records::ApprovedDestination row_of(const records::StoredDestination &stored) {
  records::ApprovedDestination row;
  row.id = stored.id;
  row.name = stored.name;
  row.enabled = stored.enabled;
  row.is_default = false;
  row.browse_enabled = stored.browse_enabled;
  return row;
}

}  // namespace

bool is_finished_schedule(const ScheduledTransfer &row) { return records::is_finished_schedule_status(row.status); }

void remove_peer_id(std::vector<std::string> &ids, std::string_view device_id) {
  remove_matching(ids, [&](const std::string &id) { return id == device_id; });
}

void remove_mounted_nas_by_id(std::vector<records::MountedNas> &folders, std::string_view id) {
  remove_matching(folders, [&](const auto &folder) { return folder.id == id; });
}

void remove_stored_destination_by_id(std::vector<records::StoredDestination> &destinations,
                                     std::string_view id) {
  remove_matching(destinations, [&](const auto &destination) { return destination.id == id; });
}

void remove_paired_device_entry(std::vector<records::PairedDevice> &peers, std::string_view id) {
  remove_matching(peers, [&](const auto &device) { return device.id == id; });
}

// All three parts must match, so an outgoing row with the same job id stays. A row without a peer
// id never equals a given device.
void remove_incoming_schedule(std::vector<ScheduledTransfer> &rows, std::string_view device_id,
                              std::string_view job_id) {
  remove_matching(rows, [&](const ScheduledTransfer &row) {
    return row.direction == records::kIncoming && row.peer_id == device_id && row.id == job_id;
  });
}

void remove_requests_from_peer(std::vector<records::IncomingTransferRequest> &requests,
                               std::string_view device_id) {
  remove_matching(requests, [&](const auto &request) { return request.peer_id == device_id; });
}

// The job id alone is not enough to pick a request, since requests of different devices may carry
// the same one.
void remove_request_entries(std::vector<records::IncomingTransferRequest> &requests,
                            std::string_view device_id, std::string_view job_id) {
  remove_matching(requests, [&](const auto &request) {
    return request.peer_id == device_id && request.job_id == job_id;
  });
}

// The mask is matched to rows by position, so it must have been built for this list in its present
// order. Rows beyond the end of a shorter mask are dropped: three rows with a mask of true, false
// leave only the first.
void retain_schedules_by_mask(std::vector<ScheduledTransfer> &rows, const std::vector<bool> &keep) {
  std::size_t position = 0;
  // `position` lives outside the predicate and is captured by reference, so the count stays right
  // even if the algorithm copies the predicate. It must advance for each row, kept or not.
  std::erase_if(rows, [&](const ScheduledTransfer &) {
    const bool kept = position < keep.size() && keep[position];
    ++position;
    return !kept;
  });
}

// Splits the list in two and keeps the relative order in both halves.
std::vector<ScheduledTransfer> take_finished_schedules(std::vector<ScheduledTransfer> &rows) {
  std::vector<ScheduledTransfer> taken;
  std::vector<ScheduledTransfer> kept;
  for (auto &row : rows) (is_finished_schedule(row) ? taken : kept).push_back(std::move(row));
  // Every row has been moved from by now, so the list must be replaced even when nothing was
  // finished.
  rows = std::move(kept);
  return taken;
}

// Puts taken records back behind whatever the list holds now, skipping ids the caller names as
// present. That set is not updated on the way, so two taken records with the same id would both
// return.
void restore_history_records(std::vector<records::TransferRecord> &history,
                             const std::vector<records::TransferRecord> &taken,
                             const std::set<std::string> &present_record_ids) {
  for (const auto &record : taken) {
    if (!present_record_ids.contains(record.record_id)) history.push_back(record);
  }
}

// Works as the history version does, with the schedule id as the key.
void restore_schedules(std::vector<ScheduledTransfer> &rows, const std::vector<ScheduledTransfer> &taken,
                       const std::set<std::string> &present_ids) {
  for (const auto &row : taken) {
    if (!present_ids.contains(row.id)) rows.push_back(row);
  }
}

const records::PairedDevice *find_paired_device(const std::vector<records::PairedDevice> &peers,
                                                std::string_view id) {
  // The cast selects the overload for a mutable list, which does the search; without it this
  // function would call itself. The result becomes const again on return, so nothing is written
  // through it. The const lookups for schedules and destinations do the same.
  return find_paired_device(const_cast<std::vector<records::PairedDevice> &>(peers), id);
}

records::PairedDevice *find_paired_device(std::vector<records::PairedDevice> &peers, std::string_view id) {
  return first_match(peers, [&](const auto &device) { return device.id == id; });
}

// Id, key and the enabled flag must all hold for the same record. A known id with another key, or
// a disabled device with the right key, gives null.
const records::PairedDevice *find_enabled_device_by_id_and_key(
    const std::vector<records::PairedDevice> &peers, std::string_view id, platform::ByteView remote_key) {
  // Stored keys are Base64 text, so the raw key is encoded once and compared in that form.
  const std::string key_text = platform::base64_encode(remote_key);
  auto found = std::find_if(peers.begin(), peers.end(), [&](const records::PairedDevice &device) {
    return device.enabled && device.id == id && device.public_key == key_text;
  });
  return found == peers.end() ? nullptr : &*found;
}

const ScheduledTransfer *find_schedule(const std::vector<ScheduledTransfer> &rows, std::string_view id) {
  return find_schedule(const_cast<std::vector<ScheduledTransfer> &>(rows), id);
}

ScheduledTransfer *find_schedule(std::vector<ScheduledTransfer> &rows, std::string_view id) {
  return first_match(rows, [&](const ScheduledTransfer &row) { return row.id == id; });
}

// Without a device id, a row of any device matches. With one, a row that has no peer id is passed
// over.
ScheduledTransfer *find_directed_schedule(std::vector<ScheduledTransfer> &rows, std::string_view direction,
                                          std::string_view id, std::optional<std::string_view> device_id) {
  return first_match(rows, [&](const ScheduledTransfer &row) {
    return row.direction == direction && row.id == id && (!device_id || row.peer_id == *device_id);
  });
}

const records::StoredDestination *find_stored_destination(
    const std::vector<records::StoredDestination> &destinations, std::string_view id) {
  return find_stored_destination(const_cast<std::vector<records::StoredDestination> &>(destinations), id);
}

records::StoredDestination *find_stored_destination(std::vector<records::StoredDestination> &destinations,
                                                    std::string_view id) {
  return first_match(destinations, [&](const auto &destination) { return destination.id == id; });
}

// Looks at the peer id inside each request; the map's key plays no part.
bool has_destination_request_from(const std::map<std::string, DestinationApprovalRequest> &requests,
                                  std::string_view device_id) {
  return std::any_of(requests.begin(), requests.end(),
                     [&](const auto &entry) { return entry.second.peer_id == device_id; });
}

// The list arrives by value and the match is moved out of that copy. A caller that passes its own
// list without moving it keeps the request there and must remove it separately.
std::optional<records::IncomingTransferRequest> take_incoming_request(
    std::vector<records::IncomingTransferRequest> requests, std::string_view device_id,
    std::string_view job_id) {
  for (auto &request : requests) {
    if (request.peer_id == device_id && request.job_id == job_id) return std::move(request);
  }
  return std::nullopt;
}

// Collects job ids, not the requests' own ids, which `pending_request_positions` compares.
std::vector<std::string> pending_request_ids(const std::vector<records::IncomingTransferRequest> &requests,
                                             std::string_view device_id) {
  std::vector<std::string> ids;
  for (const auto &request : requests) {
    if (request.status == records::kRequestPending && request.peer_id == device_id) ids.push_back(request.job_id);
  }
  return ids;
}

std::vector<records::IncomingTransferRequest> pending_incoming_requests(
    const std::vector<records::IncomingTransferRequest> &requests) {
  return records::pending_requests(requests);
}

// Returns every matching position in ascending order, empty when there is none. The positions hold
// only until the list is changed.
std::vector<std::size_t> pending_request_positions(
    const std::vector<records::IncomingTransferRequest> &requests, std::string_view request_id) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].status == records::kRequestPending && requests[i].id == request_id) positions.push_back(i);
  }
  return positions;
}

std::vector<records::PairedDevice> clone_enabled_devices(const std::vector<records::PairedDevice> &peers) {
  std::vector<records::PairedDevice> enabled;
  std::copy_if(peers.begin(), peers.end(), std::back_inserter(enabled),
               [](const auto &device) { return device.enabled; });
  return enabled;
}

std::vector<std::string> discovery_tags_for_devices(
    const std::vector<records::PairedDevice> &devices,
    const std::function<std::optional<std::string>(const records::PairedDevice &)> &tag_of) {
  std::vector<std::string> tags;
  for (const auto &device : devices) {
    // The limit counts tags, not devices, because a device without a tag adds nothing. With 20
    // devices of which 5 have no tag, 15 tags come back; with 20 tagged devices, the first 16 in
    // list order.
    if (tags.size() == kMaxDiscoveryTags) break;
    if (auto tag = tag_of(device)) tags.push_back(std::move(*tag));
  }
  return tags;
}

std::vector<ScheduledTransfer> active_schedules(const std::vector<ScheduledTransfer> &rows,
                                                std::string_view device_id) {
  std::vector<ScheduledTransfer> active;
  for (const auto &row : rows) {
    const bool live = row.status == records::kStatusWaiting || row.status == records::kStatusRunning ||
                      row.status == records::kStatusScheduled;
    // Leaves out queued and incoming rows, so what remains is this device's other work that is
    // waiting, running or scheduled.
    if (row.kind != records::kKindQueued && row.direction != records::kIncoming && row.peer_id == device_id && live) {
      active.push_back(row);
    }
  }
  return active;
}

// The predicate gets the whole state beside the row, so its decision can depend on other lists as
// well.
std::vector<ScheduledTransfer> collect_cancellation_receipt_schedules(
    const PersistedState &state,
    const std::function<bool(const PersistedState &, const ScheduledTransfer &)> &needs_receipt) {
  std::vector<ScheduledTransfer> rows;
  for (const auto &row : state.schedules) {
    if (needs_receipt(state, row)) rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> paired_device_ids(const std::vector<records::PairedDevice> &peers) {
  std::vector<std::string> ids;
  for (const auto &device : peers) ids.push_back(device.id);
  return ids;
}

std::vector<records::ApprovedDestination> approved_destination_rows(
    const std::vector<records::StoredDestination> &destinations) {
  std::vector<records::ApprovedDestination> rows;
  for (const auto &stored : destinations) {
    rows.push_back(row_of(stored));
    rows.back().allowed_peer_ids = stored.allowed_peer_ids;
  }
  return rows;
}

// Lists the folders this device may choose besides its own receive folder. If A and B are both
// enabled and allow the device, and A is its receive folder, only B is returned.
std::vector<records::ApprovedDestination> destination_rows_for_peer(
    const std::vector<records::StoredDestination> &destinations, const records::PairedDevice &device) {
  std::vector<records::ApprovedDestination> rows;
  // Without folder access the answer is an empty list, whatever the destinations allow.
  if (!device.allow_folder_access) return rows;
  for (const auto &stored : destinations) {
    const auto &allowed = stored.allowed_peer_ids;
    if (!stored.enabled || std::find(allowed.begin(), allowed.end(), device.id) == allowed.end()) continue;
    if (device.receive_destination_id == stored.id) continue;
    rows.push_back(row_of(stored));
  }
  return rows;
}

// The map is ordered by device id, so the rows come out in that order and not by time of
// discovery.
std::vector<records::DiscoveredDevice> discovered_device_rows(const NearbyDeviceMap &nearby) {
  std::vector<records::DiscoveredDevice> rows;
  for (const auto &[id, device] : nearby) rows.push_back(device);
  return rows;
}

std::vector<records::FileConflict> conflict_review_rows(const ConflictReviewStore &store) {
  std::vector<records::FileConflict> rows;
  for (const auto &[id, review] : store) {
    if (review.decision) rows.push_back(review.row);  // an answered review is gone from the list at once
  }
  return rows;
}

std::vector<records::NasStatus> mounted_nas_rows(
    const std::vector<records::MountedNas> &folders,
    const std::function<records::NasStatus(const records::MountedNas &)> &describe_folder_ready) {
  std::vector<records::NasStatus> rows;
  for (const auto &folder : folders) rows.push_back(describe_folder_ready(folder));
  return rows;
}

std::vector<std::string> format_local_addresses(const std::vector<platform::Ipv4Address> &addresses,
                                                std::uint16_t port) {
  std::vector<std::string> texts;
  for (const auto &address : addresses) texts.push_back(platform::dotted(address) + ":" + std::to_string(port));
  return texts;
}

// Keeps empty pieces, so "/a//b" gives "", "a", "", "b", and an empty path gives one empty piece.
// The result is therefore never empty, and joining the pieces with "/" restores the path.
std::vector<std::string> split_path_components(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    pieces.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// Splits at Unicode white space and treats a run of it as one break: "  Work  laptop " gives
// "Work" and "laptop". Text made only of white space gives no words.
std::vector<std::string> device_name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (!u_isUWhiteSpace(c)) {
      word += bytes;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A string that was moved from has no specified content, so it is cleared before the next
      // word is gathered.
      word.clear();
    }
  });
  // The last word has no white space after it to trigger the push above.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Each character that is not a letter, number or underscore becomes one dash, and dashes are not
// merged: "My file.v2" gives "My-file-v2", and two spaces give two dashes. Letter case is kept,
// and a malformed sequence also becomes a dash.
std::string slugify_export_name(std::string_view text) {
  std::string slug;
  each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (c == '_' || is_alphanumeric(c)) {
      slug += bytes;
    } else {
      slug += '-';
    }
  });
  return slug;
}

std::string replace_unsafe_name_chars(std::string_view text) {
  constexpr std::string_view kUnsafe = "<>:\"|?*";
  std::string safe;
  each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    // Covers the ASCII control characters, DEL and the range U+0080 to U+009F.
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // The ASCII test must come before the cast, which would otherwise cut a larger code point down
    // to its low byte: U+013A would turn into 0x3A and be taken for a colon.
    const bool reserved = c < 0x80 && kUnsafe.find(static_cast<char>(c)) != std::string_view::npos;
    if (control || reserved) {
      safe += '-';
    } else {
      safe += bytes;
    }
  });
  return safe;
}

void append_hex(platform::ByteView bytes, std::string &text) { append_hex_digits(bytes, text, kLowerHex); }

void append_upper_hex(platform::ByteView bytes, std::string &text) { append_hex_digits(bytes, text, kUpperHex); }

// `group_size` counts bytes, each giving two digits, and the last group may be shorter. Five bytes
// in groups of two give texts of 4, 4 and 2 digits.
std::vector<std::string> sas_digit_groups(platform::ByteView bytes, std::size_t group_size) {
  std::vector<std::string> groups;
  // With a size of zero the loop below would never advance.
  if (group_size == 0) return groups;
  for (std::size_t start = 0; start < bytes.size(); start += group_size) {
    std::string group;
    append_upper_hex(bytes.subspan(start, std::min(group_size, bytes.size() - start)), group);
    groups.push_back(std::move(group));
  }
  return groups;
}

// Gives one two-digit text per byte, the same result as `sas_digit_groups` with a group size of 1.
std::vector<std::string> hex_byte_texts(platform::ByteView bytes) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string text;
    append_upper_hex(bytes.subspan(i, 1), text);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::filesystem::path> selection_path_strings(const std::vector<std::string> &texts) {
  return {texts.begin(), texts.end()};
}

// The map leads from destination back to source. An entry already present for a destination is
// overwritten, so the last rename in the list wins.
void extend_string_map(const std::vector<records::DestinationRename> &renames,
                       std::map<std::string, std::string> &map) {
  for (const auto &rename : renames) map.insert_or_assign(rename.destination, rename.source);
}

}  // namespace roro::state
