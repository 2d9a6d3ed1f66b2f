// Runs a scenario as root in a forked child inside its own mount namespace, where the test may
// mount tmpfs volumes and bind mounts that nobody else sees and that vanish with the child. The
// child's report comes back as text.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace roro::destinations::testing {

struct ScenarioOutcome {
  enum class Ran { completely, skipped, crashed } ran = Ran::crashed;
  std::string text;  // the scenario's report, or why it was skipped or crashed
};

// Runs the scenario and hands its report back, or skips the test when no private mount namespace
// can be made here, or fails it when the child crashed.
#define RORO_RUN_IN_PRIVATE_MOUNTS(report, scratch, scenario)                                   \
  std::string report;                                                                           \
  {                                                                                             \
    auto outcome_ = ::roro::destinations::testing::run_in_private_mounts(scratch, scenario);   \
    if (outcome_.ran == ::roro::destinations::testing::ScenarioOutcome::Ran::skipped) {         \
      GTEST_SKIP() << "no private mount namespace: " << outcome_.text;                         \
    }                                                                                           \
    ASSERT_EQ(outcome_.ran, ::roro::destinations::testing::ScenarioOutcome::Ran::completely)    \
        << outcome_.text;                                                                       \
    report = outcome_.text;                                                                     \
  }

// Mount helpers for scenarios; each returns "" or the reason it failed.
inline std::string mount_tmpfs(const std::filesystem::path &at, const char *source) {
  if (::mount(source, at.c_str(), "tmpfs", 0, "size=4m") == 0) return "";
  return "mount tmpfs at " + at.string() + ": " + std::strerror(errno);
}
inline std::string bind_mount(const std::filesystem::path &from, const std::filesystem::path &to,
                              bool read_only = false) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind " + from.string() + ": " + std::strerror(errno);
  }
  if (read_only && ::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "remount read-only " + to.string() + ": " + std::strerror(errno);
  }
  return "";
}
inline std::string unmount(const std::filesystem::path &at) {
  if (::umount2(at.c_str(), MNT_DETACH) == 0) return "";
  return "unmount " + at.string() + ": " + std::strerror(errno);
}

// `scratch` must be an empty folder; the child mounts a fresh tmpfs on it before the scenario.
inline ScenarioOutcome run_in_private_mounts(
    const std::filesystem::path &scratch,
    const std::function<std::string(const std::filesystem::path &)> &scenario) {
  if (::geteuid() != 0) return {ScenarioOutcome::Ran::skipped, "mount namespaces need root"};
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {ScenarioOutcome::Ran::crashed, "pipe failed"};
  pid_t child = ::fork();
  if (child < 0) return {ScenarioOutcome::Ran::crashed, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0) {
      answer = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      code = 77;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      answer = std::string("making mounts private: ") + std::strerror(errno);
      code = 77;
    } else if (std::string failed = mount_tmpfs(scratch, "scratch"); !failed.empty()) {
      answer = failed;
      code = 77;
    } else {
      answer = scenario(scratch);
    }
    ssize_t written = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? code : 3);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {ScenarioOutcome::Ran::completely, answer};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {ScenarioOutcome::Ran::skipped, answer};
  return {ScenarioOutcome::Ran::crashed, "status " + std::to_string(status) + ": " + answer};
}

}  // namespace roro::destinations::testing
