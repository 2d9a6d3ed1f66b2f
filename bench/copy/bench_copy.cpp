// The local copy job beside `cp` + `sync` in the same run, on the same disk:
// - one 2 GiB file, with verification off (target: at most 1.3 x cp + sync) and on (target 2 x);
// - 10,000 files of 4 KiB in 100 folders (files per second; target at most 2 x cp -r + sync). The
//   sources are in the page cache for both sides. Each side's copy is removed and synced away
//   before the next starts. Peak memory is the process's maximum resident set (target < 64 MiB).
//   Usage: bench_copy [folder for the data] [small] (default: the system's temporary folder;
//   "small" runs only the 10,000-file case).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/copy/copy_job.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigSize = std::uint64_t(2) << 30;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kSmallSize = 4096;

// Drops the job's events and answers with a default Status, so run_job can supply a sink without a
// page behind it.
class NoPage final : public roro::runtime::EventSink {
 public:
  using EventSink::EventSink;
  roro::Status emit(std::string_view, const nlohmann::json &) override { return {}; }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Repeats the block until size bytes are written, cutting the last piece to what is left: with the
// 1 MiB block, 2 GiB takes 2,048 writes and a 4 KiB file one. The block must not be empty when
// size is above zero, because done would then never advance.
bool write_file(const fs::path &path, const std::vector<char> &block, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  for (std::uint64_t done = 0; done < size;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    // A short write counts as a failure too, so a full disk ends the benchmark instead of leaving
    // a smaller source.
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  // Some file systems report a delayed write error only at close, so its result counts as well.
  return ::close(fd) == 0;
}

bool build_small_tree(const fs::path &root, const std::vector<char> &block) {
  std::vector<char> small(block.begin(), block.begin() + kSmallSize);
  for (int f = 0; f < kFolders; ++f) {
    fs::path folder = root / ("folder-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      // Both counters stay below 100 and fit in a char: folder-3/file-7.bin starts with the bytes
      // 7 and 3.
      small[0] = static_cast<char>(i);  // no two files alike
      small[1] = static_cast<char>(f);
      if (!write_file(folder / ("file-" + std::to_string(i) + ".bin"), small, kSmallSize)) return false;
    }
  }
  return true;
}

// A missing folder is no error for remove_all, so this also works before the first copy. The sync
// writes the removal out here, outside the timed part of the next run.
void clear(const fs::path &folder) {
  fs::remove_all(folder);
  ::sync();
}

double run_shell(const std::string &command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

// Runs one job on a fresh runtime and state and returns its seconds, or -1 on failure, which main
// turns into exit status 1. The clock starts once the runtime, state and request exist, so their
// setup is not measured.
double run_job(const fs::path &state_file, const fs::path &source, const fs::path &destination, bool verify) {
  // Declared first so that it is destroyed last: the event sink is built with its address.
  roro::runtime::Runtime runtime(roro::runtime::real_clock(), 2, 4);
  auto state = std::make_shared<roro::state::KestrelState>(
      state_file, roro::state::StateServices{}, roro::state::LoadedIdentity{}, roro::state::PersistedState{});
  roro::transfer::LocalCopyRequest request{.events = std::make_shared<NoPage>(&runtime, nullptr),
                                           .state = state,
                                           .paths = {source.string()},
                                           .destination = destination.string(),
                                           .verify_destination = verify,
                                           .record_history = false};
  auto start = Clock::now();
  auto result = runtime.block_on(roro::transfer::run_local_copy_job(std::move(request)));
  double seconds = seconds_since(start);
  if (!result || !result->ok()) {
    std::fprintf(stderr, "copy failed: %s\n", result ? result->error().c_str() : "no answer");
    return -1;
  }
  return seconds;
}

// ru_maxrss is a high-water mark, in KiB on Linux, and never falls, so the figure after the copies
// also covers building the sources. RUSAGE_SELF leaves out cp and its shell, which are child
// processes.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  bool small_only = argc > 2 && std::string(argv[2]) == "small";
  std::string pattern = (base / "bench-copy-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so root can only be made from pattern after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root(pattern);
  std::vector<char> block(1 << 20);
  std::mt19937_64 random(7);
  for (auto &byte : block) byte = static_cast<char>(random());

  fs::path big = root / "big.bin";
  fs::path tree = root / "tree";
  fs::path out = root / "out";
  fs::path state_file = root / "data" / "state.json";
  int status = 0;
  if ((!small_only && !write_file(big, block, kBigSize)) || !build_small_tree(tree, block)) {
    std::fprintf(stderr, "could not write the sources in %s\n", root.c_str());
    fs::remove_all(root);
    return 1;
  }
  ::sync();
  long rss_before = peak_rss_kib();

  // These stay 0 with "small", which the check before the exit does not take for a failed job's
  // -1.
  double cp_big = 0;
  double ours_big = 0;
  double ours_big_verified = 0;
  if (!small_only) {
    clear(out);
    // The sync is chained into the timed command, so cp is charged for reaching the disk. mkdir
    // comes first because clear has just removed the folder.
    cp_big = run_shell("mkdir -p '" + out.string() + "' && cp '" + big.string() + "' '" + out.string() + "/' && sync");
    clear(out);
    ours_big = run_job(state_file, big, out, false);
    clear(out);
    ours_big_verified = run_job(state_file, big, out, true);
  }
  clear(out);
  double cp_tree =
      run_shell("mkdir -p '" + out.string() + "' && cp -r '" + tree.string() + "' '" + out.string() + "/' && sync");
  clear(out);
  double ours_tree = run_job(state_file, tree, out, false);
  clear(out);
  long rss_after = peak_rss_kib();

  const double files = kFolders * kFilesPerFolder;
  if (!small_only)
    std::printf(
        "2 GiB file: cp + sync %.2f s; copy %.2f s (ratio %.2f, target "
        "<= 1.30); verified copy %.2f s "
        "(ratio %.2f, target <= 2.00)\n",
        cp_big, ours_big, ours_big / cp_big, ours_big_verified, ours_big_verified / cp_big);
  std::printf(
      "10,000 x 4 KiB: cp -r + sync %.2f s (%.0f files/s); copy %.2f s "
      "(%.0f files/s; ratio %.2f, target <= 2.00)\n",
      cp_tree, files / cp_tree, ours_tree, files / ours_tree, ours_tree / cp_tree);
  std::printf(
      "peak memory: %.1f MiB before the copies, %.1f MiB after (target "
      "< 64 MiB)\n",
      rss_before / 1024.0, rss_after / 1024.0);
  if (ours_big < 0 || ours_big_verified < 0 || ours_tree < 0) status = 1;
  fs::remove_all(root);
  return status;
}
