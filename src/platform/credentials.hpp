// The credential store: one secret (raw bytes) per (service, account), kept outside the program's
// files. Every operation tells apart "no such entry", "store unavailable" (no D-Bus session, no
// Secret Service on it, or no answer in time) and "access denied" (a locked keyring that stayed
// locked, a dismissed prompt). A call that may show the keyring's own prompt (unlocking a keyring,
// creating the default one) waits for the person for the prompt time-out, minutes; every other
// call waits for the service for the short time-out only, so a silent keyring never hangs the
// caller.
//
// Each call blocks the calling thread for at most its time-out (plus up to one second for a
// cancelled call to wind down); any thread may call them, including one that runs no main loop.
// Callers own the secret they read and wipe it after use.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace roro::platform {

using SecretBytes = std::vector<std::uint8_t>;

enum class CredentialFault {
  no_entry,     // the store works and holds nothing for this service and account
  unavailable,  // no store to talk to: no session bus, no Secret Service, or no answer in time
  denied,       // the store is there but refused access: locked keyring, dismissed prompt
  failed,       // any other failure of the store
};

struct CredentialError {
  CredentialFault fault;
  std::string message;  // a phrase for the user, without a final full stop
};

// The value of a store operation or the reason it failed. `error()` gives the sentence, so
// RORO_TRY passes a credential failure on as an ordinary Result failure.
template <class T>
class [[nodiscard]] CredentialResult {
 public:
  CredentialResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  CredentialResult(CredentialError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T &value() & { return std::get<0>(state_); }
  const T &value() const & { return std::get<0>(state_); }
  T &&value() && { return std::get<0>(std::move(state_)); }
  const CredentialError &failure() const { assert(!ok()); return std::get<1>(state_); }
  CredentialFault fault() const { return failure().fault; }
  const std::string &error() const { return failure().message; }

 private:
  std::variant<T, CredentialError> state_;
};

template <>
class [[nodiscard]] CredentialResult<void> {
 public:
  CredentialResult() = default;
  CredentialResult(CredentialError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const CredentialError &failure() const { assert(!ok()); return *error_; }
  CredentialFault fault() const { return failure().fault; }
  const std::string &error() const { return failure().message; }

 private:
  std::optional<CredentialError> error_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of the entry, or no_entry when there is none.
  virtual CredentialResult<SecretBytes> read(std::string_view service, std::string_view account) = 0;
  // Creates the entry or replaces its secret; the entry stays one entry.
  virtual CredentialResult<void> write(std::string_view service, std::string_view account,
                                       std::span<const std::uint8_t> secret) = 0;
  // Removes the entry; no_entry when there was none.
  virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// The desktop keyring, reached through the Secret Service API on the D-Bus session bus (the one
// that DBUS_SESSION_BUS_ADDRESS names when the process first connects to it). Each operation runs
// on a private main context, so it needs no main loop of the caller. Items carry the attributes
// "application" (the service) and "account" under the schema "app.rorozavari.desktop.Credential";
// the secret is stored as raw bytes ("application/octet-stream"). A locked item is unlocked
// through the keyring's own prompt. A new entry goes to the default keyring; an existing one is
// rewritten in whichever keyring holds it.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                              std::chrono::milliseconds prompt_timeout = std::chrono::minutes(5));

  CredentialResult<SecretBytes> read(std::string_view service, std::string_view account) override;
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               std::span<const std::uint8_t> secret) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds prompt_timeout_;
};

// A store held in memory, for tests of the modules that use a credential store. `fail_with`
// makes every following operation fail with that fault until it is cleared with std::nullopt.
class MemoryCredentialStore final : public CredentialStore {
 public:
  ~MemoryCredentialStore() override;

  CredentialResult<SecretBytes> read(std::string_view service, std::string_view account) override;
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               std::span<const std::uint8_t> secret) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

  void fail_with(std::optional<CredentialFault> fault);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, SecretBytes> entries_;
  std::optional<CredentialFault> failure_;
};

}  // namespace roro::platform
