// Our checked streaming SHA-256 of a 2 GiB file beside `openssl dgst -sha256` of the same file in
// the same run, both with the file in the page cache. Each side runs three times alternately and
// keeps its best; the ratio is openssl's time over ours (higher is better, the target is at least
// 0.95). The digests must agree. Usage: bench_digest [folder for the 2 GiB file] (default: the
// system's temporary folder).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/big_file.hpp"
#include "transfer/disk/digests.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = roro::bench::kBigFileSize;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string pattern = (folder / "roro-digest-bench-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    std::fprintf(stderr, "cannot create a file in %s\n", folder.c_str());
    return 1;
  }
  ::close(fd);
  const fs::path path = pattern;
  struct Removal {
    fs::path path;
    ~Removal() { ::unlink(path.c_str()); }
  } removal{path};
  if (!roro::bench::write_big_file(path)) {
    std::fprintf(stderr, "cannot write the 2 GiB test file\n");
    return 1;
  }

  // Warm the page cache with one untimed pass of each.
  const std::string reference = roro::bench::openssl_digest(path);
  auto warm = roro::transfer::verify_file_digest(path, kFileSize);
  if (!warm || *warm != reference) {
    std::fprintf(stderr, "digests disagree: ours %s, openssl %s\n", warm ? warm->c_str() : warm.error().c_str(),
                 reference.c_str());
    return 1;
  }

  double ours = 1e9;
  double openssl = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto digest = roro::transfer::verify_file_digest(path, kFileSize);
    ours = std::min(ours, seconds_since(start));
    if (!digest || *digest != reference) return 1;
    start = Clock::now();
    if (roro::bench::openssl_digest(path) != reference) return 1;
    openssl = std::min(openssl, seconds_since(start));
  }
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  std::printf("%-32s %10s %12s\n", "2 GiB file, page cache warm", "seconds", "MiB/s");
  std::printf("%-32s %10.3f %12.0f\n", "ours (checked streaming)", ours, mib / ours);
  std::printf("%-32s %10.3f %12.0f\n", "openssl dgst -sha256", openssl, mib / openssl);
  std::printf("ratio ours/openssl: %.3f (target >= 0.95)\n", openssl / ours);
  return 0;
}
