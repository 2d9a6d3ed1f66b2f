/*
 * Turns schedule messages and cancellation receipts into compact JSON and back through the shared
 * `describe` layouts, and checks a receipt against the cancelled id.
 */
#include "records/wire_schedule.hpp"

namespace roro::records {

std::string serialize_schedule_message(const ScheduleMessage& message) {
  return compact_json(message);
}

std::string serialize_cancellation_ack(const CancellationAck& receipt) {
  return compact_json(receipt);
}

Result<ScheduleMessage> deserialize_schedule_message(std::string_view text) {
  return read_json<ScheduleMessage>(text);
}

Result<CancellationAck> deserialize_cancellation_ack(std::string_view text) {
  return read_json<CancellationAck>(text);
}

Status check_cancellation_receipt(std::string_view answer, std::string_view sent_id) {
  auto receipt = deserialize_cancellation_ack(answer);
  // The parse is tested first because `receipt->id` exists only after a successful read; a receipt
  // for "a1" fails when "a2" was sent.
  if (!receipt) return fail("Invalid cancellation receipt: " + receipt.error());
  if (receipt->id != sent_id) return fail("Cancellation receipt has the wrong transfer ID");
  return {};
}

}  // namespace roro::records
