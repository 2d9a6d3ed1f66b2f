/*
 * Runs the source walk, the scan with its controls and the preview on real files in a temporary
 * folder, and compares items, sizes, skipped links and exact error texts. The fixture builds a
 * small tree with links, and the tests add pipes, sockets, locked files or large folders to it.
 * Where order matters, the expected order is read from the file system with directory_iterator,
 * because a listing has no fixed order of its own. Two tables check name rules without touching
 * the disk, and the last test leads from a blocked schedule back to the file that blocked it.
 */
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/file_fixtures.hpp"
#include "transfer/selection/schedule_source.hpp"
#include "transfer/selection/source_scan.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The helpers below build whole messages around the path, so the tests compare full texts and
// notice a wrong path as well as a wrong reason.
const std::string kNotReadableEnd = " is not a readable file or folder. Restore it or select the source again.";

std::string not_readable(const fs::path &path) { return std::string(kAttentionPrefix) + path.string() + kNotReadableEnd; }

std::string not_regular(const fs::path &path, const std::string &kind) {
  return std::string(kAttentionPrefix) + path.string() + " is a " + kind +
         ", not a regular file. Select the source again without it.";
}

// The walk on a thread with a deadline: a scan that blocks in open() on a pipe fails the test
// instead of hanging it (a writer is opened to release the stuck reader).
Result<SourceWalk> walk_with_deadline(const std::vector<std::string> &selection, const fs::path &pipe = {}) {
  // The selection is copied into the task, so the walk does not depend on the caller's vector.
  auto walking = std::async(std::launch::async, [selection] { return walk_source_selection(selection); });
  if (walking.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // Opening the write end lets a reader stuck in open() go on. O_NONBLOCK keeps this call from
    // waiting in its turn when no reader is there.
    if (!pipe.empty()) ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "the walk blocked";
  }
  // get() waits for the walk even after the deadline, so a stuck reader has to be released first.
  // Without a pipe to open there is nothing here that could free it.
  return walking.get();
}

// emplace keeps the first of two items with the same path, so a duplicate does not show in the
// map; callers compare the item count as well.
std::map<std::string, ManifestItem> by_relative_path(const std::vector<ManifestItem> &items) {
  std::map<std::string, ManifestItem> map;
  for (const auto &item : items) map.emplace(item.relative_path, item);
  return map;
}

// A missing path gives items.size(), which is past each real position, so a missing item cannot
// pass as the earlier one in a comparison.
std::size_t position_of(const std::vector<ManifestItem> &items, std::string_view relative) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].relative_path == relative) return i;
  }
  return items.size();
}

// sel/ holds files, a subfolder, links inside and outside the selection, a broken link and a
// name that is not UTF-8; outside/ is beside it.
class IntegrationSourceScan : public ::testing::Test {
 protected:
  IntegrationSourceScan() {
    fs::create_directories(sel / "sub");
    fs::create_directories(root / "outside");
    write_file(sel / "a.txt", "abc");
    write_file(sel / "sub" / "b.bin", "1234567");
    write_file(root / "outside" / "secret.txt", "12345");
    // Link targets are resolved from the folder that holds the link, so this one leads to
    // sel/sub/b.bin.
    fs::create_symlink("sub/b.bin", sel / "link_in");
    fs::create_symlink("../outside/secret.txt", sel / "link_out");
    fs::create_symlink("missing", sel / "broken");
    fs::create_symlink("sub", sel / "link_dir");
    // The byte 0xff never occurs in valid UTF-8, so this name has to be changed for display but
    // kept as it is for opening the file.
    write_file(sel / "bad\xff.txt", "x");
  }

  // Members are initialised in this order and before the constructor's body: root needs the
  // folder, and sel needs root.
  roro_test::TempFolder folder;
  // The temporary folder's own path may contain links. The walk reports canonical targets for
  // linked files, so the expected paths have to start from a canonical root.
  fs::path root = fs::canonical(folder.path());
  fs::path sel = root / "sel";
};

