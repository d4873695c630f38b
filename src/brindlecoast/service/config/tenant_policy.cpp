/*
 * Builds a tenant's decoded policy and caches it by tenant id. TenantPolicies::get looks up under
 * the mutex, decodes with it released, then takes it again to replace the entry and trim. The list
 * holds entries in order of use and the map points into it, so both must change together with the
 * byte count.
 */
#include "brindlecoast/service/config/tenant_policy.hpp"

#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"

namespace brindlecoast::service::config {

// policy_ is declared before fields_, so read_policy reads the filled member, not the moved-from
// argument. Only the two resolve failures are kept for later; an exception from read_policy leaves
// the constructor.
TenantPolicy::TenantPolicy(core::JsonObject policy) : policy_(std::move(policy)), fields_(read_policy(policy_)) {
  try {
    tuning_ = core::Json(tuning::resolve(fields_.optimizer_tuning));
  } catch (...) {
    tuning_failure_ = std::current_exception();
  }
  try {
    tables_ = core::Json(patterns::resolve(fields_.optimizer_patterns));
  } catch (...) {
    tables_failure_ = std::current_exception();
  }
}

const core::Json& TenantPolicy::tuning() const {
  if (tuning_failure_) std::rethrow_exception(tuning_failure_);
  return tuning_;
}

const core::Json& TenantPolicy::tables() const {
  if (tables_failure_) std::rethrow_exception(tables_failure_);
  return tables_;
}

std::shared_ptr<const TenantPolicy> decode_policy(std::string_view text) {
  core::Json parsed = core::loads(text);
  return std::make_shared<const TenantPolicy>(parsed.is_object() ? std::move(parsed.as_object()) : core::JsonObject());
}

TenantPolicies::TenantPolicies(PolicyCacheLimits limits) : limits_(limits) {}

std::shared_ptr<const TenantPolicy> TenantPolicies::get(std::string_view tenant, std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(tenant); found != index_.end() && found->second->text == text) {
      order_.splice(order_.begin(), order_, found->second);
      ++hits_;
      return found->second->policy;
    }
    ++misses_;
  }
  // Decoded outside the lock: other tenants' reads go on meanwhile.
  std::shared_ptr<const TenantPolicy> policy = decode_policy(text);
  Entry entry{std::string(tenant), std::string(text), policy};
  // A 10-byte tenant with a 1000-byte text costs 2010. An entry that exceeds the byte limit alone
  // is returned uncached, since storing it would make trim() evict everything.
  if (cost(entry) > limits_.bytes || limits_.entries == 0) return policy;
  std::lock_guard lock(mutex_);
  // Another thread may have stored this tenant while the lock was released, so the index is
  // searched again.
  if (auto found = index_.find(tenant); found != index_.end()) {
    bytes_ -= cost(*found->second);
    order_.erase(found->second);
    index_.erase(found);
  }
  bytes_ += cost(entry);
  order_.push_front(std::move(entry));
  // The key must view the string inside the list node, which stays put when other nodes move or
  // go.
  index_.emplace(order_.front().tenant, order_.begin());
  trim();
  return policy;
}

void TenantPolicies::trim() {
  while (!order_.empty() && (order_.size() > limits_.entries || bytes_ > limits_.bytes)) {
    const Entry& last = order_.back();
    bytes_ -= cost(last);
    index_.erase(last.tenant);
    order_.pop_back();
  }
}

TenantPolicies::Stats TenantPolicies::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{order_.size(), bytes_, hits_, misses_};
}

}  // namespace brindlecoast::service::config
