/*
 * Measures a sending device's three texts in bytes against kPeerTextLimit: 4,096 bytes pass, 4,097
 * do not, and an absent id or path passes.
 */
#include "scheduler/peer_bounds.hpp"

namespace roro::scheduler {

bool peer_texts_too_long(std::string_view source_name, const std::optional<std::string> &destination_id,
                         const std::optional<std::string> &destination_path) {
  auto too_long = [](const std::optional<std::string> &text) { return text && text->size() > kPeerTextLimit; };
  return source_name.size() > kPeerTextLimit || too_long(destination_id) || too_long(destination_path);
}

}  // namespace roro::scheduler
