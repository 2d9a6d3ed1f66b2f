// Copies into volumes of the test's own, as root in a private mount namespace: a NAS folder
// replaced by another mount while the copy runs stops the copy with the NAS folder's own text and
// commits nothing; a volume too small for the copy stops it before any data moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "destinations/nas.hpp"
#include "destinations/private_mounts.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "transfer/copy/copy_engine.hpp"
#include "transfer/copy/copy_job.hpp"

namespace copy_mounts_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Swallows the job's events; these tests judge the copy by its answer and by what is on the
// volumes.
class NoPage final : public roro::runtime::EventSink {
 public:
  using EventSink::EventSink;
  roro::Status emit(std::string_view, const nlohmann::json &) override { return {}; }
};

// Returns an empty string on success and the failure text otherwise, which callers hand back as
// their report. The 1 GiB size is a limit, not a reservation, and leaves room for the 400 MiB
// source.
std::string mount_volume(const fs::path &at, const char *name) {
  if (::mount(name, at.c_str(), "tmpfs", 0, "size=1g") == 0) return "";
  return std::string("mount ") + name + ": " + std::strerror(errno);
}

// Looks only at direct entries of the folder, not below it. Each match adds 1, since the bool
// converts to a number.
std::size_t temporaries_in(const fs::path &folder) {
  std::size_t count = 0;
  for (const auto &entry : fs::directory_iterator(folder)) {
    count += roro::transfer::is_copy_temporary_name(entry.path().filename().string());
  }
  return count;
}

// Copies `source` into a saved NAS folder, mounts another volume over the folder once the copy
// writes its file, and reports what the job answered.
std::string replaced_mid_copy(const fs::path &scratch, const fs::path &source) {
  fs::path share = scratch / "share";
  fs::create_directories(share);
  // The volume goes on before the folder is prepared as a NAS folder, so what is saved describes
  // this mount and not the plain directory underneath.
  if (auto failed = mount_volume(share, "nasvol"); !failed.empty()) return failed;
  auto nas = roro::destinations::prepare_mounted_nas_folder(share, "Office", std::nullopt, scratch / "data" / "state.json");
  if (!nas) return "prepare: " + nas.error();

  // A clock of the test's own: the process was forked, and threads of the parent are not here.
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime(clock, 2, 4);
  auto state = std::make_shared<roro::state::KestrelState>(scratch / "state.json", roro::state::StateServices{},
                                                           roro::state::LoadedIdentity{},
                                                           roro::state::PersistedState{});
  // Spawned rather than blocked on, because this thread has to swap the mounts while the copy
  // runs.
  auto job = runtime.spawn(roro::transfer::run_local_copy_job(
      {.events = std::make_shared<NoPage>(&runtime, nullptr),
       .state = state,
       .paths = {source.string()},
       .destination = nas->path,
       .nas = *nas}));
  // The id only ends this loop. Waiting for registration separately from the first temporary lets
  // the report tell which stage was never reached. Each wait gives up after about 20000 sleeps of
  // 100 microseconds, at least 2 seconds, instead of hanging.
  std::string job_id;
  for (int polls = 0; job_id.empty(); ++polls) {
    if (polls > 20000) return "the copy never registered";
    auto jobs = state->jobs.read();
    if (!(*jobs)->empty()) job_id = (*jobs)->begin()->first;
    else std::this_thread::sleep_for(100us);
  }
  for (int polls = 0; temporaries_in(share) == 0; ++polls) {
    if (polls > 20000) return "the copy never started its file";
    std::this_thread::sleep_for(100us);
  }
  // Counted again right before the swap: had the copy finished its file since the loop ended, this
  // would be 0 and the expected report would not match.
  std::size_t paused_temporaries = temporaries_in(share);

  // A plain unmount fails as busy while the copy holds a file open. MNT_DETACH takes the volume
  // off the path at once, and descriptors already open keep working on the old volume.
  if (::umount2(share.c_str(), MNT_DETACH) != 0) return "unmount failed";
  if (auto failed = mount_volume(share, "othervol"); !failed.empty()) return failed;
  // Asked while the other volume is mounted, so the check meets the same replacement as the job,
  // and its error is the text to compare with.
  auto expected = roro::destinations::verify_saved_folder_identity(*nas);
  auto answer = job.wait();
  if (!answer) return "the copy task ended without an answer";
  if (answer->ok()) return "the copy completed: " + (*answer)->message;
  // Must run before the unmount below, while the path still shows the other volume; 0 means the
  // copy created nothing there.
  auto written_on_other = std::distance(fs::directory_iterator(share), fs::directory_iterator());
  if (::umount2(share.c_str(), MNT_DETACH) != 0) return "unmount failed";
  // Each bool prints as 1 or 0. Testing !expected first keeps error() from being read when the
  // folder check succeeded.
  return "a temporary when replaced: " + std::to_string(paused_temporaries) + "\n" +
         "same text as the folder check: " + std::to_string(!expected && answer->error() == expected.error()) + "\n" +
         "entries written on the other volume: " + std::to_string(written_on_other) + "\n" + answer->error();
}

