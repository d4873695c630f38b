// The per-text transform: what goes to the provider in place of one tool
// output. A transient optimizer miss is never remembered as a result, but the
// sticky layer records the text as sent unchanged, so that the conversation's
// later turns keep sending the same bytes.

#include <algorithm>
#include <set>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/engine/request_pass.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine::detail {

namespace {

namespace codec = standalone::codec;

// Decision reasons that say the optimizer did not finish, not that the text
// is not worth changing.
bool transient(std::string_view reason) {
  return reason == "hard_deadline_exceeded" || reason == "soft_deadline_exceeded" || reason == "worker_busy" ||
         reason == "worker_failed";
}

// Fixed weight of a sticky entry on top of its packed text, so an entry that says "unchanged"
// still counts 256 toward the size given to the cache.
constexpr std::int64_t kStickyCharge = 256;
constexpr std::int64_t kDecisionCharge = 128;
// Tool outputs shorter than this are never offloaded.
constexpr std::size_t kOffloadMinTokens = 1000;

// Signed, so that the differences taken in `offload` can go below zero.
std::int64_t token_count(std::string_view text) { return static_cast<std::int64_t>(codec::tokens(text)); }

// A decision as the tenant-shared cache keeps it: [packed, kind or null].
Json shared_form(const DecisionValue& value, std::string_view text) {
  // An unchanged text is written as itself with a null kind, so both outcomes have the same
  // two-element shape.
  if (!value) return Json::array({Json(text), Json()});
  return Json::array({Json(value->packed), Json(*value->kind)});
}

// A decision read back from the tenant-shared cache; nothing when the stored
// value is not one.
std::optional<DecisionValue> from_shared(const Json& value) {
  if (!value.is_array() || value.as_array().size() != 2) return std::nullopt;
  const Json& packed = value.as_array()[0];
  const Json& kind = value.as_array()[1];
  if (!packed.is_string()) return std::nullopt;
  // An engaged optional around a null decision: the cache did answer, and the answer is to leave
  // the text unchanged. The `nullopt` results mean the value could not be read.
  if (kind.is_null() || (kind.is_string() && kind.as_string().empty())) return DecisionValue();
  if (!kind.is_string()) return std::nullopt;
  // The shared form has no token counts or storage time, so these stay empty.
  return std::make_shared<const Decided>(Decided{packed.as_string(), kind.as_string(), {}, {}, {}});
}

// A text the codec cannot read abandons the per-text work.
PassResult abandoned() {
  PassResult result;
  result.abandoned = true;
  return result;
}

}  // namespace

TextPass::TextPass(PassContext& context)
    : context_(context),
      engine_(context.engine),
      options_(context.options),
      scope_(context.scope),
      elision_(context.elision),
      shared_(context.shared),
      effective_(context.effective),
      blocked_(context.blocked),
      tuning_(context.tuning),
      tables_(context.tables),
      deadline_(context.deadline),
      offload_on_(context.offload_on) {}

// Names the conditions under which a remembered form may be sent again; a change in one of them
// starts a fresh set of sticky entries. Reads `code_active_`, so `run` must set that first.
// Blocked encodings are sorted, so their order makes no difference.
std::string TextPass::sticky_scope() const {
  return digest_of(Json::array({Json(OPTIMIZER_VERSION), Json(options_.fidelity), sorted_array(blocked_),
                                Json(scope_), Json(code_active_), Json(offload_on_), tuning_pairs(tuning_),
                                row_shape(tables_)}));
}

// The part of a decision key that is the same for every text of the request, serialized once.
// Elision and offload switches are left out because `decide` covers only the optimizer's answer,
// before either step.
std::string TextPass::decision_prefix() const {
  core::JsonArray values;
  values.reserve(context_.protected_values.size());
  for (const std::string& value : context_.protected_values) values.emplace_back(value);
  std::string prefix = core::dumps(Json::array({Json(OPTIMIZER_VERSION), Json(effective_), sorted_array(blocked_),
                                                Json(std::move(values)), Json(scope_), tuning_pairs(tuning_),
                                                row_shape(tables_)}));
  // Drops the closing bracket so that `decide` can append the digest: `[1,2]` becomes `[1,2`, then
  // `[1,2,"ab"]`.
  prefix.pop_back();
  return prefix;
}

