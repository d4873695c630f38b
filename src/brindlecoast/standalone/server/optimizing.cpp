// The optimizing branch of prepare, its steps in their order.

#include "brindlecoast/standalone/server/optimizing.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/output_shaping.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "brindlecoast/standalone/prefix_trace.hpp"
#include "brindlecoast/standalone/server/request_context.hpp"

namespace brindlecoast::standalone::server {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using namespace optimizing;
namespace engine = service::engine;
namespace durable = service::durable;
using storage::Denied;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

JsonArray to_array(std::vector<Json>&& records) {
  JsonArray out;
  out.reserve(records.size());
  for (Json& record : records) out.push_back(std::move(record));
  return out;
}

// The protected tools' names, sorted and each once.
std::vector<std::string> protected_tools(const service::config::Policy& policy) {
  std::vector<std::string> out;
  for (const std::string& name : names(policy.protected_tools)) out.push_back(name);
  return out;
}

// The branch's own state for one request, shared with what the durable
// session calls back on the branch's thread.
struct Branch {
  bool use_session = false;
  std::optional<Json> storage_original;
  bool storage_bypassed = false;
  Blocked blocked;
  Clock::time_point start;
  Fidelity fidelity;
  // The tenant's policy revision: its tuning gates and pattern tables as it
  // resolved them.
  std::shared_ptr<const service::config::TenantPolicy> typed;
  JsonArray schema_changes;
  bool cache_mode = false;
  std::size_t freeze_before = 0;
  std::shared_ptr<prefix_trace::PrefixTrace> trace;
  prefix_trace::Fingerprint inbound;
  engine::ApplyOptions options;
  bool inject_expand = false;
  bool references_enabled = false;
  // The conversation is kept for the provider's cache between compactions:
  // nothing that went out before is revisited.
  bool settle_sent = false;
  // The body as the client sent it, when compaction replaced its history:
  // the person's latest words are read from it.
  std::optional<Json> words;
  // Why stale reads were held back on this request, when they were asked
  // for and could not run without touching earlier messages.
  std::optional<std::string_view> stale_held;
  // The engine's result: its body (absent: the body it was given), its
  // records and its answers from memory.
  std::optional<Json> rewritten;
  JsonArray changes;
  std::int64_t hits = 0;
  double elapsed = 0;
  // What this proxy or the session's launcher added to the request, in
  // tokens, and what it was.
  std::int64_t added = 0;
  std::vector<std::string_view> added_what;
};

class Optimizer {
 public:
  Optimizer(RequestContext context, Planning& p, Branch& b, const OptimizingServices& services)
      : context_(context), p_(p), b_(b), services_(services), policy_(*p.policy),
        fields_(p.typed->fields()), tenant_(p.tenant->id) {}

  // In this order: what reaches the engine depends on every step before it
  // (the recovery settlement reads the frozen prefix, compaction rewrites the
  // body the engine sees, and the tool advertisement, the shaping and the
  // trace look at the body the engine returned).
  void run() {
    entry();
    settle();
    freeze();
    settle_recovery(b_.fidelity, p_.body, p_.path, p_.provider, p_.headers, fields_, p_.lapse_carry,
                    context_.settings().durable_state_enabled, context_.settings().mcp_enabled);
    compact();
    engine_options();
    b_.references_enabled = references_enabled(b_.use_session, b_.fidelity, p_.headers, words_body(), fields_,
                                               static_cast<bool>(services_.references));
    run_engine();
    record_held();
    adopt();
    registered_tools();
    advertise();
    shape();
    count_additions();
    trace();
  }

 private:
  bool durable_enabled() const { return context_.settings().durable_state_enabled; }
  // The body whose latest words are the person's.
  const Json& words_body() const { return b_.words ? *b_.words : p_.body; }
  engine::DurablePair pair() const { return engine::DurablePair{&service::durable::of(context_.store()).engine_port(), tenant_}; }
  void report(std::string_view key, Json value) {
    if (p_.session_result) p_.session_result->set(std::string(key), std::move(value));
  }

