/*
 * Looks at single directory entries with statx and sorts them into shapes, and converts raw name
 * bytes to UTF-8 text. Both lookups share shape_of and treat absence as an answer, not as an
 * error; they differ in how much they ask the kernel for.
 */
#include "destinations/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include <unicode/unistr.h>

#include "platform/os_error.hpp"

namespace roro::destinations {

namespace {

// The link test works because the lookups do not follow links; otherwise the target's type would
// show up here.
EntryShape shape_of(const struct statx &info) {
  if (S_ISLNK(info.stx_mode)) return EntryShape::link;
  if (S_ISREG(info.stx_mode)) return EntryShape::regular_file;
  if (!S_ISDIR(info.stx_mode)) return EntryShape::special;
  // The attribute bit means something only when the mask says it is supported, so both are tested.
  bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return mount_root ? EntryShape::mount_root : EntryShape::folder;
}

}  // namespace

Result<EntryShape> entry_shape_at(int folder_fd, const char *name) {
  struct statx info {};
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) != 0) {
    if (errno == ENOENT) return EntryShape::missing;
    return fail(platform::os_error_text(errno));
  }
  return shape_of(info);
}

Result<EntryFacts> entry_facts_at(int folder_fd, const char *name) {
  struct statx info {};
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_SIZE, &info) !=
      0) {
    // The default EntryFacts has shape missing and zeros elsewhere, so the numbers count only when
    // the shape is something else.
    if (errno == ENOENT) return EntryFacts{};
    return fail(platform::os_error_text(errno));
  }
  // The device number as a stat call gives it, so the two compare.
  return EntryFacts{shape_of(info), static_cast<std::uint64_t>(::makedev(info.stx_dev_major, info.stx_dev_minor)),
                    info.stx_ino, info.stx_size};
}

std::string display_text(std::string_view bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

}  // namespace roro::destinations
