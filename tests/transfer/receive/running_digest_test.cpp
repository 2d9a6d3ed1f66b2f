#include "transfer/receive/running_digest.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/temp_folder.hpp"

namespace running_digest_test {
namespace {

using namespace roro;
using roro_test::pattern;
using roro_test::read_file;
using roro_test::write_file;
using transfer::kWrittenBatches;
using transfer::RunningDigest;

constexpr std::size_t kMiB = 1 << 20;

sessions::ByteView bytes_of(const std::string &text, std::size_t from, std::size_t size) {
  return sessions::ByteView(reinterpret_cast<const std::uint8_t *>(text.data()) + from, size);
}

std::shared_ptr<platform::FileDescriptor> open_file(const std::filesystem::path &path, int flags) {
  return std::make_shared<platform::FileDescriptor>(::open(path.c_str(), flags | O_CLOEXEC));
}

struct Case {
  const char *name;
  std::size_t prefix;  // bytes already in the file, read back before the data
  std::size_t size;    // the data that follows
  std::size_t step;    // the bytes of each update
  std::vector<std::size_t> flush_after;  // data bytes taken when a flush is asked for
};

// Many more batches than are kept, so each is gathered again after its hash and its write; updates
// that straddle batches; flushes that write part of a batch before the rest of it is gathered.
TEST(RunningDigest, HashesAndWritesEveryByteInOrder) {
  const std::vector<Case> cases = {
      {"uneven updates with flushes", 0, 2 * kWrittenBatches * kMiB + 12345, 65519, {5 * kMiB / 2, 7 * kMiB}},
      {"whole batches after a saved prefix", 100000, 4 * kWrittenBatches * kMiB + 3, kMiB, {}},
      {"flush on a batch's end", 0, (kWrittenBatches + 1) * kMiB, 4096, {kMiB, 3 * kMiB}},
  };
  runtime::Runtime runtime{runtime::real_clock(), 2, 4};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    roro_test::TempFolder folder;
    const auto path = folder / "file.part";
    const std::string all = pattern(c.prefix + c.size, 5);
    write_file(path, all.substr(0, c.prefix));
    auto file = open_file(path, O_WRONLY);
    ASSERT_TRUE(file->is_open());

    auto done = runtime.block_on([&]() -> asio::awaitable<Result<platform::Digest>> {
      RunningDigest digest(runtime, c.size);
      if (c.prefix > 0) digest.update_now(bytes_of(all, 0, c.prefix));
      digest.write_through(file, c.prefix);
      std::size_t taken = 0;
      auto flushes = c.flush_after.begin();
      while (taken < c.size) {
        const std::size_t n = std::min(c.step, c.size - taken);
        if (auto updated = co_await digest.update(bytes_of(all, c.prefix + taken, n)); !updated)
          co_return std::move(updated).take_error();
        taken += n;
        if (flushes != c.flush_after.end() && taken >= *flushes) {
          ++flushes;
          if (auto flushed = co_await digest.flush(); !flushed) co_return std::move(flushed).take_error();
          EXPECT_EQ(digest.written(), c.prefix + taken);
        }
      }
      auto finished = co_await digest.finish();
      EXPECT_EQ(digest.written(), c.prefix + c.size);
      co_return finished;
    }());
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->ok()) << done->error();
    auto expected = platform::sha256(bytes_of(all, 0, all.size()));
    ASSERT_TRUE(expected);
    EXPECT_EQ(platform::to_hex(**done), platform::to_hex(*expected));
    EXPECT_TRUE(read_file(path) == all) << "the file's bytes differ from the data";
  }
}

// A file that cannot be written: the failure is the user's sentence, and no byte is counted as
// written, neither while the batches go on nor once the flush has waited for every write.
TEST(RunningDigest, AFailedWriteIsReportedAndNotCountedAsWritten) {
  roro_test::TempFolder folder;
  const auto path = folder / "file.part";
  write_file(path, "");
  auto file = open_file(path, O_RDONLY);
  ASSERT_TRUE(file->is_open());
  const std::string data = pattern(3 * kWrittenBatches * kMiB, 9);
  runtime::Runtime runtime{runtime::real_clock(), 2, 4};

  auto failure = runtime.block_on([&]() -> asio::awaitable<std::string> {
    RunningDigest digest(runtime, data.size());
    digest.write_through(file, 0);
    auto flusher = digest.flusher();
    std::string error;
    for (std::size_t taken = 0; taken < data.size() && error.empty(); taken += 65519) {
      auto updated = co_await digest.update(bytes_of(data, taken, std::min<std::size_t>(65519, data.size() - taken)));
      if (!updated) error = updated.error();
      EXPECT_EQ(digest.written(), 0u);
    }
    if (error.empty()) {
      auto finished = co_await digest.finish();
      if (!finished) error = finished.error();
    }
    auto written = co_await (*flusher)();
    EXPECT_TRUE(!written || *written == 0);
    co_return error;
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with(needs_attention("Destination write failed: "))) << *failure;
  EXPECT_TRUE(failure->ends_with(". Fix storage/access and retry.")) << *failure;
  EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace running_digest_test
