// Files for the digest tests, and the system's own SHA-256 of them as the reference.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace roro::transfer::testing {

// Bytes that differ from block to block, so a digest over the wrong range cannot pass.
inline std::string patterned(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the modification time well into the past, so that any later write moves it even within
// the file system's timestamp granularity.
inline void age(const std::filesystem::path &path) {
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// `openssl dgst -sha256` of the file, lower-case hex; empty when openssl did not answer.
inline std::string openssl_sha256(const std::filesystem::path &path) {
  std::string command = "openssl dgst -sha256 -r '" + path.string() + "' 2>/dev/null";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  std::string answer = std::fgets(line, sizeof line, pipe) != nullptr ? std::string(line) : "";
  ::pclose(pipe);
  return answer.size() >= 64 ? answer.substr(0, 64) : "";
}

}  // namespace roro::transfer::testing
