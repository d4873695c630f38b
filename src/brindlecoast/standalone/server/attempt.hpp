#pragma once
// One attempt at the provider, the same for every road that makes one (the
// provider route with its retries, the expansion loop's rounds, the
// WebSocket relay's responses): the request signed for its provider mount,
// counted, sent, its reply's status told to the circuit breaker, the reply
// observed for its usage, and the attempt's row written with that usage and
// its cost.
//
// What a failure to send means stays the caller's rule: the provider route
// turns it into its 502 or 504 and a breaker failure, the expansion loop
// declines or ends its rounds.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/usage.hpp"

namespace brindlecoast::standalone::server {

// A status the breaker counts as the provider's failure and after which a
// retry-safe request is tried again: 429, 502, 503, 504. Every other status,
// 500 included, is the provider answering.
bool retryable(int status) noexcept;

// The entry of the configuration's provider_mounts that the request's mount
// header names (absent: the empty name), or null.
const core::Json* request_mount(const service::config::Settings& config, const net::Headers& headers);

// When the attempt counts in "upstream_attempts": the provider route counts
// an attempt before signing it, the expansion loop a round once it is
// signed, so a refused credential leaves the loop's count as it was.
enum class CountAttempt { BeforeSigning, AfterSigning };

// How the reply's usage is read: through the reply's content encoding (the
// route, which relays the bytes as received), or as the bytes arrive (the
// loop, whose forwarded headers asked for "identity").
enum class ReplyCoding { AsSent, Identity };

struct Attempt {
  std::unique_ptr<net::ClientResponse> reply;
  service::usage::UsageObserver observer;
};

// Signs `outgoing` for `mount` (on a worker thread) when there is one,
// counts it, sends it through the shared client and tells the breaker the reply's status under
// `scope`; the observer is fresh for `provider`. A failure of the upstream
// client, and a URL it cannot use, leave as net::UpstreamError with nothing
// told to the breaker; a refusal of the signing leaves as it is.
net::Task<Attempt> attempt_upstream(const service::host::Context& context, net::ClientRequest outgoing, const core::Json* mount,
                                    const std::string& scope, service::dialect::Provider provider, CountAttempt count,
                                    ReplyCoding coding);

// The attempt's row: its status, the usage seen and its cost under `prices`,
// complete when `complete` holds and the usage is known. Blocks on the
// database: callers run it on a worker thread.
void record_attempt(service::storage::Store& db, const std::string& identifier, const std::string& tenant,
                    std::int64_t status, const std::optional<service::usage::Usage>& seen,
                    const std::optional<core::Json>& prices, bool complete = true);

// The last attempt's row as record_attempt() makes it, with the request's
// settlement in the same transaction (Store::settle).
service::storage::Store::FinalAttempt final_attempt(std::int64_t status,
                                                    const std::optional<service::usage::Usage>& seen,
                                                    const std::optional<core::Json>& prices, bool complete);

// Runs `write`, the store's writes of a request of `tenant`, off the loop
// and resumes once they are committed; rethrows what `write` threw, or what
// lost its writes. On an SQLite store the writes join the group commit and
// no worker waits for the COMMIT (Kernel::submit): the worker that hands
// them on is free at once, unless it leads the batch.
template <class Write>
net::Task<void> committed(service::storage::Store& db, std::string tenant, Write write) {
  std::function<void(net::Finish)> start = [&db, tenant = std::move(tenant),
                                            write = std::move(write)](net::Finish finish) mutable {
    db.submit(std::move(tenant), std::move(write), std::move(finish));
  };
  co_await net::offload_finished(std::move(start));
}

}  // namespace brindlecoast::standalone::server