PassResult TextPass::run(const Json& body) {
  // Set before `sticky_scope()` is called below, which puts it into the digest.
  code_active_ = context_.elide_code_on && elision_;
  if (code_active_) {
    const double cap = gate("keep_identifiers_cap");
    // A cap of zero or less becomes 0 before the cast, since a negative double has no defined
    // value as `size_t`.
    keep_names_ = referenced_identifiers(options_.words ? *options_.words : body,
                                         cap > 0 ? static_cast<std::size_t>(cap) : 0);
  }
  sticky_scope_ = sticky_scope();
  decision_prefix_ = decision_prefix();

  // These options hold for the whole run; `compute` alone adjusts `budget_ms`, for each text.
  optimizer_options_.fidelity = effective_;
  optimizer_options_.max_bytes = options_.max_text_bytes;
  optimizer_options_.disabled = blocked_;
  optimizer_options_.protected_values = context_.protected_values;
  optimizer_options_.tuning = tuning_;

  codec::TransformOptions transform;
  const auto encoded = [](const DecisionValue& value) -> codec::Encoded {
    // A null decision becomes an empty `Encoded`, the way the transform is told that there is no
    // replacement.
    if (!value) return {};
    return {value->packed, value->kind, value->before_tokens, value->after_tokens};
  };
  transform.encoder = [this, encoded](std::string_view text) { return encoded(sticky(text, std::nullopt)); };
  if (code_active_) {
    // Installed only while code elision is active; `encode_source` has no other way to change a
    // text.
    transform.source_encoder = [this, encoded](std::string_view text, std::string_view path) {
      return encoded(sticky(text, path));
    };
  }
  transform.protected_tools.insert(options_.protected_tools.begin(), options_.protected_tools.end());
  transform.start_index = context_.start_index;
  // Replayed messages already have the form they were sent in, and changing them here would alter
  // bytes of earlier turns.
  transform.skip_indices = context_.replay.replayed;
  transform.prioritize_large = offload_on_ && options_.fidelity == LOSSY_CODE && elision_;

  codec::TransformResult rewritten;
  try {
    rewritten = codec::transform(body, transform);
  } catch (const core::Rejected&) {
    // Leaves before the hits are added and without a body, so partial rewrites are dropped.
    // Decisions already cached stay cached.
    return abandoned();
  }
  PassResult result;
  // The verbatim test already passed, so the transform made its copy.
  result.body = rewritten.body ? std::move(*rewritten.body) : body;
  result.changes.reserve(rewritten.changes.size());
  for (std::size_t i = 0; i < rewritten.changes.size(); ++i) {
    // A change without a matching position still gets a record, but under `NO_POSITION`.
    const std::size_t position = i < rewritten.positions.size() ? rewritten.positions[i] : NO_POSITION;
    result.changes.push_back(ChangeRecord::from_json(std::move(rewritten.changes[i]), position));
  }
  // A lookup raises at most one of the three counters: a sticky hit never reaches `decide`, and a
  // hit in the local result cache returns before the shared one is asked.
  context_.hits += cache_hits_ + shared_hits_ + sticky_hits_;
  return result;
}

// Entry point for each text. A remembered form is returned as it is; otherwise the text is encoded
// and the outcome, including "unchanged", is remembered. The path and the source/text mark are in
// the key, so the same content read from two paths is decided separately.
DecisionValue TextPass::sticky(std::string_view text, const std::optional<std::string_view>& path) {
  const std::string digest = core::sha256_hex(text);
  const CacheKey key = key_of(Json::array(
      {Json(sticky_scope_), Json(path ? "source" : "text"), path ? Json(*path) : Json(), Json(digest)}));
  // The outer optional says whether the text was seen; the pointer inside may be null, which means
  // it was sent unchanged.
  if (std::optional<DecisionValue> seen = engine_.find_decision(key)) {
    ++sticky_hits_;
    if (*seen && (*seen)->stored_at) {
      // A form that names stored originals keeps the lifetime it was given:
      // once it ends, the text is decided afresh and its originals stored
      // again.
      note_lossy(*(*seen)->stored_at);
      return *seen;
    }
    // Stored again: the entry becomes the most recent and lives on.
    const std::int64_t size = (*seen ? static_cast<std::int64_t>(core::text::length((*seen)->packed)) : 0) +
                              kStickyCharge;
    engine_.store_decision(key, *seen, size);
    return *seen;
  }
  DecisionValue result;
  // Past the deadline `result` stays null and is stored below all the same, so later turns go on
  // sending the plain text.
  if (engine_.now() < deadline_) result = path ? encode_source(text, *path) : encode(text, digest);
  // A packed form of 1000 characters is charged 1256, an unchanged text 256.
  const std::int64_t size = (result ? static_cast<std::int64_t>(core::text::length(result->packed)) : 0) +
                            kStickyCharge;
  if (result && result->stored_at) {
    note_lossy(*result->stored_at);
    const double left = remaining(*result->stored_at);
    // The entry must not outlive the originals its text names. With no time left, the form still
    // goes out now but is not remembered.
    if (left > 0) engine_.store_decision(key, result, size, left);
  } else {
    engine_.store_decision(key, result, size);
  }
  return result;
}

