// The provider route as a list of stages over one request's context:
// authorize, intake, plan, admit, cache, forward, hand over, and the
// settlement after whichever of them ended the request. A model request that
// arrives as a message of a WebSocket session runs the same list through the
// admission (admit_message), under the options route.hpp names.

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/shared_cache.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "brindlecoast/standalone/server/attempt.hpp"
#include "brindlecoast/standalone/server/retry_delay.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"

namespace brindlecoast::standalone::server {

using core::Json;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;
using storage::Denied;

namespace {

// The whole body did not arrive within its time limit.
class BodyTimeout : public core::Error {
 public:
  BodyTimeout() : core::Error("the request body did not arrive in time") {}
};

bool model_request(const Request& request) {
  if (request.method != "POST") return false;
  const std::string_view path = request.path;
  return path.ends_with("/responses") || path.ends_with("/messages") || path.ends_with("/chat/completions") ||
         path.find(":generateContent") != std::string_view::npos ||
         path.find(":streamGenerateContent") != std::string_view::npos;
}

bool service_endpoint(const Request& request) {
  const std::string_view path = request.path;
  if (request.method == "GET") {
    return path.starts_with("/v1/models") || path.starts_with("/v1/responses/") || path.starts_with("/responses/");
  }
  return request.method == "POST" && path == "/v1/messages/count_tokens";
}

bool root_probe(const Request& request) {
  return (request.method == "HEAD" || request.method == "GET") && (request.path.empty() || request.path == "/") &&
         request.query.empty() && !anthropic_credential(request.headers) && request.headers.get("authorization").empty();
}

// The request's URL as received: scheme, host, the routed path, the query.
std::string request_url(const Request& request) {
  std::string url;
  if (const auto host = request.headers.find("host")) url = "http://" + header_text(*host);
  url += request.path;
  if (!request.query.empty()) url += "?" + core::text::decode_utf8_replace(request.query);
  return url;
}

// A text of the request holds a lone surrogate: it has no UTF-8 form, a
// value error, never replaced.
[[noreturn]] void throw_no_utf8() { throw core::InvalidValue("a text of the request has no UTF-8 form"); }

// dumps() of a planned body as the bytes to send.
std::string checked_wire(std::string text) {
  if (core::text::has_surrogate(text)) throw_no_utf8();
  return text;
}

std::string wire_bytes(const Json& body) { return checked_wire(core::dumps(body)); }

// Runs `work` inline for a small body, else on a worker thread.
template <class F>
auto body_work(std::size_t bytes, F work) -> Task<std::invoke_result_t<F&>> {
  if (bytes <= INLINE_BODY_BYTES) co_return work();
  co_return co_await net::run_blocking(std::move(work));
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return core::dumps(value);
}

// How the route goes on after a stage.
enum class Next {
  // The next stage runs.
  Continue,
  // The reply is ready: the stages before the settlement are skipped.
  Reply,
  // The reply is ready and the request took nothing: nothing more runs.
  Stop,
};

// The expansion loop (or, after a committed loop declined, its fall-back)
// run as a task of its own, so that a streaming client can be given its
// reply's head and keep-alives while it works. Loop thread only.
struct LoopRun {
  explicit LoopRun(net::Executor executor) : changed(std::move(executor)) {}

  net::CancelSource cancel;
  net::Event changed;
  bool done = false;
  // The loop's outcome once done: its reply or its decline, or what it threw.
  std::optional<Response> result;
  std::exception_ptr failure;
  // The outcome was taken by the route.
  bool taken = false;

  Task<void> until_done() {
    while (!done) co_await changed.wait();
  }
  // True when the loop is done within `limit`.
  Task<bool> done_within(net::Duration limit) {
    if (done) co_return true;
    co_return co_await net::within(limit, until_done());
  }
  // The outcome, taken once; rethrows what the loop threw.
  std::optional<Response> take() {
    taken = true;
    if (failure) std::rethrow_exception(failure);
    return std::move(result);
  }
  // Stops the loop, wherever it is, and waits for its end.
  Task<void> stop() {
    cancel.cancel();
    co_await until_done();
  }
};

// What a streaming client is sent in the reply committed before its loop
// ended, in the client's framing: a keep-alive its parser reads and ignores,
// and the provider's failure as the error event that ends a stream.
std::string loop_keepalive(service::dialect::Framing framing) {
  if (framing == service::dialect::Framing::message_events) {
    return service::tool_loop::_sse("ping", Json::object({{"type", "ping"}}));
  }
  return ": keep-alive\n\n";
}

// The Messages error type a status stands for, when the provider's own is
// not at hand.
std::string_view anthropic_error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 504: return "timeout_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

// `body` is the provider's error reply of `status` (or empty when the
// provider never answered): its error, as the event that ends a stream.
std::string loop_error_event(service::dialect::Framing framing, int status, std::string_view body,
                             std::string_view fallback_message) {
  std::optional<Json> error;
  try {
    Json parsed = core::strict_loads(core::text::decode_utf8_strict(body));
    if (parsed.is_object()) {
      if (const Json* inner = parsed.find("error"); inner && inner->is_object()) error = *inner;
    }
  } catch (const core::Rejected&) {
  }
  const std::string message = fallback_message.empty() ? "the provider answered " + std::to_string(status)
                                                       : std::string(fallback_message);
  if (framing == service::dialect::Framing::message_events) {
    JsonObject reported{{"type", Json(std::string(anthropic_error_type(status)))}, {"message", Json(message)}};
    if (error) {
      if (const Json* type = error->find("type"); type && type->is_string()) reported.set("type", *type);
      if (const Json* text = error->find("message"); text && text->is_string()) reported.set("message", *text);
    }
    return service::tool_loop::_sse("error", Json::object({{"type", "error"}, {"error", Json(std::move(reported))}}));
  }
  if (!error) {
    error = Json::object({{"message", Json(message)},
                          {"type", Json(status == 429 ? "rate_limit_exceeded" : "server_error")},
                          {"code", Json()}});
  }
  return service::tool_loop::_sse("", Json::object({{"error", std::move(*error)}}));
}

class CommittedLoop;

// One request on the provider route: the context every stage works on, and
// the list of stages that the route runs over it.
class ProviderRoute : public std::enable_shared_from_this<ProviderRoute> {
  friend class CommittedLoop;