  void entry() {
    // The copy that a storage bypass forwards: only the session road can
    // bypass, and whether it is taken is known already.
    b_.use_session = use_session(p_.headers, fields_, p_.mode, durable_enabled());
    if (b_.use_session) b_.storage_original = p_.body;
    // The store answers an empty set without the learning switch.
    if (fields_.learning_enabled.truthy) {
      for (std::string& name : context_.store().blocked_encodings(tenant_)) b_.blocked.insert(std::move(name));
    }
    b_.start = Clock::now();
  }

  void settle() {
    b_.fidelity = settle_fidelity(p_.headers, fields_, p_.mode, p_.lapse_carry, durable_enabled());
    b_.typed = p_.typed;
    const Rewrites chosen = rewrites(p_.headers, fields_, p_.mode, b_.fidelity, b_.blocked);
    b_.schema_changes = apply_rewrites(p_.body, chosen, p_.provider, fields_);
  }

  void freeze() {
    b_.cache_mode = cache_mode(p_.headers, fields_);
    if (b_.cache_mode && durable_enabled()) {
      std::optional<JsonObject> learned;
      try {
        learned = service::durable::of(context_.store()).cache_stats(tenant_, p_.scope);
      } catch (const service::sql::DatabaseError&) {
        learned.reset();
        context_.stats().degraded.count(service::degraded::Kind::cache_stats_read_failures);
      } catch (const Denied&) {
        learned.reset();
        context_.stats().degraded.count(service::degraded::Kind::cache_stats_read_failures);
      }
      const Json* cached = learned ? learned->find("cached_tokens") : nullptr;
      if (cached && cached->is_int64() && cached->as_int() > 0) {
        b_.freeze_before = freeze_before(p_.body, cached->as_int());
      }
    }
    if (b_.cache_mode) report("cache_frozen_messages", static_cast<std::int64_t>(b_.freeze_before));
    b_.trace = prefix_trace::trace();
    if (b_.trace) b_.inbound = prefix_trace::fingerprint(p_.body);
  }

  void compact() {
    if (!compaction_gate(p_.headers, p_.mode, b_.fidelity, b_.blocked, context_.settings().mcp_enabled, p_.body,
                         static_cast<bool>(services_.compact))) {
      return;
    }
    const CompactionLimits limits = compaction_limits(p_.path, p_.headers, b_.fidelity.recovery_provider, p_.lapse_carry);
    durable::DurableState* state = &service::durable::of(context_.store());
    const std::string tenant = tenant_;
    const OptimizingServices::Keep keep = [state, tenant](const engine::Elisions& table) {
      return state->store_elisions(tenant, table, service::compaction::HANDLE_TTL);
    };
    std::pair<std::optional<Json>, JsonArray> compacted;
    try {
      compacted = services_.compact(p_.body, p_.scope, limits, keep);
    } catch (const Denied& refusal) {
      // A passthrough tenant's conversation carried into compaction while
      // its policy enables none of the durable passes: the elision store
      // refuses the originals, and the request goes on uncompacted rather
      // than failing.
      if (!p_.lapse_carry || refusal.code() != "code_elision_disabled") throw;
      context_.stats().degraded.count(service::degraded::Kind::elision_store_failures);
      return;
    }
    if (compacted.first) {
      b_.words = std::move(p_.body);
      p_.body = std::move(*compacted.first);
    }
    const bool fresh = std::any_of(compacted.second.begin(), compacted.second.end(), [](const Json& record) {
      const Json* carried = record.is_object() ? record.find("carried") : nullptr;
      return !(carried && carried->is_bool() && carried->as_bool());
    });
    if (fresh) context_.engine().forget_recovered(p_.scope);
    // Between two compactions the provider reads the conversation from its
    // cache up to the newest turn, so what went out before goes out again
    // byte for byte; a new compaction rewrites the history from its head on
    // anyway, and only then may the lossy passes revisit what was sent.
    b_.settle_sent = !fresh;
    for (Json& record : compacted.second) b_.schema_changes.push_back(std::move(record));
  }

