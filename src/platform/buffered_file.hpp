// Writing a file through an 8,192-byte buffer, with every failure as a sentence.
//
// Bytes reach the file when the buffer fills, on flush(), and once more, silently, when the
// writer goes away (unless discard() came first). Every call goes through the FileSystem it was
// given, so a test can make any write or sync fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"
#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::platform {

inline constexpr std::size_t kWriteBufferSize = 8192;

class BufferedFile {
 public:
  BufferedFile(FileDescriptor file, FileSystem &files = system_file_system());
  ~BufferedFile();  // a last flush, whose failure is ignored
  BufferedFile(BufferedFile &&) noexcept = default;
  BufferedFile &operator=(BufferedFile &&) = delete;
  BufferedFile(const BufferedFile &) = delete;
  BufferedFile &operator=(const BufferedFile &) = delete;

  Status write(std::string_view bytes);
  Status flush();
  // Forces the file's data to disk; the buffer is not flushed first.
  Status sync();
  // Drops what is still buffered, so nothing more reaches the file.
  void discard() { buffer_.clear(); }
  // Flushes and hands the file back; on failure the file stays here and closes with the writer.
  Result<FileDescriptor> into_file();

 private:
  // Writes until everything is written or a call fails; `done` counts what was written.
  Status write_through(std::string_view bytes, std::size_t &done);

  FileDescriptor file_;
  FileSystem *files_;
  std::string buffer_;
};

}  // namespace roro::platform
