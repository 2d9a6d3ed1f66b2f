// Whole files as byte strings, and bytes that differ along a file, for tests that write a file
// and compare what arrives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace roro_test {

// Empty when the file cannot be read.
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content.
inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that repeat only every 251, so a piece at the wrong offset does not match; `seed` gives
// another file another content.
inline std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

}  // namespace roro_test
