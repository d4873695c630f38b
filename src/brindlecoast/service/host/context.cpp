/*
 * Renders the process counters, keeps the per-tenant slot accounts, and builds and tears down the
 * context. take() counts a request as a user of its tenant's entry before it waits; the Slot it
 * returns carries that count and the permit until release() gives both back. The last user to
 * leave erases the entry together with its semaphore.
 */
#include "brindlecoast/service/host.hpp"

#include <algorithm>
#include <exception>
#include <limits>

namespace brindlecoast::service::host {

core::JsonObject Stats::snapshot() const {
  core::JsonObject counters{{"requests", requests},
                          {"upstream_attempts", upstream_attempts},
                          {"transformed_blocks", transformed_blocks},
                          {"local_input_tokens", local_input_tokens},
                          {"local_output_tokens", local_output_tokens},
                          {"optimizer_seconds", optimizer_seconds},
                          {"active", active},
                          {"upstream_errors", upstream_errors},
                          {"websocket_sessions", websocket_sessions},
                          {"compression_cache_hits", compression_cache_hits},
                          {"warmup_seconds", warmup_seconds}};
  for (const degraded::Description& counter : degraded::kAll) {
    counters.set(std::string(counter.name), degraded.value(counter.kind));
  }
  return counters;
}

std::string Stats::metrics() const {
  std::string out;
  // Reading through snapshot() keeps the names and order of both outputs the same; 3 requests give
  // the line "pelmora_requests 3".
  for (const auto& [name, value] : snapshot()) out += "pelmora_" + name + " " + core::dumps(value) + "\n";
  return out;
}

namespace {

// The system's clocks live as long as the process: nothing to release.
std::shared_ptr<const core::Clock> or_system(std::shared_ptr<const core::Clock> clock) {
  if (clock) return clock;
  return std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {});
}

}  // namespace

TenantSlots::Slot& TenantSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first, or its user count would never drop. Clearing the
    // other's owner below makes its destructor do nothing, so one slot is released once.
    release();
    owner_ = other.owner_;
    tenant_ = std::move(other.tenant_);
    permit_ = std::move(other.permit_);
    other.owner_ = nullptr;
  }
  return *this;
}

void TenantSlots::Slot::release() noexcept {
  if (!owner_) return;
  // The permit goes back before leave(), which may erase the entry and destroy the semaphore the
  // permit came from.
  permit_.release();
  owner_->leave(tenant_);
  owner_ = nullptr;
}

void TenantSlots::leave(const std::string& tenant) noexcept {
  const auto at = tenants_.find(tenant);
  if (at != tenants_.end() && --at->second.users == 0) tenants_.erase(at);
}

// `tenant` is held by reference and read again after the wait, so the caller must keep the record
// alive until the task ends.
net::Task<std::optional<TenantSlots::Slot>> TenantSlots::take(const storage::TenantRecord& tenant,
                                                              net::Duration timeout) {
  std::int64_t limit = 1;
  const config::Count given = storage::policy_of(tenant)->fields().max_inflight;
  // An exact 8 gives 8 slots, while an exact 0 or a negative count is raised to 1, so a request
  // can still get through.
  if (given.kind == config::Count::Kind::exact) limit = std::max<std::int64_t>(1, given.value);
  if (given.kind == config::Count::Kind::wide) limit = std::numeric_limits<std::int64_t>::max();
  Entry& entry = tenants_[tenant.id];
  if (!entry.slots) {
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());
    entry.slots = std::make_unique<net::Semaphore>(
        static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(limit), most)));
  }
  ++entry.users;
  // The entry stays while this request is one of its users; the map may
  // move it, the semaphore it owns stays put.
  net::Semaphore& slots = *entry.slots;
  std::optional<net::Semaphore::Permit> permit;
  std::exception_ptr failure;
  try {
    permit = co_await slots.acquire(timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // No Slot exists yet on a timeout or an exception, so the user count must be taken back here;
  // otherwise the entry would never be erased.
  if (failure || !permit) {
    leave(tenant.id);
    if (failure) std::rethrow_exception(failure);
    co_return std::nullopt;
  }
  co_return Slot(this, tenant.id, std::move(*permit));
}

// The permits are sized from settings_, which is declared earlier and so already filled; `given`
// has been moved from by then.
Context::Context(config::Settings given, std::shared_ptr<const core::Clock> time, Lifecycle& lifecycle)
    : settings_(std::move(given)), clock_(or_system(std::move(time))), lifecycle_(lifecycle),
      permits_(static_cast<std::size_t>(settings_.max_inflight)) {}

// The authorization service goes first: it reads the parts below it.
Context::~Context() { authorization_.reset(); }

}  // namespace brindlecoast::service::host