 public:
  ProviderRoute(RequestContext context, Request& request, StageOptions options = ROUTE_STAGES)
      : context_(context), request_(request), options_(options), state_(std::make_shared<ProxyRequestState>()),
        s_(*state_) {}

  // The stages in their order until one has the reply, then the settlement
  // of what the request holds, whatever ended them.
  Task<Response> run() {
    std::exception_ptr failure;
    try {
      if (co_await run_stages(stages_.size()) == Next::Stop) co_return std::move(reply_);
    } catch (...) {
      failure = std::current_exception();
    }
    if (duties_.held() && !committed_) {
      // A cancelled task awaits nothing until it says it goes on, and it
      // must say so here: a child task it awaited first would end at once.
      co_await net::continue_after_cancellation();
      try {
        co_await net::shielded(settle());
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(reply_);
  }

  // The opening of a session: the authorization and the intake, which
  // takes the session's slot.
  Task<OpenedSession> run_opening() {
    co_await run_stages(OPENED);
    co_return OpenedSession{std::move(caller_.tenant), std::move(session_slot_)};
  }

  // A model request that arrived decoded as a message of a session: the
  // stages through the admission. The session holds the slot, so nothing
  // here is owed a settlement but the admitted row, which is the session's.
  // Nothing when `ended` became true while the request was planned.
  Task<std::optional<AdmittedMessage>> run_message(Json body, const bool& ended) {
    message_body_ = std::move(body);
    ended_ = &ended;
    if (co_await run_stages(ADMITTED) != Next::Continue) co_return std::nullopt;
    AdmittedMessage admitted = s_.admitted_message();
    co_return admitted;
  }

 private:
  using Step = Task<Next> (ProviderRoute::*)();
  using Now = Next (ProviderRoute::*)();
  // A stage awaits (`run`), or it completes at once (`at_once`): awaiting a
  // task is a point at which a cancelled request stops, and a stage that
  // needs none must not add one.
  struct Stage {
    Step run = nullptr;
    Now at_once = nullptr;
    // The stage's transport errors become the route's own replies.
    bool transport = false;
  };
  static const std::array<Stage, 7> stages_;
  // The list's prefixes through the intake (authorize, intake), and
  // through the admission (authorize, intake, plan, admit).
  static constexpr std::size_t OPENED = 2;
  static constexpr std::size_t ADMITTED = 4;

  // The first `count` stages in their order, until one has the reply or
  // stops the request.
  Task<Next> run_stages(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const Stage& stage = stages_[i];
      Next next = Next::Continue;
      if (stage.at_once) {
        next = (this->*stage.at_once)();
      } else if (stage.transport && options_.transport_replies) {
        next = co_await guarded(stage.run);
      } else {
        next = co_await (this->*stage.run)();
      }
      if (next != Next::Continue) co_return next;
    }
    co_return Next::Continue;
  }

  // Transport errors become replies: the body not read within its time
  // limit 408 "request_timeout"; a time-out of the upstream client 504
  // "upstream_timeout" and any other failure of it 502
  // "upstream_connection_error", these two a breaker failure for the scope
  // and the status the row is finished with. None of these replies carries
  // a proxy header.
  Task<Next> guarded(Step step) {
    std::optional<net::UpstreamError> transport;
    try {
      co_return co_await (this->*step)();
    } catch (const BodyTimeout&) {
      reply_ = Response::error(408, "request_timeout");
      co_return Next::Reply;
    } catch (const net::UpstreamError& failure) {
      transport = failure;
    }
    ensure_scope();
    context_.circuit().outcome(s_.planned().scope, false);
    s_.status_as(transport->is_timeout() ? 504 : 502);
    reply_ = Response::error(s_.forwarding().status_code,
                             transport->is_timeout() ? "upstream_timeout" : "upstream_connection_error");
    co_return Next::Reply;
  }

  // ---- The stages --------------------------------------------------------------------

  // Authorize. A root probe (HEAD or GET of the root path without a query,
  // an Anthropic credential or an authorization header) is answered 200 with
  // an empty body at once, with nothing taken, even while draining. A
  // draining application refuses everything else with 503
  // "service_draining" before it knows the caller; then the caller is
  // authorized and the tenant's pre-check (request rate, concurrency) runs
  // off the loop, in the same worker call as the tenant's read. Their
  // refusals leave as they are. A message of a session has no front door:
  // it is authorized and pre-checked only; a session's handshake is only
  // authorized.
  Task<Next> authorize() {
    const RequestContext& context = context_;
    if (options_.front_door) {
      if (root_probe(request_)) co_return Next::Stop;
      if (!context.accepting()) throw Denied(refusals::service_draining);
    }
    storage::Store& db = context.store();
    TenantCheck preflight;
    if (options_.pre_check) preflight = [&db](const storage::TenantRecord& tenant) { db.preflight(tenant); };
    caller_ = co_await context_.authorization().authorize(request_.headers, "proxy", false, std::move(preflight));
    co_return Next::Continue;
  }

  // Intake. The request takes one of its tenant's slots first, waiting at
  // most 0.1 s while the tenant holds its max_inflight of them here (else
  // it is refused with 429 "tenant_concurrency_limit"), gets a fresh
  // identifier and a scope of provider "unknown" and model "", and its body
  // is read (see take_body) holding that slot alone: a slow body keeps its
  // own tenant waiting and nobody else. Then it waits at most 0.1 s for an
  // in-flight slot, else it is refused with 429 "proxy_overloaded" and
  // counted nowhere; from the slot on the settlement is owed, and it adds 1
  // to "active" and "requests". A message of a session takes nothing: its
  // session holds the slot, and its body is the decoded message. The
  // opening of a session takes that slot (see open_slot).
  Task<Next> intake() {
    if (options_.intake == Intake::message) {
      s_.take_caller(std::move(caller_.tenant), core::uuid4());
      co_return Next::Continue;
    }
    if (options_.intake == Intake::session) {
      co_await open_slot();
      co_return Next::Continue;
    }
    const RequestContext& context = context_;
    std::optional<service::host::TenantSlots::Slot> share =
        co_await context.tenant_slots().take(caller_.tenant, std::chrono::milliseconds(100));
    if (!share) throw Denied(core::Refusals::tenant_concurrency_limit);
    s_.take_caller(std::move(caller_.tenant), core::uuid4());
    executor_ = co_await net::current_executor();
    co_await take_body();
    std::optional<net::Semaphore::Permit> permit = co_await context.permits().acquire(std::chrono::milliseconds(100));
    if (!permit) throw Denied(refusals::proxy_overloaded);
    duties_ = Duties(context_, std::move(*permit), std::move(*share));
    ++context.stats().requests;
    co_return Next::Continue;
  }

  // A session's slot, for as long as the session lasts: a hosted session
  // opens on the Responses API's path alone, refused with 404
  // "endpoint_not_enabled" before it waits; then it waits at most 0.1 s
  // for an in-flight slot, else it is refused with 429 "proxy_overloaded".
  // The session counts itself in "active" once it goes on with the slot.
  Task<void> open_slot() {
    if (context_.settings().hosted && !std::string_view(request_.path).ends_with("/responses")) {
      throw Denied(refusals::endpoint_not_enabled);
    }
    std::optional<net::Semaphore::Permit> permit = co_await context_.permits().acquire(std::chrono::milliseconds(100));
    if (!permit) throw Denied(refusals::proxy_overloaded);
    session_slot_ = std::move(*permit);
  }

  // Plan. A model request in identity encoding is parsed, planned, written
  // and judged (see plan_body). Its body failing to parse or plan (a value,
  // type or depth error) makes it pass through as received in local mode
  // and is refused with 400 "invalid_provider_request" hosted; planning's
  // own refusals leave as they are. A message is planned as it came (see
  // plan_message).
  Task<Next> plan() {
    if (options_.intake == Intake::message) {
      co_await plan_message();
      co_return Next::Continue;
    }
    if (parse_) {
      try {
        co_await plan_body();
      } catch (const core::Rejected&) {
        if (context_.settings().hosted) throw Denied(refusals::invalid_provider_request);
      }
    }
    ensure_scope();
    co_return Next::Continue;
  }

  // A request that planning did not scope has the intake's: provider
  // "unknown", model "". It is made when first needed, so that a planned
  // request never pays for that digest.
  void ensure_scope() {
    if (!s_.planned().scope.empty()) return;
    s_.scope_as(service::engine::Engine::scope(Json(s_.tenant().id), Json("unknown"), Json(""),
                                               scope_headers(request_.headers)));
  }

  // Admit. The store admits the request under the tenant's budgets, off
  // the loop: the token estimate is reserved once for every attempt the
  // request may make (max_retries + 1; one the expansion loop serves may
  // also make its rounds and one more, and its reserved cost grows by the
  // same share), the reserved cost as planned. From then on the request
  // row is owed its finish. A request sent once reserves its estimate once;
  // a message whose session ended while it was planned is not admitted.
  Task<Next> admit() {
    if (ended_ && *ended_) co_return Next::Stop;
    std::int64_t multiplier = options_.retries ? context_.settings().max_retries + 1 : 1;
    if (s_.planned().facts.expand_loop) {
      const std::int64_t loop = expand_rounds() + 1;
      if (const std::optional<std::int64_t>& reserved = s_.accounting().reserved) {
        s_.reserve(core::arith::mul(*reserved / multiplier, multiplier + loop)
                       .value_or(std::numeric_limits<std::int64_t>::max()));
      }
      multiplier += loop;
    }
    // An overflowing estimate reserves the most there is, whatever its sign.
    const std::int64_t reserved_tokens =
        core::arith::mul(s_.accounting().estimated, multiplier).value_or(std::numeric_limits<std::int64_t>::max());
    storage::Store& db = context_.store();
    Duties& duties = duties_;
    auto admission = [&db, &duties, state = state_, reserved_tokens] {
      const ProxyRequestState::Accounting& accounting = state->accounting();
      db.admit(state->tenant().id, state->identifier(), service::dialect::name(accounting.provider), accounting.model,
               reserved_tokens, accounting.reserved, &state->tenant_for_admission());
      duties.admitted = true;
    };
    std::string tenant = s_.tenant().id;
    try {
      co_await committed(db, std::move(tenant), std::move(admission));
    } catch (...) {
      // The admission's batch lost its writes: there is no row to finish.
      duties_.admitted = false;
      throw;
    }
    co_return Next::Continue;
  }

  // Cache. A request with a response-cache key is answered from the
  // response caches when they hold its reply (see cached): the row is
  // finished as a hit with the cached status.
  Task<Next> cache() {
    if (!s_.planned().response_cache_key) co_return Next::Continue;
    std::optional<Response> hit = co_await cached();
    if (!hit) co_return Next::Continue;
    reply_ = std::move(*hit);
    co_return Next::Reply;
  }

  // Forward. The upstream headers and URL (a codex request without
  // chatgpt-account-id is sent with the account its sign-in names), the
  // breaker's admission for the scope (503 "upstream_circuit_open" while it
  // is open, the row finished with 502), the expansion loop when planning
  // offered its tool (its reply is the request's, its row settled by it; a
  // loop that declines sends the original body instead, without changes),
  // then the attempts (see attempts). The kept reply stays unread for the
  // hand-over.
  Task<Next> forward() {
    net::Headers headers = forward_headers(request_.headers);
    std::string uri = target(context_.settings(), request_.path, request_.headers, request_.query);
    if (s_.accounting().provider == service::dialect::Provider::codex &&
        request_.headers.get("chatgpt-account-id").empty()) {
      if (std::optional<std::string> account = chatgpt_account(request_.headers)) {
        headers.set("chatgpt-account-id", *account);
      }
    }
    s_.address(std::move(headers), std::move(uri));
    const std::string& scope = s_.planned().scope;
    duties_.probe = context_.circuit().admit(scope);
    duties_.probe_key = scope;
    if (s_.planned().facts.expand_loop) {
      std::optional<Response> looped = co_await expand();
      if (looped) {
        reply_ = std::move(*looped);
        co_return Next::Reply;
      }
    }
    co_await attempts();
    co_return Next::Continue;
  }

  // Hand over. The kept reply streams to the client from a ClosingResponse
  // with its status and the forwarded headers (see streamed_reply); the
  // settlement is the streamed reply's from here on.
  Next hand_over() {
    reply_ = streamed_reply();
    return Next::Reply;
  }

  // Settle. A request not handed over gives back what it holds however it
  // ended (a reply, a refusal, an error, the client gone), shielded from
  // cancellation: the open upstream reply is closed, an admitted row
  // finished with the last status (502 when no reply came), "active"
  // counted down and the slot freed. A failure of the settlement is the
  // request's when nothing failed before. A handed-over request is settled
  // by its streamed reply.
  Task<void> settle() { return clean_up(state_, std::move(duties_)); }

  // ---- Body intake and classification ------------------------------------------------

  Task<void> read_body() {
    const bool hosted = context_.settings().hosted;
    const auto limit = static_cast<std::size_t>(context_.settings().max_body_bytes);
    ProxyRequestState::Body& body = s_.reading();
    while (std::optional<std::string> chunk = co_await body.stream->next()) {
      body.size += chunk->size();
      body.chunks.push_back(std::move(*chunk));
      if (body.size > limit) {
        if (hosted) throw Denied(brindlecoast::service::components_api::refusals::request_too_large);
        body.oversized = true;
        break;
      }
    }
  }

  // The body is read within min(timeout, 30 s) for the whole read. Past
  // max_body_bytes a hosted request is refused with 413
  // "request_too_large" and a local one stops reading there, the rest
  // streamed unread. The provider comes from the path and headers, the
  // estimate is one token per three bytes. An oversized body passes
  // unparsed; a model request goes to planning unless it is content-encoded
  // (passed through locally, refused hosted with 415
  // "compressed_request_not_supported"); a service endpoint is accounted
  // under "service" at no estimate and no cost; anything else passes
  // through locally and is refused hosted with 404 "endpoint_not_enabled".
  Task<void> take_body() {
    s_.reading().stream = request_.body;
    const auto limit = std::chrono::duration_cast<net::Duration>(
        std::min<std::chrono::duration<double>>(context_.settings().timeout, std::chrono::seconds(30)));
    if (!co_await net::within(limit, read_body())) throw BodyTimeout();
    ProxyRequestState::Accounting accounting;
    accounting.provider = provider_for(request_.path, request_.headers);
    accounting.estimated = static_cast<std::int64_t>(s_.body_read().size / 3);
    s_.account(std::move(accounting));
    if (s_.body_read().oversized) co_return;  // content streams from remainder() at forwarding
    if (model_request(request_)) {
      const std::string encoding = net::ascii_lower(request_.headers.find("content-encoding").value_or("identity"));
      if (encoding != "identity") {
        s_.join_chunks();
        if (context_.settings().hosted) throw Denied(refusals::compressed_request_not_supported);
        co_return;
      }
      parse_ = true;
      co_return;
    }
    s_.join_chunks();
    if (service_endpoint(request_)) {
      ProxyRequestState::Accounting service;
      service.provider = service::dialect::Provider::service;
      service.reserved = 0;
      s_.account(std::move(service));
    } else if (context_.settings().hosted) {
      throw Denied(refusals::endpoint_not_enabled);
    }
  }

  // The body's text is parsed (it must be a JSON object) and planned:
  // provider, model, changes, optimizer seconds, estimate, reserved cost,
  // scope, prices and the facts the route acts on. The planned body is
  // written as the bytes to send, the request judged retry-safe, and given
  // its response-cache key when the caches may answer it. The chunks are
  // joined with the parse, which also writes the body's wire form and its
  // estimate for planning and looks for lone surrogates in it; all of that
  // runs off the loop for a large body, in one call. Writing the planned
  // body (with the key) takes another only when planning rewrote the body
  // without writing it (the optimizing branch writes what it leaves in its
  // own call) or the caches may answer it.
  Task<void> plan_body() {
    const std::size_t bytes = s_.body_read().size;
    struct Parsed {
      Json body;
      std::optional<Prewritten> written;
    };
    auto parse = [state = state_] {
      state->join_chunks();
      Parsed out{core::strict_loads_bytes(state->content()), std::nullopt};
      if (out.body.is_object()) {
        Prewritten written;
        written.wire = core::dumps(out.body);
        written.estimate = service::engine::input_estimate_of_wire(written.wire);
        written.surrogate = core::text::has_surrogate(written.wire);
        out.written = std::move(written);
      }
      return out;
    };
    Parsed parsed = co_await body_work(bytes, std::move(parse));
    if (!parsed.body.is_object()) throw core::InvalidValue("a request body must be a JSON object");
    Plan planned = co_await context_.prepare(std::move(parsed.body), request_.path, request_.headers, s_.tenant(),
                                         &s_.session_result_out(), bytes, &s_.facts_out(), std::move(parsed.written));
    s_.take_plan(planned);
    // dumps of the planned body (planning's own when it has one), the
    // response key over that same text, and the eligibility in one step.
    const bool cacheable = cache_eligible();
    std::string url = cacheable ? request_url(request_) : std::string();
    Json context;
    if (cacheable) {
      context = Json::object({{"policy", Json(s_.tenant().policy)},
                              {"fidelity", header_text(request_.headers.find("x-pelmora-fidelity").value_or("value_preserving"))},
                              {"source_revision", header_text(request_.headers.get("x-pelmora-source-revision"))}});
    }
    if (planned.wire && !cacheable) {
      // The text planning has (the parse's, or the optimizing branch's of
      // the body it left), already looked through: nothing is left to do
      // for it.
      if (planned.wire_surrogate) throw_no_utf8();
      s_.write_content(std::move(*planned.wire));
    } else {
      struct Written {
        std::string content;
        std::optional<std::string> key;
      };
      auto write = [state = state_, cacheable, url = std::move(url), context = std::move(context),
                    wire = std::move(planned.wire)]() mutable {
        Written out;
        out.content = wire ? checked_wire(std::move(*wire)) : wire_bytes(*state->planned().body);
        if (cacheable) {
          out.key = service::engine::Engine::response_key_of_wire(state->planned().scope, out.content, url, context);
        }
        return out;
      };
      Written written = co_await body_work(bytes, std::move(write));
      s_.write_content(std::move(written.content));
      s_.key_as(std::move(written.key));
    }
    s_.judge(retry_safe(*s_.planned().body), cacheable);
  }

  // A decoded message, planned for its tenant at the session's path and
  // headers: the plan goes into the state as plan_body takes it, and the
  // text to send is planning's own when it wrote one, else dumps of the
  // planned body.
  Task<void> plan_message() {
    Plan planned = co_await context_.prepare(std::move(message_body_), request_.path, request_.headers, s_.tenant());
    s_.take_plan(planned);
    s_.write_content(planned.wire ? std::move(*planned.wire) : core::dumps(*s_.planned().body));
  }

  // The response caches' conditions, in order.
  bool cache_eligible() const {
    const Json& body = *s_.planned().body;
    if (!storage::policy_of(s_.tenant())->fields().response_cache_enabled.truthy) return false;
    if (request_.headers.get("x-pelmora-cache") != "allow") return false;
    if (truthy(body.find("stream")) || truthy(body.find("tools"))) return false;
    for (std::string_view name : {"previous_response_id", "conversation", "background"}) {
      if (truthy(body.find(name))) return false;
    }
    const Json* temperature = body.find("temperature");
    if (temperature && !temperature->is_null() && !(temperature->is_int64() && temperature->as_int() == 0)) {
      return false;
    }
    if (request_.headers.get("cache-control").find("no-store") != std::string::npos) return false;
    return service::dialect::of(s_.accounting().provider).replies_cacheable;
  }

  // ---- The response caches -----------------------------------------------------------------

  Task<std::optional<Response>> cached() {
    const std::string& key = *s_.planned().response_cache_key;
    std::optional<service::engine::ResponseValue> entry =
        context_.engine().find_response(service::engine::key_of(Json(key)));
    if (context_.settings().durable_state_enabled &&
        storage::policy_of(s_.tenant())->fields().shared_cache_enabled.truthy) {
      storage::Store& db = context_.store();
      auto read = [&db, state = state_, key] { return service::shared_cache::get(db, state->tenant().id, key); };
      try {
        std::optional<service::shared_cache::Reply> shared = co_await net::run_blocking(std::move(read));
        entry.reset();
        if (shared) {
          auto stored = std::make_shared<service::engine::StoredResponse>();
          stored->status = static_cast<int>(shared->status);
          stored->headers = std::move(shared->headers);
          stored->body = std::move(shared->body);
          entry = stored;
        }
      } catch (const service::sql::DatabaseError&) {
        // A cache that cannot be read is a miss of the shared level: the
        // engine's answer stands.
        context_.stats().degraded.count(service::degraded::Kind::shared_cache_read_failures);
      } catch (const Denied&) {
        context_.stats().degraded.count(service::degraded::Kind::shared_cache_read_failures);
      } catch (const core::InvalidValue&) {
        context_.stats().degraded.count(service::degraded::Kind::shared_cache_read_failures);
      }
    }
    if (!entry || !*entry) co_return std::nullopt;
    const service::engine::StoredResponse& hit = **entry;
    storage::Store& db = context_.store();
    Duties& duties = duties_;
    const int status = hit.status;
    auto finish = [&db, &duties, state = state_, status] {
      const ProxyRequestState::Planned& planned = state->planned();
      db.finish(state->identifier(), state->tenant().id, status, Json(planned.changes), planned.elapsed * 1000.0, true);
      duties.recorded = true;
    };
    std::string tenant = s_.tenant().id;
    try {
      co_await committed(db, std::move(tenant), std::move(finish));
    } catch (...) {
      duties_.recorded = false;
      throw;
    }
    Response reply;
    reply.status = hit.status;
    for (const auto& [name, value] : hit.headers) reply.headers.set(name, value);
    reply.headers.set("x-pelmora-cache", "hit");
    reply.headers.set("x-pelmora-request-id", s_.identifier());
    reply.body = hit.body;
    co_return reply;
  }

  // ---- Forwarding ----------------------------------------------------------------------------

  // Attempt after attempt, each counted, signed for its provider mount
  // again, sent and told to the breaker. A retry-safe request that is not
  // oversized and is answered with a retryable status is tried again, at
  // most max_retries times: the failed attempt is recorded with its usage,
  // its reply closed, and the provider's retry delay waited. The kept
  // attempt's reply is in duties_.upstream, its observer in the state.
  Task<void> attempts() {
    const Json* mount = request_mount(context_.settings(), request_.headers);
    const auto max_retries = context_.settings().max_retries;
    const bool oversized = s_.body_read().oversized;
    const bool may_retry = s_.planned().retry_safe;
    for (std::int64_t attempt = 0;; ++attempt) {
      net::ClientRequest outgoing;
      outgoing.method = request_.method;
      outgoing.url = s_.forwarding().uri;
      outgoing.headers = s_.forwarding().headers;
      // The last attempt there can be takes the bytes; an attempt that may
      // be retried sends a copy.
      const bool last = !may_retry || attempt == max_retries;
      if (oversized) {
        outgoing.stream = s_.take_remainder();
      } else if (last) {
        outgoing.body = s_.take_content();
      } else {
        outgoing.body = s_.content();
      }
      duties_.close_upstream();
      Attempt sent = co_await attempt_upstream(context_.host(), std::move(outgoing), mount, s_.planned().scope,
                                               s_.accounting().provider, CountAttempt::BeforeSigning,
                                               ReplyCoding::AsSent);
      duties_.upstream = std::move(sent.reply);
      net::ClientResponse& upstream = *duties_.upstream;
      s_.answered(upstream.status, std::move(sent.observer));
      if (oversized || !may_retry || !retryable(upstream.status) || attempt == max_retries) break;
      co_await record_failed_attempt();
      const double delay = retry_delay(upstream.headers.find("retry-after"), attempt);
      duties_.close_upstream();
      co_await net::sleep_for(std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(delay)));
    }
  }

