// The per-text transform: what goes to the provider in place of one tool
// output. A transient optimizer miss is never remembered as a result, but the
// sticky layer records the text as sent unchanged, so that the conversation's
// later turns keep sending the same bytes.

#include <algorithm>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/engine/request_pass.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine::detail {

namespace {

// Decision reasons that say the optimizer did not finish, not that the text
// is not worth changing.
bool transient(std::string_view reason) {
  return reason == "hard_deadline_exceeded" || reason == "soft_deadline_exceeded" || reason == "worker_busy" ||
         reason == "worker_failed";
}

constexpr std::int64_t kStickyCharge = 256;
constexpr std::int64_t kDecisionCharge = 128;

}  // namespace

bool RequestPass::is_blocked(std::string_view kind) const {
  return std::find(blocked_.begin(), blocked_.end(), kind) != blocked_.end();
}

DecisionValue RequestPass::sticky_text(std::string_view text) {
  const std::string digest = core::sha256_hex(text);
  const CacheKey key = key_of(Json::array({Json(sticky_scope_), Json("text"), Json(), Json(digest)}));
  if (std::optional<DecisionValue> seen = engine_.decisions.get(key)) {
    ++sticky_hits_;
    // Stored again: the entry becomes the most recent and lives on.
    const std::int64_t size = (*seen ? static_cast<std::int64_t>(core::text::length((*seen)->packed)) : 0) +
                              kStickyCharge;
    engine_.decisions.put(key, *seen, size);
    return *seen;
  }
  DecisionValue result = engine_.now() >= deadline_ ? nullptr : encode(text, digest);
  const std::int64_t size = (result ? static_cast<std::int64_t>(core::text::length(result->packed)) : 0) +
                            kStickyCharge;
  engine_.decisions.put(key, result, size);
  return result;
}

DecisionValue RequestPass::encode(std::string_view text, const std::string& digest) {
  if (engine_.now() >= deadline_ || static_cast<std::int64_t>(text.size()) > options_.max_text_bytes) {
    return nullptr;
  }
  // Code elision answers first here, given an elision store.

  std::string key_text = decision_prefix_;
  key_text += ",\"";
  key_text += digest;
  key_text += "\"]";
  const CacheKey key = core::sha256(key_text);

  DecisionValue value;
  if (std::optional<DecisionValue> found = engine_.cache.get(key)) {
    ++cache_hits_;
    value = std::move(*found);
  } else {
    // The tenant-shared cache is asked here, given one.
    try {
      value = compute(text);
    } catch (const OptimizationDeferred&) {
      return nullptr;
    }
    const std::size_t packed = value ? value->packed.size() : text.size();
    engine_.cache.put(key, value, static_cast<std::int64_t>(text.size() + packed) + kDecisionCharge);
  }

  // A decision that arrives late is still cached for the next request.
  if (!value || is_blocked(*value->kind) || engine_.now() > deadline_) return nullptr;
  if (effective_ == BYTE_EXACT) {
    // "json_" kinds keep parsed values, not the exact characters.
    if (value->kind->starts_with("json_")) return nullptr;
    if (!decodes_exactly(*value, text)) return nullptr;
  }
  // Tool offload would be weighed here, given an elision store.
  return value;
}

DecisionValue RequestPass::compute(std::string_view text) {
  const double left_ms = (deadline_ - engine_.now()) * 1000.0;
  optimizer_options_.budget_ms = std::max(1.0, std::min(options_.budget_ms, left_ms));
  optimizer::router::Result result = engine_.optimizer(text, optimizer_options_);
  const Json* reason = result.decision.find("reason");
  if (reason && reason->is_string()) {
    if (reason->as_string() == "serialization_expansion") throw OptimizationDeferred("serialization expansion");
    if (transient(reason->as_string())) throw OptimizationDeferred();
  }
  if (!result.kind || result.kind->empty()) return nullptr;
  // Counted once here; every later turn that sends this decision reports
  // the same counts without the tokenizer.
  const std::size_t before = standalone::codec::tokens(text);
  const std::size_t after = standalone::codec::tokens(result.packed);
  return std::make_shared<const Decided>(Decided{std::move(result.packed), std::move(result.kind), before, after});
}

bool RequestPass::decodes_exactly(const Decided& value, std::string_view text) {
  const auto limit = std::max<std::int64_t>(2'000'000, 4 * static_cast<std::int64_t>(core::text::length(text)));
  const Json decoded = standalone::codec::decode(core::strict_loads(value.packed), limit);
  return decoded.is_string() && decoded.as_string() == text;
}

}  // namespace brindlecoast::service::engine::detail