TEST_F(IntegrationSourceScan, AFolderWithLinksInsideAndOutsideItsSelection) {
  auto walked = walk_with_deadline({sel.string()});
  ASSERT_TRUE(walked) << walked.error();
  const auto &items = walked->items;
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front(), (ManifestItem{sel, "sel", 0, true})) << "the selected folder comes first";
  EXPECT_LT(position_of(items, "sel/sub"), position_of(items, "sel/sub/b.bin")) << "a folder before its contents";

  std::map<std::string, ManifestItem> expected = {
      {"sel", {sel, "sel", 0, true}},
      {"sel/a.txt", {sel / "a.txt", "sel/a.txt", 3, false}},
      {"sel/sub", {sel / "sub", "sel/sub", 0, true}},
      {"sel/sub/b.bin", {sel / "sub" / "b.bin", "sel/sub/b.bin", 7, false}},
      // Read from the canonical target, shown under the link's own path.
      {"sel/link_in", {sel / "sub" / "b.bin", "sel/link_in", 7, false}},
      // Shown with U+FFFD, read from the bytes on disk.
      {"sel/bad\xEF\xBF\xBD.txt", {sel / "bad\xff.txt", "sel/bad\xEF\xBF\xBD.txt", 1, false}},
  };
  // Compared as a map because the order inside a folder is up to the file system. The two order
  // rules that do hold are checked above.
  EXPECT_EQ(by_relative_path(items), expected);
  EXPECT_EQ(items.size(), expected.size()) << "no item twice";
  // Only link_in counts; the three links that are skipped do not.
  EXPECT_EQ(walked->linked_file_count, 1u);

  // Sorted because links are skipped in listing order, which differs between file systems.
  std::vector<std::string> skipped = walked->skipped_links;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "sel/broken · broken link (No such file or directory (os error 2))",
                         "sel/link_dir · linked folder",
                         "sel/link_out · target is outside the selected folder",
                     }));
}

TEST_F(IntegrationSourceScan, SelectedLinksAreTakenAsWhatTheyLeadTo) {
  fs::create_symlink(sel / "a.txt", root / "chosen.txt");
  fs::create_symlink(sel / "sub", root / "chosen_dir");
  auto walked = walk_with_deadline({(root / "chosen.txt").string(), (root / "chosen_dir").string()});
  ASSERT_TRUE(walked) << walked.error();
  // The linked file keeps the link's name but is read from its target. The linked folder gives no
  // item of its own and is reported as skipped, yet the file in it is taken, under the link's
  // path.
  EXPECT_EQ(walked->items, (std::vector<ManifestItem>{
                               {sel / "a.txt", "chosen.txt", 3, false},
                               {root / "chosen_dir" / "b.bin", "chosen_dir/b.bin", 7, false},
                           }));
  EXPECT_EQ(walked->skipped_links, std::vector<std::string>{"chosen_dir · linked folder"});
  EXPECT_EQ(walked->linked_file_count, 0u) << "a selected link counts as an ordinary file";
  // The digest step refuses links; the item it gets is the file itself, so it cannot fail late.
  const auto &file = walked->items.front();
  auto digest = verify_file_digest(file.source_path, file.size);
  EXPECT_TRUE(digest) << digest.error();
}

TEST_F(IntegrationSourceScan, WhatCannotBeReadEndsTheWalkWithoutBlocking) {
  const fs::path pipe = root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path pipe_inside = sel / "sub" / "queue";
  const fs::path socket_inside = root / "with_socket" / "control.sock";
  fs::create_directories(socket_inside.parent_path());
  // Binding the socket creates its file on disk, which is all the walk needs to meet; nothing has
  // to listen or connect.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_inside.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  struct Case {
    std::string name;
    std::vector<std::string> selection;
    std::string error;
    // The pipe a stuck walk would be waiting on, passed on so that it can be released; empty where
    // the case has none.
    fs::path pipe;
  };
  // The entries "/" and ".." exist but have no last component to show them by, so their text
  // differs from that of a missing path. The last case holds two bad paths and expects the error
  // of the first.
  const std::vector<Case> cases = {
      {"selected pipe", {pipe.string()}, not_regular(pipe, "named pipe"), pipe},
      {"pipe in a folder", {sel.string()}, not_regular(pipe_inside, "named pipe"), pipe_inside},
      {"socket in a folder", {socket_inside.parent_path().string()}, not_regular(socket_inside, "socket")},
      {"device", {"/dev/null"}, not_regular("/dev/null", "device")},
      {"missing", {(root / "gone").string()}, not_readable(root / "gone")},
      {"root", {"/"}, "/ has no usable name"},
      {"dot-dot", {(sel / "..").string()}, (sel / "..").string() + " has no usable name"},
      {"first failure wins", {(root / "gone").string(), "/"}, not_readable(root / "gone")},
  };
  // This pipe has to exist before the loop, because the case that selects sel expects the walk to
  // meet it.
  ASSERT_EQ(::mkfifo(pipe_inside.c_str(), 0600), 0);
  for (const auto &c : cases) {
    auto walked = walk_with_deadline(c.selection, c.pipe);
    ASSERT_FALSE(walked) << c.name;
    EXPECT_EQ(walked.error(), c.error) << c.name;
  }
  ::close(sock);
}

