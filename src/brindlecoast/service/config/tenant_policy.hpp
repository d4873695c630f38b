#pragma once
// A tenant's policy as the request path reads it: the stored policy text
// decoded once, with its effective tuning gates and pattern tables, shared
// by every reader of the same revision; and the bounded cache that keeps the
// latest revision of each tenant.
//
// The store keeps a policy as text. Authorization, the preflight, admission
// and planning each read it for one request; through TenantPolicies a text
// is decoded and resolved once per revision instead of once per reader, and
// a changed text (the operator updated the policy) is a miss that replaces
// the tenant's entry.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/config/policy_fields.hpp"

namespace brindlecoast::service::config {

// One policy revision, immutable once built. The tuning gates and the
// pattern tables are resolved when it is built; a policy whose tuning or
// tables fail their check keeps the failure and throws it from tuning() or
// tables(), at the moment a reader would have resolved them itself.
class TenantPolicy {
 public:
  // `policy`: the decoded policy object (an empty object for a text that
  // decodes to no object, as the store reads it).
  explicit TenantPolicy(core::JsonObject policy);

  // The policy as stored.
  const core::JsonObject& json() const noexcept { return policy_; }
  // The same policy typed: read_policy(json()).
  const Policy& fields() const noexcept { return fields_; }
  // tuning::resolve of the policy's optimizer_tuning.
  const core::Json& tuning() const;
  // patterns::resolve of the policy's optimizer_patterns.
  const core::Json& tables() const;

 private:
  core::JsonObject policy_;
  Policy fields_;
  core::Json tuning_;
  core::Json tables_;
  std::exception_ptr tuning_failure_;
  std::exception_ptr tables_failure_;
};

// Decodes a stored policy text as the store always has: strict JSON
// (core::loads), any value that is not an object read as the empty policy.
// Throws what core::loads throws.
std::shared_ptr<const TenantPolicy> decode_policy(std::string_view text);

struct PolicyCacheLimits {
  std::size_t entries = 4096;
  // Policy texts kept, counted twice (the text and its decoded form).
  std::size_t bytes = 64u << 20;
};

// Tenant id -> the latest policy revision seen, least recently used out.
// An entry is a hit only for the identical text, so any change of the
// stored policy is seen at its first read. A text that fails to decode is
// never kept: each read fails as it would without the cache. Safe from any
// thread.
class TenantPolicies {
 public:
  explicit TenantPolicies(PolicyCacheLimits limits = {});

  // The policy of `tenant` whose stored text is `text`.
  std::shared_ptr<const TenantPolicy> get(std::string_view tenant, std::string_view text);

  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  Stats stats() const;

 private:
  struct Entry {
    std::string tenant;
    std::string text;
    std::shared_ptr<const TenantPolicy> policy;
  };
  using Order = std::list<Entry>;

  static std::size_t cost(const Entry& entry) noexcept { return entry.tenant.size() + 2 * entry.text.size(); }
  void trim();  // under mutex_

  PolicyCacheLimits limits_;
  mutable std::mutex mutex_;
  Order order_;  // most recently used first
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys view Entry::tenant
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace brindlecoast::service::config
