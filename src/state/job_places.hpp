// Where running jobs write, kept where a crash cannot lose it: one small record per running copy or
// receive in the "job-places" folder beside the state file, so that the next start can find the
// hidden files a killed job left in its folder.
//
// Promises:
// - a record is "{application data}/job-places/{uuid}.place" holding the folder's path and a line
//   feed; it is written whole, flushed, and its name flushed into the folder before
//   record_job_place answers, so the job writes nothing before its record is durable;
// - a JobPlace removes its record when dropped, on every way a job ends; only a process that dies
//   leaves one behind. While it lives, its folder counts as in use in this process;
// - left_job_places lists the records on disk that no JobPlace of this process holds, in name
//   order; a record that cannot be read, or that is not a plain file of the exact name form, is
//   left out and left alone; one cut off before its line feed is listed with an empty folder;
// - folder_in_use is true when a running job of this process writes into the folder, into a
//   folder inside it, or into a folder that holds it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace roro::state {

class KestrelState;

inline constexpr std::string_view kJobPlacesFolderName = "job-places";
inline constexpr std::string_view kJobPlaceSuffix = ".place";

class JobPlace {
 public:
  JobPlace() = default;
  JobPlace(std::filesystem::path record, std::filesystem::path folder);
  JobPlace(JobPlace &&other) noexcept;
  JobPlace &operator=(JobPlace &&other) noexcept;
  JobPlace(const JobPlace &) = delete;
  JobPlace &operator=(const JobPlace &) = delete;
  ~JobPlace();

  const std::filesystem::path &folder() const { return folder_; }
  const std::filesystem::path &record() const { return record_; }

 private:
  void release();
  std::filesystem::path record_;
  std::filesystem::path folder_;
};

Result<JobPlace> record_job_place(const KestrelState &state, const std::filesystem::path &folder);
// The same for code that knows only the state file's path, as every record lies beside it.
Result<JobPlace> record_job_place(const std::filesystem::path &state_file, const std::filesystem::path &folder);

struct RecordedPlace {
  std::filesystem::path record;
  std::filesystem::path folder;
};

std::vector<RecordedPlace> left_job_places(const KestrelState &state);

bool folder_in_use(const std::filesystem::path &folder);

}  // namespace roro::state
