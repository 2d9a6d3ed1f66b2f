/*
 * Validates the messages that surround each file's data and turns a bad one into the sentence the
 * job fails with. On the receiving side, announced identities are normalized and stored by path,
 * looked up per file and counted at the end. On the sending side, the receiver's answers are
 * checked for the right type first and then for their contents. Apart from the identity map, the
 * checks keep no state.
 */
#include "transfer/protocol/file_exchange.hpp"

#include <variant>

#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

constexpr std::size_t kIdentityDigits = 64;

// Returns a NUL character for anything that is not a hexadecimal digit, which content_identity()
// takes as the sign to refuse. 'B' becomes 'B' - 'A' + 'a' = 'b'.
char lower_hex_digit(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return c;
  if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
  return '\0';
}

template <class... M>
bool is_one_of(const records::TransferControl& message) {
  return (std::holds_alternative<M>(message.value) || ...);
}

}  // namespace

Result<std::string> content_identity(std::string_view sha256) {
  // Checked before the loop, which indexes all 64 positions without looking at the length again.
  if (sha256.size() != kIdentityDigits) return fail("Invalid source content identity");
  std::string identity(kIdentityDigits, '\0');
  for (std::size_t i = 0; i < kIdentityDigits; ++i) {
    identity[i] = lower_hex_digit(sha256[i]);
    if (identity[i] == '\0') return fail("Invalid source content identity");
  }
  return identity;
}

Status ContentIdentities::record(const records::ControlInspectEntry& announcement) {
  if (announcement.entry.directory) return fail("Invalid source content identity");
  auto identity = content_identity(announcement.sha256);
  if (!identity) return std::move(identity).take_error();
  // try_emplace leaves an existing entry alone, so on a duplicate the first identity stays stored
  // and `second` is false.
  if (!identities_.try_emplace(announcement.entry.path, std::move(*identity)).second) {
    return fail("Duplicate file content identity");
  }
  return {};
}

// The pointer stays valid while further identities are recorded, since an unordered_map does not
// move its elements when it grows; it ends with the map.
const std::string* ContentIdentities::identity_of(const std::string& path) const {
  auto it = identities_.find(path);
  return it == identities_.end() ? nullptr : &it->second;
}

Status ContentIdentities::check_complete(std::uint64_t manifest_files) const {
  // Stored paths are distinct because record() refuses duplicates, so the map's size is a count of
  // files. With 3 files in the manifest and 2 identities recorded, the check fails.
  if (identities_.size() < manifest_files) {
    return fail("Not every source file supplied a content identity");
  }
  return {};
}

Status check_announcement(const records::TransferControl& message) {
  using namespace records;
  if (const auto* entry = std::get_if<TransferEntry>(&message.value)) {
    // A folder has no content to identify, so its plain entry passes.
    if (entry->directory) return {};
    return fail("Files must provide content identity before payload");
  }
  if (is_one_of<ControlCompareEntry>(message)) {
    return fail("Files must provide content identity before payload");
  }
  if (is_one_of<ControlInspectEntry, ControlFinish, ControlKeepAlive, ControlSenderPaused,
                ControlCancel>(message)) {
    return {};
  }
  return fail("Unexpected transfer message");
}

Status check_in_file_message(const records::TransferControl& message) {
  using namespace records;
  if (is_one_of<ControlFileEnd, ControlKeepAlive, ControlSenderPaused, ControlCancel>(message)) {
    return {};
  }
  return fail("Unexpected data while receiving a file");
}

Result<records::ControlEntryReady> check_entry_ready(const records::TransferControl& answer,
                                                    const records::TransferEntry& file) {
  const auto* ready = std::get_if<records::ControlEntryReady>(&answer.value);
  if (ready == nullptr) return fail("The receiver returned an invalid file checkpoint");
  // Tested before the general limit, so a completed file gets the size sentence whichever way its
  // offset is off. For a 100-byte file, offset 40 passes if not completed and offset 100 passes
  // either way; offset 120 fails here if completed and at the next test if not.
  if (ready->completed && ready->offset != file.size) {
    return fail("Completed file checkpoint has an invalid size");
  }
  if (ready->offset > file.size) {
    return fail("The saved checkpoint for " + file.path + " is larger than the source file");
  }
  return *ready;
}

Status check_file_ack(const records::TransferControl& answer) {
  const auto* ack = std::get_if<records::ControlFileAck>(&answer.value);
  if (ack == nullptr) return fail("The receiver returned an invalid file confirmation");
  // A refusal is a well-formed answer, so it carries the receiver's message instead of the
  // invalid-confirmation sentence.
  if (!ack->accepted) return fail(remote_rejection_message(ack->message));
  return {};
}

Result<records::ControlComplete> check_save_receipt(const records::TransferControl& answer) {
  const auto* receipt = std::get_if<records::ControlComplete>(&answer.value);
  if (receipt == nullptr) return fail("The receiver did not provide a final save receipt");
  if (!receipt->accepted) return fail(remote_rejection_message(receipt->message));
  // Returns a copy, so the receipt stays usable after `answer` is gone.
  return *receipt;
}

}  // namespace roro::transfer