  // A retried attempt: its reply read only as far as the observer looks,
  // then recorded with its usage and cost.
  Task<void> record_failed_attempt() {
    net::ClientResponse& upstream = *duties_.upstream;
    while (!s_.observer_full()) {
      std::optional<std::string> chunk = co_await upstream.next();
      if (!chunk) break;
      s_.observe(*chunk);
    }
    storage::Store& db = context_.store();
    auto record = [&db, state = state_] {
      record_attempt(db, state->identifier(), state->tenant().id, state->forwarding().status_code,
                     state->finish_observation(), state->accounting().prices);
    };
    std::string tenant = s_.tenant().id;
    co_await committed(db, std::move(tenant), std::move(record));
  }

  // The tenant's round limit of the expansion loop.
  std::int64_t expand_rounds() const {
    const std::shared_ptr<const service::config::TenantPolicy> typed = storage::policy_of(s_.tenant());
    const Json* rounds = typed->tuning().find("expand_max_rounds");
    return rounds && rounds->is_int64() ? rounds->as_int() : 1;
  }

  // The server-side expansion loop, and the fall-back to the original
  // request when it declines. A client that streams on the Messages or
  // Chat Completions route and whose loop has not answered within
  // expand_commit_after() gets the committed reply instead (see
  // CommittedLoop): its head now, keep-alives while the loop works, then
  // what the loop or its fall-back answers. A request cut short while the
  // loop ran is finished with the status of the reply the loop read last.
  Task<std::optional<Response>> expand() {
    const ProxyRequestState::Planned& planned = s_.planned();
    const ProxyRequestState::Accounting& accounting = s_.accounting();
    const RequestFacts& facts = planned.facts;
    const service::dialect::Provider protocol = facts.expand_protocol.value_or(accounting.provider);
    const bool early = context_.has_expand_loop() && commits_early(protocol);
    Request* request = &request_;
    if (early) {
      // The committed reply may outlive the request the handler was given
      // (a reply dropped unserved): the loop reads a copy of its head.
      loop_request_.emplace(request_);
      loop_request_->body = net::body_of({});
      loop_request_->websocket = nullptr;
      request = &*loop_request_;
    }
    loop_call_.emplace(ExpandRequest{*request,
                                     s_.forwarding().uri,
                                     s_.forwarding().headers,
                                     planned.body ? *planned.body : empty_body_,
                                     protocol,
                                     accounting.model,
                                     accounting.prices,
                                     planned.scope,
                                     s_.tenant(),
                                     s_.identifier(),
                                     planned.changes,
                                     planned.elapsed,
                                     planned.response_cache_key,
                                     expand_rounds(),
                                     facts.expand_original
                                         ? service::engine::Engine::anchor_key(*facts.expand_original)
                                         : std::nullopt});
    std::optional<Response> result;
    if (context_.has_expand_loop()) {
      try {
        if (early) {
          auto run = std::make_shared<LoopRun>(executor_);
          start(run, &ProviderRoute::loop_into);
          std::exception_ptr stopped;
          try {
            if (!co_await run->done_within(context_.host().expand_commit_after())) co_return committed_reply(run);
          } catch (...) {
            stopped = std::current_exception();
          }
          if (stopped) {
            co_await net::continue_after_cancellation();
            co_await net::shielded(run->stop());
            std::rethrow_exception(stopped);
          }
          result = run->take();
        } else {
          result = co_await context_.expand_loop(*loop_call_);
        }
      } catch (...) {
        s_.status_as(loop_call_->status);
        throw;
      }
    }
    co_return co_await loop_outcome(std::move(result));
  }

