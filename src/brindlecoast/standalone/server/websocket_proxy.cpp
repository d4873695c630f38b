// The WebSocket relay: one agent session, one upstream session, every
// message relayed both ways. The handshake is authorized and given its
// in-flight slot by the provider route's own stages (open_session, under
// HANDSHAKE_STAGES); each "response.create" is authorized, planned and
// admitted by them (admit_message, under MESSAGE_STAGES) and settled like an
// HTTP request.
//
// Nothing here cancels a WebSocket read, write or close: a running one
// accepts only a cancellation that leaves its stream unusable, and the
// session must still send its close codes. The two pumps run as tasks of
// their own that nobody cancels; each reads with one outstanding receive. A
// pump is stopped by closing the stream it reads (the upstream with 1000,
// the agent with the session's close code), and a watchdog timer, not a race
// against the read, applies the response and idle time-outs.

#include <algorithm>

#include <iostream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/websocket_client.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "brindlecoast/standalone/server/attempt.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"

namespace brindlecoast::standalone::server {

using core::Json;
using net::Request;
using net::Response;
using net::Task;
using storage::Denied;
using Clock = std::chrono::steady_clock;

namespace {

// The agent's session went away while the relay was sending to it.
class AgentGone : public core::Error {
 public:
  AgentGone() : core::Error("the agent's session went away") {}
};

// A response in flight past its time, or a session idle past its limit.
class RelayTimeout : public core::Error {
 public:
  RelayTimeout() : core::Error("the provider did not answer in time") {}
};

// An agent message larger than the configured body limit (hosted mode).
class MessageTooBig : public core::Error {
 public:
  MessageTooBig() : core::Error("message too big") {}
};

// The close code a failure that ended the session sends to the agent;
// nothing leaves the code as it is.
std::optional<int> close_code_for(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Denied&) {
    return 1008;
  } catch (const MessageTooBig&) {
    return 1009;
  } catch (const net::WebSocketError& error) {
    if (error.kind() != net::WebSocketError::Kind::Closed) return 1011;
    const int code = error.code();
    return code == 1005 || code == 1006 || code == 1015 ? 1011 : code;
  } catch (const RelayTimeout&) {
    return 1011;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_terminal(std::string_view type) {
  return type == "response.completed" || type == "response.failed" || type == "response.incomplete" ||
         type == "error";
}

std::vector<std::string> offered_protocols(const net::Headers& headers) {
  std::vector<std::string> protocols;
  const std::string header = headers.get("sec-websocket-protocol");
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    std::string_view part(header.data() + start, comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) protocols.emplace_back(part);
    start = comma + 1;
  }
  return protocols;
}

// How the handshake runs the provider route's stages through the intake: no
// front door (a draining application still lets a session in, and a
// handshake is never a root probe), no pre-check of the tenant, which each
// response start runs, the session's own slot and no body, and refusals
// left to the handshake's refusal.
constexpr StageOptions HANDSHAKE_STAGES{
    .front_door = false, .pre_check = false, .intake = Intake::session, .transport_replies = false};

// How a "response.create" runs the provider route's stages: no front door
// (the session was let in at its handshake, and a draining application lets
// it finish), the session's slot, the decoded event as the body, refusals and
// failures left to the session's close codes, and one attempt: the relay
// never retries.
constexpr StageOptions MESSAGE_STAGES{
    .front_door = false, .pre_check = true, .intake = Intake::message, .transport_replies = false, .retries = false};

net::Duration seconds(std::chrono::duration<double> value) {
  return std::chrono::duration_cast<net::Duration>(value);
}

struct InFlight {
  std::string id;
  service::usage::UsageObserver observer;
  core::JsonArray changes;
  double elapsed = 0;
  std::optional<Json> prices;
  Clock::time_point started;
};

// One session's state, shared by the handler, the pumps and the watchdog.
struct Relay {
  Relay(RequestContext reached, net::Executor executor, Request& opening)
      : context(reached), agent(opening.websocket), handshake(opening), changed(executor) {}