// Copies one small file into the 4 MiB scratch volume, which has less than the headroom free.
std::string copy_into_small_volume(const fs::path &scratch, const fs::path &source) {
  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime(clock, 2, 4);
  auto state = std::make_shared<roro::state::KestrelState>(scratch / "state.json", roro::state::StateServices{},
                                                           roro::state::LoadedIdentity{},
                                                           roro::state::PersistedState{});
  auto answer = runtime.block_on(roro::transfer::run_local_copy_job(
      {.events = std::make_shared<NoPage>(&runtime, nullptr),
       .state = state,
       .paths = {source.string()},
       .destination = (scratch / "backup").string()}));
  if (!answer) return "the copy task ended without an answer";
  if (answer->ok()) return "the copy completed";
  // The directory iterator throws when the folder is missing, so a count of 0 also shows that the
  // destination exists and is empty.
  auto written = std::distance(fs::directory_iterator(scratch / "backup"), fs::directory_iterator());
  return "entries in the destination: " + std::to_string(written) + "\n" + answer->error();
}

TEST(IntegrationCopyMounts, AFullVolumeIsToldBeforeAnyDataMoves) {
  roro_test::TempFolder folder;
  fs::path source = folder / "note.txt";
  std::ofstream(source) << "a note";
  fs::create_directories(folder / "scratch");
  RORO_RUN_IN_PRIVATE_MOUNTS(report, folder / "scratch",
                             [&](const fs::path &scratch) { return copy_into_small_volume(scratch, source); });
  // The byte counts vary, so the report is matched in three pieces around them: this start, a
  // middle part and the ending.
  const std::string start = "entries in the destination: 0\nPre-transfer checks need attention: Not enough free space: ";
  EXPECT_EQ(report.substr(0, start.size()), start) << report;
  EXPECT_NE(report.find(" bytes needed including safety headroom; "), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with(" available. Free space or choose another receive folder.")) << report;
}

TEST(IntegrationCopyMounts, NasFolderReplacedByAnotherMountStopsTheCopy) {
  roro_test::TempFolder folder;
  fs::path source = folder / "video.bin";
  int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length to 400 MiB (419,430,400 bytes) without writing data, which makes a source big
  // enough for the swap to land while it is being copied.
  ASSERT_EQ(::ftruncate(fd, off_t(400) << 20), 0);
  ::close(fd);
  fs::create_directories(folder / "scratch");

  RORO_RUN_IN_PRIVATE_MOUNTS(report, folder / "scratch",
                             [&](const fs::path &scratch) { return replaced_mid_copy(scratch, source); });
  // Comparing the whole text means any early return, such as a failed mount or a wait that ran
  // out, fails the test and shows its reason.
  EXPECT_EQ(report, "a temporary when replaced: 1\n"
                    "same text as the folder check: 1\n"
                    "entries written on the other volume: 0\n"
                    "Pre-transfer checks need attention: Office is unavailable: The folder or mounted volume "
                    "changed. Reconnect it explicitly in Connections. No replacement folder was created.");
}

}  // namespace
}  // namespace copy_mounts_test