  // The Messages and Chat Completions routes commit a streaming client's
  // reply early; a Responses client waits for the loop's head (Codex does).
  bool commits_early(service::dialect::Provider protocol) const {
    const Json* body = s_.planned().body ? &*s_.planned().body : nullptr;
    if (!body || !body->is_object() || !truthy(body->find("stream"))) return false;
    return service::dialect::of(protocol).framing != service::dialect::Framing::responses;
  }

  // `work` (the loop, or the fall-back after a committed loop declined) in
  // a task of its own, which holds the route until it ends.
  using RunWork = Task<void> (ProviderRoute::*)(std::shared_ptr<LoopRun>);
  void start(const std::shared_ptr<LoopRun>& run, RunWork work) {
    net::spawn(
        executor_,
        [self = shared_from_this(), run, work]() -> Task<void> {
          try {
            if (!run->cancel.cancelled()) co_await run->cancel.run(((*self).*work)(run));
          } catch (...) {
            run->failure = std::current_exception();
          }
          run->done = true;
          run->changed.notify();
        },
        [](std::exception_ptr) {});
  }

  Task<void> loop_into(std::shared_ptr<LoopRun> run) { run->result = co_await context_.expand_loop(*loop_call_); }
  // The original request, sent when a committed loop declined; its reply is
  // then streamed_reply()'s.
  Task<void> fall_back_into(std::shared_ptr<LoopRun>) {
    co_await loop_outcome(std::nullopt);
    co_await attempts();
  }

