/*
 * Gathers small writes in a string and passes them on in larger pieces, while a piece of 8,192
 * bytes or more goes to the file directly. Both paths end in one loop that repeats short and
 * interrupted writes. The buffer is emptied before newer bytes go out directly, which keeps the
 * file in call order.
 */
#include "platform/buffered_file.hpp"

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace roro::platform {

BufferedFile::BufferedFile(FileDescriptor file, FileSystem &files)
    : file_(std::move(file)), files_(&files) {
  buffer_.reserve(kWriteBufferSize);
}

BufferedFile::~BufferedFile() {
  if (file_.is_open()) (void)flush();
}

Status BufferedFile::write(std::string_view bytes) {
  // With 8,000 bytes waiting, 300 more would make 8,300, so the 8,000 go out first. If that flush
  // fails, the new bytes are not taken.
  if (buffer_.size() + bytes.size() > kWriteBufferSize) RORO_TRY(flush());
  if (bytes.size() >= kWriteBufferSize) {
    std::size_t done = 0;
    return write_through(bytes, done);
  }
  buffer_.append(bytes);
  return {};
}

Status BufferedFile::flush() {
  std::size_t done = 0;
  Status written = write_through(buffer_, done);
  // What reached the file leaves the buffer even when the rest failed, so that a later flush
  // does not write it twice.
  buffer_.erase(0, done);
  return written;
}

Status BufferedFile::write_through(std::string_view bytes, std::size_t &done) {
  while (done < bytes.size()) {
    ssize_t written = files_->write(file_.get(), bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(os_error_text(errno));
    if (written == 0) return fail("Could not write the whole file");
    done += static_cast<std::size_t>(written);
  }
  return {};
}

Status BufferedFile::sync() {
  if (files_->fsync(file_.get()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<FileDescriptor> BufferedFile::into_file() {
  RORO_TRY(flush());
  return std::move(file_);
}

}  // namespace roro::platform
