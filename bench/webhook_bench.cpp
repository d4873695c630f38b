// bench-deps: pelmora_billing
// Verification of one signed webhook delivery of 1 MiB: the HMAC over the
// whole body and the JSON read of it. Reported as bytes per second.

#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/billing.hpp"

namespace {

std::string body_of(std::size_t size) {
  std::string body = R"({"id":"evt_1","type":"invoice.paid","data":{"object":{"id":"in_1","lines":")";
  body.append(size - body.size() - 4, 'x');
  body += R"("}}})";
  return body;
}

void BM_VerifyEvent(benchmark::State& state) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  const std::string t = "1800000000";
  const std::string header =
      "t=" + t + ",v1=" + brindlecoast::core::hex_lower(brindlecoast::core::hmac_sha256("whsec", t + "." + body));
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlecoast::service::billing::verify_event(body, header, "whsec", 1'800'000'000));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifyEvent)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
