// The duties of a request, the streamed reply that relays and settles, the
// route's clean-up and the stream of an oversized request body.

#include <iostream>

#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/shared_cache.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/standalone/limit_trace.hpp"
#include "brindlecoast/standalone/server/reply.hpp"
#include "brindlecoast/standalone/server/attempt.hpp"

namespace brindlecoast::standalone::server {

using core::Json;
namespace usage = service::usage;

namespace {

class Remainder : public net::BodyStream {
 public:
  Remainder(std::vector<std::string> chunks, std::shared_ptr<net::BodyStream> stream)
      : chunks_(std::move(chunks)), stream_(std::move(stream)) {}

  net::Task<std::optional<std::string>> next() override {
    if (next_ < chunks_.size()) co_return std::move(chunks_[next_++]);
    if (done_) co_return std::nullopt;
    std::optional<std::string> chunk = co_await stream_->next();
    if (!chunk) done_ = true;
    co_return chunk;
  }
  bool finished() const noexcept override { return done_ || (next_ == chunks_.size() && stream_->finished()); }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::shared_ptr<net::BodyStream> stream_;
  bool done_ = false;
};

// The usage the reply showed, and the limit trace: off the loop (finishing
// the observation parses a whole JSON reply of up to a megabyte), on a
// worker before the store's writes.
std::optional<usage::Usage> observed(ProxyRequestState& state, const net::Headers& upstream_headers) {
  std::optional<usage::Usage> seen = state.finish_observation();
  const bool completed = state.reply().completed;
  const Json usage_json = completed && seen ? seen->json() : Json();
  limit_trace::record(state.accounting().provider, upstream_headers.items(), completed && seen ? &usage_json : nullptr,
                      state.accounting().model, state.forwarding().status_code);
  return seen;
}

// The settlement's records, in this order: the final attempt's row,
// complete only when the reply was relayed to its end and its usage is
// known, with the request's finish in the same transaction; the
// prompt-cache statistics after a complete 200 on a tenant with sessions;
// the response caches after a complete 200 that may be cached. A record
// that fails skips those after it; a store error of the statistics or of
// the shared cache only loses that record.
void settle_records(const RequestContext& context, ProxyRequestState& state, Duties& duties,
                    const std::optional<usage::Usage>& seen) {
  const std::int64_t status = state.forwarding().status_code;
  const ProxyRequestState::Planned& planned = state.planned();
  const ProxyRequestState::Reply& reply = state.reply();
  context.store().settle(state.identifier(), state.tenant().id,
                               final_attempt(status, seen, state.accounting().prices, reply.completed), status,
                               Json(planned.changes), planned.elapsed * 1000.0);
  duties.recorded = true;

  const std::shared_ptr<const service::config::TenantPolicy> typed = storage::policy_of(state.tenant());
  const service::config::Policy& policy = typed->fields();
  if (reply.completed && status == 200 && seen && context.settings().durable_state_enabled &&
      policy.sessions_enabled.on) {
    try {
      service::durable::of(context.store()).observe_cache(state.tenant().id, reply.optimizer_scope, seen->cached_input, seen->input);
    } catch (const service::sql::DatabaseError&) {
      context.stats().degraded.count(service::degraded::Kind::cache_observation_failures);
    } catch (const storage::Denied&) {
      context.stats().degraded.count(service::degraded::Kind::cache_observation_failures);
    }
  }
  const std::optional<std::string>& key = planned.response_cache_key;
  if (reply.completed && reply.cache_allowed && status == 200 && key && !key->empty()) {
    auto stored = std::make_shared<service::engine::StoredResponse>();
    stored->status = 200;
    for (const auto& [name, value] : reply.headers) {
      if (net::iequals(name, "content-type") || net::iequals(name, "content-encoding")) {
        stored->headers.emplace_back(name, value);
      }
    }
    stored->body = state.take_cache_copy();
    const std::int64_t ttl = policy.response_cache_ttl.exact().value_or(60);
    const std::int64_t charged = static_cast<std::int64_t>(stored->body.size()) + 256;
    const service::engine::ResponseValue entry = stored;
    context.engine().store_response(service::engine::key_of(Json(*key)), entry, charged,
                                            static_cast<double>(ttl));
    if (context.settings().durable_state_enabled && policy.shared_cache_enabled.on) {
      try {
        service::shared_cache::put(context.store(), state.tenant().id, *key, 200, stored->headers,
                                   stored->body, ttl);
      } catch (const service::sql::DatabaseError&) {
        context.stats().degraded.count(service::degraded::Kind::shared_cache_write_failures);
      } catch (const storage::Denied&) {
        context.stats().degraded.count(service::degraded::Kind::shared_cache_write_failures);
      }
    }
  }
}

}  // namespace

// ---- The request's state: the reply and the settlement ------------------------------

void ProxyRequestState::relayed(const std::string& chunk) {
  observe(chunk);
  if (!reply_.cache_allowed) return;
  if (reply_.cache_buffer.size() + chunk.size() <= CACHE_COPY_LIMIT) {
    reply_.cache_buffer += chunk;
  } else {
    reply_.cache_allowed = false;
    std::string().swap(reply_.cache_buffer);
  }
}

// What the settlement's store writes no longer need: the request's bodies
// and the reply's observer, freed on a worker before those writes.
void ProxyRequestState::release_request() noexcept {
  std::optional<Json> body = std::move(planned_.body);
  planned_.body.reset();
  std::string content = std::move(content_);
  std::vector<std::string> chunks = std::move(body_.chunks);
  std::optional<Json> original = std::move(planned_.facts.expand_original);
  planned_.facts.expand_original.reset();
  std::optional<usage::UsageObserver> observer = std::move(observer_);
  observer_.reset();
  core::JsonObject session_result = std::move(planned_.session_result);
  core::JsonObject shaped = std::move(shaped_);
  net::Headers headers = std::move(forwarding_.headers);
}

// A settled request's bodies, and the rest of what it holds that nothing
// reads after its settlement (the tenant's record with its whole policy,
// the usage observer, the headers both ways, the records' texts), are
// released where this runs (a worker): neither a large body's memory nor
// the many small blocks of a request are given back on the loop. The
// request's body stream stays: it belongs to the loop's connection.
void ProxyRequestState::release_all() noexcept {
  release_request();
  storage::TenantRecord tenant = std::move(tenant_);
  tenant_ = storage::TenantRecord();
  std::optional<Json> prices = std::move(accounting_.prices);
  accounting_.prices.reset();
  core::JsonArray changes = std::move(planned_.changes);
  net::Headers response_headers = std::move(reply_.headers);
  std::string cache_buffer = std::move(reply_.cache_buffer);
}

// ---- Duties -------------------------------------------------------------------

Duties::Duties(RequestContext context, net::Semaphore::Permit permit, service::host::TenantSlots::Slot share)
    : context_(context), permit_(std::move(permit)), share_(std::move(share)) {
  ++context.stats().active;
}

Duties::Duties(Duties&& other) noexcept
    : upstream(std::move(other.upstream)),
      admitted(other.admitted),
      recorded(other.recorded),
      probe(other.probe),
      probe_key(std::move(other.probe_key)),
      context_(std::exchange(other.context_, RequestContext())),
      permit_(std::move(other.permit_)),
      share_(std::move(other.share_)) {
  other.probe = 0;
}

Duties& Duties::operator=(Duties&& other) noexcept {
  if (this != &other) {
    if (held()) release();
    upstream = std::move(other.upstream);
    admitted = other.admitted;
    recorded = other.recorded;
    probe = other.probe;
    probe_key = std::move(other.probe_key);
    context_ = std::exchange(other.context_, RequestContext());
    permit_ = std::move(other.permit_);
    share_ = std::move(other.share_);
    other.probe = 0;
  }
  return *this;
}

Duties::~Duties() {
  // Only an abandoned request gets here still holding (its loop is going
  // away): the slot and the count at least must not leak.
  if (held()) release();
}

void Duties::close_upstream() noexcept {
  if (upstream) upstream->close();
  upstream.reset();
}

void Duties::release() noexcept {
  if (!context_) return;
  close_upstream();
  if (probe != 0) context_.circuit().release(probe_key, probe);
  probe = 0;
  --context_.stats().active;
  permit_.release();
  share_.release();
  context_ = RequestContext();
}

// ---- Settlement -------------------------------------------------------------------

net::Task<void> clean_up(std::shared_ptr<ProxyRequestState> state, Duties duties) {
  const RequestContext context = duties.context();
  // Counted in progress while it runs: the shut-down waits for it.
  const service::host::Context::Settlement settling = context.settlement();
  std::exception_ptr failure;
  try {
    duties.close_upstream();
    if (duties.admitted && !duties.recorded) {
      storage::Store& db = context.store();
      auto finish = [&db, &duties, state](net::Finish finished) {
        state->release_request();
        auto write = [&db, &duties, state] {
          db.finish(state->identifier(), state->tenant().id, state->forwarding().status_code,
                    Json(state->planned().changes), state->planned().elapsed * 1000.0);
          duties.recorded = true;
          state->release_all();
        };
        db.submit(state->tenant().id, std::move(write), std::move(finished));
      };
      try {
        co_await net::offload_finished(std::move(finish));
      } catch (...) {
        // The finish's batch lost its writes: the row is not finished.
        duties.recorded = false;
        throw;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The slot and the count go back even when the row could not be finished.
  duties.release();
  if (failure) std::rethrow_exception(failure);
}

net::Task<void> settle(std::shared_ptr<ProxyRequestState> state, Duties duties) {
  const RequestContext context = duties.context();
  // Counted in progress while it runs: the shut-down waits for it.
  const service::host::Context::Settlement settling = context.settlement();
  std::exception_ptr failure;
  try {
    // The upstream reply is closed first; its headers go to the trace.
    net::Headers upstream_headers;
    if (duties.upstream) upstream_headers = duties.upstream->headers;
    duties.close_upstream();
    // The records off the loop, in one hop: the reply's usage and the
    // bodies' release on the worker, the writes in the store's batch.
    auto records = [&context, state, &duties, &upstream_headers](net::Finish finish) {
      std::optional<usage::Usage> seen = observed(*state, upstream_headers);
      state->release_request();
      auto writes = [&context, state, &duties, seen = std::move(seen)] {
        settle_records(context, *state, duties, seen);
        state->release_all();
      };
      context.store().submit(state->tenant().id, std::move(writes), std::move(finish));
    };
    co_await net::offload_finished(std::move(records));
  } catch (...) {
    failure = std::current_exception();
    context.stats().degraded.count(service::degraded::Kind::settlement_failures);
  }
  // The slot and the count go back whatever failed.
  duties.release();
  if (failure) std::rethrow_exception(failure);
}

// ---- The streamed reply -------------------------------------------------------------

ClosingResponse::ClosingResponse(std::shared_ptr<ProxyRequestState> state, Duties duties, net::Executor executor)
    : state_(std::move(state)), duties_(std::move(duties)), executor_(std::move(executor)) {}

ClosingResponse::~ClosingResponse() {
  // Never served: settle anyway, unless the application is gone.
  if (!duties_.held()) return;
  if (duties_.context().closed()) return;
  net::spawn(executor_, settle(std::move(state_), std::move(duties_)), [](std::exception_ptr failure) {
    // Nobody awaits this settlement: its failure is reported here.
    std::cerr << "pelmora: the settlement of an unserved reply failed: " << net::describe(failure) << "\n"
              << std::flush;
  });
}

net::Task<std::optional<std::string>> ClosingResponse::next() {
  pulled_ = true;
  if (ended_ || !duties_.upstream) co_return std::nullopt;
  std::optional<std::string> chunk = co_await duties_.upstream->next();
  if (!chunk) {
    ended_ = true;
    state_->relayed_to_end();
    co_return std::nullopt;
  }
  state_->relayed(*chunk);
  co_return chunk;
}

bool ClosingResponse::ready() const noexcept { return ended_ || !duties_.upstream || duties_.upstream->ready(); }

bool ClosingResponse::at_end() const noexcept { return ended_ || !duties_.upstream || duties_.upstream->at_end(); }

net::Task<void> ClosingResponse::finish(bool complete) {
  co_await net::continue_after_cancellation();
  std::exception_ptr failure;
  if (complete && !pulled_) {
    // The client gets no body (HEAD, 204, 304): the reply is relayed to its
    // end all the same, so it settles as complete.
    try {
      while (co_await next()) {
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (duties_.held()) co_await net::shielded(settle(state_, std::move(duties_)));
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<net::BodyStream> remainder(std::vector<std::string> chunks, std::shared_ptr<net::BodyStream> stream) {
  return std::make_shared<Remainder>(std::move(chunks), std::move(stream));
}

bool retry_safe(const Json& body) noexcept {
  for (std::string_view name : {"tools", "previous_response_id", "conversation", "background"}) {
    if (truthy(body.find(name))) return false;
  }
  return true;
}

std::string output_shaped(const core::JsonObject& shaping) {
  std::string names;
  for (const auto& [name, value] : shaping) {
    if (!truthy(&value)) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  return names.empty() ? "none" : names;
}

}  // namespace brindlecoast::standalone::server
