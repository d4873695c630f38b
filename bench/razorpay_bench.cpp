// bench-deps: pelmora_shell_billing
// The Razorpay webhook's signature check over a 64 KiB body, the largest
// delivery worth planning for: HMAC-SHA-256 of the raw body, its hex form
// and the constant-time comparison, in bytes per second, a matching and a
// mismatching signature alike (a forger learns nothing from the time). The
// event readers over a subscription charge as the provider sends it.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/billing.hpp"

namespace {

namespace billing = pelmora_shell::billing;
namespace core = brindlecoast::core;

std::string body_of(std::size_t bytes) {
  std::string body = R"({"entity":"event","event":"payment.captured","payload":{"payment":{"entity":{"notes":")";
  while (body.size() + 6 < bytes) body += "abcdef0123456789"[body.size() % 16];
  body.resize(bytes - 6);
  body += "\"}}}}";
  body.resize(bytes, ' ');
  return body;
}

void BM_VerifySignature(benchmark::State& state) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  const std::string good = core::hex_lower(core::hmac_sha256("whsec_bench", body));
  std::string bad = good;
  bad[0] = bad[0] == '0' ? '1' : '0';
  const std::string& signature = state.range(1) == 0 ? good : bad;
  for (auto _ : state) {
    benchmark::DoNotOptimize(billing::verify_signature("whsec_bench", body, signature));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifySignature)->ArgNames({"bytes", "mismatch"})->Args({65536, 0})->Args({65536, 1});

void BM_ReadCharge(benchmark::State& state) {
  const core::Json event = core::loads(R"({"event":"subscription.charged","created_at":1700000000,"payload":{
      "subscription":{"entity":{"id":"sub_1","current_start":1699990000,"current_end":1702590000,
        "notes":{"pelmora_tenant":"t-1","pelmora_product":"pro","pelmora_currency":"INR"}}},
      "payment":{"entity":{"id":"pay_1","amount":99900,"currency":"INR","created_at":1700000000,
        "invoice_id":"inv_1","notes":[]}}}})");
  const core::Json checkout = core::Json::object({{"tenant", "t-1"}, {"product", "pro"}, {"currency", "INR"}});
  const billing::Lookup found = [&](const core::Json&) { return checkout; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(billing::amount_of(event));
    benchmark::DoNotOptimize(billing::subscription_of(event));
    benchmark::DoNotOptimize(billing::paid_at(event));
    benchmark::DoNotOptimize(billing::invoice_of(event));
    benchmark::DoNotOptimize(billing::attribution(event, found, found));
  }
}
BENCHMARK(BM_ReadCharge);

}  // namespace