// Root reads any file whatever its mode; without the two capabilities that let it (dropped on
// this thread only) it is held to the owner's permission bits like anyone else.
bool drop_file_read_override() {
  // The 0 stands for the calling thread, and these raw system calls change that thread alone.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // This version of the interface splits the capability set into two 32-bit words, so the kernel
  // reads and writes two elements.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The division picks the word and the remainder the bit. The two capabilities are numbers 1 and
  // 2, so both fall in the first word and the mask 0x6 is cleared there. Only the effective set
  // changes.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(IntegrationSourceScan, AnUnreadableFileEndsTheWalkWithTheSourceText) {
  const fs::path locked = sel / "sub" / "locked.txt";
  write_file(locked, "no");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // A starting value that matches no expected text, so a walk that never ran cannot pass for the
  // right failure.
  Result<SourceWalk> walked = fail("not run");
  // Stays true for an ordinary user, who has nothing to drop.
  bool dropped = true;
  // A thread of its own confines the lowered capabilities: they end with it, and the fixture's
  // clean-up runs with the full set.
  std::thread reader([&] {
    if (::geteuid() == 0) dropped = drop_file_read_override();
    if (dropped) walked = walk_source_selection({sel.string()});
  });
  // The join has to come before walked and dropped are read, since the thread writes both without
  // a lock.
  reader.join();
  if (!dropped) GTEST_SKIP() << "running as root and unable to drop CAP_DAC_OVERRIDE, which reads mode-000 files";
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), std::string(kAttentionPrefix) + "Cannot read source " + locked.string() +
                                ": Permission denied (os error 13). Check permissions or make cloud-only files "
                                "available locally.");
}

// Folders big enough to have their files probed on several threads still give the items in
// listing order, each with its own size, and end at the first failure in that order.
TEST_F(IntegrationSourceScan, BigFoldersKeepListingOrderSizesAndTheFirstFailure) {
  const fs::path big = root / "big";
  fs::create_directories(big / "inner");
  // Each file has a size of its own, 0 to 59 here and 100 to 129 in inner, so a size given to the
  // wrong file shows up in the comparison.
  for (int i = 0; i < 60; ++i) write_file(big / ("f" + std::to_string(i)), std::string(static_cast<std::size_t>(i), 'x'));
  for (int i = 0; i < 30; ++i) write_file(big / "inner" / ("g" + std::to_string(i)), std::string(100 + i, 'y'));
  // What the walk must give: each folder's entries in the order the file system lists them.
  std::vector<ManifestItem> expected = {{big, "big", 0, true}};
  // A std::function rather than a plain lambda, because the body calls itself by name for each
  // subfolder.
  std::function<void(const fs::path &, const std::string &)> list = [&](const fs::path &folder,
                                                                        const std::string &relative) {
    // This iterator and the walk list the same unchanged folder, so both see the same order. No
    // file may be added between this listing and the walk.
    for (const auto &entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory()) {
        expected.push_back({entry.path(), relative + "/" + name, 0, true});
        list(entry.path(), relative + "/" + name);
      } else {
        expected.push_back({entry.path(), relative + "/" + name, static_cast<std::uint64_t>(entry.file_size()), false});
      }
    }
  };
  list(big, "big");

  auto walked = walk_source_selection({big.string()});
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->items, expected);

  // With several pipes, a thread may meet a later one before the first. The error still has to
  // name the first in listing order.
  for (const char *name : {"p1", "p2", "p3"}) ASSERT_EQ(::mkfifo((big / name).c_str(), 0600), 0);
  std::string first_pipe;
  // Looked up only after the pipes are made, because new entries can land anywhere in the listing.
  for (const auto &entry : fs::directory_iterator(big)) {
    if (entry.is_fifo()) {
      first_pipe = entry.path().string();
      break;
    }
  }
  auto refused = walk_source_selection({big.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_regular(first_pipe, "named pipe"));
}

