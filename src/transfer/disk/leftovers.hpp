// The hidden files the jobs make in the folders they write, and the sweep that removes those a job
// could not remove itself (the job was killed, the machine lost power). The names, exactly as made:
// ".dirirodevuvoro-{version-4 UUID}.part" (a copy's temporary), ".dirirodevuvoro-{64 hex}.part" (a
// receive's temporary), ".dirirodevuvoro-write-check-{version-4 UUID}" (a pre-transfer write probe),
// ".rorozavari-write-check-{version-4 UUID}" (a NAS folder's write probe) and
// ".dirirodevuvoro-log-{version-4 UUID}.part" (a transfer log export's temporary), in lower-case hex.
//
// Promises of the sweep:
// - it walks the folder and every folder below it without ever following a symbolic link (the
//   folder itself must not be one either) and removes only plain files whose name has one of the
//   forms above, last modified before the cutoff, and that the caller does not keep; receive
//   temporaries only when the caller asks. Nothing else is touched; what cannot be removed or opened
//   is left silently;
// - it answers how many files it removed and how many of ours it left as too young;
// - a folder that a running job of this process writes into (or that holds or lies inside one) is
//   not walked at all: it counts as one young file.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "runtime/result.hpp"
#include "state/job_places.hpp"

namespace roro::transfer {

enum class HiddenForm { copy_temporary, receive_temporary, write_probe, nas_probe, export_temporary };

std::optional<HiddenForm> hidden_form_of(std::string_view name);

// A file younger than this may still be written by another instance of the program.
inline constexpr std::chrono::minutes kLeftoverAge{10};

struct SweepRules {
  std::time_t cutoff = 0;  // files changed at or after this Unix second are left
  bool receive_temporaries = false;
  std::function<bool(std::string_view name)> keep;  // empty: keeps nothing
};

struct SweepOutcome {
  std::size_t removed = 0;
  std::size_t too_young = 0;
};

// The cutoff kLeftoverAge before now.
std::time_t leftover_cutoff();

SweepOutcome sweep_hidden_leftovers(const std::filesystem::path &folder, const SweepRules &rules);

// What a job calls before it writes into a folder: the records other jobs left for that same
// folder (they were killed) are swept first, without receive temporaries, and removed when
// nothing of ours too young was left; then this job's own record is made durable. The folder is
// recorded with the links of its existing part resolved.
Result<state::JobPlace> record_writing_place(const state::KestrelState &state, const std::filesystem::path &folder);

}  // namespace roro::transfer
