/*
 * Keeps a count of consecutive failures per key in one table, with a single mutex around each use
 * of it. No state is stored by name: admit() works out whether a key is closed, open or ready for
 * a probe from its count, its latest opening time and its probe ticket. outcome() rewrites or
 * erases the entry, and release() only clears a ticket.
 */
#include "brindlecoast/service/resilience.hpp"

#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/resilience/refusals.hpp"

namespace brindlecoast::service::resilience {

CircuitBreaker::CircuitBreaker(std::int64_t threshold, double cooldown, const core::Clock& clock,
                               std::size_t max_entries)
    : threshold_(threshold), cooldown_(cooldown), clock_(clock), max_entries_(max_entries) {}

std::uint64_t CircuitBreaker::admit(const std::string& key) {
  if (threshold_ == 0) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = states_.find(key);
  if (it == states_.end() || it->second.count < threshold_) return 0;
  Entry& e = it->second;
  if (e.probe != 0 || clock_.monotonic() - e.opened < cooldown_) throw core::Refusal(refusals::upstream_circuit_open);
  // Tickets start at 1, so 0 can stand for no probe.
  e.probe = ++tickets_;
  return e.probe;
}

void CircuitBreaker::outcome(const std::string& key, bool success) {
  if (threshold_ == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = states_.find(key);
  if (success) {
    if (it != states_.end()) states_.erase(it);
    return;
  }
  const Entry old = it == states_.end() ? Entry{} : it->second;
  if (it == states_.end() && states_.size() >= max_entries_) {
    // Only keys whose forgetting changes nothing may go: counting keys past
    // their cooldown and half-open keys. Open and probing keys stay.
    std::vector<std::string> expired;
    for (const auto& [k, e] : states_) {
      if (e.probe == 0 && clock_.monotonic() - e.opened >= cooldown_) expired.push_back(k);
    }
    for (const std::string& k : expired) states_.erase(k);
    if (states_.size() >= max_entries_) return;
  }
  Entry next;
  next.count = old.count + 1;
  // With a threshold of 3 and a cooldown of 10, a third failure at second 5 refuses requests until
  // 15. If the probe then fails at 16, the wait runs until 26.
  next.opened = next.count >= threshold_ ? clock_.monotonic() : old.opened;
  next.probe = 0;
  states_[key] = next;
}

void CircuitBreaker::release(const std::string& key, std::uint64_t ticket) {
  if (threshold_ == 0 || ticket == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = states_.find(key);
  // Comparing tickets stops a late release from cancelling a newer request's probe.
  if (it != states_.end() && it->second.probe == ticket) it->second.probe = 0;
}

std::size_t CircuitBreaker::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return states_.size();
}

}  // namespace brindlecoast::service::resilience