  const RequestContext context;
  std::shared_ptr<net::WebSocket> agent;
  std::unique_ptr<net::UpstreamWebSocket> upstream;
  // The handshake's request, whose path and headers every response start
  // is planned with; the handler outlives both pumps.
  Request& handshake;
  storage::TenantRecord tenant;
  int close_code = 1000;
  std::optional<InFlight> active;
  Clock::time_point last_activity = Clock::now();

  // The session is over once the first pump (or the watchdog) ended it;
  // `failure` is what ended it, when it failed.
  bool ended = false;
  std::exception_ptr failure;
  bool stopping = false;
  // Each pump is running, waiting in its one read, or done.
  bool provider_reading = false;
  bool provider_done = false;
  bool client_reading = false;
  bool client_done = false;
  net::Event changed;

  void end(std::exception_ptr why) {
    if (!ended) {
      ended = true;
      failure = why;
      if (why) {
        if (std::optional<int> code = close_code_for(why)) close_code = *code;
      }
    }
    changed.notify();
  }

  // ---- Settlement ---------------------------------------------------------------

  Task<void> settle(bool complete, int status = 200) {
    if (!active) co_return;
    InFlight record = std::move(*active);
    active.reset();
    const std::optional<service::usage::Usage> usage = record.observer.finish();
    storage::Store& db = context.store();
    const std::string tenant_id = tenant.id;
    const int attempt_status = complete ? status : 200;
    auto records = [&] {
      db.settle(record.id, tenant_id, final_attempt(attempt_status, usage, record.prices, complete),
                complete ? status : 499, Json(record.changes), record.elapsed * 1000.0);
    };
    co_await net::run_blocking(std::move(records));
  }

  // ---- Agent to provider -------------------------------------------------------------

  // A response start: one at a time; the route's stages authorize the
  // caller again (with the tenant's pre-check), plan the event and admit it,
  // unless the session ended while it was planned. Admission and the record
  // of the response in flight go together; then it is counted and sent.
  Task<void> start_response(Json event) {
    if (active) throw Denied(refusals::overlapping_websocket_response);
    std::optional<AdmittedMessage> admitted =
        co_await admit_message(context, handshake, std::move(event), MESSAGE_STAGES, stopping);
    if (!admitted) co_return;
    tenant = std::move(admitted->tenant);
    active.emplace(InFlight{std::move(admitted->identifier), service::usage::UsageObserver(admitted->provider),
                            std::move(admitted->changes), admitted->elapsed, std::move(admitted->prices),
                            Clock::now()});
    ++context.stats().requests;
    ++context.stats().upstream_attempts;
    changed.notify();  // the watchdog now measures the response
    net::WebSocketMessage start{true, std::move(admitted->text)};
    co_await upstream->send(std::move(start));
  }

  Task<void> from_agent(net::WebSocketMessage message) {
    const bool hosted = context.settings().hosted;
    if (hosted && message.data.size() > static_cast<std::size_t>(context.settings().max_body_bytes)) throw MessageTooBig();
    if (!message.text) {
      if (hosted) throw Denied(refusals::binary_requests_not_supported);
      co_await upstream->send(std::move(message));
      co_return;
    }
    std::optional<Json> decoded;
    try {
      decoded = core::strict_loads(message.data);
    } catch (const core::Rejected&) {
      // A text the strict reader refuses may still read as a response start
      // to a laxer reader upstream: the hosted service sends none on.
      if (hosted) throw Denied(refusals::invalid_websocket_message);
    }
    if (decoded && decoded->is_object()) {
      const Json* type = decoded->find("type");
      if (type && type->is_string() && type->as_string() == "response.create") {
        co_await start_response(std::move(*decoded));
        co_return;
      }
    }
    co_await upstream->send(std::move(message));
  }

  Task<void> to_provider() {
    std::exception_ptr why;
    try {
      while (!stopping) {
        provider_reading = true;
        changed.notify();
        std::optional<net::WebSocketMessage> message = co_await agent->receive();
        provider_reading = false;
        if (!message || stopping) break;
        co_await from_agent(std::move(*message));
      }
    } catch (...) {
      why = std::current_exception();
    }
    provider_reading = false;
    provider_done = true;
    end(why);
  }

