#include "platform/read_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"

namespace roro::platform {
namespace {

// Blocks read into two alternating buffers, the way a hashing caller uses the reader, come back in
// file order and end with an empty read, also when the last block is a short one.
TEST(ReadAhead, ReadsTheFileInOrderIntoAlternatingBlocks) {
  roro_test::TempFolder folder;
  const std::size_t block = 4096;
  for (std::size_t size : {std::size_t{0}, block - 1, block, 3 * block + 17}) {
    const auto path = folder / "f";
    const std::string content = roro_test::pattern(size);
    roro_test::write_file(path, content);
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(block), std::vector<std::uint8_t>(block)};
    std::string seen;
    ReadAhead reader(file);
    std::size_t current = 0;
    reader.start(buffers[current]);
    while (true) {
      auto n = reader.finish();
      ASSERT_TRUE(n) << n.error();
      if (*n == 0) break;
      reader.start(buffers[1 - current]);
      seen.append(reinterpret_cast<const char *>(buffers[current].data()), *n);
      current = 1 - current;
    }
    EXPECT_EQ(seen, content) << size;
  }
}

TEST(ReadAhead, GivesTheOsErrorOfAFailedRead) {
  roro_test::TempFolder folder;
  FileDescriptor folder_file(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder_file.is_open());
  std::vector<std::uint8_t> buffer(64);
  ReadAhead reader(folder_file);
  reader.start(buffer);
  auto n = reader.finish();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Is a directory (os error 21)");
}

// A reader dropped with a read under way waits for it: the buffer outlives the read.
TEST(ReadAhead, ADroppedReaderEndsItsReadFirst) {
  roro_test::TempFolder folder;
  const auto path = folder / "f";
  roro_test::write_file(path, roro_test::pattern(1 << 20));
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto buffer = std::make_unique<std::vector<std::uint8_t>>(1 << 20);
  {
    ReadAhead reader(file);
    reader.start(*buffer);
  }
  buffer.reset();
  // The read went through whole: the file's offset is past it.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 1 << 20);
}

}  // namespace
}  // namespace roro::platform
