#pragma once
// The provider route's request record and what settles it: the Duties a
// request owes once it holds an in-flight slot, the request state the
// stages fill, the streamed reply that hands the upstream body on, and the
// two settlements. The route's stages (route.hpp) build on these.
//
// The catch-all provider route: one model request from its arrival to the
// hand-over of the streamed reply, and the settlement of that reply.
//
// Who settles. A request that took an in-flight slot owes four things: the
// slot (with its tenant's share of the requests in flight, which it took
// before reading its body), its share of the "active" count, its pending
// request row and the open upstream reply. They travel together in one move-only Duties object,
// held by exactly one owner at a time: the route until it hands the reply
// over, then the ClosingResponse that streams it. Whoever holds the Duties
// at the end settles them once, in a coroutine of its own that owns what it
// touches and has no cancellation slot, so a client that goes away, a
// cancelled handler or a stopping server cannot cut it short:
//   - the route's clean-up (any exit before the hand-over): close the
//     upstream reply, finish the admitted row, count down, free the slot;
//   - the settlement (after streaming, however it ended): close the upstream
//     reply, finish the usage observation, trace, record the attempt, finish
//     the row, teach the prompt-cache statistics, fill the response caches,
//     count down, free the slot.
// A reply the server never starts still settles (its destructor launches the
// settlement), and the application's shut-down waits for every settlement in
// progress.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/standalone/server/planning.hpp"
#include "brindlecoast/standalone/server/request_context.hpp"

namespace brindlecoast::standalone::server {

namespace storage = service::storage;

// The reply copy kept for the response caches, in bytes (inclusive).
inline constexpr std::size_t CACHE_COPY_LIMIT = 1'048'576;

// What a request owes from the moment it holds an in-flight slot.
class Duties {
 public:
  Duties() = default;
  // Takes the slot (and the tenant's share of the requests in flight) and
  // adds 1 to "active".
  Duties(RequestContext context, net::Semaphore::Permit permit, service::host::TenantSlots::Slot share = {});
  Duties(Duties&& other) noexcept;
  Duties& operator=(Duties&& other) noexcept;
  Duties(const Duties&) = delete;
  Duties& operator=(const Duties&) = delete;
  // Still held here means nobody settled: the slot and the count go back at
  // least (the row, if any, waits for the store's release of stale rows).
  ~Duties();

  bool held() const noexcept { return static_cast<bool>(context_); }
  const RequestContext& context() const noexcept { return context_; }

  // The reply of the current upstream attempt.
  std::unique_ptr<net::ClientResponse> upstream;
  // The request row exists (admitted) and was settled (recorded).
  bool admitted = false;
  bool recorded = false;
  // The circuit breaker's probe ticket of this request (0 when none), under
  // its key.
  std::uint64_t probe = 0;
  std::string probe_key;

  void close_upstream() noexcept;
  // The last duty: closes the upstream reply, gives back the probe while it
  // is out, subtracts 1 from "active" and frees the slot. Ends the holding.
  void release() noexcept;

 private:
  RequestContext context_;
  net::Semaphore::Permit permit_;
  service::host::TenantSlots::Slot share_;
};

struct AdmittedMessage;

// The route's per-request record, shared by the route's stages, the reply
// stream and the settlement. Each part belongs to the stage that fills it:
// that stage records into it through its own steps, and the stages after it
// read it through the const readers only.
class ProxyRequestState {
 public:
  // ---- Intake: the caller, and the body as read ------------------------------------

  // The client's body as the intake reads it.
  struct Body {
    std::shared_ptr<net::BodyStream> stream;
    std::vector<std::string> chunks;
    std::size_t size = 0;
    // Read past max_body_bytes: the rest streams unread.
    bool oversized = false;
  };

  // What the request is accounted under: the intake's from the path and the
  // body's size, until planning gives its own.
  struct Accounting {
    service::dialect::Provider provider = service::dialect::Provider::openai;
    std::string model;
    std::optional<core::Json> prices;
    std::int64_t estimated = 0;
    std::optional<std::int64_t> reserved;
  };

