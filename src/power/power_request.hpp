// A held request that keeps the computer from sleeping. Holding the object holds the request;
// destroying it releases the request at once.
#pragma once

#include <functional>
#include <memory>

#include "runtime/result.hpp"

namespace roro::power {

class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
};

// Takes one power request, or answers the system's sentence for why it could not.
using AcquirePowerRequest = std::function<Result<std::unique_ptr<PowerRequest>>()>;

// The systemd-logind sleep inhibitor ("sleep", "block", reason "Rorozavari active file
// transfer") on the system bus. DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus. Each call opens
// its own connection, so a bus that appears or disappears later is seen by the next call. The
// answer fails with the D-Bus error text when logind cannot be reached.
Result<std::unique_ptr<PowerRequest>> acquire_logind_inhibitor();

}  // namespace roro::power
