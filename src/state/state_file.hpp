// Writing the state file (and other files that must survive a crash whole).
//
// Promises:
// - "state.json" is never written in place: a new file is written under a temporary name beside
//   it (".state.json.{uuid}.tmp") and flushed, the file it replaces is first copied to
//   "state.json.bak" the same way (through ".state.json.bak.{uuid}.tmp"), and the new file is
//   renamed over the old one. After a crash at any moment each of the two names holds a complete
//   version, the previous or the new one. Folders made for it are flushed into their parents.
// - Saves run one at a time (the persistence gate) and each writes the state as it finds it, so a
//   later save includes every change made before it started. The State lock is held only while
//   the document is built in memory, never during disk work.
// - Every successful save gives the schedule runner's wake-up one signal; a failed one gives none.
// - A save that returns has removed its temporary files, whatever the outcome. Only a save killed
//   before its rename leaves one behind; remove_stale_temporaries clears those at start-up.
// - Stale means: a plain file (no folder, no symbolic link) whose name is exactly one of the two
//   temporary forms above, for this state file, with a version-4 UUID text, last modified more
//   than 10 minutes ago. A running save's temporary is seconds old, so it is never taken; nothing
//   else in the folder is touched, and a file that cannot be removed is left in place silently.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/file_system.hpp"
#include "runtime/result.hpp"

namespace roro::state {

class KestrelState;

inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

Status save_persisted_state(KestrelState &state);

// Replaces `target` by `bytes`; with `keep_backup`, first copies the current target (if it can be
// seen) to its backup path. Creates the target's folder if needed. Takes no lock.
Status write_state_file(const std::filesystem::path &target, std::string_view bytes, bool keep_backup,
                        platform::FileSystem &files = platform::system_file_system());

// Removes the stale temporaries of `target` and of its backup from their folder.
void remove_stale_temporaries(const std::filesystem::path &target,
                              platform::FileSystem &files = platform::system_file_system());

// Creates a new file (refusing an existing name), writes every byte, flushes it to disk, closes.
Status write_file_synced(const std::filesystem::path &path, std::string_view bytes);

// The whole content of a file, or the system's sentence.
Result<std::string> read_whole_file(const std::filesystem::path &path);

// "state.json" -> "state.json.bak" in the same folder.
std::filesystem::path backup_path_of(const std::filesystem::path &target);

}  // namespace roro::state