// Tries code elision, then the optimizer, then offload on top of the optimizer's answer. Null
// means the text goes out as it came.
DecisionValue TextPass::encode(std::string_view text, const std::string& digest) {
  if (engine_.now() >= deadline_ || static_cast<std::int64_t>(text.size()) > options_.max_text_bytes) {
    return nullptr;
  }
  if (code_active_) {
    // An elided text returns at once and skips both the optimizer and offload; a null falls
    // through to them.
    if (DecisionValue elided = elide_code(text, std::nullopt)) return elided;
  }

  DecisionValue value;
  try {
    // A deferral is thrown before `decide` stores anything, so the result cache can be filled by a
    // later attempt.
    value = decide(text, digest);
  } catch (const OptimizationDeferred&) {
    degraded::count(engine_.degraded_counts, degraded::Kind::optimizer_deferrals);
    return nullptr;
  }

  // A decision that arrives late is still cached for the next request.
  if ((value && is_blocked(*value->kind)) || engine_.now() > deadline_) return nullptr;
  if (value && effective_ == BYTE_EXACT) {
    // "json_" kinds keep parsed values, not the exact characters.
    if (value->kind->starts_with("json_")) return nullptr;
    // Under the byte-exact contract the packed form is used only after decoding it gives back the
    // very same text.
    if (!decodes_exactly(*value, text)) return nullptr;
  }
  return offload(text, std::move(value));
}

// Looks in the engine's result cache, then in the tenant-shared cache if there is one, and
// computes last. Whatever the source, the answer is stored locally under the same key, so the next
// request finds it without the shared store.
DecisionValue TextPass::decide(std::string_view text, const std::string& digest) {
  std::string key_text = decision_prefix_;
  key_text += ",\"";
  key_text += digest;
  key_text += "\"]";
  const CacheKey key = core::sha256(key_text);
  if (std::optional<DecisionValue> found = engine_.find_result(key)) {
    ++cache_hits_;
    return std::move(*found);
  }

  DecisionValue value;
  if (!shared_) {
    value = compute(text);
  } else {
    // compute() runs at most once: a failure of the shared cache after it
    // ran keeps its answer.
    std::optional<DecisionValue> computed;
    try {
      const std::function<Json()> run = [&]() {
        // Kept outside the lambda so that the full decision, with the token counts the shared form
        // lacks, survives the call.
        computed = compute(text);
        return shared_form(*computed, text);
      };
      auto [stored, hit] = shared_->state->compression(shared_->tenant, core::sha256_hex(key_text), run);
      if (hit) {
        if (std::optional<DecisionValue> read = from_shared(stored)) {
          ++shared_hits_;
          // May be null, which is a valid cached answer and must not lead to a new computation.
          value = std::move(*read);
        } else {
          // Reached when the stored value does not have the expected shape.
          value = computed ? *computed : compute(text);
        }
      } else {
        value = computed ? *computed : compute(text);
      }
    } catch (const StoreFailed&) {
      degraded::count(engine_.degraded_counts, degraded::Kind::shared_compression_failures);
      value = computed ? *computed : compute(text);
    } catch (const StoreRefused& denied) {
      // Only unavailable content falls back to local work; every other refusal passes on to the
      // caller.
      if (denied.code() != "stored_content_unavailable") throw;
      degraded::count(engine_.degraded_counts, degraded::Kind::shared_compression_failures);
      value = computed ? *computed : compute(text);
    }
  }
  const std::size_t packed = value ? value->packed.size() : text.size();
  // Charges input and output: a 1000-byte text left unchanged counts twice, 1000 + 1000 + 128 =
  // 2128.
  engine_.store_result(key, value, static_cast<std::int64_t>(text.size() + packed) + kDecisionCharge);
  return value;
}

DecisionValue TextPass::compute(std::string_view text) {
  const double left_ms = (deadline_ - engine_.now()) * 1000.0;
  // The smaller of the configured budget and the time left, never below 1 ms. With 0.25 s left and
  // a budget of 400 the optimizer gets 250; with the deadline just passed it gets 1.
  optimizer_options_.budget_ms = std::max(1.0, std::min(options_.budget_ms, left_ms));
  optimizer::router::Result result = engine_.optimizer(text, optimizer_options_);
  const Json* reason = result.decision.find("reason");
  if (reason && reason->is_string()) {
    // Handled as a deferral too, so it is not cached as "not worth changing".
    if (reason->as_string() == "serialization_expansion") throw OptimizationDeferred("serialization expansion");
    if (transient(reason->as_string())) throw OptimizationDeferred();
  }
  if (!result.kind || result.kind->empty()) return nullptr;
  // Counted once here; every later turn that sends this decision reports
  // the same counts without the tokenizer.
  const std::size_t before = codec::tokens(text);
  const std::size_t after = codec::tokens(result.packed);
  return std::make_shared<const Decided>(
      Decided{std::move(result.packed), std::move(result.kind), before, after, std::nullopt});
}