  // ---- Provider to agent -------------------------------------------------------------

  Task<void> to_client() {
    std::exception_ptr why;
    try {
      while (!stopping) {
        client_reading = true;
        changed.notify();
        net::WebSocketMessage message = co_await upstream->receive();
        client_reading = false;
        if (stopping) break;
        last_activity = Clock::now();
        changed.notify();
        if (message.text && active) co_await observe(message.data);
        try {
          co_await agent->send(std::move(message));
        } catch (...) {
          if (net::is_cancellation(std::current_exception())) throw;
          throw AgentGone();
        }
      }
    } catch (...) {
      why = std::current_exception();
    }
    client_reading = false;
    client_done = true;
    end(why);
  }

  // One provider event of the response in flight; a terminal one settles it
  // before the agent sees it.
  Task<void> observe(const std::string& text) {
    std::string type;
    try {
      Json event = core::loads(text);
      if (!event.is_object()) co_return;
      active->observer.event(event);
      const Json* member = event.find("type");
      if (member && member->is_string()) type = member->as_string();
    } catch (const core::Rejected&) {
      co_return;
    }
    if (!is_terminal(type)) co_return;
    co_await settle(true, type == "error" || type == "response.failed" ? 502 : 200);
  }

  // ---- Time-outs ---------------------------------------------------------------------

  // A response in flight times out when the provider has been silent for
  // more than `timeout` since the later of its start and the provider's last
  // message, as the HTTP route counts between a reply's bytes: a model that
  // keeps streaming takes as long as it needs. Between responses the session
  // ends after `idle` without a provider message.
  Task<void> watchdog(net::Duration timeout, net::Duration idle) {
    const net::Duration wake = std::min<net::Duration>(timeout, std::chrono::seconds(30));
    auto silent_since = [&] { return active ? std::max(active->started, last_activity) : last_activity; };
    while (!ended) {
      Clock::time_point due = silent_since() + (active ? timeout : idle);
      net::Duration wait = std::min<net::Duration>(wake, due - Clock::now());
      co_await net::sleep_for(std::max<net::Duration>(wait, net::Duration::zero()) + std::chrono::milliseconds(1));
      if (ended) break;
      if (Clock::now() - silent_since() > (active ? timeout : idle)) end(std::make_exception_ptr(RelayTimeout()));
    }
  }

  // Until both pumps are done or waiting in their read.
  Task<void> quiet() {
    while (!((provider_done || provider_reading) && (client_done || client_reading))) co_await changed.wait();
  }

