// The sender's checks of what the receiver says it already holds from earlier attempts of the same
// transfer: its totals (ResumeState) and the inventory of completed files (ResumeEntries batches).
// Every figure is checked against the sender's own manifest, so a receiver cannot make the sender
// skip a file that is not in the transfer, skip one twice, or claim more than the transfer holds.
// The matched files are not sent again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/wire_transfer.hpp"
#include "runtime/result.hpp"
#include "transfer/protocol/batches.hpp"

namespace roro::transfer {

inline constexpr std::uint64_t kMaxCheckpointBytes = 256ull << 20;  // sum of (path + 32)

class ResumeCheck {
 public:
  // Keeps views of the manifest's paths: the manifest must outlive the check.
  explicit ResumeCheck(const std::vector<records::TransferEntry>& manifest);

  // The receiver's totals, awaited first: "The receiver did not provide a valid resume
  // checkpoint" for another message, "The receiver returned checkpoint totals outside this
  // transfer manifest" for figures the manifest cannot hold.
  Result<records::ControlResumeState> take_state(const records::TransferControl& message);

  // One inventory batch; true once the batch marked done has been taken and the inventory agrees
  // with the totals. "The receiver returned an invalid checkpoint inventory" for another message.
  Result<bool> take_batch(const records::TransferControl& message);

  bool is_matched(std::string_view path) const { return matched_.contains(path); }
  std::uint64_t matched_count() const { return matched_.size(); }

  // The sender's progress detail after each accepted batch.
  std::string progress_detail() const;

 private:
  Status check_batch_size(const records::ControlResumeEntries& batch);
  Status match(const records::TransferEntry& entry);
  Status check_inventory() const;

  std::unordered_map<std::string_view, std::uint64_t> sizes_;
  std::uint64_t manifest_files_ = 0;
  std::uint64_t manifest_bytes_ = 0;
  records::ControlResumeState state_;
  std::unordered_set<std::string_view> matched_;
  std::uint64_t returned_ = 0;
  std::uint64_t counted_bytes_ = 0;
  std::uint64_t matched_bytes_ = 0;
  bool matched_bytes_overflowed_ = false;
};

}  // namespace roro::transfer
