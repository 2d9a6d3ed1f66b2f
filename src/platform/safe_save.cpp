/*
 * Writes new content to a temporary file next to the target and then moves it into place.
 * prepare_save creates and fills the temporary and hands it over as a PendingSave, whose commit
 * does the move and whose destructor removes whatever was not moved. save_file and
 * write_file_atomically run both halves in a row. The FileSystem in the options is held by
 * pointer, so it must outlive the PendingSave.
 */
#include "platform/safe_save.hpp"

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace roro::platform {
namespace fs = std::filesystem;

namespace {

Error explained(const SaveOptions &options, SaveStep step, const std::string &error) {
  return fail(options.explain ? options.explain(step, error) : error);
}

Result<std::string> default_temporary_name(const std::string &target_name) {
  auto uuid = uuid_v4();
  if (!uuid) return std::move(uuid).take_error();
  return "." + target_name + "." + *uuid + ".tmp";
}

Result<fs::path> temporary_beside(const fs::path &target, const SaveOptions &options) {
  const std::string name = target.filename().string();
  auto temporary = options.temporary_name ? options.temporary_name(name) : default_temporary_name(name);
  if (!temporary) return std::move(temporary).take_error();
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(*temporary) : folder / *temporary;
}

// The write and sync steps on an open temporary.
Status fill(FileDescriptor file, const WriteContent &content, const SaveOptions &options) {
  BufferedFile out(std::move(file), *options.files);
  // The writer's own failure is returned as it is, without going through explain.
  if (Status written = content(out); !written) {
    out.discard();  // the temporary is removed anyway; no point writing more of it
    return written;
  }
  auto flushed = out.into_file();
  if (!flushed) return explained(options, SaveStep::write, flushed.error());
  if (Status synced = sync_file(*flushed, *options.files); !synced) {
    return explained(options, SaveStep::sync, synced.error());
  }
  // Closing can still report a failed write, so its result is checked and counted as part of the
  // sync step.
  if (Status closed = flushed->close(); !closed) {
    return explained(options, SaveStep::sync, closed.error());
  }
  return {};
}

}  // namespace

PendingSave::PendingSave(fs::path target, fs::path temporary, SaveOptions options)
    : target_(std::move(target)), temporary_(std::move(temporary)), options_(std::move(options)) {}

// The source's path is emptied explicitly, because a moved-from path has no guaranteed value and
// the source's destructor would remove any file still named there.
PendingSave::PendingSave(PendingSave &&other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      options_(std::move(other.options_)) {}

PendingSave::~PendingSave() {
  if (!temporary_.empty()) (void)remove_file(temporary_, *options_.files);
}

Result<Claim> PendingSave::commit() {
  // An empty path means the temporary was already moved onto the target or handed to another
  // PendingSave.
  if (temporary_.empty()) return explained(options_, SaveStep::rename, os_error_text(ENOENT));
  Result<Claim> moved = Claim::made;
  if (options_.replace) {
    if (Status renamed = rename_replacing(temporary_, target_, *options_.files); !renamed) {
      moved = std::move(renamed).take_error();
    }
  } else {
    moved = rename_without_replacing(temporary_, target_, *options_.files);
  }
  // A failure may come from the folder flush after the move; removing the temporary then finds
  // nothing, which is no error.
  if (moved && *moved == Claim::made) temporary_.clear();
  // After a failure or a taken name temporary_ is still set, so the destructor removes the file.
  if (!moved) return explained(options_, SaveStep::rename, moved.error());
  return moved;
}

Result<PendingSave> prepare_save(const fs::path &target, const WriteContent &content,
                                 const SaveOptions &options) {
  // A target such as "folder/" has no file name to save under and is refused before anything is
  // created.
  if (!target.has_filename()) return explained(options, SaveStep::create, os_error_text(EISDIR));
  auto temporary = temporary_beside(target, options);
  if (!temporary) return explained(options, SaveStep::create, temporary.error());
  auto created = create_new_file(*temporary, *options.files);
  if (!created) return explained(options, SaveStep::create, created.error());
  // A taken name is an error here, unlike at the rename, where it is an ordinary answer about the
  // target.
  if (created->claim == Claim::name_taken) {
    return explained(options, SaveStep::create, os_error_text(EEXIST));
  }
  // Takes ownership only once the file is known to be ours, so a file that already had the name is
  // not removed. It comes before the fill, so a failed write or sync cleans up on return.
  PendingSave pending(target, std::move(*temporary), options);
  RORO_TRY(fill(std::move(created->file), content, options));
  return pending;
}

Result<PendingSave> prepare_save(const fs::path &target, std::string_view bytes,
                                 const SaveOptions &options) {
  // The content runs before prepare_save returns, so the bytes need not live longer than this
  // call.
  return prepare_save(target, [bytes](BufferedFile &out) { return out.write(bytes); }, options);
}

Result<Claim> save_file(const fs::path &target, const WriteContent &content,
                        const SaveOptions &options) {
  auto pending = prepare_save(target, content, options);
  if (!pending) return std::move(pending).take_error();
  return pending->commit();
}

Status write_file_atomically(const fs::path &target, std::string_view bytes, FileSystem &files) {
  SaveOptions options;
  options.files = &files;
  auto saved = prepare_save(target, bytes, options);
  if (!saved) return std::move(saved).take_error();
  // The default options replace the target, so the claim has nothing to tell and only an error is
  // passed on.
  auto moved = saved->commit();
  if (!moved) return std::move(moved).take_error();
  return {};
}

}  // namespace roro::platform