  Task<void> both_done() {
    while (!(provider_done && client_done)) co_await changed.wait();
  }
};

Task<void> close_upstream(std::shared_ptr<Relay> relay) {
  if (relay->upstream) co_await relay->upstream->close(1000);
}

// The shielded end of a session: stop the pumps, settle what is in flight,
// close the agent, count down, give the slot back.
Task<void> clean_up(std::shared_ptr<Relay> relay, Duties duties, bool pumps) {
  Relay& r = *relay;
  r.stopping = true;
  std::exception_ptr failure;
  if (pumps) {
    // The upstream closes with 1000, which ends to_client's read; the agent
    // is closed only after to_client's last write.
    net::Executor executor = co_await net::current_executor();
    net::spawn(executor, close_upstream(relay), [](std::exception_ptr error) {
      // The close itself never fails; what does is worth a line.
      std::cerr << "pelmora: closing a WebSocket session's upstream failed: " << net::describe(error) << "\n"
                << std::flush;
    });
    co_await r.quiet();
  }
  try {
    co_await r.settle(false);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await r.agent->close(r.close_code);
  } catch (...) {
    // A session already closed or gone.
  }
  if (pumps) co_await r.both_done();
  duties.release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Task<Response> Application::websocket_proxy(Request& request) {
  const RequestContext context(*this);
  // The route's stages open the session: a caller that is refused, or a
  // hosted session on any path but the Responses API's, is closed with 1008
  // before acceptance; then, with no in-flight slot within 0.1 s, with 1013.
  OpenedSession opened;
  try {
    opened = co_await open_session(context, request, HANDSHAKE_STAGES);
  } catch (const Denied&) {
    co_return Response::websocket_refusal();  // close 1008 or 1013 before acceptance
  }
  // The session goes to the upstream URL in its WebSocket scheme, with the
  // offered subprotocols and the forwarded handshake headers.
  std::string uri = target(context.settings(), request.path, request.headers, request.query);
  if (uri.starts_with("https://")) {
    uri = "wss://" + uri.substr(8);
  } else {
    uri = "ws://" + uri.substr(std::min<std::size_t>(7, uri.size()));
  }
  net::WebSocketClientOptions options;
  options.subprotocols = offered_protocols(request.headers);
  options.headers = forward_headers(request.headers, true);
  options.max_message = static_cast<std::size_t>(context.settings().max_body_bytes);
  const net::Duration timeout = seconds(context.settings().timeout);
  options.open_timeout = std::min<net::Duration>(std::chrono::seconds(10), timeout);
  options.close_timeout = std::chrono::seconds(3);
  if (context.upstream()) options.ca_file = context.upstream()->options().ca_file;

  // From the slot on, the clean-up always runs.
  net::Executor executor = co_await net::current_executor();
  auto relay = std::make_shared<Relay>(context, executor, request);
  relay->tenant = std::move(opened.tenant);
  Duties duties(context, std::move(opened.slot));
  bool pumps = false;
  std::exception_ptr failure;
  try {
    // The upstream is connected first (its failure makes the close code
    // 1011); the agent is accepted with the subprotocol upstream chose.
    try {
      relay->upstream = co_await net::connect_websocket(uri, std::move(options));
    } catch (const net::WebSocketError&) {
      relay->close_code = 1011;
      throw;
    }
    net::Headers answer;
    std::optional<std::string> chosen = relay->upstream->subprotocol();
    co_await relay->agent->accept(std::move(answer), std::move(chosen));
    ++context.stats().websocket_sessions;
    // The pumps run until the first ends; the watchdog watches the time.
    pumps = true;
    relay->last_activity = Clock::now();
    // A pump ends the session with whatever stops it, its own failures
    // included; one that escaped it ends the session the same way.
    net::spawn(
        executor, [relay]() -> Task<void> { co_await relay->to_provider(); },
        [relay](std::exception_ptr error) {
          relay->provider_reading = false;
          relay->provider_done = true;
          relay->end(std::move(error));
        });
    net::spawn(
        executor, [relay]() -> Task<void> { co_await relay->to_client(); },
        [relay](std::exception_ptr error) {
          relay->client_reading = false;
          relay->client_done = true;
          relay->end(std::move(error));
        });
    // The watchdog is cancelled once the session is over; any other failure
    // would leave the session without its time-outs, so it ends it.
    auto watch = std::make_shared<net::CancelSource>();
    net::spawn(
        executor,
        [relay, watch, timeout, idle = context.websocket_idle_limit()]() -> Task<void> {
          co_await watch->run(relay->watchdog(timeout, idle));
        },
        [relay](std::exception_ptr error) {
          if (!net::is_cancellation(error)) relay->end(std::move(error));
        });
    std::exception_ptr waiting;
    try {
      while (!relay->ended) co_await relay->changed.wait();
    } catch (...) {
      waiting = std::current_exception();
    }
    watch->cancel();
    if (waiting) std::rethrow_exception(waiting);
    if (relay->failure && !close_code_for(relay->failure)) failure = relay->failure;
  } catch (const net::WebSocketError&) {
  } catch (...) {
    failure = std::current_exception();
  }
  co_await net::continue_after_cancellation();
  try {
    co_await net::shielded(clean_up(relay, std::move(duties), pumps));
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure && !net::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return Response::websocket_refusal();  // answers the handshake only when it was never accepted
}

}  // namespace brindlecoast::standalone::server
