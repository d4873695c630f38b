// The request pass driver: contract, replay, the per-text work under one
// deadline, remembering what was sent, and the change records.

#include "brindlecoast/service/engine/request_pass.hpp"

#include <algorithm>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::service::engine {

namespace {

namespace codec = standalone::codec;

// A record whose message is not known: it counts for its request only.
constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

Json sorted_array(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  core::JsonArray items;
  items.reserve(names.size());
  for (std::string& name : names) items.emplace_back(std::move(name));
  return Json(std::move(items));
}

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

}  // namespace

ApplyResult Engine::apply(const Json& body, std::string_view scope, const ApplyOptions& options) {
  if (!is_fidelity_contract(options.fidelity)) throw storage::Denied("invalid_fidelity_contract", 400);
  // A request that wants its earlier evidence back exactly goes out as it
  // came: history that went out compressed reverts to raw.
  if (options.fidelity == VERBATIM || codec::requires_verbatim_history(body)) return ApplyResult{};
  return detail::RequestPass(*this, body, scope, options).run();
}

namespace detail {

RequestPass::RequestPass(Engine& engine, const Json& body, std::string_view scope, const ApplyOptions& options)
    : engine_(engine), incoming_(body), scope_(scope), options_(options) {
  // Every lossy pass needs the elision store, which only "lossy_code" keeps.
  if (options.fidelity == LOSSY_CODE && options.elision && options.elision->state) elision_ = options.elision;
  if (options.shared && options.shared->state) shared_ = options.shared;
  elide_code_on_ = options.elide_code && engine.code_elision != nullptr;
  offload_on_ = options.offload_tools && engine.chunk_selection != nullptr;
  cold_on_ = options.cold_history && engine.cold_history != nullptr;
}

std::string RequestPass::sent_scope() const {
  // Every option as the caller passed it: a null and an empty tuning differ
  // here and nowhere else.
  // A switch whose pass is not installed counts as off here too.
  return digest_of(Json::array({Json(OPTIMIZER_VERSION), Json(options_.fidelity), sorted_array(options_.blocked),
                                sorted_array(options_.protected_tools), Json(scope_), Json(offload_on_),
                                Json(cold_on_), Json(options_.stale_reads), Json(elide_code_on_ && elision_),
                                options_.tuning, options_.tables}));
}

void RequestPass::settle_request_values(const Json& body) {
  tuning_ = given(options_.tuning, "tuning") ? options_.tuning.as_object() : tuning::conservative();
  tables_ = given(options_.tables, "tables") ? options_.tables.as_object() : patterns::conservative();
  effective_ = options_.fidelity == LOSSY_CODE ? std::string(VALUE_PRESERVING) : options_.fidelity;
  const double cap = tuning::gate(tuning_, "protected_values_cap");
  protected_values_ = optimizer::compact::referenced_values(body, cap > 0 ? static_cast<std::size_t>(cap) : 0);
  blocked_ = options_.blocked;
  const auto pattern = [&](std::string_view name) -> std::optional<std::string_view> {
    const core::Json* value = tables_.find(name);
    if (value && value->is_string()) return value->as_string();
    return std::nullopt;
  };
  if (optimizer::compact::requires_row_shape(body, pattern("row_shape"), pattern("computed_answer"))) {
    blocked_.insert(blocked_.end(), optimizer::compact::RESHAPING_ENCODINGS.begin(),
                    optimizer::compact::RESHAPING_ENCODINGS.end());
  }
}

Json RequestPass::tuning_pairs() const {
  std::vector<std::pair<std::string, Json>> pairs(tuning_.begin(), tuning_.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::JsonArray gates;
  gates.reserve(pairs.size());
  for (auto& [name, value] : pairs) gates.push_back(Json::array({Json(std::move(name)), std::move(value)}));
  return Json(std::move(gates));
}

Json RequestPass::row_shape() const {
  const Json* pattern = tables_.find("row_shape");
  return pattern ? *pattern : Json();
}

std::string RequestPass::sticky_scope() const {
  return digest_of(Json::array({Json(OPTIMIZER_VERSION), Json(options_.fidelity), sorted_array(blocked_),
                                Json(scope_), Json(code_active_), Json(offload_on_), tuning_pairs(),
                                row_shape()}));
}

std::string RequestPass::decision_prefix() const {
  core::JsonArray values;
  values.reserve(protected_values_.size());
  for (const std::string& value : protected_values_) values.emplace_back(value);
  std::string prefix = core::dumps(Json::array({Json(OPTIMIZER_VERSION), Json(effective_), sorted_array(blocked_),
                                                Json(std::move(values)), Json(scope_), tuning_pairs(),
                                                row_shape()}));
  prefix.pop_back();
  return prefix;
}

double RequestPass::gate(std::string_view name) const { return tuning::gate(tuning_, name); }

std::optional<Json> RequestPass::body_passes(const Json& body, std::vector<Json>& changes,
                                             std::vector<std::size_t>& positions,
                                             const std::set<std::size_t>& replayed) {
  std::optional<Json> passed;
  if (!elision_) return passed;
  if (options_.stale_reads) {
    const double stored_at = engine_.now();
    PassResult stale = engine_.elide_stale_reads(body, *elision_, start_index_, replayed);
    if (!stale.changes.empty()) {
      note_lossy(stored_at);
      passed = std::move(stale.body);
      for (Json& record : stale.changes) changes.push_back(std::move(record));
      positions.insert(positions.end(), stale.positions.begin(), stale.positions.end());
      positions.resize(changes.size(), kNoPosition);
    }
  }
  if (cold_on_ && !is_blocked(COLD_HISTORY)) {
    std::set<std::string> recovered;
    {
      std::lock_guard guard(engine_.recovery_lock);
      const std::optional<RecoveredValue> held = engine_.recovered.get(key_of(Json(scope_)));
      if (held && *held) recovered.insert((*held)->handles.begin(), (*held)->handles.end());
    }
    const double stored_at = engine_.now();
    ColdResult cold = engine_.cold_history->apply(passed ? *passed : body, *elision_, start_index_,
                                                  options_.protected_tools, recovered, replayed);
    if (cold.body) passed = std::move(cold.body);
    if (!cold.changes.empty()) note_lossy(stored_at);
    const bool placed = cold.positions.size() == cold.changes.size();
    for (std::size_t i = 0; i < cold.changes.size(); ++i) {
      changes.push_back(std::move(cold.changes[i]));
      positions.push_back(placed ? cold.positions[i] : kNoPosition);
    }
  }
  return passed;
}

void RequestPass::note_lossy(double stored_at) {
  if (!lossy_since_ || stored_at < *lossy_since_) lossy_since_ = stored_at;
}

double RequestPass::remaining(double stored_at) const {
  return stored_at + static_cast<double>(ELISION_TTL) - ORIGINALS_MARGIN - engine_.now();
}

namespace {

// The records of the changed messages by position, for their sent forms.
RecordsAt by_position(const std::vector<Json>& changes, const std::vector<std::size_t>& positions) {
  RecordsAt out;
  for (std::size_t i = 0; i < changes.size() && i < positions.size(); ++i) {
    if (positions[i] != kNoPosition) out[positions[i]].push_back(changes[i]);
  }
  return out;
}

void label(std::vector<Json>& changes) {
  for (Json& record : changes) {
    core::JsonObject& members = record.as_object();
    const Json* encoding = members.find("encoding");
    const std::string_view kind = encoding && encoding->is_string() ? std::string_view(encoding->as_string()) : "";
    members.set("fidelity", Json(fidelity_label(kind)));
    members.set("optimizer_version", Json(OPTIMIZER_VERSION));
  }
}

}  // namespace

ApplyResult RequestPass::run() {
  const bool verbatim_turn = codec::requires_verbatim(incoming_);
  start_index_ = std::max(options_.start_index, options_.freeze_before);
  const std::string sent = sent_scope();

  Replay replay = engine_.replay_sent(incoming_, sent, options_.stale_reads || cold_on_);
  const auto settled = static_cast<std::int64_t>(replay.replayed.size());
  const bool reinsert = elision_ && options_.insert_recovered;
  // Every form replay put back spares the provider what it spared the
  // request that chose it: its records come along, after this request's own.
  const auto with_carried = [&](ApplyResult result) {
    for (Json& record : replay.carried) result.changes.push_back(std::move(record));
    result.carried_at = std::move(replay.carried_at);
    return result;
  };

  if (verbatim_turn) {
    ApplyResult result{std::move(replay.body), {}, settled};
    if (reinsert) {
      const Json& current = result.body ? *result.body : incoming_;
      if (std::optional<Json> inserted = engine_.insert_recovered(current, incoming_, scope_, *elision_)) {
        result.body = std::move(inserted);
      }
    }
    return with_carried(std::move(result));
  }

  const Json& client_body = replay.body ? *replay.body : incoming_;
  client_body_ = &client_body;
  settle_request_values(client_body);
  deadline_ = engine_.now() + options_.budget_ms / 1000.0;

  // A turn whose every message was settled by replay has nothing left to
  // change or remember: its body is the replayed one, without another copy.
  if (all_settled(client_body, replay.replayed)) {
    ApplyResult result{std::move(replay.body), {}, settled};
    if (reinsert) {
      const Json& current = result.body ? *result.body : incoming_;
      if (std::optional<Json> inserted = engine_.insert_recovered(current, incoming_, scope_, *elision_)) {
        result.body = std::move(inserted);
      }
    }
    return with_carried(std::move(result));
  }

  std::vector<Json> changes;
  // The message position of each record of `changes`.
  std::vector<std::size_t> positions;
  std::optional<Json> passed = body_passes(client_body, changes, positions, replay.replayed);
  const Json& body = passed ? *passed : client_body;

  code_active_ = elide_code_on_ && elision_;
  if (code_active_) {
    const double cap = gate("keep_identifiers_cap");
    keep_names_ = referenced_identifiers(body, cap > 0 ? static_cast<std::size_t>(cap) : 0);
  }
  sticky_scope_ = sticky_scope();
  decision_prefix_ = decision_prefix();

  optimizer_options_.fidelity = effective_;
  optimizer_options_.max_bytes = options_.max_text_bytes;
  optimizer_options_.disabled = blocked_;
  optimizer_options_.protected_values = protected_values_;
  optimizer_options_.tuning = tuning_;

  codec::TransformOptions transform;
  const auto encoded = [](const DecisionValue& value) -> codec::Encoded {
    if (!value) return {};
    return {value->packed, value->kind, value->before_tokens, value->after_tokens};
  };
  transform.encoder = [this, encoded](std::string_view text) { return encoded(sticky(text, std::nullopt)); };
  if (code_active_) {
    transform.source_encoder = [this, encoded](std::string_view text, std::string_view path) {
      return encoded(sticky(text, path));
    };
  }
  transform.protected_tools.insert(options_.protected_tools.begin(), options_.protected_tools.end());
  transform.start_index = start_index_;
  transform.skip_indices = replay.replayed;
  transform.prioritize_large = offload_on_ && options_.fidelity == LOSSY_CODE && elision_;

  // A per-text failure abandons the per-text work; the stale-read and
  // cold-history changes already made stay, with their records, since a
  // lossy change never goes out unrecorded.
  const auto abandoned = [&]() {
    label(changes);
    return with_carried(
        ApplyResult{passed ? std::move(passed) : std::move(replay.body), std::move(changes), 0});
  };
  codec::TransformResult rewritten;
  try {
    rewritten = codec::transform(body, transform);
  } catch (const core::InvalidValue&) {
    return abandoned();
  } catch (const core::WrongType&) {
    return abandoned();
  } catch (const core::RecursionExhausted&) {
    return abandoned();
  } catch (const core::OutOfRange&) {
    return abandoned();
  }
  // The verbatim test already passed, so the transform made its copy.
  Json outgoing = rewritten.body ? std::move(*rewritten.body) : body;
  for (Json& record : rewritten.changes) changes.push_back(std::move(record));
  positions.insert(positions.end(), rewritten.positions.begin(), rewritten.positions.end());
  positions.resize(changes.size(), kNoPosition);
  label(changes);

  // Remembered before any re-insertion, so that sent forms never hold
  // re-inserted evidence. Forms that name stored originals expire before
  // them; forms whose originals may already be gone are not remembered.
  std::optional<double> ttl;
  if (lossy_since_) ttl = remaining(*lossy_since_);
  if (!ttl || *ttl > 0) {
    const RecordsAt records = by_position(changes, positions);
    engine_.remember_sent(client_body, outgoing, sent, replay.replayed, &replay.keys, ttl, &records);
  }

  if (reinsert) {
    if (std::optional<Json> inserted = engine_.insert_recovered(outgoing, incoming_, scope_, *elision_)) {
      outgoing = std::move(*inserted);
    }
  }
  return with_carried(
      ApplyResult{std::move(outgoing), std::move(changes), cache_hits_ + shared_hits_ + sticky_hits_ + settled});
}

}  // namespace detail

}  // namespace brindlecoast::service::engine
