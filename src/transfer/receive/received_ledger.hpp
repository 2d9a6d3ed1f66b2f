// The receiving device's ledger of one received transfer, written in one pass when the transfer
// ends (after the save receipt, or when the sender cancels) from the entries of its checkpoint.
//
// Promises:
// - the ledger of the job is opened fresh: it holds exactly this attempt, however many
//   connections the receive took;
// - one entry per checkpoint entry, in ascending byte order of the path, with its outcome:
//   "Incomplete" when not completed, else "KeptExistingByRecipient" when the user kept the
//   existing file, else "AlreadyIdentical" when reused, else "Transferred"; localPath is the final
//   path when there is one, originalPath the sender's name for a destination-safe path;
// - nothing is reported to the receive: the ledger writer keeps its own failures in the trailer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/checkpoint_records.hpp"
#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "state/kestrel_state.hpp"

namespace roro::transfer {

inline constexpr std::string_view kFileIncomplete = "Incomplete";
inline constexpr std::string_view kFileKeptExisting = "KeptExistingByRecipient";
inline constexpr std::string_view kFileAlreadyIdentical = "AlreadyIdentical";
inline constexpr std::string_view kFileTransferred = "Transferred";

std::string_view received_file_outcome(const records::ReceiveCheckpointEntry &entry);

// `rename_sources` maps a destination-safe path to the sender's path (build_rename_source_map).
void record_received_ledger(state::KestrelState &state, const records::TransferStart &offer,
                            const records::PairedDevice &sender, const std::filesystem::path &receive_folder,
                            const records::ReceiveCheckpoint &checkpoint,
                            const std::unordered_map<std::string, std::string> &rename_sources,
                            std::string_view outcome, bool verified);

}  // namespace roro::transfer
