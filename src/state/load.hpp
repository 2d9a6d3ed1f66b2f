// Start-up of the shared state: finds the persisted state ("state.json", else "state.json.bak",
// else a first-start document), recovers from a damaged state file without ever overwriting it,
// completes missing values, reads or creates the device identity and saves once.
//
// Promises:
// - A state file that cannot be read is never replaced by a fresh one: only a missing file with a
//   missing backup starts from scratch. A damaged file is recovered from a good backup and kept
//   aside as "state.corrupt-<seconds>-<uuid>.json"; with no good backup the load fails and both
//   files stay as they were.
// - Before anything is read, the application-data folder is made if missing (and flushed into its
//   parent, so a power loss cannot take it back) and the state file's stale temporaries, left by
//   saves killed before their rename, are removed (see state_file.hpp for which ones).
// - A failure returns the sentence that ends start-up; the state is then not built.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/file_system.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::state {

Result<std::shared_ptr<KestrelState>> load_kestrel_state(const std::filesystem::path &app_data,
                                                         const std::filesystem::path &default_receive,
                                                         StateServices services,
                                                         platform::FileSystem &files = platform::system_file_system());

}  // namespace roro::state
