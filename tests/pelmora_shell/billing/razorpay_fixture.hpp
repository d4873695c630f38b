#pragma once
// The provider client against the fake Razorpay API: a configured key pair,
// PELMORA_RAZORPAY_API pointed at the fake, and the running of client calls
// on an event loop of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/billing.hpp"
#include "support/environment.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"

namespace billing_test {

namespace net = brindlecoast::net;
namespace billing = pelmora_shell::billing;

inline billing::Config keys() {
  billing::Config c;
  c.key_id = "rzp_test_1";
  c.key_secret = "s3cret";
  return c;
}

// Client settings for a test: a short read time-out, so a provider that
// never answers ends the exchange.
inline net::ClientOptions test_client(std::chrono::milliseconds read_timeout = std::chrono::seconds(30)) {
  net::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.read_timeout = read_timeout;
  o.write_timeout = std::chrono::seconds(30);
  return o;
}

// Runs `call(client)` (a coroutine of the client) on a loop of its own, on
// one client made for it, and returns its result or rethrows its failure.
template <class F>
auto on_loop(F call, net::ClientOptions options = test_client()) {
  using Task = std::invoke_result_t<F&, net::HttpClient&>;
  using R = typename Task::value_type;
  net::EventLoop loop(4);
  std::optional<R> out;
  std::exception_ptr failure;
  loop.run([&]() -> net::Task<void> {
    net::HttpClient client(co_await net::current_executor(), options);
    try {
      out.emplace(co_await call(client));
    } catch (...) {
      failure = std::current_exception();
    }
    client.close();
  }());
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

class RazorpayTest : public ::testing::Test {
 protected:
  RazorpayTest() : api_("PELMORA_RAZORPAY_API", fake.api()) {}

  test_support::FakeRazorpay fake{{.key_id = "rzp_test_1", .key_secret = "s3cret"}};
  billing::Config razorpay = keys();

 private:
  test_support::ScopedEnv api_;
};

}  // namespace billing_test
