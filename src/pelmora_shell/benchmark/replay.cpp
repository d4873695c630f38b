#include "pelmora_shell/benchmark/replay.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"
#include "pelmora_shell/pricing.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
namespace service = brindlecoast::service;
using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

std::unique_ptr<service::engine::Engine> new_engine() {
  auto engine = std::make_unique<service::engine::Engine>();
  // The hooks the proxy installs, so that the replay compresses as it does.
  service::engine_hooks::install(*engine);
  return engine;
}

std::filesystem::path private_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-replay-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create the replay's temporary folder");
  }
  return pattern;  // mkdtemp makes it 0700
}

// The body an engine is given: its own copy of the recorded messages, so
// nothing an engine does reaches the recorded request or another arm.
Json body_of(const Recorded& request) {
  JsonArray items;
  items.reserve(request.items.size());
  for (const Message& item : request.items) items.push_back(*item);
  const std::string model = request.model && !request.model->empty() ? *request.model : std::string("unknown");
  return Json::object({{"model", Json(model)}, {"max_tokens", Json(std::int64_t{1024})}, {request.field, Json(std::move(items))}});
}

// The first message the provider is unlikely to have cached after an arm's
// previous prompt of `prev_total` tokens (0 before the arm's first request).
// The body's copies stand for the recorded messages, which the identity memo
// already knows, so nothing is serialised again.
std::size_t freeze_of(const JsonArray& copies, const Messages& messages, std::int64_t prev_total, std::int64_t overhead,
                      Sizer& sizer) {
  if (prev_total <= 0) return 0;
  const auto count = [&](const Json& copy) { return sizer.size(messages[static_cast<std::size_t>(&copy - copies.data())]); };
  return service::cache_economics::freeze_boundary(std::span<const Json>(copies.data(), copies.size()), prev_total, count,
                                                   0.9, overhead);
}

constexpr std::string_view RECOVERY_SCOPE = "benchmark-recovery";
constexpr std::string_view TOOL_OFFLOAD = "tool_offload_v1";
constexpr std::string_view HANDLE_MARK = "pelmora:tool h=";
// Tokens of the fetch call itself, once per round trip.
constexpr std::int64_t FETCH_CALL_TOKENS = 50;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The handles of hidden tool output in `wire`, in order of first appearance.
std::vector<std::string> handles_in(std::string_view wire) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::size_t at = wire.find(HANDLE_MARK); at != std::string_view::npos; at = wire.find(HANDLE_MARK, at + 1)) {
    const std::size_t start = at + HANDLE_MARK.size();
    if (wire.size() - start < 24) break;
    const std::string_view handle = wire.substr(start, 24);
    if (!std::all_of(handle.begin(), handle.end(), lower_hex)) continue;
    if (seen.emplace(handle).second) out.emplace_back(handle);
  }
  return out;
}

Messages messages_of(Json& body, const std::string& field) {
  Messages out;
  for (Json& m : body.as_object().at(field).as_array()) out.push_back(std::make_shared<const Json>(std::move(m)));
  return out;
}

}  // namespace

Replay::Replay(JsonObject tuning, JsonObject tables, bool code_on, double budget_ms, bool recovery, bool standard)
    : grant_(code_on || recovery),
      standard_(standard),
      tuning_(std::move(tuning)),
      tables_(std::move(tables)),
      code_on_(code_on),
      budget_ms_(budget_ms) {
  _open_store();
  try {
    engine_ = new_engine();
    // Chunk hiding is linked into every build of this program, so recovery
    // mode is always there to replay.
    if (recovery) recovery_ = new_engine();
  } catch (...) {
    close();
    throw;
  }
}

Replay::~Replay() { close(); }