// Replaces a long text by a form with hidden chunks, provided their originals can be fetched
// again. Each way out that does not succeed returns the optimizer's `value`, which may be null.
DecisionValue TextPass::offload(std::string_view text, DecisionValue value) {
  if (!offload_on_ || is_blocked(TOOL_OFFLOAD) || options_.fidelity != LOSSY_CODE || !elision_) return value;
  // The pattern test comes first, so code is turned away without running the tokenizer.
  if (codec::code_pattern().contains(text) || codec::tokens(text) < kOffloadMinTokens) return value;

  const ChunkContext* context = chunk_contexts().find(core::sha256_hex(text));
  std::optional<Offload> hidden;
  try {
    hidden = engine_.chunk_selection->select(text, context,
                                             gate("chunk_keep_threshold"), gate("chunk_min_hidden_tokens"),
                                             gate("chunk_keep_errors") != 0);
  } catch (const core::Rejected&) {
    return value;
  }
  if (!hidden) return value;
  if (value) {
    // Offload must beat the codec's envelope by more than the overhead, both
    // as text and as a JSON string.
    const double overhead = gate("elision_overhead_tokens");
    // The saving must exceed the overhead, not equal it. With an overhead of 40 and a packed form
    // of 500 tokens, a hidden form of 460 loses and one of 459 goes on to the JSON comparison.
    if (static_cast<double>(token_count(value->packed) - token_count(hidden->wire)) <= overhead) return value;
    if (static_cast<double>(token_count(core::dumps(Json(value->packed))) -
                            token_count(core::dumps(Json(hidden->wire)))) <= overhead) {
      return value;
    }
  }
  // Taken before the store call, so the lifetime reckoned from it cannot start later than the
  // storing itself.
  const double stored_at = engine_.now();
  std::vector<std::string> stored;
  try {
    stored = elision_->state->store_elisions(elision_->tenant, hidden->table, ELISION_TTL);
  } catch (const StoreRefused&) {
    degraded::count(engine_.degraded_counts, degraded::Kind::elision_store_failures);
    return value;
  } catch (const StoreFailed&) {
    degraded::count(engine_.degraded_counts, degraded::Kind::elision_store_failures);
    return value;
  }
  const std::set<std::string_view> recoverable(stored.begin(), stored.end());
  for (const auto& [handle, original] : hidden->table) {
    // One handle missing from the store's answer rejects the whole form, since the model could not
    // fetch that chunk back.
    if (!recoverable.contains(handle)) return value;
  }
  // `stored_at` makes `sticky` limit how long this form is reused.
  return std::make_shared<const Decided>(
      Decided{std::move(hidden->wire), std::string(TOOL_OFFLOAD), std::nullopt, std::nullopt, stored_at});
}

// Source text with a known path is either elided or sent unchanged; it never falls back to the
// optimizer.
DecisionValue TextPass::encode_source(std::string_view text, std::string_view path) {
  if (engine_.now() >= deadline_ || static_cast<std::int64_t>(text.size()) > options_.max_text_bytes) {
    return nullptr;
  }
  return elide_code(text, path);
}

const ChunkContexts& TextPass::chunk_contexts() {
  // Built on the first text that reaches chunk selection and kept afterwards. It reads the body as
  // it stood before any pass, not the one being rewritten.
  if (!chunk_contexts_) chunk_contexts_ = engine_.chunk_selection->contexts(*context_.client_body);
  return *chunk_contexts_;
}

bool TextPass::decodes_exactly(const Decided& value, std::string_view text) {
  // The decoding limit grows with the text: 1,000,000 characters allow 4,000,000, unless the fixed
  // minimum is higher.
  const auto limit = std::max<std::int64_t>(standalone::codec::MIN_VERIFICATION_LIMIT,
                                            4 * static_cast<std::int64_t>(core::text::length(text)));
  const Json decoded = codec::decode(core::strict_loads(value.packed), limit);
  return decoded.is_string() && decoded.as_string() == text;
}

}  // namespace brindlecoast::service::engine::detail