  void engine_options() {
    if (p_.facts && switch_on(p_.headers, "x-pelmora-expand-loop")) p_.facts->expand_original = p_.body;
    engine::ApplyOptions& o = b_.options;
    o.blocked.assign(b_.blocked.begin(), b_.blocked.end());
    o.protected_tools = protected_tools(fields_);
    o.fidelity = b_.fidelity.fidelity;
    o.offload_tools = b_.fidelity.offload_tools;
    o.budget_ms = static_cast<double>(context_.settings().optimizer_budget_ms.count());
    o.max_text_bytes = context_.settings().optimizer_max_text_bytes;
    if (b_.fidelity.elision) o.elision = pair();
    o.tuning = b_.typed->tuning();
    o.tables = b_.typed->tables();
    o.freeze_before = b_.freeze_before;
    o.settle_sent = b_.settle_sent;
    o.words = b_.words ? &*b_.words : nullptr;
    o.elide_code = fields_.code_elision_enabled.truthy;
    o.stale_reads = fields_.read_lifecycle_enabled.truthy;
    o.cold_history = cold_history(p_.headers, fields_, b_.fidelity.recovery_available);
    if (const auto hold = history_hold(b_.cache_mode, durable_enabled(), fields_, b_.use_session)) {
      if (o.stale_reads && b_.fidelity.fidelity == engine::LOSSY_CODE) b_.stale_held = hold;
      o.stale_reads = false;
      o.cold_history = false;
    }
    b_.inject_expand = inject_expand(b_.fidelity, p_.mode, p_.headers);
  }

  // Says, in the change list, that stale reads were held back, when the
  // request has reads they would have replaced.
  void record_held() {
    if (!b_.stale_held || b_.fidelity.compaction_only) return;
    const std::optional<engine::MessageList> list = engine::message_list(p_.body);
    if (!list) return;
    std::size_t held = 0;
    try {
      held = service::read_lifecycle::plan(*list->items, 0).size();
    } catch (const core::InvalidValue&) {
    } catch (const core::WrongType&) {
    } catch (const core::RecursionExhausted&) {
    }
    if (held > 0) b_.changes.push_back(held_record(engine::STALE_READ, *b_.stale_held, held));
  }

  void run_engine() {
    if (b_.fidelity.compaction_only) return;  // the body stands, no records
    if (b_.use_session) {
      session();
      return;
    }
    // Nothing after the engine reads the options on this road.
    engine::ApplyOptions options = std::move(b_.options);
    if (durable_enabled() && fields_.shared_cache_enabled.truthy) options.shared = pair();
    engine::ApplyResult result = context_.engine().apply(p_.body, p_.scope, options);
    b_.rewritten = std::move(result.body);
    b_.changes = to_array(std::move(result.changes));
    b_.hits = result.hits;
  }

  void session() {
    const std::optional<std::int64_t> revision = session_revision(p_.headers);
    durable::SessionOptions options;
    options.version = session_version(b_.blocked, policy_, b_.fidelity, p_.headers, b_.references_enabled);
    options.expected_revision = revision ? Json(*revision) : Json();
    options.force_reset =
        b_.fidelity.fidelity == engine::VERBATIM || codec::requires_verbatim_history(words_body());
    if (b_.references_enabled) options.postprocessor = postprocessor();
    durable::SessionResult result =
        service::durable::of(context_.store()).session_apply(tenant_, p_.scope, p_.body, delta_optimizer(), options);
    const Json* state = result.info.find("state");
    b_.storage_bypassed = state && state->is_string() && state->as_string() == "storage_bypass";
    if (!b_.storage_bypassed) {
      b_.rewritten = std::move(result.body);
      b_.changes = std::move(result.changes);
      b_.hits = result.hits;
      if (b_.options.elision) {
        if (std::optional<Json> placed =
                context_.engine().insert_recovered(*b_.rewritten, p_.body, p_.scope, *b_.options.elision)) {
          b_.rewritten = std::move(placed);
        }
      }
    } else {
      b_.rewritten = std::move(b_.storage_original);
      b_.changes.clear();
      b_.hits = 0;
      b_.schema_changes.clear();
      b_.inject_expand = false;
    }
    for (auto& [key, value] : result.info) report(key, std::move(value));
  }

