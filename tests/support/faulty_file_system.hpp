// A FileSystem for tests that passes every call to the kernel except the ones told to fail, and
// keeps a journal of what was called on which path.
//
//   FaultyFileSystem files;
//   files.fail(FileCall::write, 3, ENOSPC);              // the 3rd write from now fails
//   files.fail(FileCall::fsync, 1, EIO, kEveryLater);    // every fsync from now on fails
//   files.cut_write(2, 100);                             // the 2nd write writes only 100 bytes
//
// Calls are counted per kind from the moment a fault is set, so "the 3rd write" means the 3rd one
// after that line. A cut write really writes its bytes and returns their count, as the kernel does
// when the disk fills in the middle of a write; 0 bytes makes a write that makes no progress.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace roro_test {

enum class FileCall {
  open, open_beneath, write, fsync, truncate, rename, rename_noreplace, link, unlink, make_folder
};
inline constexpr std::size_t kFileCallKinds = 10;

// For `times`: the fault applies to that call and every later one.
inline constexpr int kEveryLater = INT_MAX;

inline const char *call_name(FileCall call) {
  static constexpr const char *kNames[kFileCallKinds] = {
      "open", "open_beneath", "write", "fsync", "truncate", "rename", "rename_noreplace", "link",
      "unlink", "make_folder"};
  return kNames[static_cast<std::size_t>(call)];
}

class FaultyFileSystem final : public roro::platform::FileSystem {
 public:
  // One journal line: the call and the path it touched, for example "fsync /tmp/x/state.json" or
  // "rename /tmp/x/.a.tmp -> /tmp/x/a". Descriptors are shown as the path they were opened with.
  using Journal = std::vector<std::string>;

  // The nth call of that kind from now fails with `error`, and so do the `times - 1` after it.
  FaultyFileSystem &fail(FileCall call, int nth, int error, int times = 1) {
    std::lock_guard lock(mutex_);
    faults_.push_back(rule(call, nth, times, error, std::nullopt));
    return *this;
  }
  // The nth write from now writes at most `bytes` bytes.
  FaultyFileSystem &cut_write(int nth, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    faults_.push_back(rule(FileCall::write, nth, 1, 0, bytes));
    return *this;
  }
  // Forgets every fault; counts and journal stay.
  void heal() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }

  int count(FileCall call) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<std::size_t>(call)];
  }
  Journal journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  int open(int dir, const char *path, int flags, unsigned mode) override {
    if (auto refused = refuse(FileCall::open, at(dir, path))) return *refused;
    return real().open(dir, path, flags, mode);
  }
  int open_beneath(int dir, const char *relative, int flags, unsigned mode) override {
    if (auto refused = refuse(FileCall::open_beneath, at(dir, relative))) return *refused;
    return real().open_beneath(dir, relative, flags, mode);
  }
  ssize_t write(int fd, const void *bytes, std::size_t count) override {
    std::optional<std::size_t> cut_to;
    if (auto refused = refuse(FileCall::write, of(fd), &cut_to)) return *refused;
    if (cut_to && *cut_to < count) count = *cut_to;
    if (count == 0) return 0;
    return real().write(fd, bytes, count);
  }
  int fsync(int fd) override {
    if (auto refused = refuse(FileCall::fsync, of(fd))) return *refused;
    return real().fsync(fd);
  }
  int truncate(int fd, off_t length) override {
    if (auto refused = refuse(FileCall::truncate, of(fd) + " " + std::to_string(length))) {
      return *refused;
    }
    return real().truncate(fd, length);
  }
  int rename(int from_dir, const char *from, int to_dir, const char *to) override {
    if (auto refused = refuse(FileCall::rename, at(from_dir, from) + " -> " + at(to_dir, to))) {
      return *refused;
    }
    return real().rename(from_dir, from, to_dir, to);
  }
  int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to) override {
    if (auto refused =
            refuse(FileCall::rename_noreplace, at(from_dir, from) + " -> " + at(to_dir, to))) {
      return *refused;
    }
    return real().rename_noreplace(from_dir, from, to_dir, to);
  }
  int link(int from_dir, const char *from, int to_dir, const char *to) override {
    if (auto refused = refuse(FileCall::link, at(from_dir, from) + " -> " + at(to_dir, to))) {
      return *refused;
    }
    return real().link(from_dir, from, to_dir, to);
  }
  int unlink(int dir, const char *path) override {
    if (auto refused = refuse(FileCall::unlink, at(dir, path))) return *refused;
    return real().unlink(dir, path);
  }
  int make_folder(int dir, const char *path, unsigned mode) override {
    if (auto refused = refuse(FileCall::make_folder, at(dir, path))) return *refused;
    return real().make_folder(dir, path, mode);
  }

 private:
  struct Fault {
    FileCall call;
    long first;  // counted from construction, 1-based
    long last;
    int error;   // 0 for a cut write
    std::optional<std::size_t> cut_to;
  };

  static roro::platform::FileSystem &real() { return roro::platform::system_file_system(); }

  // Called with the lock held.
  Fault rule(FileCall call, int nth, int times, int error, std::optional<std::size_t> cut_to) {
    long done = counts_[static_cast<std::size_t>(call)];
    long first = done + nth;
    long last = times == kEveryLater ? LONG_MAX : first + times - 1;
    return Fault{call, first, last, error, cut_to};
  }

  // Counts and journals the call; the value to return when a fault refuses it.
  std::optional<int> refuse(FileCall call, const std::string &what,
                            std::optional<std::size_t> *cut_to = nullptr) {
    std::lock_guard lock(mutex_);
    long index = ++counts_[static_cast<std::size_t>(call)];
    journal_.push_back(std::string(call_name(call)) + " " + what);
    for (const Fault &fault : faults_) {
      if (fault.call != call || index < fault.first || index > fault.last) continue;
      if (fault.cut_to) {
        if (cut_to != nullptr) *cut_to = fault.cut_to;
        return std::nullopt;
      }
      errno = fault.error;
      return -1;
    }
    return std::nullopt;
  }

  static std::string of(int fd) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "fd " + std::to_string(fd) : target.string();
  }
  static std::string at(int dir, const char *path) {
    std::filesystem::path name(path);
    if (!name.is_absolute()) {
      name = (dir == AT_FDCWD ? std::filesystem::current_path() : std::filesystem::path(of(dir))) / name;
    }
    std::string full = name.lexically_normal().string();
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
  }

  mutable std::mutex mutex_;
  std::array<int, kFileCallKinds> counts_{};
  std::vector<Fault> faults_;
  Journal journal_;
};

}  // namespace roro_test
