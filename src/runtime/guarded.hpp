// Guarded<T>: a value shared between threads behind a reader-writer lock that remembers when a
// holder of the write guard was unwound by an exception. From then on every lock() and read()
// answers "<part> lock poisoned" (the part named at construction) and the poison is never cleared,
// so half-made changes are never read. Locked<T> is the same lock for parts that ignore poisoning.
// Guards are short-held blocking locks: never hold one across a wait of a task.
//
// with_write(f) / with_read(f) pass the value to f under the lock and return what f returns, or
// the poison sentence without calling f: Status for an f returning void, f's own Result for an f
// returning one, Result<R> for any other R. The caller has a Result to return or report, so a
// poisoned part cannot be skipped without a trace.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/result.hpp"

namespace roro::runtime {

namespace detail {

// What with_write / with_read return for a function returning R.
template <class R>
struct GuardedOutcome {
  using type = Result<R>;
};
template <class R>
struct GuardedOutcome<Result<R>> {
  using type = Result<R>;
};
template <>
struct GuardedOutcome<void> {
  using type = Status;
};

template <class F, class V>
using GuardedOutcomeOf = typename GuardedOutcome<std::remove_cvref_t<std::invoke_result_t<F &, V &>>>::type;

}  // namespace detail

template <class T>
class Guarded {
 public:
  class WriteGuard {
   public:
    WriteGuard(WriteGuard &&other) noexcept = default;
    WriteGuard &operator=(WriteGuard &&) = delete;
    ~WriteGuard() {
      // An exception leaving the holder's scope may have left the value half-changed.
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true);
    }
    T &operator*() { return owner_->value_; }
    T *operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit WriteGuard(Guarded &owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded *owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_at_entry_;
  };

  class ReadGuard {
   public:
    const T &operator*() const { return *value_; }
    const T *operator->() const { return value_; }

   private:
    friend class Guarded;
    ReadGuard(const T &value, std::shared_lock<std::shared_mutex> lock) : value_(&value), lock_(std::move(lock)) {}
    const T *value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  explicit Guarded(std::string part, T value = T{}) : part_(std::move(part)), value_(std::move(value)) {}
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  Result<WriteGuard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned()) return fail(poison_sentence());
    return WriteGuard(*this, std::move(lock));
  }
  Result<WriteGuard> write() { return lock(); }

  Result<ReadGuard> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned()) return fail(poison_sentence());
    return ReadGuard(value_, std::move(lock));
  }

  template <class F>
  detail::GuardedOutcomeOf<F, T> with_write(F f) {
    auto guard = lock();
    if (!guard) return std::move(guard).take_error();
    return apply<detail::GuardedOutcomeOf<F, T>>(f, **guard);
  }
  template <class F>
  detail::GuardedOutcomeOf<F, const T> with_read(F f) const {
    auto guard = read();
    if (!guard) return std::move(guard).take_error();
    return apply<detail::GuardedOutcomeOf<F, const T>>(f, **guard);
  }

  bool poisoned() const { return poisoned_.load(); }
  std::string poison_sentence() const { return part_ + " lock poisoned"; }

 private:
  template <class Outcome, class F, class V>
  static Outcome apply(F &f, V &value) {
    if constexpr (std::is_void_v<std::invoke_result_t<F &, V &>>) {
      std::invoke(f, value);
      return Outcome{};
    } else {
      return std::invoke(f, value);
    }
  }

  std::string part_;
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// The same lock without poisoning: a holder unwound by an exception simply releases it.
template <class T>
class Locked {
 public:
  template <class Lock>
  class Guard {
   public:
    auto &operator*() const { return *value_; }
    auto *operator->() const { return value_; }

   private:
    friend class Locked;
    using Value = std::conditional_t<std::is_same_v<Lock, std::shared_lock<std::shared_mutex>>, const T, T>;
    Guard(Value &value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
    Value *value_;
    Lock lock_;
  };
  using WriteGuard = Guard<std::unique_lock<std::shared_mutex>>;
  using ReadGuard = Guard<std::shared_lock<std::shared_mutex>>;

  explicit Locked(T value = T{}) : value_(std::move(value)) {}
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

  WriteGuard lock() { return WriteGuard(value_, std::unique_lock(mutex_)); }
  ReadGuard read() const { return ReadGuard(value_, std::shared_lock(mutex_)); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace roro::runtime