  // The reply whose head goes out before the loop ends; the route's duties
  // stay with the route, which the reply holds, and the reply settles them.
  Response committed_reply(std::shared_ptr<LoopRun> run);

  // The loop's outcome: its reply, the row settled by it; or its decline,
  // after which the original request goes, without changes.
  Task<std::optional<Response>> loop_outcome(std::optional<Response> result) {
    if (result) {
      duties_.recorded = true;
      s_.status_as(result->status);
      co_return result;
    }
    s_.restore_original();
    if (s_.planned().body) {
      auto write = [state = state_] { return wire_bytes(*state->planned().body); };
      s_.write_content(co_await body_work(s_.content().size(), std::move(write)));
    }
    s_.fall_back();
    co_return std::nullopt;
  }

  // A failure of the committed reply's loop or fall-back: a transport
  // failure is the breaker's and finishes the row with 504 or 502, as the
  // route's own replies do; anything else with 502.
  void failed_after_commit(const std::exception_ptr& failure) {
    int status = 502;
    try {
      std::rethrow_exception(failure);
    } catch (const net::UpstreamError& transport) {
      context_.circuit().outcome(s_.planned().scope, false);
      status = transport.is_timeout() ? 504 : 502;
    } catch (...) {
    }
    s_.status_as(status);
  }

