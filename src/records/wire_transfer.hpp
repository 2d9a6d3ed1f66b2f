// The control messages of the transfer channel: one `TransferControl` per control frame, from the
// receiver's authentication through the offer, the pre-transfer checks, the resume step and the
// per-file exchange to the save receipt.
//
// A message is written as {"type": name, "data": payload} ("data" left out for the five variants
// without payload) and read by the rules of records/json.hpp: the two keys in either order, other
// keys skipped, a repeated one refused, struct payloads as objects only. The payloads declared in
// records/peer_records.hpp (ControlAuth, ControlResumeState, ...) are reused here. No field of a
// struct payload is ever written or read as null. Variants that share a shape keep separate types,
// so a reading error names the variant that was sent.
//
// The kind byte and the frame around a message are transfer/protocol/transfer_codec.hpp's.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "records/history.hpp"
#include "records/json.hpp"
#include "records/peer_records.hpp"
#include "records/reports.hpp"

namespace roro::records {

// One batch of the job's destination-safe renames, sent after an accepted offer.
struct ControlRenameEntries {
  std::vector<DestinationRename> renames;
  bool done = false;
  bool operator==(const ControlRenameEntries&) const = default;
};
constexpr auto describe(tag<ControlRenameEntries>) {
  return struct_variant<ControlRenameEntries>("TransferControl::RenameEntries",
      key("renames", &ControlRenameEntries::renames),
      key("done", &ControlRenameEntries::done));
}

// One batch of the files the receiver already holds complete from an earlier attempt.
struct ControlResumeEntries {
  std::vector<TransferEntry> entries;
  bool done = false;
  bool operator==(const ControlResumeEntries&) const = default;
};
constexpr auto describe(tag<ControlResumeEntries>) {
  return struct_variant<ControlResumeEntries>("TransferControl::ResumeEntries",
      key("entries", &ControlResumeEntries::entries),
      key("done", &ControlResumeEntries::done));
}

// A sentence for the sending user while the receiver works; it also keeps the sender's wait alive.
struct ControlPreparationProgress {
  std::string message;
  bool operator==(const ControlPreparationProgress&) const = default;
};
constexpr auto describe(tag<ControlPreparationProgress>) {
  return struct_variant<ControlPreparationProgress>("TransferControl::PreparationProgress",
      key("message", &ControlPreparationProgress::message));
}

// One batch of the sender's manifest for the receiver's pre-transfer checks.
struct ControlPreflightEntries {
  std::vector<TransferEntry> entries;
  bool done = false;
  bool operator==(const ControlPreflightEntries&) const = default;
};
constexpr auto describe(tag<ControlPreflightEntries>) {
  return struct_variant<ControlPreflightEntries>("TransferControl::PreflightEntries",
      key("entries", &ControlPreflightEntries::entries),
      key("done", &ControlPreflightEntries::done));
}

// The receiver's refusal of the transfer, with the sentence that says why.
struct ControlPreflightBlocked {
  std::string message;
  bool operator==(const ControlPreflightBlocked&) const = default;
};
constexpr auto describe(tag<ControlPreflightBlocked>) {
  return struct_variant<ControlPreflightBlocked>("TransferControl::PreflightBlocked",
      key("message", &ControlPreflightBlocked::message));
}

// A file and the SHA-256 of its whole content as 64 hexadecimal digits. Nothing sends
// CompareEntry; it stays readable so that a peer sending it gets a clear refusal.
struct ControlCompareEntry {
  TransferEntry entry;
  std::string sha256;
  bool operator==(const ControlCompareEntry&) const = default;
};
constexpr auto describe(tag<ControlCompareEntry>) {
  return struct_variant<ControlCompareEntry>("TransferControl::CompareEntry",
      key("entry", &ControlCompareEntry::entry),
      key("sha256", &ControlCompareEntry::sha256));
}

struct ControlInspectEntry {
  TransferEntry entry;
  std::string sha256;
  bool operator==(const ControlInspectEntry&) const = default;
};
constexpr auto describe(tag<ControlInspectEntry>) {
  return struct_variant<ControlInspectEntry>("TransferControl::InspectEntry",
      key("entry", &ControlInspectEntry::entry),
      key("sha256", &ControlInspectEntry::sha256));
}

// The end of one file's data, with the digest of the whole file as the sender read it.
struct ControlFileEnd {
  std::string sha256;
  bool operator==(const ControlFileEnd&) const = default;
};
constexpr auto describe(tag<ControlFileEnd>) {
  return struct_variant<ControlFileEnd>("TransferControl::FileEnd",
      key("sha256", &ControlFileEnd::sha256));
}

// True while the sending user holds the job paused, false once when it resumes.
struct ControlSenderPaused {
  bool paused = false;
  bool operator==(const ControlSenderPaused&) const = default;
};
constexpr auto describe(tag<ControlSenderPaused>) {
  return struct_variant<ControlSenderPaused>("TransferControl::SenderPaused",
      key("paused", &ControlSenderPaused::paused));
}

// The variants without payload.
struct ControlPreflightBatchAck {
  bool operator==(const ControlPreflightBatchAck&) const = default;
};
constexpr auto describe(tag<ControlPreflightBatchAck>) { return unit_variant<ControlPreflightBatchAck>(); }
struct ControlEntryReused {
  bool operator==(const ControlEntryReused&) const = default;
};
constexpr auto describe(tag<ControlEntryReused>) { return unit_variant<ControlEntryReused>(); }
struct ControlFinish {
  bool operator==(const ControlFinish&) const = default;
};
constexpr auto describe(tag<ControlFinish>) { return unit_variant<ControlFinish>(); }
struct ControlKeepAlive {
  bool operator==(const ControlKeepAlive&) const = default;
};
constexpr auto describe(tag<ControlKeepAlive>) { return unit_variant<ControlKeepAlive>(); }
struct ControlCancel {
  bool operator==(const ControlCancel&) const = default;
};
constexpr auto describe(tag<ControlCancel>) { return unit_variant<ControlCancel>(); }

// One control message. The alternatives are in the order of `kTransferControlNames`, which is the
// order the reader lists them in when a name is unknown.
struct TransferControl {
  std::variant<ControlAuth,                 // receiver: connection taken, its protocol version
               TransferStart,               // sender: the offer
               ControlIncomingApproval,     // receiver: the decision on the offer
               ControlRenameEntries,        // sender
               ControlResumeState,          // receiver
               ControlResumeEntries,        // receiver
               ControlPreparationProgress,  // receiver
               ControlPreflightEntries,     // sender
               ControlPreflightBatchAck,    // receiver
               PreflightReport,             // receiver: "PreflightResult"
               ControlPreflightBlocked,     // receiver
               TransferEntry,               // sender: "Entry", a folder
               ControlCompareEntry,         // never sent
               ControlInspectEntry,         // sender: a file and its identity
               ControlEntryReused,          // receiver
               ControlEntryReady,           // receiver: how much of the file it holds
               ControlFileEnd,              // sender
               ControlFileAck,              // receiver
               ControlFinish,               // sender
               ControlComplete,             // receiver: the save receipt
               ControlKeepAlive,            // either side
               ControlSenderPaused,         // sender
               ControlCancel>               // sender
      value;
  bool operator==(const TransferControl&) const = default;
};

inline constexpr std::string_view kTransferControlNames[] = {
    "Auth", "Start", "IncomingApproval", "RenameEntries",                        // the offer
    "ResumeState", "ResumeEntries",                                              // resume step
    "PreparationProgress", "PreflightEntries", "PreflightBatchAck", "PreflightResult",
    "PreflightBlocked",                                                          // checks
    "Entry", "CompareEntry", "InspectEntry", "EntryReused", "EntryReady", "FileEnd", "FileAck",
    "Finish", "Complete", "KeepAlive", "SenderPaused", "Cancel",                 // data phase
};

constexpr auto describe(tag<TransferControl>) {
  return adjacently_tagged<TransferControl>("TransferControl", &TransferControl::value,
                                            kTransferControlNames);
}

// The variant name of a message, as it travels under "type".
std::string_view variant_name(const TransferControl& message);

// Appends the compact JSON text of one message to `out`; never fails.
void serialize_transfer_control(std::string& out, const TransferControl& message);

// Reads exactly one message (whitespace around it allowed) or the reader's sentence, which ends
// in " at line L column C".
Result<TransferControl> deserialize_transfer_control(std::string_view text);

}  // namespace roro::records