  // The engine over the messages after the replayed prefix, on the session
  // call's own thread.
  durable::SessionOptimizer delta_optimizer() {
    return [this](const Json& value, std::size_t offset) {
      engine::ApplyOptions delta = b_.options;
      if (offset > 0) {
        delta.freeze_before = std::min(b_.freeze_before, offset);
        if (b_.cache_mode) report("cache_frozen_messages", static_cast<std::int64_t>(offset));
      }
      delta.start_index = offset;
      delta.insert_recovered = false;
      engine::ApplyResult result = context_.engine().apply(value, p_.scope, delta);
      // The session sends its stored prefix and counts its savings itself.
      const std::int64_t hits = result.hits;
      std::optional<Json> rewritten = std::move(result.body);
      return durable::SessionRewrite{std::move(rewritten), engine::changes_from(std::move(result), offset), hits};
    };
  }

  durable::SessionPostprocessor postprocessor() {
    return [this](Json value, std::size_t reused) {
      const double remaining = remaining_budget_ms(b_.options.budget_ms, seconds_since(b_.start));
      const std::size_t start_index = reused > 0 ? reused : b_.freeze_before;
      return services_.references(value, b_.options.protected_tools, start_index, remaining);
    };
  }

  void adopt() {
    JsonArray changes = std::move(b_.schema_changes);
    for (Json& record : b_.changes) changes.push_back(std::move(record));
    b_.changes = std::move(changes);
    b_.elapsed = seconds_since(b_.start);
    if (p_.mode == "optimize" && b_.rewritten) p_.body = std::move(*b_.rewritten);
    b_.rewritten.reset();
  }

  void advertise() {
    // The tool is offered only when this process runs the loop that answers
    // its calls; otherwise the model could call a tool nobody serves. It is
    // offered on every request of a conversation that asks for the loop,
    // from its first one on, handles or not: the tools open the prefix a
    // provider caches, so a tool joining mid-conversation would make the
    // whole cached conversation pay the cache-write price again. Its tokens
    // are a cost of each request it goes out with.
    if (!b_.inject_expand || !context_.has_expand_loop()) return;
    // A request that offers no tools of the client's is no agent's turn but
    // a side request (a title, a summary): it is offered the tool only when
    // it holds handles, as the tool is all it would cost there.
    const Json* tools = p_.body.is_object() ? p_.body.find("tools") : nullptr;
    const bool offers_tools = tools != nullptr && tools->is_array() && !tools->as_array().empty();
    if (!offers_tools && !service::tool_loop::needs_recovery(p_.body)) return;
    if (service::tool_loop::inject_tool_in_place(p_.body, b_.fidelity.recovery_provider)) {
      add("expansion_tool", static_cast<std::int64_t>(codec::tokens(core::dumps(p_.body.at("tools").as_array().back()))));
      if (p_.facts) {
        p_.facts->expand_loop = true;
        p_.facts->expand_protocol = b_.fidelity.recovery_provider;
      }
    }
  }

  void add(std::string_view what, std::int64_t tokens) {
    if (tokens <= 0) return;
    b_.added += tokens;
    b_.added_what.push_back(what);
  }

  // The recovery server that the client registered itself (the session
  // launcher's registration) lists its tools in every request, and the
  // client names them in its own texts too (a list of the tools it
  // defers). They go out as the client sent them, from the conversation's
  // first request on, so its tool list never changes; their tokens are a
  // cost of the request.
  void registered_tools() {
    if (p_.mode != "optimize" || !switch_on(p_.headers, "x-pelmora-recovery-mcp") ||
        !context_.settings().mcp_enabled) {
      return;
    }
    // On Responses paths the recovery protocol is Codex's.
    const bool responses = b_.fidelity.recovery_provider == service::dialect::Provider::codex;
    std::int64_t tokens = 0;
    for (const Json* tool : registered_recovery_tools(p_.body, responses)) {
      tokens += static_cast<std::int64_t>(codec::tokens(core::dumps(*tool)));
    }
    for (const std::string_view name : recovery_mentions(p_.body)) {
      tokens += static_cast<std::int64_t>(codec::tokens(std::string(name) + "\n"));
    }
    add("recovery_tools", tokens);
  }

  // Counted against the request's saving like a change that grew the
  // prompt: the provider reads every token added.
  void count_additions() {
    if (b_.added > 0) b_.changes.push_back(additions_record(b_.added, b_.added_what));
  }