  // ---- The reply -------------------------------------------------------------------------

  // The kept reply's headers as forwarded, without accept-encoding, with
  // the request id, the recovery fall-back, the session facts, the frozen
  // messages and the output shaping; a status of 400 or more counts in
  // "upstream_errors".
  Response streamed_reply() {
    net::ClientResponse& upstream = *duties_.upstream;
    net::Headers headers = forward_headers(upstream.headers);
    const JsonObject& session = s_.planned().session_result;
    if (s_.planned().facts.recovery_fallback) headers.set("x-pelmora-recovery-fallback", "original-request");
    headers.remove("accept-encoding");
    headers.set("x-pelmora-request-id", s_.identifier());
    for (std::string_view fact : {"state", "revision", "reused_messages", "storage_reason"}) {
      if (const Json* value = session.find(fact)) {
        std::string name = "x-pelmora-session-" + std::string(fact);
        std::replace(name.begin(), name.end(), '_', '-');
        headers.set(name, text_form(*value));
      }
    }
    if (const Json* frozen = session.find("cache_frozen_messages")) {
      headers.set("x-pelmora-cache-frozen-messages", text_form(*frozen));
    }
    JsonObject shaped;
    if (const Json* shaping = session.find("output_shaping")) {
      if (shaping->is_object()) shaped = shaping->as_object();
      headers.set("x-pelmora-output-shaped", output_shaped(shaped));
    }
    const int status = s_.forwarding().status_code;
    if (status >= 400) ++context_.stats().upstream_errors;
    s_.hand_over(headers, std::move(shaped));
    Response reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.stream = std::make_shared<ClosingResponse>(state_, std::move(duties_), executor_);
    return reply;
  }

