#include "state/state_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/safe_save.hpp"
#include "state/kestrel_state.hpp"

namespace roro::state {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

Result<std::string> read_whole_file(const fs::path &path) {
  auto file = platform::open_for_reading(path);
  if (!file) return fail(file.error());
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

fs::path backup_path_of(const fs::path &target) {
  fs::path backup = target;
  backup.replace_extension("json.bak");
  return backup;
}

Status write_file_synced(const fs::path &path, std::string_view bytes) {
  auto created = platform::create_new_file(path);
  if (!created) return fail(created.error());
  if (created->claim != platform::Claim::made) return fail(platform::os_error_text(EEXIST));
  Status status = platform::write_all(created->file, bytes);
  if (status) status = platform::sync_file(created->file);
  Status closed = created->file.close();
  if (!status) return status;
  return closed;
}

Status write_state_file(const fs::path &target, std::string_view bytes, bool keep_backup,
                        platform::FileSystem &files) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("State path has no parent: " + target.string());
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(platform::os_error_text(error.value()));

  platform::SaveOptions options;
  options.files = &files;
  // The new content is safe on disk before the backup is touched, so a full disk never costs the
  // backup; the rename comes last, so each name holds a whole version throughout.
  auto pending = platform::prepare_save(target, bytes, options);
  if (!pending) return fail(pending.error());
  if (keep_backup && target_visible(target)) RORO_TRY(preserve_current(target, files));
  auto moved = pending->commit();
  if (!moved) return fail(moved.error());
  return {};
}

Status save_persisted_state(KestrelState &state) {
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
