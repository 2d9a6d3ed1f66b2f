/*
 * Puts the seconds into one fixed progress sentence, so 5 reads "5s elapsed".
 */
#include "transfer/heartbeat.hpp"

namespace roro::transfer {

std::string digest_heartbeat_text(std::int64_t seconds) {
  return "Comparing SHA-256 on disk \u00b7 " + std::to_string(seconds) + "s elapsed \u00b7 no payload sent";
}

}  // namespace roro::transfer
