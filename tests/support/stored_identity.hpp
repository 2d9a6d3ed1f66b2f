// The shared state's identity record for a handshake identity made by a test, so a test can load
// a real shared state that answers as that device.
#pragma once

#include "sessions/secure_session.hpp"
#include "state/identity.hpp"

namespace roro_test {

inline roro::state::DeviceIdentity stored_identity(const roro::sessions::DeviceIdentity &me) {
  roro::state::DeviceIdentity identity;
  identity.id = me.device_id;
  identity.display_name = me.display_name;
  identity.private_key.assign(me.private_key.data(), me.private_key.data() + 32);
  identity.public_key.assign(me.public_key.begin(), me.public_key.end());
  return identity;
}

}  // namespace roro_test
