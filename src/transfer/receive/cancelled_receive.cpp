/*
 * Cleans up after a cancelled receive in up to two passes, the scoped id's checkpoint and then the
 * sender's; a failure in the first ends the call before the second.
 */
#include "transfer/receive/cancelled_receive.hpp"

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "state/state_file.hpp"
#include "transfer/receive/checkpoint.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;

bool session_alive(state::KestrelState &state, std::string_view peer_id, std::string_view scoped_id) {
  auto sessions = state.transfer_sessions.sessions().lock();
  if (!sessions) return true;  // unknown: leave the files to the next sweep
  auto found = (*sessions)->find(state::TransferSessionKey{std::string(peer_id), std::string(scoped_id)});
  // An expired entry counts as no session, so one still in the map does not block the cleanup.
  return found != (*sessions)->end() && !found->second.expired();
}

Status discard_one(const fs::path &path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link under the checkpoint's name is left alone; any
  // lstat failure counts as nothing to remove.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  auto bytes = state::read_whole_file(path);
  if (bytes) {
    if (auto checkpoint = parse_receive_checkpoint(*bytes)) return discard_receive_checkpoint(path, *checkpoint, true);
  }
  return platform::remove_file(path);
}

}  // namespace

Status discard_cancelled_receive(state::KestrelState &state, std::string_view peer_id, std::string_view scoped_id,
                                 std::optional<std::string_view> sender_job_id) {
  if (session_alive(state, peer_id, scoped_id)) return {};
  // Building the path also creates the checkpoint folder, so this can fail even when no checkpoint
  // exists.
  auto current = receive_checkpoint_path(state, peer_id, scoped_id);
  if (!current) return fail(current.error());
  RORO_TRY(discard_one(*current));
  // Equal ids hash to the same file name, already handled above.
  if (!sender_job_id || *sender_job_id == scoped_id) return {};
  auto older = receive_checkpoint_path(state, peer_id, *sender_job_id);
  if (!older) return fail(older.error());
  return discard_one(*older);
}

}  // namespace roro::transfer
