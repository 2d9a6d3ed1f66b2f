// The messages of the schedule channel: one `ScheduleMessage` per connection ("Upsert" announces
// a schedule and is never answered; "Cancel" is answered with a `CancellationAck`), each the whole
// plaintext of one frame as bare JSON.
//
// Both variants carry "data": the ScheduleNotice object of records/peer_records.hpp for "Upsert",
// {"id": text} for "Cancel". The receipt is {"id": text}, also read from the one-element array
// form. Reading follows records/json.hpp: tags in either order, unknown keys skipped, repeated
// keys refused, names matched case-sensitively.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "records/json.hpp"
#include "records/peer_records.hpp"

namespace roro::records {

// The sending device cancelled the transfer with this id (its job id, unchanged on the wire).
struct ScheduleCancel {
  std::string id;
  bool operator==(const ScheduleCancel&) const = default;
};
constexpr auto describe(tag<ScheduleCancel>) {
  return struct_variant<ScheduleCancel>("ScheduleMessage::Cancel", key("id", &ScheduleCancel::id));
}

struct ScheduleMessage {
  std::variant<ScheduleNotice, ScheduleCancel> value;  // "Upsert", "Cancel"
  bool operator==(const ScheduleMessage&) const = default;
};
constexpr auto describe(tag<ScheduleMessage>) {
  return adjacently_tagged<ScheduleMessage>("ScheduleMessage", &ScheduleMessage::value,
                                            {"Upsert", "Cancel"});
}

// The receipt for a cancellation: the id exactly as the "Cancel" carried it.
struct CancellationAck {
  std::string id;
  bool operator==(const CancellationAck&) const = default;
};
constexpr auto describe(tag<CancellationAck>) {
  return record<CancellationAck>("CancellationAck", key("id", &CancellationAck::id));
}

// The compact JSON texts; writing never fails.
std::string serialize_schedule_message(const ScheduleMessage& message);
std::string serialize_cancellation_ack(const CancellationAck& receipt);

// One whole message or the reader's sentence (ending in " at line L column C").
Result<ScheduleMessage> deserialize_schedule_message(std::string_view text);
Result<CancellationAck> deserialize_cancellation_ack(std::string_view text);

// Accepts the answer to a "Cancel" only when it reads as a receipt whose id equals `sent_id`
// byte for byte: "Invalid cancellation receipt: " and the reader's sentence, or "Cancellation
// receipt has the wrong transfer ID".
Status check_cancellation_receipt(std::string_view answer, std::string_view sent_id);

}  // namespace roro::records
