// The free name for a copy of a file whose name is taken, shared by the copy engine and the
// receiver (a same-name file kept beside the existing one).
//
// Promises:
// - next_free_copy_path answers the path itself when nothing stands there, else the first free
//   "{stem} ({n}){extension}" beside it for n = 1 ... 9999. A name counts as taken when anything at
//   all stands there (a dangling symbolic link included), since a move that never replaces would
//   fail on it. A name without a stem ("", ".", "..") takes "file"; the extension is the text from
//   the last dot on, so "report.pdf" gives "report (1).pdf", "archive.tar.gz" gives
//   "archive.tar (1).gz" and ".profile" gives ".profile (1)".
// - When all 9,999 numbered names are taken it answers the path itself: a caller's move without
//   replacing then fails on the existing file and nothing is overwritten.
// - It only looks; the name may be taken again before the caller uses it, so callers always move
//   without replacing.
#pragma once

#include <filesystem>

namespace roro::transfer {

inline constexpr int kMaxCopyNumber = 9999;

std::filesystem::path next_free_copy_path(const std::filesystem::path &path);

}  // namespace roro::transfer
