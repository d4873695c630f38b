/*
 * Builds the cost ledger of a task from its provider calls and proves a stored row by building
 * that ledger again. Both public functions run through ledger(): reconcile() lays its members over
 * a copy of the task, while validate_pairs() feeds a stored row back in as its own task and
 * compares the derived members. Money is added as exact decimals and becomes a double only when a
 * total is written. Failures are exceptions, so the order of the checks decides which message a
 * bad input gets.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gmpxx.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/eval_accounting.hpp"
#include "brindlecoast/service/eval_stats.hpp"

namespace brindlecoast::service::eval_accounting {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace decimal = usage::decimal;
using eval_stats::equality_key;
using eval_stats::fingerprint;
using eval_stats::json_equal;

namespace {

constexpr const char* kPhases[] = {"primary", "retry", "routing_escalation", "fallback", "recovery"};
// Only their presence is required here, so a null passes this check. Of these values ledger()
// later uses just the task identifier, the arm and the attempt count.
constexpr const char* kTaskMembers[] = {"task_id",          "arm",        "cluster",      "fixture_sha256", "success",
                                        "critical_failure", "latency_ms", "optimizer_ms", "attempts"};
// The same five names that ledger() writes into the contract. A row must have exactly these, so a
// new term has to be added here, in the object ledger() builds and in the Contract that
// validate_pairs() fills.
constexpr const char* kContractMembers[] = {"fidelity", "recovery_contract", "provider", "model", "cost_basis"};
// Both the order of members in a copied record and the set each call must have. Usage is not
// listed because it is optional and gets a default.
constexpr const char* kCopiedCallMembers[] = {"call_id", "task_id", "arm", "attempt", "phase", "cost_basis",
                                              "cost_complete", "cost_microusd"};
// The derived members a stored row must reproduce. The inventory and call records are left out
// because they are inputs of the rebuild, and the contract because its digest is checked before
// it.
constexpr const char* kComparedMembers[] = {"cost_complete",          "cost_microusd",  "cost_basis",
                                            "provider_call_count",    "provider_cost_by_phase",
                                            "observed_usage",         "provider_call_ids_sha256"};

// An absent member reads as null, so the checks that use this treat the two alike. The reference
// points into `object` or to the shared null, so it must not outlive the object.
const Json& get(const JsonObject& object, std::string_view key) {
  static const Json null_value;
  const Json* value = object.find(key);
  return value == nullptr ? null_value : *value;
}

// Accepts integers only, so 2.0 is no attempt count. A BigInt is judged by its sign alone and not
// compared with `lowest`.
bool integer_at_least(const Json& v, long long lowest) {
  if (v.is_int64()) return v.as_int() >= lowest;
  return v.kind() == Json::Kind::BigInt && !v.as_bigint().negative();
}

// The binary64 nearest to an exact decimal (strtod rounds correctly).
double to_double(const decimal::Decimal& value) {
  const std::string text = decimal::text(value);
  const double d = std::strtod(text.c_str(), nullptr);
  // strtod returns infinity for a value beyond the range of a double. Such a total is refused
  // rather than written to the row.
  if (!std::isfinite(d)) throw core::InvalidValue("cost out of range");
  return d;
}

bool non_empty_string(const Json& v) { return v.is_string() && !v.as_string().empty(); }

// Identifiers in ascending order: texts by code point, numbers by value.
// Texts and numbers (or anything else) cannot be ordered together.
JsonArray sorted_ids(JsonArray ids) {
  bool texts = false, numbers = false, other = false;
  for (const Json& id : ids) {
    if (id.is_string()) {
      texts = true;
    } else if (id.is_integer() || id.is_double() || id.is_bool()) {
      numbers = true;
    } else {
      other = true;
    }
  }
  // A single identifier needs no order, so it passes whatever its kind.
  if (ids.size() > 1 && (other || (texts && numbers))) throw core::WrongType("call identifiers cannot be ordered");
  // A boolean is compared as 0 or 1 but stays a boolean in the result: 2, true, 1.5 sorts to true,
  // 1.5, 2.
  const auto as_number = [](const Json& v) { return v.is_bool() ? Json(v.as_bool() ? 1 : 0) : v; };
  std::stable_sort(ids.begin(), ids.end(), [&](const Json& a, const Json& b) {
    // Testing `a` alone is enough, since the check above leaves either all texts or all numbers.
    // Byte order of UTF-8 text is also code point order.
    if (a.is_string()) return a.as_string() < b.as_string();
    return eval_stats::compare_numbers(as_number(a), as_number(b)) < 0;
  });
  return ids;
}

decimal::Decimal zero() { return decimal::Decimal{}; }

}  // namespace

decimal::Decimal amount(const Json& value) {
  std::string text;
  switch (value.kind()) {
    case Json::Kind::Int:
      text = std::to_string(value.as_int());
      break;
    case Json::Kind::BigInt:
      text = value.as_bigint().decimal();
      break;
    case Json::Kind::Double:
      if (!std::isfinite(value.as_double())) throw core::InvalidValue("invalid cost");
      // The shortest text keeps the number as it was written: 0.1 is read as exactly 0.1 and not
      // as its binary neighbour, so ten such charges add up to exactly 1.
      text = core::format_double(value.as_double());
      break;
    case Json::Kind::String:
      text = std::string(core::pychars::strip(value.as_string()));
      break;
    default:
      // A member that get() did not find arrives here as null. A missing charge therefore never
      // counts as free; a free call has to say 0.
      throw core::InvalidValue("explicit cost required");
  }
  const auto parsed = decimal::parse(text);
  // Negative zero is let through because it changes no sum.
  if (!parsed || (parsed->negative && !parsed->zero())) throw core::InvalidValue("invalid cost");
  return *parsed;
}

namespace {

// The ledger members of a reconciliation in their order, after every check;
// with `copies` also the sorted inventory and the copies of the call records
// that a reconciled row ends with. Without them every check still runs (a
// record lacking a copied member is refused alike).
JsonObject ledger(const Json& task_value, const Json& calls, const Json& expected_call_ids, const Json& gateway_fee,
                  const Json& deployment, const Contract& contract, bool copies) {
  if (!task_value.is_object()) throw core::WrongType("task outcome must be an object");
  const JsonObject& task = task_value.as_object();
  for (const char* name : kTaskMembers) {
    if (!task.contains(name)) throw core::InvalidValue("incomplete task outcome");
  }
  const Json& basis = contract.cost_basis;
  // Settled before the calls are read, because each call's own basis is compared with it.
  if (!(basis.is_string() && (basis.as_string() == "billed" || basis.as_string() == "modeled"))) {
    throw core::InvalidValue("invalid cost basis");
  }
  if (!expected_call_ids.is_array() || expected_call_ids.as_array().empty()) {
    throw core::InvalidValue("independent call inventory required");
  }
  std::unordered_set<std::string> inventory;
  for (const Json& id : expected_call_ids.as_array()) {
    // Keyed by equality_key, so identifiers that are equal as JSON count as the same one. A
    // repeated identifier fails here, which makes the set's size the number of calls expected.
    if (!inventory.insert(equality_key(id)).second) throw core::InvalidValue("independent call inventory required");
  }
  const Json& attempts = task.at("attempts");
  if (!integer_at_least(attempts, 1)) throw core::InvalidValue("invalid attempt count");
  if (!calls.is_array()) throw core::InvalidValue("provider calls must be a list");

  decimal::Decimal total = zero();
  // Vectors searched linearly, not maps: they keep phases and usage categories in the order they
  // first appear, which is the order they are written in.
  std::vector<std::pair<std::string, decimal::Decimal>> by_phase;
  std::vector<std::pair<std::string, mpz_class>> usage_sums;
  std::unordered_set<std::string> seen;
  JsonArray seen_ids;
  std::unordered_set<std::string> seen_attempts;
  for (const Json& call_value : calls.as_array()) {
    if (!call_value.is_object()) throw core::InvalidValue("provider call record must be an object");
    const JsonObject& call = call_value.as_object();
    const Json& call_id = get(call, "call_id");
    std::string id_key = equality_key(call_id);
    // Each call must be in the inventory and not seen before. Together with the size check after
    // the loop, this matches calls and inventory one to one.
    if (inventory.count(id_key) == 0 || seen.count(id_key) != 0) {
      throw core::InvalidValue("duplicate or unexpected provider call");
    }
    if (!json_equal(get(call, "task_id"), task.at("task_id")) || !json_equal(get(call, "arm"), task.at("arm"))) {
      throw core::InvalidValue("call scope mismatch");
    }
    const Json& attempt = get(call, "attempt");
    // Keeps the attempt within 1 to `attempts`. The count of distinct attempts after the loop
    // relies on this range.
    if (!integer_at_least(attempt, 1) || eval_stats::compare_numbers(attempt, attempts) > 0) {
      throw core::InvalidValue("invalid attempt");
    }
    const Json& phase = get(call, "phase");
    // A list or an object is a wrong type, while null, a number or an unlisted text is an unknown
    // phase; the two fail with different exceptions.
    if (phase.is_array() || phase.is_object()) throw core::WrongType("unhashable phase");
    if (!phase.is_string() ||
        std::none_of(std::begin(kPhases), std::end(kPhases), [&](const char* p) { return phase.as_string() == p; })) {
      throw core::InvalidValue("unknown phase");
    }
    const Json& complete = get(call, "cost_complete");
    // Completeness must be the boolean true. An absent member, 1 or "true" is refused.
    if (!json_equal(get(call, "cost_basis"), basis) || !(complete.is_bool() && complete.as_bool())) {
      throw core::InvalidValue("unreconciled provider charge");
    }
    const decimal::Decimal charge = amount(get(call, "cost_microusd"));
    total = decimal::add(total, charge);
    auto phase_entry = std::find_if(by_phase.begin(), by_phase.end(),
                                    [&](const auto& entry) { return entry.first == phase.as_string(); });
    if (phase_entry == by_phase.end()) {
      by_phase.emplace_back(phase.as_string(), decimal::add(zero(), charge));
    } else {
      phase_entry->second = decimal::add(phase_entry->second, charge);
    }
    // Usage may be absent, but a null that is present is refused because it is not an object.
    if (const Json* usage = call.find("usage")) {
      if (!usage->is_object()) throw core::InvalidValue("provider call usage must be an object");
      for (const auto& [category, count] : usage->as_object()) {
        if (!integer_at_least(count, 0)) throw core::InvalidValue("invalid usage count");
        // Goes through decimal text so that a count beyond 64 bits is read exactly, and the sums
        // cannot overflow.
        const mpz_class n(count.is_int64() ? std::to_string(count.as_int()) : count.as_bigint().decimal());
        const auto& name = category;  // clang 14 captures no structured binding
        auto entry = std::find_if(usage_sums.begin(), usage_sums.end(),
                                  [&](const auto& e) { return e.first == name; });
        if (entry == usage_sums.end()) {
          usage_sums.emplace_back(category, n);
        } else {
          entry->second += n;
        }
      }
    }
    seen.insert(std::move(id_key));
    seen_ids.push_back(call_id);
    seen_attempts.insert(equality_key(attempt));
  }
  // No extra or repeated call got this far, so a smaller set means some are missing: an inventory
  // of a, b, c with calls a and b gives 2 against 3.
  if (seen.size() != inventory.size()) throw core::InvalidValue("missing provider calls, including failures/recovery");
  // Attempts all lie in 1 to `attempts`, so equal counts mean none was skipped. With 3 attempts,
  // calls for 1, 1 and 3 give two distinct values and fail.
  if (eval_stats::compare_numbers(Json(static_cast<long long>(seen_attempts.size())), attempts) != 0) {
    throw core::InvalidValue("missing attempt charges");
  }
  for (const Json* value : {&contract.fidelity, &contract.recovery_contract, &contract.provider, &contract.model,
                            &contract.cost_basis}) {
    if (!non_empty_string(*value)) throw core::InvalidValue("explicit arm contract required");
  }
  // Both must be given, even when they are 0: null is refused by amount().
  const decimal::Decimal fee = amount(gateway_fee);
  const decimal::Decimal deploy = amount(deployment);

  JsonObject out;
  out.set("cost_complete", Json(true));
  // Each total is rounded once, after the exact sum. The stored fees survive a rebuild: "0.10" is
  // written as 0.1, which amount() reads back as 0.1 and which gives the same double again.
  out.set("cost_microusd", Json::object({{"provider_all_attempts", Json(to_double(total))},
                                         {"gateway_fee", Json(to_double(fee))},
                                         {"deployment", Json(to_double(deploy))}}));
  out.set("cost_basis", basis);
  const Json contract_object = Json::object({{"fidelity", contract.fidelity},
                                             {"recovery_contract", contract.recovery_contract},
                                             {"provider", contract.provider},
                                             {"model", contract.model},
                                             {"cost_basis", contract.cost_basis}});
  out.set("comparison_contract", contract_object);
  out.set("comparison_contract_sha256", Json(fingerprint(contract_object)));
  out.set("provider_call_count", Json(static_cast<long long>(calls.as_array().size())));
  JsonObject phases;
  for (const auto& [name, sum] : by_phase) phases.set(name, Json(to_double(sum)));
  out.set("provider_cost_by_phase", Json(std::move(phases)));
  JsonObject observed;
  for (const auto& [name, sum] : usage_sums) observed.set(name, Json(core::BigInt::from_decimal(sum.get_str())));
  out.set("observed_usage", Json(std::move(observed)));
  // Sorted first, so the digest depends on which calls were made and not on their order: b, a and
  // a, b give the same one.
  out.set("provider_call_ids_sha256", Json(fingerprint(Json(sorted_ids(std::move(seen_ids))))));
  if (!copies) {
    for (const Json& call_value : calls.as_array()) {
      // Called only for its failure on an absent member. The checks above read absence as null,
      // which can match a null in the task, so they do not catch every gap.
      for (const char* name : kCopiedCallMembers) call_value.as_object().at(name);
    }
    return out;
  }
  out.set("expected_call_ids", Json(sorted_ids(expected_call_ids.as_array())));
  JsonArray records;
  records.reserve(calls.as_array().size());
  for (const Json& call_value : calls.as_array()) {
    const JsonObject& call = call_value.as_object();
    JsonObject copy;
    for (const char* name : kCopiedCallMembers) copy.set(name, call.at(name));
    const Json* usage = call.find("usage");
    // A call without usage is stored with an empty object, which adds nothing to the sums when the
    // row is rebuilt.
    copy.set("usage", usage != nullptr ? *usage : Json(JsonObject()));
    records.push_back(Json(std::move(copy)));
  }
  out.set("provider_calls", Json(std::move(records)));
  return out;
}

}  // namespace

Json reconcile(const Json& task, const Json& calls, const Json& expected_call_ids, const Json& gateway_fee,
               const Json& deployment, const Contract& contract) {
  JsonObject members = ledger(task, calls, expected_call_ids, gateway_fee, deployment, contract, true);
  Json row = task;
  // Replaces members of the same name that the task already had; its other members stay, so the
  // row can later serve as its own task.
  for (auto& [name, value] : members) row.as_object().set(name, std::move(value));
  return row;
}

bool validate_pairs(const Json& observations, bool allow_modeled) {
  if (!observations.is_array()) throw core::WrongType("observations must be a list");
  // Stands in for absent calls or an absent inventory. ledger() refuses an empty inventory, so a
  // row without records fails instead of passing as free.
  static const Json empty_array(JsonArray{});
  std::unordered_map<std::string, Json> contracts;
  for (const Json& row_value : observations.as_array()) {
    if (!row_value.is_object()) throw core::WrongType("observation row must be an object");
    const JsonObject& row = row_value.as_object();
    const Json& contract = get(row, "comparison_contract");
    // Five members in all and each of the five names present leaves no room for an extra term.
    const bool complete =
        contract.is_object() && contract.as_object().size() == std::size(kContractMembers) &&
        std::all_of(std::begin(kContractMembers), std::end(kContractMembers), [&](const char* name) {
          const Json* v = contract.as_object().find(name);
          return v != nullptr && non_empty_string(*v);
        });
    if (!complete) throw core::InvalidValue("explicit complete comparison contract required");
    if (!json_equal(get(row, "comparison_contract_sha256"), Json(fingerprint(contract)))) {
      throw core::InvalidValue("missing or changed comparison contract");
    }
    const JsonObject& terms = contract.as_object();
    // Allowing modeled costs lifts only this refusal. A basis that is neither "billed" nor
    // "modeled" still fails in ledger().
    if (terms.at("cost_basis").as_string() != "billed" && !allow_modeled) {
      throw core::InvalidValue("modeled costs cannot establish billed savings");
    }
    const Json* costs = row.find("cost_microusd");
    // An absent cost object is not refused here: its fees are passed on as null, which amount()
    // rejects.
    if (costs != nullptr && !costs->is_object()) throw core::InvalidValue("cost ledger required");
    const Json* calls = row.find("provider_calls");
    const Json* inventory = row.find("expected_call_ids");
    // The row plays the task's part, and its own stored records are the calls. Copies are not
    // needed because nothing compares them.
    const JsonObject rebuilt =
        ledger(row_value, calls != nullptr ? *calls : empty_array, inventory != nullptr ? *inventory : empty_array,
                  costs != nullptr ? get(costs->as_object(), "gateway_fee") : Json(),
                  costs != nullptr ? get(costs->as_object(), "deployment") : Json(),
                  Contract{terms.at("fidelity"), terms.at("recovery_contract"), terms.at("provider"),
                           terms.at("model"), terms.at("cost_basis")},
               false);
    for (const char* name : kComparedMembers) {
      if (!json_equal(get(row, name), rebuilt.at(name))) {
        throw core::InvalidValue(std::string("inconsistent reconciled ledger: ") + name);
      }
    }
    // emplace keeps an existing entry, so the first row of a task sets the contract and later rows
    // are held to it. The key is the task alone, without the arm, which is what ties both arms to
    // one contract.
    const auto [recorded, fresh] = contracts.emplace(equality_key(row.at("task_id")), contract);
    if (!fresh && !json_equal(recorded->second, contract)) {
      throw core::InvalidValue("unmatched provider/model/fidelity/recovery contract");
    }
  }
  // An empty list also ends here. A bad row is reported by an exception, never by returning false.
  return true;
}

}  // namespace brindlecoast::service::eval_accounting