TEST_F(IntegrationSourceScan, ManyFoldersKeepWalkOrderAndTheFirstFailureWhenScannedAhead) {
  // More folders than are ever scanned ahead at once, some with folders below them.
  const fs::path tree = root / "tree";
  // 150 folders of three files, and each tenth folder also has x/y/deep below it, so the walk has
  // to finish a deep branch before it moves on to the next folder.
  for (int f = 0; f < 150; ++f) {
    const fs::path folder = tree / ("d" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 3; ++i) write_file(folder / ("f" + std::to_string(i)), std::string(static_cast<std::size_t>(f + i), 'z'));
    if (f % 10 == 0) {
      fs::create_directories(folder / "x" / "y");
      write_file(folder / "x" / "y" / "deep", "deep");
    }
  }
  // The walk's order by definition: depth first, each folder's entries as the file system lists them.
  std::vector<ManifestItem> expected = {{tree, "tree", 0, true}};
  std::string first_pipe;
  // Also notes the first pipe in the walk's order. It goes into first_pipe and not into expected,
  // since a walk that meets a pipe ends without items.
  std::function<void(const fs::path &, const std::string &)> list = [&](const fs::path &folder,
                                                                        const std::string &relative) {
    for (const auto &entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      // Pipes are sorted out first because the last branch asks for a file size, which a pipe does
      // not have.
      if (entry.is_fifo()) {
        // Set once and then kept through the recursion, so it holds the first pipe depth first,
        // not the shallowest one.
        if (first_pipe.empty()) first_pipe = entry.path().string();
      } else if (entry.is_directory()) {
        expected.push_back({entry.path(), relative + "/" + name, 0, true});
        list(entry.path(), relative + "/" + name);
      } else {
        expected.push_back({entry.path(), relative + "/" + name, static_cast<std::uint64_t>(entry.file_size()), false});
      }
    }
  };
  list(tree, "tree");
  auto walked = walk_source_selection({tree.string()});
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(walked->items, expected);

  for (int f = 0; f < 150; f += 10) ASSERT_EQ(::mkfifo((tree / ("d" + std::to_string(f)) / "x" / "y" / "p").c_str(), 0600), 0);
  // The other 15 pipes lie two folders deeper. This one is quicker to reach, but it may be named
  // only if the walk's order puts it first.
  ASSERT_EQ(::mkfifo((tree / "d149" / "p").c_str(), 0600), 0);
  // list appends, so the old items have to go. first_pipe is still empty, because there was no
  // pipe during the first listing.
  expected.clear();
  list(tree, "tree");
  // Repeated because threads may finish in a different order from one run to the next, while the
  // answer must stay the same.
  for (int round = 0; round < 3; ++round) {
    auto refused = walk_with_deadline({tree.string()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_regular(first_pipe, "named pipe")) << "round " << round;
  }
}

TEST_F(IntegrationSourceScan, TheScanLooksAtItsControlsBeforeEveryEntry) {
  fs::create_directories(root / "two");
  write_file(root / "two" / "x", "");
  write_file(root / "two" / "y", "");
  const std::vector<std::string> selection = {(root / "two").string()};
  auto revoked = new_shared_flag();
  auto cancelled = new_shared_flag();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The flags and the counter are shared pointers, so the test can raise a flag or read the count
  // after the controls have been built.
  ScanControls controls{revoked, cancelled, new_shared_flag(), counter};

  auto scanned = scan_source_selection(selection, controls);
  ASSERT_TRUE(scanned) << scanned.error();
  // The folder itself and its two files.
  EXPECT_EQ(scanned->items.size(), 3u);
  EXPECT_EQ(counter->load(), 4u) << "the selected path, the folder as its walk's first entry, two files";

  // The flag stays raised for the rest of the test, so the scan after the next store meets both
  // flags at once and shows which one is looked at first.
  cancelled->store(true);
  auto stopped = scan_source_selection(selection, controls);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Transfer cancelled");
  revoked->store(true);
  auto revoked_scan = scan_source_selection(selection, controls);
  ASSERT_FALSE(revoked_scan);
  EXPECT_EQ(revoked_scan.error(), std::string(kRetryableMark) + std::string(kConnectionDisabledText))
      << "a revoked connection is looked at before the cancel";
  // The three scans share one counter, so an unchanged 4 shows that neither stopped scan counted
  // even its selected path.
  EXPECT_EQ(counter->load(), 4u) << "nothing counted once stopped";
}

// A link is sensitive by its own name or by its target's, selected or found in a folder.
TEST_F(IntegrationSourceScan, ALinkIsSensitiveByEitherName) {
  write_file(root / "notes.txt", "n");
  write_file(root / ".env.local.real", "K=1");
  // The first three links cover a sensitive name on a plain target, a plain name on a sensitive
  // target, and plain names on both sides.
  fs::create_symlink("notes.txt", root / "id_rsa");
  fs::create_symlink(".env.local.real", root / "plain.txt");
  fs::create_symlink("notes.txt", root / "also-plain.txt");
  // The same rule for a link met inside a selected folder; its target a.txt is plain, so the
  // link's name alone decides.
  fs::create_symlink("a.txt", sel / "server.pem");
  struct Case {
    std::vector<std::string> selection;
    std::vector<std::string> sensitive;
  };
  const Case cases[] = {
      {{(root / "id_rsa").string()}, {"id_rsa"}},
      {{(root / "plain.txt").string()}, {"plain.txt"}},
      {{(root / "also-plain.txt").string()}, {}},
      {{sel.string()}, {"sel/server.pem"}},
  };
  for (const auto &c : cases) {
    auto preview = preview_send_selection(c.selection);
    ASSERT_TRUE(preview) << preview.error();
    // The preview lists the link's own path, even where the target's name is the sensitive one.
    EXPECT_EQ(preview->sensitive_files, c.sensitive) << c.selection.front();
  }
}

// A cancel that lands while one big folder is being listed and probed ends the scan there, not
// after the whole folder: the time from the cancel to the scan's end stays a small part of the
// time the whole folder takes.
TEST_F(IntegrationSourceScan, ACancelStopsTheScanInTheMiddleOfABigFolder) {
  const fs::path big = root / "huge";
  fs::create_directories(big);
  // Large enough that listing and probing take a time that can be measured, so a flag raised after
  // the start falls in the middle of the work.
  constexpr int kFiles = 150000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = (big / ("f" + std::to_string(i))).string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const std::vector<std::string> selection = {big.string()};
  auto whole_started = std::chrono::steady_clock::now();
  // An undisturbed walk of the same folder gives the time that the stopped scans are measured
  // against.
  auto whole = walk_source_selection(selection);
  const auto whole_time = std::chrono::steady_clock::now() - whole_started;
  ASSERT_TRUE(whole) << whole.error();
  // One more than the files, for the folder's own item.
  ASSERT_EQ(whole->items.size(), std::size_t{kFiles} + 1);

  struct Case {
    std::string name;
    // Chooses which of the two flags is raised; the other stays down, so the error shows which one
    // the scan saw.
    bool revoke;
    std::string error;
  };
  const Case cases[] = {
      {"cancel", false, "Transfer cancelled"},
      {"connection revoked", true, std::string(kRetryableMark) + std::string(kConnectionDisabledText)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // New flags and a new counter for each case: a flag still raised from the case before would
    // stop the scan before it reached the folder.
    auto revoked = new_shared_flag();
    auto cancelled = new_shared_flag();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    ScanControls controls{revoked, cancelled, nullptr, counter};
    // The task borrows selection and controls. scanning is declared after them, so its destructor,
    // which waits for the task, runs before they are gone, even when an ASSERT leaves the test
    // early.
    auto scanning = std::async(std::launch::async, [&] { return scan_source_selection(selection, controls); });
    // The selected path and the folder as the first entry of its walk are counted just before the
    // folder is listed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counter->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Taken before the flag is raised, so the measured time covers the scan's whole reaction.
    const auto raised = std::chrono::steady_clock::now();
    (c.revoke ? revoked : cancelled)->store(true);
    // Waiting with a limit before get() turns a scan that ignores the flag into a failed check.
    ASSERT_EQ(scanning.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto stop_time = std::chrono::steady_clock::now() - raised;
    auto stopped = scanning.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), c.error);
    EXPECT_LT(stop_time, std::chrono::milliseconds(1500));
    // The stop has to take less than a quarter of the whole time. If the folder takes 2 s, that is
    // under 500 ms; from 6 s upwards the fixed limit of 1500 ms is the tighter one.
    EXPECT_LT(stop_time * 4, whole_time) << "stopped after "
                                         << std::chrono::duration<double, std::milli>(stop_time).count()
                                         << " ms; the whole folder takes "
                                         << std::chrono::duration<double, std::milli>(whole_time).count() << " ms";
  }
}

TEST_F(IntegrationSourceScan, PreviewCountsFilesBytesSensitiveNamesAndSkippedLinks) {
  write_file(sel / "sub" / ".ENV.production", "k=v");
  write_file(root / "outside" / "id_rsa", "key");
  fs::create_symlink("../outside/id_rsa", sel / "innocent");  // outside: skipped, not sensitive
  fs::create_symlink("sub/.ENV.production", sel / "config");  // judged by its target's name too
  auto preview = preview_send_selection({sel.string()});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->source_name, "sel");
  // The files are a.txt, b.bin, link_in, the name that is not UTF-8, .ENV.production and config. A
  // linked file counts like any other, and its bytes are added again under the link's name.
  EXPECT_EQ(preview->file_count, 6u);
  // In the order just given for the tree, b.bin and link_in add 7 each and .ENV.production and
  // config 3 each, which makes 24.
  EXPECT_EQ(preview->total_bytes, 3u + 7u + 7u + 1u + 3u + 3u);
  EXPECT_EQ(preview->linked_file_count, 2u);
  std::vector<std::string> sensitive = preview->sensitive_files;
  std::sort(sensitive.begin(), sensitive.end());
  EXPECT_EQ(sensitive, (std::vector<std::string>{"sel/config", "sel/sub/.ENV.production"}));
  // The three links the fixture expects to be skipped, and innocent.
  EXPECT_EQ(preview->skipped_links.size(), 4u);

  auto failed = preview_send_selection({(root / "gone").string()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), not_readable(root / "gone"));
}

