/*
 * Converts control messages to and from JSON, with both directions driven by the header's
 * `describe`.
 */
#include "records/wire_transfer.hpp"

namespace roro::records {

std::string_view variant_name(const TransferControl& message) {
  // Indexing by variant position requires names and alternatives in the same order.
  return kTransferControlNames[message.value.index()];
}

void serialize_transfer_control(std::string& out, const TransferControl& message) {
  append_compact_json(out, message);
}

Result<TransferControl> deserialize_transfer_control(std::string_view text) {
  return read_json<TransferControl>(text);
}

}  // namespace roro::records