 private:
  const RequestContext context_;
  Request& request_;
  const StageOptions options_;
  std::shared_ptr<ProxyRequestState> state_;
  ProxyRequestState& s_;
  // The caller until the intake moves its tenant into the state.
  Authorized caller_;
  // Held from the in-flight slot on, until the hand-over or the settlement.
  Duties duties_;
  // The slot a session's opening took, for the session to hold.
  net::Semaphore::Permit session_slot_;
  net::Executor executor_;
  // The body goes to planning.
  bool parse_ = false;
  // A message's decoded body, and its session's end.
  Json message_body_;
  const bool* ended_ = nullptr;
  Response reply_;
  // The expansion loop's arguments, for as long as the loop runs.
  std::optional<ExpandRequest> loop_call_;
  std::optional<Request> loop_request_;
  const Json empty_body_;
  // The reply went out before the loop ended: it settles the request.
  bool committed_ = false;
};

// The reply of a streaming client whose expansion loop outlasted
// expand_commit_after(): 200 with the event-stream type and the request id
// went out at once. While the loop works, a keep-alive at least every
// expand_keepalive_every(); then the loop's reply; when the loop declines,
// its fall-back's streamed reply with its retries. A provider failure after
// the head ends the stream with the client's error event, never as if the
// turn had been answered. A client that goes away stops the loop, which
// reads nothing more upstream and starts no further round; the request then
// settles as a client gone settles on the ordinary path.
class CommittedLoop : public net::BodyProducer {
 public:
  CommittedLoop(std::shared_ptr<ProviderRoute> route, std::shared_ptr<LoopRun> run)
      : route_(std::move(route)), run_(std::move(run)),
        framing_(service::dialect::of(route_->loop_call_->protocol).framing) {}

  ~CommittedLoop() override {
    // Never served: the loop is stopped and the request settled all the
    // same, unless the application is gone.
    if (settled_ || route_->context_.closed()) return;
    net::spawn(route_->executor_, finish_owned(route_, run_, relay_, falling_back_), [](std::exception_ptr failure) {
      std::cerr << "pelmora: the settlement of an unserved reply failed: " << net::describe(failure) << "\n"
                << std::flush;
    });
  }

  Task<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    if (relay_) co_return co_await relayed();
    for (;;) {
      // Keep-alives while the loop, or the fall-back after it, works.
      if (!run_->done && !co_await run_->done_within(route_->context_.host().expand_keepalive_every())) {
        co_return loop_keepalive(framing_);
      }
      std::optional<Response> result;
      std::exception_ptr failure;
      try {
        result = run_->take();
        if (result) result = co_await route_->loop_outcome(std::move(result));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (net::is_cancellation(failure)) std::rethrow_exception(failure);
        route_->failed_after_commit(failure);
        ended_ = true;
        co_return loop_error_event(framing_, route_->s_.forwarding().status_code, "",
                                   route_->s_.forwarding().status_code == 504 ? "the provider did not answer in time"
                                                                              : "the provider could not be reached");
      }
      if (result) {
        ended_ = true;
        if (result->status == 200) co_return std::move(result->body);
        co_return loop_error_event(framing_, result->status, result->body, "");
      }
      if (falling_back_) break;
      // The loop declined: the original request goes in a task of its own,
      // so that the keep-alives go on while it waits for its reply and its
      // retries.
      falling_back_ = true;
      run_ = std::make_shared<LoopRun>(route_->executor_);
      route_->start(run_, &ProviderRoute::fall_back_into);
    }
    // The fall-back's reply streams through, settled as the route's own.
    Response streamed = route_->streamed_reply();
    relay_ = std::move(streamed.stream);
    relay_status_ = streamed.status;
    co_return co_await relayed();
  }