TEST(SensitiveSourceNames, Table) {
  // Case is ignored, but the place of the match counts: ".env" has to begin the name and be
  // followed by a dot or nothing, so ".envrc" and "environment.env" are not sensitive. "id_rsa"
  // has to be the whole name, which leaves out "id_rsa.pub".
  const std::vector<std::pair<std::string, bool>> cases = {
      {".env", true},          {".env.local", true},       {".ENV.production", true}, {".npmrc", true},
      {"id_rsa", true},        {"ID_RSA", true},           {"server.pem", true},      {"backup.KEY", true},
      {"my_private_key.json", true}, {"environment.env", false}, {".envrc", false},    {"id_rsa.pub", false},
      {"keys.txt", false},     {"ÉTÉ.PEM", true},           {"", false},
  };
  for (const auto &[name, sensitive] : cases) EXPECT_EQ(is_sensitive_source_name(name), sensitive) << name;
}

TEST(SelectionSourceName, Table) {
  // One path gives its last component, with a final "/" or "/." ignored. A single path without a
  // usable last component falls back to "Selected items", and any other number of paths is shown
  // as a count.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/home/ana/Photos"}, "Photos"},
      {{"/home/ana/Photos/"}, "Photos"},
      {{"/home/ana/Photos/."}, "Photos"},
      {{"/"}, "Selected items"},
      {{"/home/ana/.."}, "Selected items"},
      {{"/a", "/b"}, "2 selected items"},
      {{}, "0 selected items"},
  };
  for (const auto &[selection, name] : cases) EXPECT_EQ(selection_source_name(selection), name);
}

