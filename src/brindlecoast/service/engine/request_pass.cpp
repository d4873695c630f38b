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
  // Under every contract but "lossy_code" the elision store is dropped here;
  // the engine takes none yet, so no lossy pass can run.
  //
  // A request that wants its earlier evidence back exactly goes out as it
  // came: history that went out compressed reverts to raw.
  if (options.fidelity == VERBATIM || codec::requires_verbatim_history(body)) return ApplyResult{};
  return detail::RequestPass(*this, body, scope, options).run();
}

namespace detail {

RequestPass::RequestPass(Engine& engine, const Json& body, std::string_view scope, const ApplyOptions& options)
    : engine_(engine), incoming_(body), scope_(scope), options_(options) {}

std::string RequestPass::sent_scope() const {
  // Every option as the caller passed it: a null and an empty tuning differ
  // here and nowhere else.
  return digest_of(Json::array({Json(OPTIMIZER_VERSION), Json(options_.fidelity), sorted_array(options_.blocked),
                                sorted_array(options_.protected_tools), Json(scope_), Json(options_.offload_tools),
                                Json(options_.cold_history), Json(options_.stale_reads),
                                Json(options_.elide_code && elision_), options_.tuning, options_.tables}));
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
                                Json(scope_), Json(code_active_), Json(options_.offload_tools), tuning_pairs(),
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

ApplyResult RequestPass::run() {
  const bool verbatim_turn = codec::requires_verbatim(incoming_);
  start_index_ = std::max(options_.start_index, options_.freeze_before);
  const std::string sent = sent_scope();

  Replay replay = engine_.replay_sent(incoming_, sent, options_.stale_reads || options_.cold_history);
  const Json& client_body = replay.body ? *replay.body : incoming_;
  const auto settled = static_cast<std::int64_t>(replay.replayed.size());

  if (verbatim_turn) {
    // Recovered evidence would be re-inserted here, given an elision store.
    return ApplyResult{std::move(replay.body), {}, settled};
  }

  settle_request_values(client_body);
  deadline_ = engine_.now() + options_.budget_ms / 1000.0;

  // Stale reads and cold history run here, given an elision store; their
  // records come first.
  std::vector<Json> changes;

  code_active_ = options_.elide_code && elision_;
  sticky_scope_ = sticky_scope();

  decision_prefix_ = decision_prefix();

  optimizer_options_.fidelity = effective_;
  optimizer_options_.max_bytes = options_.max_text_bytes;
  optimizer_options_.disabled = blocked_;
  optimizer_options_.protected_values = protected_values_;
  optimizer_options_.tuning = tuning_;

  // A turn whose every message was settled by replay has nothing left to
  // change or remember: its body is the replayed one, without another copy.
  if (all_settled(client_body, replay.replayed)) {
    return ApplyResult{std::move(replay.body), std::move(changes), cache_hits_ + shared_hits_ + sticky_hits_ + settled};
  }

  codec::TransformOptions transform;
  transform.encoder = [this](std::string_view text) -> codec::Encoded {
    DecisionValue value = sticky_text(text);
    if (!value) return {};
    return {value->packed, value->kind, value->before_tokens, value->after_tokens};
  };
  transform.protected_tools.insert(options_.protected_tools.begin(), options_.protected_tools.end());
  transform.start_index = start_index_;
  transform.skip_indices = replay.replayed;
  transform.prioritize_large = options_.offload_tools && options_.fidelity == LOSSY_CODE && elision_;

  codec::TransformResult rewritten;
  try {
    rewritten = codec::transform(client_body, transform);
  } catch (const core::InvalidValue&) {
    return ApplyResult{std::move(replay.body), {}, 0};
  } catch (const core::WrongType&) {
    return ApplyResult{std::move(replay.body), {}, 0};
  } catch (const core::RecursionExhausted&) {
    return ApplyResult{std::move(replay.body), {}, 0};
  } catch (const core::OutOfRange&) {
    return ApplyResult{std::move(replay.body), {}, 0};
  }
  // The verbatim test already passed, so the transform made its copy.
  Json outgoing = rewritten.body ? std::move(*rewritten.body) : client_body;
  for (Json& record : rewritten.changes) changes.push_back(std::move(record));

  // Remembered before any re-insertion, so that sent forms never hold
  // re-inserted evidence.
  engine_.remember_sent(client_body, outgoing, sent, replay.replayed, &replay.keys);

  for (Json& record : changes) {
    core::JsonObject& members = record.as_object();
    const Json* encoding = members.find("encoding");
    const std::string_view kind = encoding && encoding->is_string() ? std::string_view(encoding->as_string()) : "";
    members.set("fidelity", Json(fidelity_label(kind)));
    members.set("optimizer_version", Json(OPTIMIZER_VERSION));
  }
  return ApplyResult{std::move(outgoing), std::move(changes), cache_hits_ + shared_hits_ + sticky_hits_ + settled};
}

}  // namespace detail

}  // namespace brindlecoast::service::engine
