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
#include <vector>

#include "transfer/digests.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = std::uint64_t{2} << 30;
constexpr int kRounds = 3;

bool write_test_file(const fs::path &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint8_t> block(8 << 20);
  std::uint32_t x = 2463534242u;
  for (auto &b : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  bool ok = true;
  for (std::uint64_t written = 0; ok && written < kFileSize; written += block.size()) {
    block[0] = static_cast<std::uint8_t>(written >> 23);  // no two blocks alike
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

std::string openssl_digest(const fs::path &path) {
  std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  std::string answer = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
  ::pclose(pipe);
  return answer.substr(0, 64);
}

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
  if (!write_test_file(path)) {
    std::fprintf(stderr, "cannot write the 2 GiB test file\n");
    return 1;
  }

  // Warm the page cache with one untimed pass of each.
  const std::string reference = openssl_digest(path);
  auto warm = roro::transfer::verify_file_digest_plain(path, kFileSize);
  if (!warm || *warm != reference) {
    std::fprintf(stderr, "digests disagree: ours %s, openssl %s\n", warm ? warm->c_str() : warm.error().c_str(),
                 reference.c_str());
    return 1;
  }

  double ours = 1e9;
  double openssl = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto digest = roro::transfer::verify_file_digest_plain(path, kFileSize);
    ours = std::min(ours, seconds_since(start));
    if (!digest || *digest != reference) return 1;
    start = Clock::now();
    if (openssl_digest(path) != reference) return 1;
    openssl = std::min(openssl, seconds_since(start));
  }
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  std::printf("%-32s %10s %12s\n", "2 GiB file, page cache warm", "seconds", "MiB/s");
  std::printf("%-32s %10.3f %12.0f\n", "ours (checked streaming)", ours, mib / ours);
  std::printf("%-32s %10.3f %12.0f\n", "openssl dgst -sha256", openssl, mib / openssl);
  std::printf("ratio ours/openssl: %.3f (target >= 0.95)\n", openssl / ours);
  return 0;
}
