/*
 * Checks that only regular files are opened, and that every other kind of path is refused with an
 * exact message instead of blocking. The test builds one path of each kind in a temporary folder
 * and runs a table of reads and writes over them. Each open goes through a helper with a
 * five-second limit, so a blocked open becomes a failure.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "support/temp_folder.hpp"
#include "transfer/disk/source_files.hpp"
#include "transfer/file_fixtures.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string not_regular(const fs::path &path, const std::string &kind) {
  return "Pre-transfer checks need attention: " + path.string() + " is a " + kind +
         ", not a regular file. Select the source again without it.";
}

// Opens on a thread with a deadline: an open that blocks on a pipe fails the test instead of
// hanging it (the pipe's other end is opened to release it).
Result<platform::FileDescriptor> open_with_deadline(const fs::path &path, const FileOpen &how) {
  // The async policy forces a real thread; a deferred task would never report a timeout. Capturing
  // by reference is fine because the function doesn't return before the task has ended.
  auto opening = std::async(std::launch::async, [&] { return open_regular_file(path, how); });
  if (opening.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // Opening the pipe for both reading and writing, without blocking, supplies the missing end.
    // It has to come before the final get, which would otherwise wait forever.
    ADD_FAILURE() << "the open blocked";
    ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));
  }
  return opening.get();
}

TEST(SourceFiles, OnlyARegularFileOpensAndNothingElseWaits) {
  roro_test::TempFolder folder;
  // Resolves links in the temporary folder's own path, so the only link involved is the one made
  // below.
  const fs::path root = fs::canonical(folder.path());
  write_file(root / "plain.txt", "abc");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directories(root / "folder");
  fs::create_symlink("plain.txt", root / "link");
  const fs::path socket_path = root / "control.sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // Binding is what creates the socket's file; nothing needs to listen, as only its type matters.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  const FileOpen read{.flags = O_RDONLY};
  const FileOpen read_through_links{.flags = O_RDONLY, .follow_final_link = true};
  // The failure words open the message, as in "Could not write <path>: ...". O_CREAT makes a
  // missing file acceptable, but not a missing parent folder.
  const FileOpen write{.flags = O_WRONLY | O_CREAT | O_TRUNC, .failure = "Could not write"};
  struct Case {
    std::string name;
    fs::path path;
    FileOpen how;
    std::string error;  // empty: it opens
  };
  const Case cases[] = {
      {"regular file", root / "plain.txt", read, ""},
      {"new file for writing", root / "new.part", write, ""},
      {"pipe, read", root / "pipe", read, not_regular(root / "pipe", "named pipe")},
      {"pipe, written without a reader", root / "pipe", write, not_regular(root / "pipe", "named pipe")},
      {"socket", socket_path, read, not_regular(socket_path, "socket")},
      {"device", "/dev/null", read, not_regular("/dev/null", "device")},
      {"folder, read", root / "folder", read, not_regular(root / "folder", "folder")},
      {"folder, written", root / "folder", write, not_regular(root / "folder", "folder")},
      {"final link, not followed", root / "link", read, not_regular(root / "link", "symbolic link")},
      {"final link, followed", root / "link", read_through_links, ""},
      {"missing", root / "gone.txt", read,
       "Could not read " + (root / "gone.txt").string() + ": No such file or directory (os error 2)"},
      {"missing folder to write in", root / "gone" / "x.part", write,
       "Could not write " + (root / "gone" / "x.part").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_with_deadline(c.path, c.how);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error();
      // A nonblocking open avoids the wait on a pipe, but the flag would stay on the descriptor,
      // so it must be off by the time the caller gets it.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << "reads and writes block as usual";
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
    }
  }
  ::close(sock);
}

}  // namespace
}  // namespace roro::transfer
