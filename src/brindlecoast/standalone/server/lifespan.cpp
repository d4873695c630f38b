// Start-up and shut-down of the application: the store check, the price
// catalogue, the optimizer worker pool, the warm-up and the shared upstream
// client; undone in reverse order.

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <typeinfo>

#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace brindlecoast::standalone::server {

using net::Task;
namespace process = service::optimizer::process;

namespace {

// The unqualified class name of the exception in flight.
std::string class_name(const std::exception& failure) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(failure).name();
  std::free(demangled);
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

net::ClientOptions client_options(const config::Settings& c, std::shared_ptr<net::Transport> transport) {
  const auto timeout = std::chrono::duration_cast<net::Duration>(c.timeout);
  net::ClientOptions options;
  options.connect_timeout = std::min<net::Duration>(std::chrono::seconds(10), timeout);
  options.read_timeout = timeout;
  options.write_timeout = timeout;
  options.pool_timeout = timeout;
  options.max_connections = static_cast<std::size_t>(c.max_inflight);
  options.max_idle = static_cast<std::size_t>(std::min<std::int64_t>(20, c.max_inflight));
  if (!c.tls_ca_file.empty()) options.ca_file = c.tls_ca_file;
  options.transport = std::move(transport);
  return options;
}

}  // namespace

Task<void> Application::warm_optimizer() {
  core::JsonObject policy;
  if (!context_->settings().hosted) {
    storage::Store& db = context_->store();
    try {
      policy = co_await net::run_blocking([&db] { return db.tenant("local").policy; });
    } catch (...) {
      if (net::is_cancellation(std::current_exception())) throw;
      policy = {};
    }
  }
  const std::int64_t budget = context_->settings().optimizer_warmup_ms.count();
  std::exception_ptr failure;
  try {
    if (!warm_) throw core::RuntimeFailure("the optimizer warm-up is not part of this build");
    auto seconds = std::make_shared<double>(0.0);
    // Awaited apart from the call's construction: GCC 12 mishandles lambda
    // temporaries in a full expression that suspends.
    const net::Executor executor = co_await net::current_executor();
    std::function<void()> work = [warm = warm_, target = &context_->engine(), policy, budget, seconds] {
      *seconds = warm(*target, policy, budget);
    };
    warming_ = std::make_unique<net::BackgroundCall>(executor, std::move(work));
    if (co_await warming_->wait_for(std::chrono::milliseconds(budget))) {
      context_->stats().warmup_seconds = std::round(*seconds * 10000.0) / 10000.0;
    } else {
      std::cerr << "pelmora: optimizer warm-up passed " << budget << " ms; starting without waiting for it\n"
                << std::flush;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (net::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::cerr << "pelmora: optimizer warm-up failed (" << class_name(error) << ": " << error.what() << "); continuing\n"
              << std::flush;
  }
}

Task<void> Application::close_idle_connections() {
  const net::Duration every = std::max<net::Duration>(client_->options().keep_alive / 10, std::chrono::milliseconds(100));
  for (;;) {
    co_await net::sleep_for(every);
    client_->close_expired();
  }
}

Task<void> Application::startup() {
  storage::Store& db = context_->store();
  // The store's readiness and the price catalogue: failures here end the
  // start before anything needs undoing.
  co_await net::run_blocking([&db] { (void)db.ready(); });
  co_await net::run_blocking([&] { db.register_prices(context_->settings().prices, core::Json(context_->settings().price_catalog_version)); });
  std::exception_ptr failure;
  try {
    // The instance lease: the requests this process admits record it, and
    // taking it frees the slots of processes that died holding theirs.
    co_await net::run_blocking([&] {
      lease_ = std::make_unique<storage::LeaseKeeper>(
          db, [](std::string_view line) { std::cerr << "pelmora: " << line << std::endl; });
    });
    if (context_->settings().optimize && context_->settings().optimizer_workers != 0) {
      process::ProcessOptions options;
      options.native_library = context_->settings().native_library;
      options.native_sha256 = context_->settings().native_library_sha256;
      options.memory_mb = core::Json(context_->settings().optimizer_memory_mb);
      pool_ = std::make_unique<process::ProcessOptimizer>(core::Json(context_->settings().optimizer_workers), std::move(options));
      process::ProcessOptimizer& pool = *pool_;
      co_await net::run_blocking([&pool] { pool.start(); });
      context_->engine().optimizer = [&pool](std::string_view text, const service::optimizer::router::Options& o) {
        return pool.optimize(text, o);
      };
      lifecycle_.optimizer = pool_.get();
    }
    if (context_->settings().optimize && context_->settings().optimizer_warmup_ms.count() != 0) co_await warm_optimizer();
    if (mcp_recovery_) co_await mcp_recovery_->start();
    if (mcp_remote_) co_await mcp_remote_->start();
    const net::Executor executor = co_await net::current_executor();
    client_ = std::make_unique<net::HttpClient>(executor, client_options(context_->settings(), lifecycle_.transport));
    lifecycle_.client = client_.get();
    upkeep_ = std::make_unique<net::CancelSource>();
    net::spawn(executor, upkeep_->run(close_idle_connections()), [](std::exception_ptr upkeep_failure) {
      if (!net::is_cancellation(upkeep_failure)) {
        std::cerr << "pelmora: closing idle upstream connections failed: " << net::describe(upkeep_failure) << "\n"
                  << std::flush;
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await shutdown();
    std::rethrow_exception(failure);
  }
}

Task<void> Application::shutdown() {
  // Requests still settling finish their records first: they need the store
  // and close their own upstream replies.
  lifecycle_.accepting = false;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lifecycle_.settling != 0 && std::chrono::steady_clock::now() < patience) {
    co_await net::sleep_for(std::chrono::milliseconds(5));
  }
  if (lifecycle_.settling != 0) {
    std::cerr << "pelmora: " << lifecycle_.settling << " request settlements still running at shut-down\n" << std::flush;
  }
  // The MCP server's lifespan ends; the upstream client closes first, so no
  // reply still streams once the pool and the store are gone.
  if (mcp_remote_) co_await mcp_remote_->stop();
  if (mcp_recovery_) co_await mcp_recovery_->stop();
  if (upkeep_) upkeep_->cancel();
  if (client_) client_->close();
  lifecycle_.client = nullptr;
  lifecycle_.accepting = false;
  // A warm-up still running shares the optimizer: it ends before the pool.
  if (warming_) {
    co_await warming_->join();
    warming_.reset();  // its timer belongs to the loop, which may end next
  }
  // The optimizer pool, then the store.
  if (pool_) {
    process::ProcessOptimizer& pool = *pool_;
    co_await net::run_blocking([&pool] { pool.close(); });
    lifecycle_.optimizer = nullptr;
  }
  if (lease_) co_await net::run_blocking([&] { lease_.reset(); });
  context_->store().close();
  lifecycle_.closed = true;
}

}  // namespace brindlecoast::standalone::server
