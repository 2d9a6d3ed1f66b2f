// The receiver's side of the two lists a sender streams in batches: the destination-safe renames
// and the manifest for the pre-transfer checks. Each batch is checked against the protocol's
// limits as it arrives, before it is kept, so a peer cannot make the receiver hold more than the
// limits allow, whatever it announces. Hand every awaited control message to `take` in order (its
// list is moved, not copied); keep-alives and progress messages are the caller's to drop first.
#pragma once

#include <cstdint>
#include <vector>

#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"
#include "transfer/protocol/batches.hpp"

namespace roro::transfer {

inline constexpr std::uint64_t kMaxRenames = 1'000'000;
inline constexpr std::uint64_t kMaxRenameBytes = 64ull << 20;  // sum of (source + destination + 32)
inline constexpr std::size_t kInitialRenameReserve = 16'384;
inline constexpr std::uint64_t kMaxManifestEntries = 1'000'000;
inline constexpr std::uint64_t kMaxManifestBytes = 256ull << 20;  // sum of (path + 32)

// The renames of one job, announced as `rename_count` in its offer.
class RenameIntake {
 public:
  // Refuses a count above 1,000,000 before anything is read.
  static Result<RenameIntake> open(std::uint64_t announced_count);

  // Takes the next message; true once the batch marked done has been taken and the list holds
  // exactly the announced count.
  Result<bool> take(records::TransferControl message);

  std::vector<records::DestinationRename> take_list() && { return std::move(renames_); }

 private:
  explicit RenameIntake(std::uint64_t announced_count);

  std::uint64_t announced_;
  std::uint64_t counted_bytes_ = 0;
  std::vector<records::DestinationRename> renames_;
};

// The manifest of one job.
class ManifestIntake {
 public:
  // Takes the next message; true once the batch marked done has been taken.
  Result<bool> take(records::TransferControl message);

  std::uint64_t received() const { return entries_.size(); }
  std::vector<records::TransferEntry> take_manifest() && { return std::move(entries_); }

 private:
  std::uint64_t counted_bytes_ = 0;
  std::vector<records::TransferEntry> entries_;
};

}  // namespace roro::transfer