TEST_F(IntegrationSourceScan, TheBlockedRowsSourceIsFoundByAFreshWalk) {
  write_file(sel / "sub" / "a?.txt", "?");
  records::ScheduledTransfer blocked;
  blocked.id = "s-1";
  // In this record only the detail text names the file; paths holds just the selected folder. The
  // file's name contains a dot itself, so the first dot after the colon is not the end of the
  // path.
  blocked.detail = "Pre-transfer checks need attention: Windows-incompatible filename: sel/sub/a?.txt. Rename it "
                   "before sending.";
  blocked.paths = {sel.string()};
  state::PersistedState document;
  // The schedule has to be in the document before the document is moved into the state below.
  document.schedules = {blocked};
  state::KestrelState state(root / "state.json", state::StateServices{}, state::LoadedIdentity{}, std::move(document));

  auto found = locate_schedule_source_item(state, "s-1");
  ASSERT_TRUE(found) << found.error();
  // The result holds an optional path. An empty one becomes "" here and fails the comparison
  // instead of being dereferenced.
  EXPECT_EQ(found->value_or(""), sel / "sub" / "a?.txt");
  fs::remove(sel / "sub" / "a?.txt");
  // The detail still names the removed file, so this answer shows that the path is checked against
  // the disk and not just joined from the text.
  auto renamed = locate_schedule_source_item(state, "s-1");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->value_or(""), sel) << "the file is gone: the first selected path";
}

}  // namespace
}  // namespace roro::transfer
