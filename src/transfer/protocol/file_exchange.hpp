// The checks both engines make on the per-file messages of a transfer.
//
// Content identities (a file's SHA-256 as 64 hexadecimal digits) are compared as text. A peer may
// write the digits in either case; every identity is brought to lower case when it is received, so
// the announced identity, the digest closing the file and the locally computed digest all compare
// in one form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"

namespace roro::transfer {

// The identity in lower case, or "Invalid source content identity" unless it is exactly 64
// hexadecimal digits.
Result<std::string> content_identity(std::string_view sha256);

// Receiver: the identities announced for the files of one transfer, by path.
class ContentIdentities {
 public:
  // Refuses a folder or a malformed identity ("Invalid source content identity") and a second
  // identity for one path ("Duplicate file content identity").
  Status record(const records::ControlInspectEntry& announcement);

  // The lower-case identity announced for `path`, or nullptr.
  const std::string* identity_of(const std::string& path) const;

  // At Finish: "Not every source file supplied a content identity" when fewer files announced an
  // identity than the manifest holds.
  Status check_complete(std::uint64_t manifest_files) const;

 private:
  std::unordered_map<std::string, std::string> identities_;
};

// Receiver, where the next entry, Finish, a keep-alive, a pause or Cancel is awaited: refuses a
// file announced without its identity (a file Entry, any CompareEntry: "Files must provide content
// identity before payload") and any other message ("Unexpected transfer message").
Status check_announcement(const records::TransferControl& message);

// Receiver, between the data frames of one file: only FileEnd, KeepAlive, SenderPaused and Cancel
// belong there ("Unexpected data while receiving a file").
Status check_in_file_message(const records::TransferControl& message);

// Sender: the answer to an InspectEntry for `file`. "The receiver returned an invalid file
// checkpoint" for another message; a completed file must report its whole size ("Completed file
// checkpoint has an invalid size"); an offset past the end is refused ("The saved checkpoint for
// {path} is larger than the source file").
Result<records::ControlEntryReady> check_entry_ready(const records::TransferControl& answer,
                                                    const records::TransferEntry& file);

// Sender: the answer to FileEnd ("The receiver returned an invalid file confirmation"); a refused
// file ends the job with "Remote device rejected the transfer: " and the receiver's words, without
// a leading retryable mark or attention prefix (so the refusal is neither retried nor blocking).
Status check_file_ack(const records::TransferControl& answer);

// Sender: the answer to Finish ("The receiver did not provide a final save receipt"); a refused
// receipt ends the job with the receiver's words as a remote rejection.
Result<records::ControlComplete> check_save_receipt(const records::TransferControl& answer);

}  // namespace roro::transfer