void Replay::_open_store() {
  close();
  tmp_ = private_folder();
  try {
    const std::string key = core::base64url_encode(core::random_bytes(32), true);
    store_ = std::make_unique<service::storage::Store>("sqlite:///" + (tmp_ / "replay.db").string(), key, true, "",
                                                      service::storage_modules());
    store_->create_tenant(REPLAY_TENANT, Json::object({{"code_elision_enabled", Json(grant_)},
                                                       {"requests_per_minute", Json(std::int64_t{1'000'000'000})}}));
  } catch (...) {
    close();
    throw;
  }
}

void Replay::close() noexcept {
  store_.reset();
  if (!tmp_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp_, ignored);
    tmp_.clear();
  }
}

std::pair<Counters, Counters> Replay::session(const std::vector<Recorded>& requests,
                                             const std::function<bool()>& stop) {
  if (recovery_) _open_store();  // a session's hidden texts never reach the next
  Sizer sizer;
  Counters result;
  Counters encodings;
  std::optional<Messages> prev_without;
  std::optional<Messages> prev_with;
  std::int64_t prev_total = 0;
  std::optional<std::int64_t> overhead;
  std::optional<Messages> prev_recovery;
  std::int64_t prev_total_recovery = 0;
  std::unordered_set<std::string> evaluated;
  std::optional<FutureTerms> futures;
  if (recovery_) futures = future_terms(requests);
  std::size_t position = 0;

  for (const Recorded& request : requests) {
    if (stop && stop()) throw Interrupted();
    const Messages& messages = request.items;
    std::unordered_set<const Json*> live;
    for (const Message& m : messages) live.insert(m.get());
    for (const auto* list : {&prev_without, &prev_with, &prev_recovery}) {
      if (*list)
        for (const Message& m : **list) live.insert(m.get());
    }
    sizer.keep_only(live);
    const bool lossy = code_on_ && request.agent == "claude";

    Messages sent_with = messages;
    if (standard_) {
      const Json body = body_of(request);
      const JsonArray& copies = body.as_object().at(request.field).as_array();
      const std::size_t freeze = freeze_of(copies, messages, prev_total, overhead.value_or(0), sizer);
      service::engine::ApplyOptions options;
      options.fidelity = lossy ? "lossy_code" : "value_preserving";
      options.budget_ms = budget_ms_;
      if (lossy) options.elision = service::engine::DurablePair{&service::durable::of(*store_).engine_port(), std::string(REPLAY_TENANT)};
      options.tuning = Json(tuning_);
      options.tables = Json(tables_);
      options.freeze_before = freeze;
      service::engine::ApplyResult applied = engine_->apply(body, "benchmark", options);
      for (const Json& change : applied.changes) {
        const JsonObject& record = change.as_object();
        const Json* encoding = record.find("encoding");
        if (encoding == nullptr || !encoding->is_string()) continue;
        encodings.add(encoding->as_string(), record.at("before_tokens").as_int() - record.at("after_tokens").as_int());
      }
      if (applied.body) {
        Json& out = *applied.body;
        sent_with = messages_of(out, request.field);
      }
    }

    std::vector<std::int64_t> raw_sizes;
    raw_sizes.reserve(messages.size());
    std::int64_t raw_total = 0;
    for (const Message& m : messages) raw_total += raw_sizes.emplace_back(sizer.size(m));
    if (!overhead) overhead = std::max<std::int64_t>(0, request.total - raw_total);
    RequestTerms terms;
    terms.overhead = *overhead;
    terms.cold = is_cold(request);
    terms.rate = pricing::input_price(request.model ? std::optional<std::string_view>(*request.model) : std::nullopt);
    terms.write = request.write;
    // Each arm's lists are compared once, by its cost; a miss is counted
    // only for a warm request after a first one, where both comparisons ran.
    std::size_t kept_upto = 0;
    charge(result, "without",
           cache_cost(messages, raw_sizes, prev_without ? &*prev_without : nullptr, terms, &kept_upto), terms);
    const bool client_kept = prev_without && kept_upto >= prev_without->size();
    prev_without = messages;

    std::vector<std::int64_t> sizes;
    sizes.reserve(sent_with.size());
    for (const Message& m : sent_with) sizes.push_back(sizer.size(m));
    std::size_t cut = 0;
    const Cost cost = cache_cost(sent_with, sizes, prev_with ? &*prev_with : nullptr, terms, &cut);
    if (!terms.cold && prev_with) {
      if (cut < prev_with->size() && client_kept) {
        result.add("pelmora_misses", std::int64_t{1});
        std::int64_t missed = 0;
        for (std::size_t i = cut; i < prev_with->size() && i < sizes.size(); ++i) missed += sizes[i];
        result.add("pelmora_miss_tokens", missed);
      }
    }
    charge(result, "with", cost, terms);
    prev_with = sent_with;
    prev_total = *overhead;
    for (std::int64_t s : sizes) prev_total += s;

    if (recovery_) {
      recovery_turn(request, messages, terms, sizer, prev_recovery, prev_total_recovery, (*futures)[position], evaluated,
                    result);
      prev_total_recovery = *overhead + sizer.sum(*prev_recovery);
    }
    ++position;

    result.add("requests", std::int64_t{1});
    result.add("full_requests", std::int64_t{0});
    result.add("standard_replayed", std::int64_t{standard_ ? 1 : 0});
    result.add("cold_requests", std::int64_t{terms.cold ? 1 : 0});
  }
  return {std::move(result), std::move(encodings)};
}

}  // namespace pelmora_shell::benchmark

namespace pelmora_shell::benchmark {

void Replay::recovery_turn(const Recorded& request, const Messages& messages, const RequestTerms& terms, Sizer& sizer,
                           std::optional<Messages>& prev, std::int64_t prev_total, const _Needed& needed,
                           std::unordered_set<std::string>& evaluated, Counters& result) {
  const Json body = body_of(request);
  const JsonArray& copies = body.as_object().at(request.field).as_array();
  const std::size_t freeze = freeze_of(copies, messages, prev_total, terms.overhead, sizer);
  service::engine::ApplyOptions options;
  options.fidelity = "lossy_code";
  options.budget_ms = budget_ms_;
  options.elision = service::engine::DurablePair{&service::durable::of(*store_).engine_port(), std::string(REPLAY_TENANT)};
  options.tuning = Json(tuning_);
  options.tables = Json(tables_);
  options.freeze_before = freeze;
  options.offload_tools = true;
  options.elide_code = code_on_;
  service::engine::ApplyResult applied = recovery_->apply(body, RECOVERY_SCOPE, options);
  Messages sent;
  if (applied.body) {
    sent = messages_of(*applied.body, request.field);
  } else {
    for (const Json& m : copies) sent.push_back(std::make_shared<const Json>(m));
  }
  std::int64_t hidden = 0;
  for (const Json& change : applied.changes) {
    const Json* encoding = change.is_object() ? change.as_object().find("encoding") : nullptr;
    if (encoding && encoding->is_string() && encoding->as_string() == TOOL_OFFLOAD) ++hidden;
  }
  result.add("recovery_hidden_outputs", hidden);

  std::vector<std::int64_t> sizes;
  sizes.reserve(sent.size());
  std::int64_t all = 0;
  for (const Message& m : sent) all += sizes.emplace_back(sizer.size(m));
  Cost cost = cache_cost(sent, sizes, prev ? &*prev : nullptr, terms);

  // Each handle is judged once per session, at the first request that shows it.
  JsonArray wire_list;
  for (const Message& m : sent) wire_list.push_back(*m);
  const std::string wire = _dumps(Json(std::move(wire_list)));
  std::vector<std::string> fresh;
  for (std::string& handle : handles_in(wire)) {
    if (!evaluated.contains(handle)) fresh.push_back(std::move(handle));
  }
  evaluated.insert(fresh.begin(), fresh.end());
  if (!fresh.empty() && needed) {
    const service::engine::Elisions bodies = service::durable::of(*store_).read_elisions(REPLAY_TENANT, fresh);
    const Terms visible = service::optimizer::chunk_select::terms(wire);
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [handle, text] : bodies) {
      Terms own = service::optimizer::chunk_select::terms(text);
      std::erase_if(own, [&](const std::string& term) { return visible.contains(term); });
      if (!(needed & own).empty()) wanted.emplace_back(handle, text);
    }
    if (!wanted.empty()) {
      // One round trip for the whole request: it is re-sent from the cache,
      // and the fetched texts are written once with the call.
      result.add("recovery_fetches", std::int64_t{1});
      cost.read += terms.overhead + all;
      std::int64_t fetched = FETCH_CALL_TOKENS;
      for (const auto& entry : wanted) fetched += static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(entry.second));
      cost.written += fetched;
      const std::optional<std::string> anchor = service::engine::Engine::anchor_key(body);
      recovery_->mark_recovered(RECOVERY_SCOPE, wanted,
                                anchor ? std::optional<std::string_view>(*anchor) : std::nullopt);
    }
  }
  charge(result, "recovery", cost, terms);
  prev = std::move(sent);
}

}  // namespace pelmora_shell::benchmark
