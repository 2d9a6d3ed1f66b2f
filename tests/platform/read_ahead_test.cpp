#include "platform/read_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"

namespace roro::platform {
namespace {

// Blocks read into three buffers in turn, two reads ahead of the one taken, the way a hashing
// caller uses the reader, come back in file order from the file's offset and end with an empty
// read, also when the last block is a short one; the file's offset stays where it was.
TEST(ReadAhead, ReadsTheFileInOrderTwoBlocksAhead) {
  roro_test::TempFolder folder;
  const std::size_t block = 4096;
  for (std::size_t size : {std::size_t{0}, block - 1, block, 3 * block + 17}) {
    for (off_t from : {off_t{0}, off_t{5}}) {
      const auto path = folder / "f";
      const std::string content = roro_test::pattern(size);
      roro_test::write_file(path, content);
      FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(file.is_open());
      ASSERT_EQ(::lseek(file.get(), from, SEEK_SET), from);
      std::vector<std::uint8_t> buffers[3] = {std::vector<std::uint8_t>(block), std::vector<std::uint8_t>(block),
                                              std::vector<std::uint8_t>(block)};
      std::string seen;
      ReadAhead reader(file);
      reader.start(buffers[0]);
      reader.start(buffers[1]);
      for (std::size_t current = 0;; current = (current + 1) % 3) {
        auto n = reader.finish();
        ASSERT_TRUE(n) << n.error();
        if (*n == 0) break;
        reader.start(buffers[(current + 2) % 3]);
        seen.append(reinterpret_cast<const char *>(buffers[current].data()), *n);
      }
      EXPECT_EQ(seen, content.substr(std::min<std::size_t>(size, from))) << size << " from " << from;
      EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), from);
    }
  }
}

// After a read that came back short, the reads after it answer the end of the file, as reading on
// at the file's offset would have: bytes added behind the gap are never taken.
TEST(ReadAhead, AShortReadEndsTheFile) {
  roro_test::TempFolder folder;
  const auto path = folder / "f";
  roro_test::write_file(path, roro_test::pattern(100));
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> first(64), second(64), third(64);
  ReadAhead reader(file);
  reader.start(first);
  reader.start(second);
  ASSERT_EQ(reader.finish().value(), 64u);
  ASSERT_EQ(reader.finish().value(), 36u);
  roro_test::write_file(path, roro_test::pattern(300));
  reader.start(third);
  EXPECT_EQ(reader.finish().value(), 0u);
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

// A reader dropped with reads started makes them first: the buffers outlive the reads.
TEST(ReadAhead, ADroppedReaderEndsItsReadFirst) {
  roro_test::TempFolder folder;
  const auto path = folder / "f";
  roro_test::write_file(path, roro_test::pattern(1 << 20));
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto buffer = std::make_unique<std::vector<std::uint8_t>>(1 << 20);
  {
    ReadAhead reader(file);
    reader.start(std::span(*buffer).first(1 << 19));
    reader.start(std::span(*buffer).subspan(1 << 19));
  }
  // Both reads went through whole before the reader was gone.
  const std::string content = roro_test::pattern(1 << 20);
  EXPECT_TRUE(std::equal(buffer->begin(), buffer->end(), content.begin(), content.end(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

}  // namespace
}  // namespace roro::platform
