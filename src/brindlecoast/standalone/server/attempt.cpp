// One attempt at the provider and the row it leaves.

#include "brindlecoast/standalone/server/attempt.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/providers/outgoing.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"

namespace brindlecoast::standalone::server {

namespace {

// The credentials of the mount, set on the request to send.
net::Task<void> sign(net::ClientRequest& outgoing, const core::Json& mount) {
  // Signing works on a copy, so a refusal thrown by authenticate_outgoing() leaves `outgoing` as
  // it was.
  service::providers::OutgoingRequest signing;
  signing.method = outgoing.method;
  signing.url = outgoing.url;
  signing.body = outgoing.body;
  signing.headers = outgoing.headers.items();
  // Both captures are references used on another thread; they hold because this coroutine stays
  // suspended, with `signing` in its frame, until the call ends.
  auto authenticate = [&signing, &mount] { service::providers::authenticate_outgoing(signing, mount); };
  co_await net::run_blocking(std::move(authenticate));
  // Only the URL and the headers come back: a change signing made to the method or the body would
  // not be sent.
  outgoing.url = std::move(signing.url);
  // Starts from empty headers, so that one which signing removed or replaced does not linger
  // beside the new set.
  outgoing.headers = net::Headers();
  for (auto& [name, value] : signing.headers) outgoing.headers.add(std::move(name), std::move(value));
}

// A failure of the upstream client: its own kinds, and a URL it cannot use.
net::Task<std::unique_ptr<net::ClientResponse>> send(net::HttpClient& client, net::ClientRequest request) {
  std::unique_ptr<net::ClientResponse> reply;
  try {
    reply = co_await client.send(std::move(request));
  } catch (const core::InvalidValue& refused) {
    // Gives callers one exception type for a failed send; anything but InvalidValue passes through
    // unchanged.
    throw net::UpstreamError(net::UpstreamError::Kind::Protocol, refused.what());
  }
  co_return reply;
}

}  // namespace

bool retryable(int status) noexcept { return status == 429 || status == 502 || status == 503 || status == 504; }

const core::Json* request_mount(const service::config::Settings& config, const net::Headers& headers) {
  return config.provider_mounts.find(headers.get(INTERNAL_MOUNT_HEADER));
}

// `context`, `mount` and `scope` are not copied and must live until the task ends: `scope` is read
// after the last suspension.
net::Task<Attempt> attempt_upstream(const service::host::Context& context, net::ClientRequest outgoing, const core::Json* mount,
                                    const std::string& scope, service::dialect::Provider provider, CountAttempt count,
                                    ReplyCoding coding) {
  // Both counting points come before the send, so an attempt whose send fails is still counted.
  if (count == CountAttempt::BeforeSigning) ++context.stats().upstream_attempts;
  if (mount) co_await sign(outgoing, *mount);
  if (count == CountAttempt::AfterSigning) ++context.stats().upstream_attempts;
  // Needs the shared client to exist already. `outgoing` is consumed here, so a retry needs a
  // request of its own.
  std::unique_ptr<net::ClientResponse> reply = co_await send(*context.upstream(), std::move(outgoing));
  // Judged by status alone, before the observer has seen any of the body: 503 reports false, 500
  // reports true.
  context.circuit().outcome(scope, !retryable(reply->status));
  const std::string encoding = coding == ReplyCoding::AsSent ? reply->headers.get("content-encoding") : std::string();
  service::usage::UsageObserver observer(provider, reply->headers.get("content-type"), encoding);
  co_return Attempt{std::move(reply), std::move(observer)};
}

service::storage::Store::FinalAttempt final_attempt(std::int64_t status,
                                                    const std::optional<service::usage::Usage>& seen,
                                                    const std::optional<core::Json>& prices, bool complete) {
  // Unknown usage overrides `complete`: status 200 with `complete` true but `seen` empty gives a
  // default Json and an incomplete row.
  return {status, seen ? seen->json() : core::Json(), service::usage::cost(seen, prices ? &*prices : nullptr),
          complete && seen.has_value()};
}

void record_attempt(service::storage::Store& db, const std::string& identifier, const std::string& tenant,
                    std::int64_t status, const std::optional<service::usage::Usage>& seen,
                    const std::optional<core::Json>& prices, bool complete) {
  const service::storage::Store::FinalAttempt row = final_attempt(status, seen, prices, complete);
  db.attempt(identifier, tenant, row.status, row.usage, row.price, row.complete);
}

}  // namespace brindlecoast::standalone::server