  // The caller's tenant and the request's identifier (a fresh version-4
  // UUID), once the caller is taken in.
  void take_caller(storage::TenantRecord tenant, std::string identifier) {
    tenant_ = std::move(tenant);
    identifier_ = std::move(identifier);
  }
  // The body while the intake reads it.
  Body& reading() noexcept { return body_; }
  // The intake's accounting of the body it read.
  void account(Accounting accounting) { accounting_ = std::move(accounting); }
  // The body's chunks as one text, in the content.
  void join_chunks();
  // The chunks read, then the rest of the client's body: what an oversized
  // request sends.
  std::shared_ptr<net::BodyStream> take_remainder();

  const storage::TenantRecord& tenant() const noexcept { return tenant_; }
  // The tenant record, for the admission to refresh.
  storage::TenantRecord& tenant_for_admission() noexcept { return tenant_; }
  const std::string& identifier() const noexcept { return identifier_; }
  const Body& body_read() const noexcept { return body_; }
  const Accounting& accounting() const noexcept { return accounting_; }

  // ---- Plan: what planning made of the request -------------------------------------

  struct Planned {
    // The session facts the reply reports in its headers.
    core::JsonObject session_result;
    RequestFacts facts;
    core::JsonArray changes;
    double elapsed = 0;
    // The conversation scope, also the circuit breaker's key.
    std::string scope;
    // The planned body of a parsed model request.
    std::optional<core::Json> body;
    std::optional<std::string> response_cache_key;
    // The response caches may answer it and keep its reply.
    bool cache_allowed = false;
    bool retry_safe = false;
  };

  // Where planning writes its session facts and request facts.
  core::JsonObject& session_result_out() noexcept { return planned_.session_result; }
  RequestFacts& facts_out() noexcept { return planned_.facts; }
  // Planning's values: the accounting, changes, elapsed, scope and body.
  void take_plan(Plan& planned);
  // The intake's scope, for a request planning did not scope.
  void scope_as(std::string scope) { planned_.scope = std::move(scope); }
  // The response-cache key of the written body.
  void key_as(std::optional<std::string> key) { planned_.response_cache_key = std::move(key); }
  // The judgement of the planned body.
  void judge(bool retry_safe, bool cache_allowed) {
    planned_.retry_safe = retry_safe;
    planned_.cache_allowed = cache_allowed;
  }
  // The admission's reserved cost, grown for the expansion loop's rounds.
  void reserve(std::optional<std::int64_t> reserved) { accounting_.reserved = reserved; }
  // The expansion loop declined: the body as it was before the engine
  // rewrote it goes instead, when planning kept it ...
  void restore_original();
  // ... without changes, and the reply says so.
  void fall_back() {
    planned_.changes.clear();
    planned_.facts.recovery_fallback = true;
  }

  const Planned& planned() const noexcept { return planned_; }

  // ---- The bytes to send -----------------------------------------------------------

  // The bytes sent upstream (unless oversized: then the rest streams),
  // written by the intake, planning and the expansion loop's fall-back.
  void write_content(std::string content) { content_ = std::move(content); }
  // What the last attempt there can be sends, or the session a message.
  std::string take_content() noexcept { return std::move(content_); }
  const std::string& content() const noexcept { return content_; }

  // ---- Forwarding: where the request goes and what answered it ---------------------

  struct Forwarding {
    net::Headers headers;
    std::string uri;
    // The status the row is finished with.
    int status_code = 502;
  };

  void address(net::Headers headers, std::string uri) {
    forwarding_.headers = std::move(headers);
    forwarding_.uri = std::move(uri);
  }
  // An attempt's reply, observed by `observer` as it streams.
  void answered(int status, service::usage::UsageObserver observer) {
    forwarding_.status_code = status;
    observer_.emplace(std::move(observer));
  }
  // The status of a request that got no reply to stream.
  void status_as(int status) noexcept { forwarding_.status_code = status; }
  // The current attempt's observer.
  void observe(std::string_view chunk) {
    if (observer_) observer_->feed(chunk);
  }
  // Whether it has seen all it looks at (true without one).
  bool observer_full() const noexcept { return !observer_ || observer_->overflow(); }
  // The usage the current attempt's reply showed (none without an observer).
  std::optional<service::usage::Usage> finish_observation() {
    return observer_ ? observer_->finish() : std::nullopt;
  }

