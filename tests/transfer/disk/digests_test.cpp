/*
 * Checks that verify_file_digest gives the same SHA-256 as openssl, and that it refuses a file
 * which is not the plain file of the expected size or which changes while it is read. The callback
 * handed to the digest is polled between reads. The tests use it both to change the file at a
 * chosen moment and to stop the read with a text of their own, which comes back as the error.
 * Further tests cover the polls built from shared flags, with their order of precedence, and
 * read_file_identity, which tells two versions of one file apart.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/file_fixtures.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using testing::age;
using testing::openssl_sha256;
using testing::patterned;
using testing::write_file;

const std::string kUnsafe = "Pre-transfer checks need attention: Unsafe file/link at ";

// The first loop leaves its files, named f plus their size, in the folder; the second loop reads
// the same files again, so its sizes must be among those of the first.
TEST(FileDigest, MatchesOpensslAroundTheReadSize) {
  roro_test::TempFolder folder;
  // One byte below, at and above the read size are where a loop loses or repeats a block; three
  // blocks and 17 bytes end in a short read after several full ones.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{kDigestReadSize - 1},
                             std::uint64_t{kDigestReadSize}, std::uint64_t{kDigestReadSize + 1},
                             std::uint64_t{3 * kDigestReadSize + 17}}) {
    const fs::path path = folder / ("f" + std::to_string(size));
    write_file(path, patterned(size));
    const std::string reference = openssl_sha256(path);
    // A SHA-256 in hex has 64 characters. Any other length means that the openssl command failed,
    // and the test stops here instead of blaming the digest.
    ASSERT_EQ(reference.size(), 64u) << "openssl dgst gave no digest";
    auto digest = verify_file_digest(path, size);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, reference) << size;
  }
  // The well-known SHA-256 of empty input, so this size does not rest on the openssl command
  // alone.
  EXPECT_EQ(*verify_file_digest(folder / "f0", 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // One buffer reused from file to file, growing and shrinking, gives the same answers.
  std::vector<std::uint8_t> buffer;
  // The sizes go up and down on purpose: after a large file the buffer may still hold its bytes,
  // and hashing more than the current file's length would show as a wrong digest.
  for (std::uint64_t size : {std::uint64_t{1}, std::uint64_t{kDigestReadSize + 1}, std::uint64_t{0},
                             std::uint64_t{kDigestReadSize - 1}, std::uint64_t{3 * kDigestReadSize + 17},
                             std::uint64_t{1}}) {
    const fs::path path = folder / ("f" + std::to_string(size));
    auto digest = verify_file_digest(path, size, nullptr, &buffer);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, openssl_sha256(path)) << size;
  }
}

// A file shorter than one read is read into a buffer one byte longer than the file: a single byte
// more is still seen, before the first read and between the first read and the last.
TEST(FileDigest, CatchesASmallFileGrowingByOneByte) {
  roro_test::TempFolder folder;
  const fs::path path = folder / "small";
  for (int change_at_poll : {1, 2}) {
    // Written again for each pass, because the pass before left the file 11 bytes long and the
    // size check before the first read would refuse that.
    write_file(path, patterned(10));
    int polls = 0;
    std::vector<std::uint8_t> buffer;
    auto digest = verify_file_digest(
        path, 10,
        [&]() -> std::optional<std::string> {
          if (++polls == change_at_poll) std::ofstream(path, std::ios::app) << "x";
          return std::nullopt;
        },
        &buffer);
    ASSERT_FALSE(digest) << change_at_poll;
    EXPECT_EQ(digest.error(), "File grew during verification") << change_at_poll;
    // Ten expected bytes plus the one that reveals growth make 11; a full block is not set aside
    // for a small file.
    EXPECT_LE(buffer.size(), 11u);
  }
}

// The size in each case is the one the caller expects. The link is asked for with 3, the true size
// of its target, so the refusal must come from its being a link and not from a size mismatch.
TEST(FileDigest, RefusesWhatIsNotTheExpectedPlainFile) {
  roro_test::TempFolder folder;
  write_file(folder / "empty", "");
  write_file(folder / "three", "abc");
  fs::create_directory(folder / "dir");
  fs::create_symlink(folder / "three", folder / "link");
  ::mkfifo((folder / "pipe").c_str(), 0600);
  const struct {
    std::string name;
    std::uint64_t size;
    std::string error;
  } cases[] = {
      {"empty", 1, "File changed before verification: " + (folder / "empty").string()},
      {"three", 2, "File changed before verification: " + (folder / "three").string()},
      {"three", 4, "File changed before verification: " + (folder / "three").string()},
      {"dir", 0, kUnsafe + (folder / "dir").string()},
      {"link", 3, kUnsafe + (folder / "link").string()},
      {"pipe", 0, kUnsafe + (folder / "pipe").string()},
      {"missing", 0, "Cannot verify " + (folder / "missing").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    // Nothing writes to the pipe, so an ordinary blocking open for reading would hang the test
    // here instead of giving the refusal.
    auto digest = verify_file_digest(folder / c.name, c.size);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_EQ(digest.error(), c.error);
  }
}

// A writer that changes the file between two reads of the digest.
TEST(FileDigest, CatchesAWriterBetweenReads) {
  roro_test::TempFolder folder;
  const fs::path path = folder / "moving";
  // Three blocks leave data to be read after the second poll, when the change is made.
  const std::uint64_t size = 3 * kDigestReadSize;
  // Extra bytes at the end give the "grew" text, be it one byte or a whole block; a shorter file
  // or other bytes at the same length give the "changed" text with the path.
  const struct {
    std::string label;
    void (*change)(const fs::path &);
    std::string error;
  } cases[] = {
      {"appended", [](const fs::path &p) { std::ofstream(p, std::ios::app) << std::string(kDigestReadSize, 'x'); },
       "File grew during verification"},
      {"appended a little", [](const fs::path &p) { std::ofstream(p, std::ios::app) << "x"; },
       "File grew during verification"},
      {"truncated", [](const fs::path &p) { fs::resize_file(p, kDigestReadSize + 5); },
       "File changed during verification: " + path.string()},
      {"rewritten in place",
       [](const fs::path &p) {
         // Opening for both reading and writing keeps the content, where a plain ofstream would
         // empty the file. The text lands at the start of the third block, and the length stays
         // the same.
         std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(2 * kDigestReadSize));
         file << "same length, other bytes";
       },
       "File changed during verification: " + path.string()},
  };
  for (const auto &c : cases) {
    write_file(path, patterned(size));
    // Puts the modification time far in the past, so that the rewrite in place, which keeps the
    // size, surely gives a different time even where file times are coarse.
    age(path);
    int polls = 0;
    std::vector<std::uint8_t> buffer;
    auto digest = verify_file_digest(
        path, size,
        [&]() -> std::optional<std::string> {
          // Changes the file once, at the second poll; later polls leave it alone.
          if (++polls == 2) c.change(path);
          return std::nullopt;
        },
        &buffer);
    ASSERT_FALSE(digest) << c.label;
    EXPECT_EQ(digest.error(), c.error) << c.label;
    EXPECT_EQ(buffer.size(), kDigestReadBlocks * kDigestReadSize);  // one block hashed while the next ones are read
  }
}

// The flags are raised one after the other and mostly stay raised, so the order of the steps
// matters: by the time the connection flag is set, the stop flag is still up, which shows which of
// the two is reported.
TEST(FileDigest, EachFormHonoursItsOwnFlags) {
  roro_test::TempFolder folder;
  const fs::path path = folder / "f";
  write_file(path, patterned(2 * kDigestReadSize));
  const std::uint64_t size = 2 * kDigestReadSize;
  const std::string disabled = retryable_error(kConnectionDisabledText);
  std::atomic<bool> connection{false}, stop{false}, cancel{false};
  // The watch holds pointers to the two flags, so both must outlive it and the polls made from it.
  ConnectionWatch watch{&connection, &stop};
  // A fresh poll is built for every call and reads the flags as they stand then.
  auto with_watch = [&] { return verify_file_digest(path, size, watch_poll(&watch, cancel)); };
  auto without_watch = [&] { return verify_file_digest(path, size, watch_poll(nullptr, cancel)); };
  auto error_of = [](const Result<std::string> &r) { return r ? std::string("ok") : r.error(); };

  EXPECT_EQ(error_of(with_watch()), "ok");
  cancel = true;
  EXPECT_EQ(error_of(with_watch()), kTransferCancelled);
  EXPECT_EQ(error_of(without_watch()), kTransferCancelled);
  cancel = false;
  stop = true;
  EXPECT_EQ(error_of(with_watch()), kTransferCancelled);
  EXPECT_EQ(error_of(without_watch()), "ok");  // the watch's stop flag is the watch's only
  connection = true;
  EXPECT_EQ(error_of(with_watch()), disabled);  // the connection comes first
  EXPECT_EQ(error_of(without_watch()), "ok");

  VerificationHooks hooks{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<std::atomic<std::uint64_t>>(0)};
  EXPECT_EQ(error_of(verify_file_digest(path, size, verification_poll(hooks))), "ok");
  hooks.stop->store(true);
  EXPECT_EQ(error_of(verify_file_digest(path, size, verification_poll(hooks))), kVerificationStopped);
  // The stop flag is still raised here, so the answer shows that the disabled connection wins in
  // this form too.
  hooks.connection_disabled->store(true);
  EXPECT_EQ(error_of(verify_file_digest(path, size, verification_poll(hooks))), disabled);
  // Both hooks are still raised, but without a poll nothing looks at them.
  EXPECT_EQ(error_of(verify_file_digest(path, size)), "ok");
}

TEST(FileDigest, AFlagRaisedDuringTheReadStopsAtTheNextBlock) {
  roro_test::TempFolder folder;
  const fs::path path = folder / "f";
  write_file(path, patterned(4 * kDigestReadSize));
  std::vector<std::uint8_t> buffer;
  int polls = 0;
  auto digest = verify_file_digest(
      path, 4 * kDigestReadSize,
      [&]() -> std::optional<std::string> {
        // The third poll answers with a text, which ends the read. The count staying at 3 shows
        // that the digest does not poll again after a refusal.
        if (++polls == 3) return std::string(kVerificationStopped);
        return std::nullopt;
      },
      &buffer);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), kVerificationStopped);
  EXPECT_EQ(polls, 3);
}

TEST(FileIdentity, NamesOneVersionOfOneRegularFile) {
  roro_test::TempFolder folder;
  const fs::path path = folder / "f";
  write_file(path, "hello");
  age(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);

  auto identity = read_file_identity(path);
  ASSERT_TRUE(identity);
  // The id is the device number and the inode number joined by a colon, as in 2049:131.
  EXPECT_EQ(identity->id, std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
  // The time set by age, 1600000000 seconds after 1970, written in nanoseconds with nine more
  // zeros.
  EXPECT_EQ(identity->modified_nanos, "1600000000000000000");
  EXPECT_EQ(identity->size, 5u);

  // Rewritten with the same length: the time tells.
  write_file(path, "world");
  auto rewritten = read_file_identity(path);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(*rewritten, *identity);
  // Writing over the file keeps its inode, so the id alone cannot tell the two versions apart.
  EXPECT_EQ(rewritten->id, identity->id);

  // Before 1970, a folder, a link or nothing: no identity.
  struct timespec old[2] = {{-10, 0}, {-10, 0}};
  write_file(folder / "old", "x");
  // Ten seconds before the start of 1970; the second of the two entries is the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "old").c_str(), old, 0), 0);
  fs::create_directory(folder / "dir");
  fs::create_symlink(path, folder / "link");
  for (const char *name : {"old", "dir", "link", "missing"}) EXPECT_FALSE(read_file_identity(folder / name)) << name;
}

// A sparse file past 4 GiB: the digest's byte counting and reads go beyond 32 bits.
TEST(IntegrationFileDigest, MatchesOpensslPastFourGiB) {
  roro_test::TempFolder folder;
  const fs::path path = folder / "sparse";
  const std::uint64_t size = (std::uint64_t{1} << 32) + kDigestReadSize + 3;
  {
    write_file(path, "head");
    std::ofstream(path, std::ios::app | std::ios::binary);
    // Four bytes of "head", a hole up to size - 4 and four bytes of "tail" give exactly `size`.
    // The tail lies beyond 4 GiB, so a byte count cut to 32 bits would miss it and give another
    // digest.
    fs::resize_file(path, size - 4);
    std::ofstream(path, std::ios::app | std::ios::binary) << "tail";
  }
  ASSERT_EQ(fs::file_size(path), size);
  const std::string reference = openssl_sha256(path);
  ASSERT_EQ(reference.size(), 64u) << "openssl dgst gave no digest";
  auto digest = verify_file_digest(path, size);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, reference);
}

}  // namespace
}  // namespace roro::transfer