  Task<void> finish(bool complete) override {
    settled_ = true;
    co_await net::continue_after_cancellation();
    co_await net::shielded(finish_owned(route_, run_, relay_, falling_back_, complete));
  }

 private:
  // The fall-back's reply: relayed as it comes when it is a 200; an error
  // status is read whole (its first 64 KiB kept) and sent as the error event.
  Task<std::optional<std::string>> relayed() {
    if (relay_status_ == 200) co_return co_await relay_->next();
    std::string body;
    while (std::optional<std::string> chunk = co_await relay_->next()) {
      if (body.size() < kErrorBodyBytes) body += chunk->substr(0, kErrorBodyBytes - body.size());
    }
    ended_ = true;
    co_return loop_error_event(framing_, relay_status_, body, "");
  }

  // Settles what the request holds: the fall-back's reply settles itself;
  // otherwise the loop or the fall-back is stopped, and the row (unless the
  // loop finished it) finished with the status of the reply the loop read
  // last, or the one the fall-back got.
  static Task<void> finish_owned(std::shared_ptr<ProviderRoute> route, std::shared_ptr<LoopRun> run,
                                 std::shared_ptr<net::BodyProducer> relay, bool falling_back, bool complete = false) {
    if (relay) {
      co_await relay->finish(complete);
      co_return;
    }
    if (!run->done) co_await run->stop();
    if (!run->taken && !falling_back) {
      if (run->result) {
        route->duties_.recorded = true;
      } else {
        route->s_.status_as(route->loop_call_->status);
      }
    }
    if (route->duties_.held()) co_await route->settle();
  }

  static constexpr std::size_t kErrorBodyBytes = 65'536;
  std::shared_ptr<ProviderRoute> route_;
  std::shared_ptr<LoopRun> run_;
  const service::dialect::Framing framing_;
  std::shared_ptr<net::BodyProducer> relay_;
  int relay_status_ = 200;
  // The loop declined: run_ is the fall-back's.
  bool falling_back_ = false;
  bool ended_ = false;
  bool settled_ = false;
};

Response ProviderRoute::committed_reply(std::shared_ptr<LoopRun> run) {
  committed_ = true;
  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "text/event-stream");
  reply.headers.set("x-pelmora-request-id", s_.identifier());
  reply.stream = std::make_shared<CommittedLoop>(shared_from_this(), std::move(run));
  return reply;
}

const std::array<ProviderRoute::Stage, 7> ProviderRoute::stages_ = {{
    {&ProviderRoute::authorize, nullptr, false},
    {&ProviderRoute::intake, nullptr, true},
    {&ProviderRoute::plan, nullptr, true},
    {&ProviderRoute::admit, nullptr, true},
    {&ProviderRoute::cache, nullptr, true},
    {&ProviderRoute::forward, nullptr, true},
    {nullptr, &ProviderRoute::hand_over, false},
}};

}  // namespace

// ---- The request's state: the steps of the route's stages ---------------------------

void ProxyRequestState::join_chunks() {
  if (body_.chunks.size() == 1) {
    content_ = std::move(body_.chunks.front());
  } else {
    content_.reserve(body_.size);
    for (const std::string& chunk : body_.chunks) content_ += chunk;
  }
  body_.chunks.clear();
}

std::shared_ptr<net::BodyStream> ProxyRequestState::take_remainder() {
  return remainder(std::move(body_.chunks), body_.stream);
}

void ProxyRequestState::take_plan(Plan& planned) {
  accounting_.provider = std::move(planned.provider);
  accounting_.model = std::move(planned.model);
  planned_.changes = std::move(planned.changes);
  planned_.elapsed = planned.elapsed;
  accounting_.estimated = planned.estimated;
  accounting_.reserved = planned.reserved;
  planned_.scope = std::move(planned.scope);
  accounting_.prices = std::move(planned.prices);
  planned_.body = std::move(planned.body);
}

void ProxyRequestState::restore_original() {
  std::optional<Json>& original = planned_.facts.expand_original;
  if (!original) return;
  planned_.body = std::move(*original);
  original.reset();
}

AdmittedMessage ProxyRequestState::admitted_message() {
  AdmittedMessage admitted;
  admitted.tenant = std::move(tenant_);
  admitted.identifier = std::move(identifier_);
  admitted.provider = accounting_.provider;
  admitted.model = std::move(accounting_.model);
  admitted.changes = std::move(planned_.changes);
  admitted.elapsed = planned_.elapsed;
  admitted.prices = std::move(accounting_.prices);
  admitted.text = std::move(content_);
  return admitted;
}

// Each route is shared: a reply committed before the expansion loop ended
// holds it until the reply settles.
Task<Response> Application::proxy(Request& request) {
  auto route = std::make_shared<ProviderRoute>(RequestContext(*this), request);
  co_return co_await route->run();
}

Task<OpenedSession> open_session(RequestContext context, Request& handshake, const StageOptions& options) {
  auto route = std::make_shared<ProviderRoute>(context, handshake, options);
  co_return co_await route->run_opening();
}

Task<std::optional<AdmittedMessage>> admit_message(RequestContext context, Request& handshake, Json body,
                                                   const StageOptions& options, const bool& ended) {
  auto route = std::make_shared<ProviderRoute>(context, handshake, options);
  co_return co_await route->run_message(std::move(body), ended);
}

}  // namespace brindlecoast::standalone::server