  void shape() {
    namespace shaping = service::output_shaping;
    // A request that continues a response the provider keeps sends only its
    // newest items, and the provider appends them to the conversation it
    // holds: an instruction added to each would stay there once per request,
    // and a client that sends the whole conversation again (a resumed
    // session, a new connection) would part from what the provider holds at
    // the first of them, so the whole cached conversation would be written
    // again. The instruction goes with the request that starts the
    // conversation, which the continuations carry on.
    const std::int64_t level = continues_stored_response(p_.body) ? 0 : shaping_level(p_.headers, fields_);
    const bool effort = fields_.output_effort_clamp.truthy;
    if (b_.storage_bypassed || (level == 0 && !effort)) return;
    // Keyed by the conversation the request names, else by the client's own
    // history (a compacted head does not move the conversation to the other
    // arm): a conversation stays in one arm, also where some of its requests
    // (a warm-up, a continuation) hold no words of the person's.
    std::optional<std::string> named = named_conversation(p_.body);
    const std::string conversation =
        named ? std::move(*named) : shaping::conversation_key(words_body(), p_.scope);
    if (shaping::control_arm(conversation, fields_.output_shaping_holdout)) {
      b_.changes.push_back(shaping_control_record());
      return;
    }
    // The instruction goes to the tail of the system prompt: on the Messages
    // API the system member, counted as it goes out before and after;
    // elsewhere the text appended to an instruction message.
    const bool messages = service::dialect::of(p_.provider).api == service::dialect::Api::messages;
    const auto system_tokens = [this] {
      const Json* system = p_.body.find("system");
      return system ? static_cast<std::int64_t>(codec::tokens("\"system\":" + core::dumps(*system))) : 0;
    };
    const std::int64_t before = messages ? system_tokens() : 0;
    const shaping::Applied applied = shaping::shape_in_place(p_.body, p_.provider, level, effort, b_.typed->tables());
    if (!applied.verbosity && !applied.effort) return;
    if (applied.verbosity) {
      add("output_shaping",
          messages ? system_tokens() - before
                   : static_cast<std::int64_t>(codec::tokens(core::dumps(
                         Json("\n\n" + service::output_shaping::steering_block(level, b_.typed->tables()))))));
    }
    b_.changes.push_back(shaping_record(level, applied));
    report("output_shaping", applied.json());
  }

  void trace() {
    if (!b_.trace) return;
    b_.trace->record(service::output_shaping::conversation_key(words_body(), p_.scope), b_.inbound,
                     prefix_trace::fingerprint(p_.body), p_.model, prefix_trace::cache_ttl(p_.body));
  }

  const RequestContext context_;
  Planning& p_;
  Branch& b_;
  const OptimizingServices& services_;
  const JsonObject& policy_;  // as stored: the session version digests it
  const service::config::Policy& fields_;
  const std::string tenant_;
};

}  // namespace

namespace {

// The body the branch leaves, written as the bytes to send while the
// branch's worker call still runs: the route would otherwise take another
// call (or loop time) to write it. A body that cannot be written is left
// for the route, which fails on it as for any other body.
void write_left_body(Planning& p) {
  try {
    p.wire = core::dumps(p.body);
  } catch (const core::Rejected&) {
    p.wire.reset();
    return;
  }
  p.wire_surrogate = core::text::has_surrogate(*p.wire);
}

net::Task<void> run_branch(RequestContext context, std::shared_ptr<Planning> planning,
                           std::shared_ptr<const OptimizingServices> services) {
  auto branch = std::make_shared<Branch>();
  // Named before the await: GCC 12 mishandles a lambda temporary in a full
  // expression that suspends.
  auto work = [context, planning, branch, services] {
    Optimizer(context, *planning, *branch, *services).run();
    write_left_body(*planning);
  };
  co_await net::run_blocking(std::move(work));
  // The statistics change only on the loop.
  context.stats().optimizer_seconds += branch->elapsed;
  context.stats().compression_cache_hits += branch->hits;
  count_changes(context.stats(), branch->changes);
  planning->changes = std::move(branch->changes);
  planning->elapsed = branch->elapsed;
}

}  // namespace

OptimizingBranch optimizing_branch(OptimizingServices services) {
  auto shared = std::make_shared<const OptimizingServices>(std::move(services));
  return [shared](RequestContext context, std::shared_ptr<Planning> planning) {
    return run_branch(context, std::move(planning), shared);
  };
}

}  // namespace brindlecoast::standalone::server
