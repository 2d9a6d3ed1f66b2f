#include "transfer/copy/temporary_files.hpp"

#include <unistd.h>

#include "platform/random.hpp"
#include "transfer/copy/copy_engine.hpp"

namespace roro::transfer {

bool is_copy_temporary_name(std::string_view name) {
  return name.starts_with(kCopyTemporaryPrefix) && name.ends_with(kCopyTemporarySuffix);
}

}  // namespace roro::transfer

namespace roro::transfer::copying {

OwnTemporaries::~OwnTemporaries() {
  for (const auto &path : paths_) ::unlink(path.c_str());
}

void OwnTemporaries::remove(const std::filesystem::path &path) {
  ::unlink(path.c_str());
  forget(path);
}

Result<std::string> temporary_name() {
  auto uuid = platform::uuid_v4();
  if (!uuid) return fail(uuid.error());
  return std::string(kCopyTemporaryPrefix) + *uuid + std::string(kCopyTemporarySuffix);
}

}  // namespace roro::transfer::copying