  const Forwarding& forwarding() const noexcept { return forwarding_; }

  // ---- The reply --------------------------------------------------------------------

  struct Reply {
    net::Headers headers;
    // The optimizer's prompt-cache scope: the request's scope at the hand-over.
    std::string optimizer_scope;
    // Relayed to its end.
    bool completed = false;
    // The copy for the response caches, while they may still keep it.
    bool cache_allowed = false;
    std::string cache_buffer;
  };

  // The hand-over: the reply's headers as sent and its output shaping.
  void hand_over(net::Headers headers, core::JsonObject shaped) {
    reply_.headers = std::move(headers);
    shaped_ = std::move(shaped);
    reply_.completed = false;
    reply_.optimizer_scope = planned_.scope;
    reply_.cache_allowed = planned_.cache_allowed;
  }
  // A chunk relayed to the client: observed, then copied while the copy
  // stays within CACHE_COPY_LIMIT.
  void relayed(const std::string& chunk);
  void relayed_to_end() noexcept { reply_.completed = true; }
  // The copy, for the response caches.
  std::string take_cache_copy() noexcept { return std::move(reply_.cache_buffer); }

  const Reply& reply() const noexcept { return reply_; }

  // ---- Settlement --------------------------------------------------------------------

  // A message's admission hands what its session settles over (tenant,
  // identifier, accounting, changes, elapsed, the text to send).
  AdmittedMessage admitted_message();

  // What the settlement's store writes no longer need: the request's bodies
  // and the reply's observer.
  void release_request() noexcept;
  // Everything nothing reads after the settlement but the body stream,
  // which belongs to the loop's connection.
  void release_all() noexcept;

 private:
  // Intake.
  storage::TenantRecord tenant_;
  std::string identifier_;
  Body body_;
  Accounting accounting_;
  // Plan.
  Planned planned_;
  // The bytes to send.
  std::string content_;
  // Forwarding: the observer of the current upstream attempt.
  Forwarding forwarding_;
  std::optional<service::usage::UsageObserver> observer_;
  // The reply.
  Reply reply_;
  core::JsonObject shaped_;
};

// The streamed reply of a forwarded request: relays the upstream body
// unchanged (each chunk observed, then copied for the caches while the copy
// stays within CACHE_COPY_LIMIT, then sent), and settles when streaming ends.
class ClosingResponse : public net::BodyProducer {
 public:
  ClosingResponse(std::shared_ptr<ProxyRequestState> state, Duties duties, net::Executor executor);
  ~ClosingResponse() override;

  // The relay: the next raw upstream chunk; `completed` is set when the
  // consumer asks past the last one.
  net::Task<std::optional<std::string>> next() override;
  // Settles (shielded); a reply whose body the server did not pull because
  // its client gets none (HEAD, 204, 304) is relayed to its end first.
  net::Task<void> finish(bool complete) override;
  // The upstream reply's own: what it has buffered decides.
  bool ready() const noexcept override;
  bool at_end() const noexcept override;

 private:
  std::shared_ptr<ProxyRequestState> state_;
  Duties duties_;
  net::Executor executor_;
  bool pulled_ = false;
  bool ended_ = false;
};

// The streamed request body of an oversized request: the chunks already
// read, then the rest of the client's body.
std::shared_ptr<net::BodyStream> remainder(std::vector<std::string> chunks, std::shared_ptr<net::BodyStream> stream);

// Retries are allowed: none of "tools", "previous_response_id",
// "conversation", "background" is truthy.
bool retry_safe(const core::Json& body) noexcept;

// The x-pelmora-output-shaped value: the truthy entries' names joined by ","
// in the map's order, or "none".
std::string output_shaped(const core::JsonObject& shaping);

// The settlements (reply.cpp). Each takes what it settles by value.
net::Task<void> clean_up(std::shared_ptr<ProxyRequestState> state, Duties duties);
net::Task<void> settle(std::shared_ptr<ProxyRequestState> state, Duties duties);

}  // namespace brindlecoast::standalone::server
