// The 2 GiB file that the file benchmarks read, and openssl's digest of it to check theirs against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace roro::bench {

inline constexpr std::uint64_t kBigFileSize = std::uint64_t{2} << 30;

// Writes kBigFileSize bytes of pseudo-random data to `path`, no two 8 MiB blocks alike.
inline bool write_big_file(const std::filesystem::path &path) {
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
  for (std::uint64_t written = 0; ok && written < kBigFileSize; written += block.size()) {
    block[0] = static_cast<std::uint8_t>(written >> 23);
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

// `openssl dgst -sha256` of the file in 64 lower-case hex digits, or "" when it cannot be run.
inline std::string openssl_digest(const std::filesystem::path &path) {
  std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  std::string answer = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
  ::pclose(pipe);
  return answer.substr(0, 64);
}

}  // namespace roro::bench
