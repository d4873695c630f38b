// The request pass driver: contract, replay, the request's fixed values, the
// pipeline of passes and the result with its change records.

#include "brindlecoast/service/engine/request_pass.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"
#include "brindlecoast/service/engine/refusals.hpp"

namespace brindlecoast::service::engine {

namespace {

namespace codec = standalone::codec;

bool given(const Json& value, std::string_view what) {
  if (value.is_null()) return false;
  if (!value.is_object()) throw core::WrongType(std::string(what) + " must be an object");
  return !value.as_object().empty();
}

// Whether every message of the conversation is settled or is no message.
bool all_settled(const Json& body, const std::set<std::size_t>& replayed) {
  const std::optional<MessageList> list = message_list(body);
  if (!list) return false;
  for (std::size_t position = 0; position < list->items->size(); ++position) {
    if ((*list->items)[position].is_object() && !replayed.contains(position)) return false;
  }
  return true;
}

// ---- The passes ----------------------------------------------------------------

// A slot of the pipeline that another module fills; absent: nothing.
PassResult history_compaction(const Json& body, PassContext& context) {
  if (!context.engine.history_compaction) return {};
  return context.engine.history_compaction->run(body, context);
}

PassResult stale_reads(const Json& body, PassContext& context) {
  if (!context.elision || !context.options.stale_reads) return {};
  const double stored_at = context.engine.now();
  PassResult stale = context.engine.elide_stale_reads(body, *context.elision, context.start_index,
                                                      context.replay.replayed);
  // A copy in which no read was replaced is no new body.
  if (stale.changes.empty()) return {};
  context.note_lossy(stored_at);
  return stale;
}

PassResult cold_history(const Json& body, PassContext& context) {
  if (!context.elision || !context.cold_on || context.is_blocked(COLD_HISTORY)) return {};
  if (const RecoveredValue held = context.engine.recovered_state(context.scope)) {
    context.recovered.insert(held->handles.begin(), held->handles.end());
  }
  const double stored_at = context.engine.now();
  PassResult cold = context.engine.cold_history->run(body, context);
  if (!cold.changes.empty()) context.note_lossy(stored_at);
  return cold;
}

PassResult per_text(const Json& body, PassContext& context) { return detail::TextPass(context).run(body); }

// Remembered before any re-insertion, so that sent forms never hold
// re-inserted evidence. Forms that name stored originals expire before them;
// forms whose originals may already be gone are not remembered.
PassResult remember_sent(const Json& body, PassContext& context) {
  std::optional<double> ttl;
  if (context.lossy_since) ttl = context.remaining(*context.lossy_since);
  if (ttl && *ttl <= 0) return {};
  RecordsAt records;
  for (const ChangeRecord& record : context.changes) {
    if (record.position != NO_POSITION) records[record.position].push_back(record.labelled());
  }
  context.engine.remember_sent(*context.client_body, body, context.sent_scope, context.replay.replayed,
                               &context.replay.keys, ttl, &records);
  return {};
}

PassResult reinsert(const Json& body, PassContext& context) {
  if (!context.elision || !context.options.insert_recovered) return {};
  return {context.engine.insert_recovered(body, context.incoming, context.scope, *context.elision), {}};
}

using PassFunction = PassResult (*)(const Json& body, PassContext& context);

struct Pass {
  std::string_view name;
  PassFunction run;
  // Whether it runs on a turn that adds no transform too.
  bool on_settled_turn;
};

constexpr Pass kPipeline[] = {
    {"history_compaction", history_compaction, false},
    {"stale_reads", stale_reads, false},
    {"cold_history", cold_history, false},
    {"per_text", per_text, false},
    {"remember_sent", remember_sent, false},
    {"reinsert", reinsert, true},
};

}  // namespace

ApplyResult Engine::apply(const Json& body, std::string_view scope, const ApplyOptions& options) {
  if (!is_fidelity_contract(options.fidelity)) throw core::Refusal(refusals::invalid_fidelity_contract);
  // A request that wants its earlier evidence back exactly goes out as it
  // came: history that went out compressed reverts to raw.
  if (options.fidelity == VERBATIM) return ApplyResult{};
  const codec::ExactnessAsks asks = codec::exactness_asks(options.words ? *options.words : body);
  if (asks.history) return ApplyResult{};
  return detail::RequestPass(*this, body, scope, options).run(asks.verbatim);
}

// ---- The pass context ------------------------------------------------------------

PassContext::PassContext(Engine& owner, const Json& body, std::string_view scope_key, const ApplyOptions& given)
    : engine(owner), options(given), incoming(body), scope(scope_key) {
  // Every lossy pass needs the elision store, which only "lossy_code" keeps.
  if (options.fidelity == LOSSY_CODE && options.elision && options.elision->state) elision = options.elision;
  if (options.shared && options.shared->state) shared = options.shared;
  elide_code_on = options.elide_code && engine.code_elision != nullptr;
  offload_on = options.offload_tools && engine.chunk_selection != nullptr;
  cold_on = options.cold_history && engine.cold_history != nullptr;
}

bool PassContext::is_blocked(std::string_view kind) const {
  return std::find(blocked.begin(), blocked.end(), kind) != blocked.end();
}

double PassContext::gate(std::string_view name) const { return tuning::gate(tuning, name); }

void PassContext::note_lossy(double stored_at) {
  if (!lossy_since || stored_at < *lossy_since) lossy_since = stored_at;
}

double PassContext::remaining(double stored_at) const {
  return stored_at + static_cast<double>(ELISION_TTL) - ORIGINALS_MARGIN - engine.now();
}

namespace detail {

Json sorted_array(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  core::JsonArray items;
  items.reserve(names.size());
  for (std::string& name : names) items.emplace_back(std::move(name));
  return Json(std::move(items));
}

Json tuning_pairs(const core::JsonObject& tuning) {
  std::vector<std::pair<std::string, Json>> pairs(tuning.begin(), tuning.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::JsonArray gates;
  gates.reserve(pairs.size());
  for (auto& [name, value] : pairs) gates.push_back(Json::array({Json(std::move(name)), std::move(value)}));
  return Json(std::move(gates));
}

Json row_shape(const core::JsonObject& tables) {
  const Json* pattern = tables.find("row_shape");
  return pattern ? *pattern : Json();
}

RequestPass::RequestPass(Engine& engine, const Json& body, std::string_view scope, const ApplyOptions& options)
    : context_(engine, body, scope, options) {}

std::string RequestPass::sent_scope() const {
  // Every option as the caller passed it: a null and an empty tuning differ
  // here and nowhere else.
  // A switch whose pass is not installed counts as off here too.
  const ApplyOptions& options = context_.options;
  return digest_of(Json::array({Json(OPTIMIZER_VERSION), Json(options.fidelity), sorted_array(options.blocked),
                                sorted_array(options.protected_tools), Json(context_.scope),
                                Json(context_.offload_on), Json(context_.cold_on), Json(options.stale_reads),
                                Json(context_.elide_code_on && context_.elision), options.tuning,
                                options.tables}));
}

void RequestPass::settle_request_values(const Json& body, bool passes_run) {
  PassContext& c = context_;
  c.tuning = given(c.options.tuning, "tuning") ? c.options.tuning.as_object() : tuning::conservative();
  c.tables = given(c.options.tables, "tables") ? c.options.tables.as_object() : patterns::conservative();
  c.effective = c.options.fidelity == LOSSY_CODE ? std::string(VALUE_PRESERVING) : c.options.fidelity;
  c.blocked = c.options.blocked;
  const double cap = tuning::gate(c.tuning, "protected_values_cap");
  // The values the latest user text gives are read by the passes alone.
  if (!passes_run) return;
  c.protected_values = optimizer::compact::referenced_values(body, cap > 0 ? static_cast<std::size_t>(cap) : 0);
  const auto pattern = [&](std::string_view name) -> std::optional<std::string_view> {
    const core::Json* value = c.tables.find(name);
    if (value && value->is_string()) return value->as_string();
    return std::nullopt;
  };
  if (optimizer::compact::requires_row_shape(body, pattern("row_shape"), pattern("computed_answer"))) {
    c.blocked.insert(c.blocked.end(), optimizer::compact::RESHAPING_ENCODINGS.begin(),
                     optimizer::compact::RESHAPING_ENCODINGS.end());
  }
}

ApplyResult RequestPass::run(bool verbatim_turn) {
  PassContext& c = context_;
  c.start_index = std::max(c.options.start_index, c.options.freeze_before);
  c.sent_scope = sent_scope();
  c.replay = c.engine.replay_sent(c.incoming, c.sent_scope,
                                  (c.options.stale_reads || c.cold_on) && !c.options.settle_sent);
  const auto settled = static_cast<std::int64_t>(c.replay.replayed.size());
  c.client_body = c.replay.body ? &*c.replay.body : &c.incoming;

  // A turn that asks for its evidence as it arrived adds no transform, and
  // neither does a turn whose every message replay settled: its body is the
  // replayed one, without another copy.
  bool settled_turn = verbatim_turn;
  if (!verbatim_turn) {
    settled_turn = all_settled(*c.client_body, c.replay.replayed);
    settle_request_values(c.options.words ? *c.options.words : *c.client_body, !settled_turn);
    const double begun = c.engine.now();
    c.deadline = begun + c.options.budget_ms / 1000.0;
    c.cold_deadline = begun + c.options.budget_ms / 2000.0;
  }

  std::optional<Json> passed;
  const Json* current = c.client_body;
  bool abandoned = false;
  for (const Pass& pass : kPipeline) {
    if (settled_turn && !pass.on_settled_turn) continue;
    PassResult result = pass.run(*current, c);
    for (ChangeRecord& record : result.changes) c.changes.push_back(std::move(record));
    if (result.body) {
      passed = std::move(result.body);
      current = &*passed;
    }
    if (result.abandoned) {
      abandoned = true;
      break;
    }
  }

  // A request the per-text work gave up on keeps the changes the passes
  // before it made, with their records, since a lossy change never goes out
  // unrecorded; it reports no answers from memory.
  ApplyResult out{passed ? std::move(passed) : std::move(c.replay.body), {}, abandoned ? 0 : c.hits + settled};
  out.changes.reserve(c.changes.size() + c.replay.carried.size());
  for (const ChangeRecord& record : c.changes) out.changes.push_back(record.labelled());
  // Every form replay put back spares the provider what it spared the
  // request that chose it: its records come along, after this request's own.
  for (Json& record : c.replay.carried) out.changes.push_back(std::move(record));
  out.carried_at = std::move(c.replay.carried_at);
  return out;
}

}  // namespace detail

}  // namespace brindlecoast::service::engine
