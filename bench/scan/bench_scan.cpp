// The source walk of a 100,000-entry tree (1,000 folders of 99 small files each) beside
// `find -type f | wc -l` on the same tree in the same run, both with the tree in the page cache.
// Each side runs three times alternately; the ratio of the best times is our time over find's
// (lower is better, the target is at most 3), printed with the ratio of the median times and the
// machine's load, since a shared machine makes single runs noisy. Both must count the same files. The walk opens every
// file once as its readability probe, which find does not. Usage: bench_scan [folder for the tree]
// (default: the system's temporary folder).
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer/selection/source_scan.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 99;  // with its folder, 100 entries per folder
constexpr int kRounds = 3;

bool build_tree(const fs::path &root) {
  for (int f = 0; f < kFolders; ++f) {
    fs::path folder = root / ("folder-" + std::to_string(f));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return false;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      int fd = ::open((folder / ("file-" + std::to_string(i) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      bool ok = ::write(fd, "data", 4) == 4;
      ::close(fd);
      if (!ok) return false;
    }
  }
  return true;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of this process so far: user, system.
std::pair<double, double> cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

long find_count(const fs::path &root, double &seconds) {
  std::string command = "find '" + root.string() + "' -type f | wc -l";
  auto start = Clock::now();
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long count = -1;
  if (std::fscanf(pipe, "%ld", &count) != 1) count = -1;
  ::pclose(pipe);
  seconds = seconds_since(start);
  return count;
}

long walk_count(const fs::path &root, double &seconds, std::pair<double, double> &cpu) {
  auto cpu_before = cpu_seconds();
  auto start = Clock::now();
  auto walked = roro::transfer::walk_source_selection({root.string()});
  seconds = seconds_since(start);
  auto cpu_after = cpu_seconds();
  cpu = {cpu_after.first - cpu_before.first, cpu_after.second - cpu_before.second};
  if (!walked) {
    std::fprintf(stderr, "walk failed: %s\n", walked.error().c_str());
    return -1;
  }
  return static_cast<long>(std::count_if(walked->items.begin(), walked->items.end(),
                                         [](const auto &item) { return !item.is_directory; }));
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The first figure of /proc/loadavg: runnable tasks over the last minute.
std::string load_average() {
  std::string load = "unknown";
  if (FILE *file = std::fopen("/proc/loadavg", "r")) {
    char text[32] = {};
    if (std::fscanf(file, "%31s", text) == 1) load = text;
    std::fclose(file);
  }
  return load;
}

}  // namespace

int main(int argc, char **argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string pattern = (base / "bench-scan-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root(pattern);
  int status = 0;
  if (!build_tree(root)) {
    std::fprintf(stderr, "could not build the tree in %s\n", root.c_str());
    status = 1;
  } else {
    std::vector<double> find_times;
    std::vector<double> walk_times;
    double best_walk = 1e9;
    std::pair<double, double> best_cpu;
    long found = -1;
    long walked = -1;
    for (int round = 0; round < kRounds; ++round) {
      double seconds = 0;
      found = find_count(root, seconds);
      find_times.push_back(seconds);
      std::pair<double, double> cpu;
      walked = walk_count(root, seconds, cpu);
      walk_times.push_back(seconds);
      if (seconds < best_walk) best_cpu = cpu;
      best_walk = std::min(best_walk, seconds);
    }
    const double best_find = *std::min_element(find_times.begin(), find_times.end());
    std::printf("entries: %d folders + %d files\n", kFolders + 1, kFolders * kFilesPerFolder);
    std::printf("find -type f | wc -l: %ld files in %.3f s\n", found, best_find);
    std::printf("walk_source_selection: %ld files in %.3f s (cpu: %.3f s user, %.3f s system)\n", walked, best_walk,
                best_cpu.first, best_cpu.second);
    std::printf("ratio (walk / find): %.2f (target <= 3.00)\n", best_walk / best_find);
    std::printf("ratio of medians: %.2f (find %.3f s, walk %.3f s); load average: %s\n",
                median(walk_times) / median(find_times), median(find_times), median(walk_times), load_average().c_str());
    if (found != walked || found != kFolders * kFilesPerFolder) {
      std::fprintf(stderr, "file counts differ\n");
      status = 1;
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
