/*
 * Turns the in-memory state into a document and swaps it in for the file on disk. A save takes the
 * persistence gate first and the State lock second, and has let go of the State lock before the
 * file work begins. The write prepares the new file, copies the old one to the backup, then
 * commits the rename; an error at one step stops those after it. The clean-up judges leftovers by
 * name, kind and age alone.
 */
#include "state/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/safe_save.hpp"
#include "state/kestrel_state.hpp"

namespace roro::state {
namespace {

namespace fs = std::filesystem;

// A lookup that fails counts the same as no file, so the save then goes on without making a
// backup.
bool target_visible(const fs::path &target) {
  auto identity = platform::identity_at(target);
  return identity && identity->has_value();
}

// Copies the current target to its backup path through a flushed temporary file.
Status preserve_current(const fs::path &target, platform::FileSystem &files) {
  auto current = read_whole_file(target);
  if (!current) return fail("Could not preserve the current state: " + current.error());
  return platform::write_file_atomically(backup_path_of(target), *current, files);
}

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex, as the save names its temporaries.
bool is_uuid_text(std::string_view text) {
  // The length is tested first so that index 14 exists.
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ".{target}.{uuid}.tmp" for one of the given target names.
bool is_temporary_of(std::string_view name, std::string_view target) {
  constexpr std::string_view kSuffix = ".tmp";
  // Dot, target, dot: for "state.json" the prefix is 12, so a match is 12 + 36 + 4 = 52 characters
  // long. Testing that length first keeps the indexing and substr calls below in range.
  const std::size_t prefix = 1 + target.size() + 1;
  if (name.size() != prefix + 36 + kSuffix.size()) return false;
  if (name[0] != '.' || name.substr(1, target.size()) != target || name[prefix - 1] != '.') return false;
  return is_uuid_text(name.substr(prefix, 36)) && name.ends_with(kSuffix);
}

bool modified_before(const struct stat &info, std::time_t cutoff) {
  return info.st_mtim.tv_sec < cutoff;
}

}  // namespace

Result<std::string> read_whole_file(const fs::path &path) {
  auto file = platform::open_for_reading(path);
  if (!file) return fail(file.error());
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

fs::path backup_path_of(const fs::path &target) {
  fs::path backup = target;
  // Only the last extension is replaced, and the missing leading dot is added by the call; a
  // target without an extension gets ".json.bak" appended.
  backup.replace_extension("json.bak");
  return backup;
}

Status write_file_synced(const fs::path &path, std::string_view bytes) {
  auto created = platform::create_new_file(path);
  if (!created) return fail(created.error());
  if (created->claim != platform::Claim::made) return fail(platform::os_error_text(EEXIST));
  Status status = platform::write_all(created->file, bytes);
  if (status) status = platform::sync_file(created->file);
  // The file is closed even after a failed write or flush; the earlier error is then the answer,
  // and a close failure counts only when everything before it worked.
  Status closed = created->file.close();
  if (!status) return status;
  return closed;
}

Status write_state_file(const fs::path &target, std::string_view bytes, bool keep_backup,
                        platform::FileSystem &files) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("State path has no parent: " + target.string());
  RORO_TRY(platform::create_folders(parent, files));

  platform::SaveOptions options;
  options.files = &files;
  // The new content is safe on disk before the backup is touched, so a full disk never costs the
  // backup; the rename comes last, so each name holds a whole version throughout.
  auto pending = platform::prepare_save(target, bytes, options);
  if (!pending) return fail(pending.error());
  // A failed backup returns here, before the commit, so the target still holds its old version.
  if (keep_backup && target_visible(target)) RORO_TRY(preserve_current(target, files));
  auto moved = pending->commit();
  if (!moved) return fail(moved.error());
  return {};
}

void remove_stale_temporaries(const fs::path &target, platform::FileSystem &files) {
  const std::string state_name = target.filename().string();
  const std::string backup_name = backup_path_of(target).filename().string();
  const std::time_t cutoff =
      std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge).count();
  std::error_code error;
  fs::directory_iterator it(target.parent_path(), error);
  // A folder that cannot be opened or a step that fails sets `error`, which ends the scan without
  // an exception.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path &path = it->path();
    const std::string name = path.filename().string();
    if (!is_temporary_of(name, state_name) && !is_temporary_of(name, backup_name)) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is skipped even when it points to a
    // plain file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (!modified_before(info, cutoff)) continue;
    (void)platform::remove_file(path, files);
  }
}

Status save_persisted_state(KestrelState &state) {
  // Held until the rename is done; otherwise a slower save could put its older document over a
  // newer one.
  auto gate = state.persistence_gate.lock();
  if (!gate) return fail(gate.error());
  std::string document;
  {
    auto persisted = state.persisted.read();
    if (!persisted) return fail(persisted.error());
    document.reserve(128);
    document = state_document(**persisted);
  }
  RORO_TRY(write_state_file(state.state_path, document, true));
  state.schedule_wakeup.notify_one();
  return {};
}

}  // namespace roro::state
