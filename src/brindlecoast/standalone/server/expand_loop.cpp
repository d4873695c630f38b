// The server-side expansion loop: the model's calls of the private expansion
// tool answered from the elision store, round after round, before the client
// sees a reply.

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/standalone/limit_trace.hpp"
#include "brindlecoast/standalone/server/route.hpp"
#include "brindlecoast/standalone/server/attempt.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"

namespace brindlecoast::standalone::server {

using core::Json;
using core::JsonObject;
namespace tool_loop = service::tool_loop;
namespace usage = service::usage;

namespace {

// The recovered-text limit when the policy sets none.
constexpr std::int64_t kRecoveryMaxBytes = 262'144;

// Closes a reply however the round ends.
struct Closing {
  net::ClientResponse* reply;
  ~Closing() {
    if (reply) reply->close();
  }
};

// A reply that arrived content-encoded although "identity" was asked for.
bool encoded(const net::Headers& headers) {
  const std::string coding = net::ascii_lower(headers.get("content-encoding"));
  return !coding.empty() && coding != "identity";
}

}  // namespace

net::Task<std::optional<net::Response>> run_expand_loop(RequestContext context, ExpandRequest& call) {
  // Every round asks for the reply as a stream and reads it to its end: a
  // provider that writes for minutes keeps sending events, so the upstream
  // time-out counts from its last event, never from the round's start. The
  // events are built into the whole reply the rounds parse; a Responses
  // reply that fails in any round falls back to the original.
  const service::dialect::Framing framing = service::dialect::of(call.protocol).framing;
  const bool responses = framing == service::dialect::Framing::responses;
  const bool chat = framing == service::dialect::Framing::chat_chunks;
  const bool wants_stream = truthy(call.body.find("stream"));
  // The usage report a streaming Chat client asked for; the rounds ask for
  // it whatever the client did.
  const Json* stream_options = call.body.is_object() ? call.body.find("stream_options") : nullptr;
  const bool wants_usage =
      wants_stream && stream_options && stream_options->is_object() && truthy(stream_options->find("include_usage"));
  Json current = call.body;
  if (current.is_object()) {
    JsonObject& members = current.as_object();
    members.set("stream", Json(true));
    if (chat) {
      Json options = stream_options && stream_options->is_object() ? *stream_options : Json(JsonObject());
      options.as_object().set("include_usage", Json(true));
      members.set("stream_options", std::move(options));
    }
  }
  const Json* mount = request_mount(context.settings(), call.request.headers);
  const auto limit = static_cast<std::size_t>(context.settings().max_body_bytes);
  std::int64_t recovery_max = kRecoveryMaxBytes;
  const std::shared_ptr<const service::config::TenantPolicy> typed = storage::policy_of(call.tenant);
  if (const auto policy_limit = typed->fields().recovery_max_bytes.exact()) recovery_max = *policy_limit;
  int final_status = 502;
  std::string final_body;
  std::string final_ctype = "application/json";
  std::int64_t rounds = 0;
  std::int64_t recovered = 0;
  // The last reply kept still carries expansion calls: it never reaches the
  // client (they are the proxy's own tool, unknown to it).
  bool private_calls = false;
  storage::Store& db = context.store();
  // The provider's prompt-cache report on the request as planned (round 0):
  // the next turn of the conversation starts from that request's prefix,
  // not from the continuations, which the client never sees.
  std::optional<usage::Usage> planned_usage;

  for (std::int64_t round = 0; round <= call.max_rounds; ++round) {
    rounds = round + 1;
    net::ClientRequest outgoing;
    outgoing.method = call.request.method;
    outgoing.url = call.uri;
    outgoing.headers = call.headers;
    outgoing.body = core::dumps(current);
    std::optional<Attempt> sent;
    try {
      sent = co_await attempt_upstream(context.host(), std::move(outgoing), mount, call.scope, call.protocol,
                                       CountAttempt::AfterSigning, ReplyCoding::Identity);
    } catch (const net::UpstreamError&) {
      if (round == 0 || responses) co_return std::nullopt;
      context.circuit().outcome(call.scope, false);
      break;
    }
    std::unique_ptr<net::ClientResponse> reply = std::move(sent->reply);
    Closing closing{reply.get()};
    const int status = reply->status;
    usage::UsageObserver& observer = sent->observer;
    call.status = status;
    std::string raw;
    bool too_big = false;
    // A reply whose body breaks off is a transport failure of its round.
    bool broken = false;
    // The client went away while the round was read: its attempt is
    // recorded as cut short, and no further round starts.
    std::exception_ptr gone;
    try {
      while (std::optional<std::string> chunk = co_await reply->next()) {
        observer.feed(*chunk);
        if (raw.size() + chunk->size() <= limit) {
          raw += *chunk;
        } else {
          raw.clear();
          too_big = true;
          break;
        }
      }
    } catch (const net::UpstreamError&) {
      broken = true;
    } catch (...) {
      if (!net::is_cancellation(std::current_exception())) throw;
      gone = std::current_exception();
    }
    if (gone) {
      reply->close();
      co_await net::continue_after_cancellation();
      const std::optional<usage::Usage> seen = observer.finish();
      auto attempt = [&] { record_attempt(db, call.identifier, call.tenant.id, status, seen, call.prices, false); };
      co_await net::shielded(net::offload(std::move(attempt)));
      std::rethrow_exception(gone);
    }
    if (broken) {
      if (round == 0 || responses) co_return std::nullopt;
      context.circuit().outcome(call.scope, false);
      break;
    }
    std::string content_type = reply->headers.get("content-type");
    if (content_type.empty()) content_type = "application/json";
    const bool compressed = encoded(reply->headers);
    const net::Headers reply_headers = reply->headers;
    reply->close();
    const std::optional<usage::Usage> seen = observer.finish();
    const Json usage_json = seen ? seen->json() : Json();
    limit_trace::record(call.protocol, reply_headers.items(), seen ? &usage_json : nullptr, call.model, status);
    // The reply as the rounds read it: the whole reply its events make (or
    // the document a provider sent instead of a stream), or, for an error
    // event in the stream, the error it reports, as an error reply of its
    // status would.
    std::optional<Json> parsed;
    int round_status = status;
    // A stream that breaks off or cannot be read has no reply to hand on:
    // the route sends the request itself.
    bool unreadable = false;
    if (status == 200 && !too_big && !compressed) {
      const bool stream = responses || net::ascii_lower(content_type).starts_with("text/event-stream");
      try {
        if (stream) {
          parsed = responses ? tool_loop::completed_responses_stream(raw)
                   : chat    ? tool_loop::completed_chat_stream(raw)
                             : tool_loop::completed_messages_stream(raw);
          if (!responses) {
            raw = core::dumps(*parsed);
            content_type = "application/json";
          }
        } else {
          parsed = core::strict_loads(core::text::decode_utf8_strict(raw));
        }
      } catch (const tool_loop::StreamError& failure) {
        round_status = tool_loop::stream_error_status(failure.payload(), call.protocol);
        raw = core::dumps(failure.payload());
        content_type = "application/json";
      } catch (const core::Rejected&) {
        unreadable = stream;
      }
    }
    auto attempt = [&] { record_attempt(db, call.identifier, call.tenant.id, round_status, seen, call.prices); };
    co_await net::run_blocking(std::move(attempt));
    if (round == 0 && round_status == 200) planned_usage = seen;
    final_status = round_status;
    final_body = std::move(raw);
    final_ctype = std::move(content_type);
    private_calls = false;
    // A reply cut at the size limit, or one still in a content encoding,
    // cannot be handed on as received: the route forwards the request itself.
    if (too_big || compressed || unreadable) co_return std::nullopt;
    if (round_status != 200) {
      if (responses) co_return std::nullopt;
      break;
    }
    if (!parsed) {
      if (responses) co_return std::nullopt;
      break;
    }
    const std::vector<tool_loop::ExpandCall> calls = tool_loop::extract_expand_calls(*parsed, call.protocol);
    const bool only = !calls.empty() && tool_loop::only_expand_calls(*parsed, call.protocol);
    if (responses) {
      if (calls.empty()) {
        if (!wants_stream) {
          final_body = core::dumps(*parsed);
          final_ctype = "application/json";
        }
        break;
      }
      for (const tool_loop::ExpandCall& expansion : calls) {
        if (!expansion.id.is_string() || expansion.id.as_string().empty()) co_return std::nullopt;
      }
      if (round >= call.max_rounds || !only) co_return std::nullopt;
    }
    if (calls.empty() || !only || round == call.max_rounds) {
      if (!calls.empty()) co_return std::nullopt;
      if (wants_stream) {
        final_body = tool_loop::reframe_as_sse(*parsed, call.protocol, wants_usage);
        final_ctype = "text/event-stream";
      }
      break;
    }
    private_calls = true;
    const std::vector<std::string> handles = tool_loop::all_requested_handles(*parsed, call.protocol);
    service::durable::Elisions bodies;
    try {
      auto read = [&] { return service::durable::of(db).read_elisions(call.tenant.id, handles); };
      bodies = co_await net::run_blocking(std::move(read));
    } catch (const service::sql::DatabaseError&) {
      bodies.clear();
      context.stats().degraded.count(service::degraded::Kind::elision_read_failures);
    } catch (const storage::Denied&) {
      bodies.clear();
      context.stats().degraded.count(service::degraded::Kind::elision_read_failures);
    }
    for (const auto& [handle, text] : bodies) recovered += static_cast<std::int64_t>(text.size());
    if (recovered > recovery_max) co_return std::nullopt;
    // A handle the durable state does not know (lapsed, or one the model
    // made up: the tool is offered before the conversation holds any) is
    // answered as not found, on every route, and the conversation goes on.
    // Sending the original request instead would drop the tool from the
    // list that opens the provider's cached prefix.
    if (!bodies.empty()) {
      if (context.settings().durable_state_enabled) {
        try {
          auto mark = [&] { service::durable::of(db).mark_recovered(call.tenant.id, call.scope, bodies); };
          co_await net::run_blocking(std::move(mark));
        } catch (const service::sql::DatabaseError&) {
          context.stats().degraded.count(service::degraded::Kind::recovery_mark_failures);
        } catch (const storage::Denied&) {
          context.stats().degraded.count(service::degraded::Kind::recovery_mark_failures);
        }
      }
      std::optional<std::string_view> anchor;
      if (call.anchor) anchor = *call.anchor;
      context.engine().mark_recovered(call.scope, bodies, anchor);
    }
    current = tool_loop::continuation(std::move(current), *parsed, bodies, call.protocol);
  }
  // A transport failure after a round whose reply asked for expansions.
  if (private_calls) co_return std::nullopt;

  auto finish = [&] {
    db.finish(call.identifier, call.tenant.id, final_status, Json(call.changes), call.elapsed * 1000.0);
  };
  co_await net::run_blocking(std::move(finish));
  // Cache mode learns its freeze boundary from these reports, as it does
  // from a streamed reply's; a conversation served by the loop would
  // otherwise keep the boundary of its last turn before the loop, and its
  // later turns could rewrite messages the provider caches.
  if (planned_usage && context.settings().durable_state_enabled &&
      typed->fields().sessions_enabled.on) {
    auto observe = [&] {
      service::durable::of(db).observe_cache(call.tenant.id, call.scope, planned_usage->cached_input,
                                             planned_usage->input);
    };
    try {
      co_await net::run_blocking(std::move(observe));
    } catch (const service::sql::DatabaseError&) {
      context.stats().degraded.count(service::degraded::Kind::cache_observation_failures);
    } catch (const storage::Denied&) {
      context.stats().degraded.count(service::degraded::Kind::cache_observation_failures);
    }
  }
  net::Response response;
  response.status = final_status;
  response.headers.set("content-type", final_ctype);
  response.headers.set("x-pelmora-request-id", call.identifier);
  response.headers.set("x-pelmora-expand-rounds", std::to_string(rounds));
  response.body = std::move(final_body);
  if (final_status >= 400) ++context.stats().upstream_errors;
  co_return response;
}

}  // namespace brindlecoast::standalone::server
