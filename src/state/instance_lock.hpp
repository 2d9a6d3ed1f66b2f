// One program per profile: the lock file "instance.lock" in the application-data folder, held with
// flock for as long as the program runs, so a second program on the same profile never loads or
// saves the state beside the first one. The kernel releases the lock when the holder ends, however
// it ends, so a crash leaves nothing to clean up. Another profile (another data folder) has a lock
// of its own, so profiles run side by side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::state {

inline constexpr std::string_view kInstanceLockName = "instance.lock";

// Held while it lives; moving it moves the lock.
class InstanceLock {
 public:
  InstanceLock(InstanceLock &&other) noexcept;
  InstanceLock &operator=(InstanceLock &&other) noexcept;
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;
  ~InstanceLock();

 private:
  friend Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path &app_data);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder when needed and takes its lock without waiting. None when another program
// holds it; the operating system's text when the folder or the file cannot be made or opened.
Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path &app_data);

// What a second program on the profile says when it cannot hand over to the one that holds it.
std::string instance_refused_text(const std::filesystem::path &app_data);

}  // namespace roro::state
