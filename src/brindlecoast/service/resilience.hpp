#pragma once
// Bounded circuit breaker with a single recovery probe per process/account
// scope.
//
// Keys are opaque (the proxy uses the request's scope). A key fails open
// after `threshold` failures in a row; while open, requests for it are
// refused for `cooldown` seconds after its latest failure; then exactly one
// request goes through as the probe, and its outcome closes or reopens the
// circuit. A threshold of 0 switches the breaker off. The table holds at most
// `max_entries` keys; when full, keys that may be forgotten safely make room,
// and a new failing key that finds no room is not recorded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "brindlecoast/core/clock.hpp"

namespace brindlecoast::service::resilience {

class CircuitBreaker {
 public:
  // Cooldowns run on `clock`'s monotonic reading; the clock outlives the
  // breaker.
  explicit CircuitBreaker(std::int64_t threshold = 0, double cooldown = 10,
                          const core::Clock& clock = core::system_clock(), std::size_t max_entries = 4096);

  // Asked once per request before its first upstream attempt. Throws
  // core::Refusal("upstream_circuit_open", 503) while the key's circuit is
  // open or its one probe is out. Returns 0, or a non-zero probe ticket when
  // this request is the key's recovery probe (see release()).
  std::uint64_t admit(const std::string& key);

  // Told after every upstream attempt: success is any status but 429, 502,
  // 503 and 504; a time-out or transport error is a failure. Needs no
  // earlier admit() for the key.
  void outcome(const std::string& key, bool success);

  // Gives back the probe a request held when that request ends without any
  // outcome (its credential was refused, its client went away), so the key
  // does not stay refused until restart: the next admit() may probe at once.
  // Does nothing unless `ticket` is the key's probe still out.
  void release(const std::string& key, std::uint64_t ticket);

  // Keys currently in the table.
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t count = 0;
    double opened = 0;  // clock at the latest failure at or over the threshold
    std::uint64_t probe = 0;  // the ticket of the probe that is out, or 0
  };

  const std::int64_t threshold_;
  const double cooldown_;
  const core::Clock& clock_;
  const std::size_t max_entries_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> states_;
  std::uint64_t tickets_ = 0;
};

}  // namespace brindlecoast::service::resilience
