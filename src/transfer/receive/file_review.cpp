/*
 * Turns the two files of a same-name conflict into text that can be shown, and waits for the
 * decision about them. A comparison resolves the review's id to two paths and passes each through
 * the same preview, which refuses, returns text or returns no text. The wait is a separate
 * coroutine that gives control back on each tick, so its caller can do periodic work and wait
 * again.
 */
#include "transfer/receive/file_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "state/conflict_reviews.hpp"
#include "transfer/disk/destination_file.hpp"

namespace roro::transfer {
namespace {

// Checks the lead byte for the sequence length and narrows the range of the second byte where a
// lead needs it; later bytes only have to be continuation bytes. Empty input passes.
bool is_utf8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first and keeps p[1] inside the buffer: E2 82 at the very end leaves 2
    // bytes where 3 are needed and is refused.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

Result<ConflictPreview> preview_conflict_copy(const std::filesystem::path &path) {
  RORO_TRY(check_destination_file(path));
  // O_NONBLOCK: a FIFO slipped in after the check must not hang the reader.
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ELOOP) return fail("Linked files cannot be compared");
    return fail(platform::last_os_error_text());
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that is read
  // below.
  if (::fstat(file.get(), &info) != 0) return fail(platform::last_os_error_text());
  if (S_ISLNK(info.st_mode)) return fail("Linked files cannot be compared");
  if (!S_ISREG(info.st_mode)) return fail("Only regular files can be compared");

  // The extra byte tells a file of exactly 65,536 bytes, which is shown, from a longer one,
  // without trusting the reported size.
  std::string bytes(kConflictPreviewLimit + 1, '\0');
  std::size_t filled = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends.
  while (filled < bytes.size()) {
    ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  if (filled > kConflictPreviewLimit) return ConflictPreview{};
  // A zero byte is valid UTF-8, so it needs its own test.
  if (bytes.find('\0') != std::string::npos || !is_utf8(bytes)) return ConflictPreview{};
  return ConflictPreview{std::move(bytes)};
}

Result<std::pair<ConflictPreview, ConflictPreview>> compare_conflict_copies(const state::FileConflictStore &store,
                                                                            std::string_view id) {
  auto copies = state::conflict_copy_paths(store, id);
  if (!copies) return std::move(copies).take_error();
  auto incoming = preview_conflict_copy(copies->incoming);
  if (!incoming) return std::move(incoming).take_error();
  auto existing = preview_conflict_copy(copies->existing);
  if (!existing) return std::move(existing).take_error();
  return std::pair{std::move(*incoming), std::move(*existing)};
}

asio::awaitable<ReviewWait> wait_for_conflict_decision(runtime::OneShotReceiver<state::ConflictChoice> &decision,
                                                       runtime::Interval &interval) {
  // The index follows the argument order: 0 is the decision, 1 the tick. Both objects are borrowed
  // and must outlive the wait.
  auto outcome = co_await runtime::first_of(decision.receive(), interval.tick());
  if (outcome.index() == 1) co_return ReviewTick{};
  auto &choice = std::get<0>(outcome);
  if (!choice) co_return ReviewClosed{};
  co_return *choice;
}

}  // namespace roro::transfer
