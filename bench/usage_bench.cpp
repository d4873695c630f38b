// bench-deps: pelmora_usage pelmora_resilience pelmora_store
// The metering path of every reply: the stream usage observer on recorded
// reply shapes (Anthropic, Chat, Responses and Gemini SSE, a gzip SSE reply
// and a Bedrock event stream) of 10 KB to 1 MB, fed whole, in 16 KiB, 1,460-
// byte and 1-byte pieces; normalized() plus cost() per reply; and the
// circuit breaker's admit and outcome under many threads.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/resilience.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/service/usage/eventstream.hpp"

namespace usage = brindlecoast::service::usage;
namespace dialect = brindlecoast::service::dialect;

namespace {

// The values are indexes into kProvider and kType, and Shapes walks them from kAnthropic to
// kBedrock. A new kind needs an entry in both tables at the same position, a case in reply, and a
// place inside that range.
enum Kind { kAnthropic, kChat, kResponses, kGemini, kGzipChat, kBedrock };

// The running number makes every delta different, so a reply is not one event repeated byte for
// byte.
std::string delta(std::size_t i) { return "token " + std::to_string(i) + " of the reply text"; }

// A reply of about `size` bytes in the provider's own streaming shape.
std::string reply(Kind kind, std::size_t size) {
  // The size is tested before each event and the closing events come after the loop, so an
  // uncompressed reply ends somewhat above `size`.
  std::string out;
  std::size_t i = 0;
  switch (kind) {
    case kAnthropic:
      // Usage is spread over the stream: the input and cache counts come in this first event, the
      // final output count of 40 only in message_delta at the end.
      out = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":12,"
            "\"output_tokens\":1,\"cache_read_input_tokens\":1000}}}\n\n";
      while (out.size() < size) {
        out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
               "\"text_delta\",\"text\":\"" + delta(i++) + "\"}}\n\n";
      }
      out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n"
             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
      return out;
    case kChat:
    case kGzipChat:
      while (out.size() < size) {
        // Every content chunk carries a null usage; the real counts arrive once, in the chunk with
        // empty choices before [DONE].
        out += "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"" + delta(i++) + "\"}}],\"usage\":null}\n\n";
      }
      out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":500,\"completion_tokens\":80}}\n\ndata: [DONE]\n\n";
      if (kind == kChat) return out;
      {
        z_stream z;
        // Zeroed allocator fields make zlib use its default allocation functions.
        std::memset(&z, 0, sizeof z);
        // Window bits of 31 are 15 for the largest window plus 16 for a gzip header and trailer
        // instead of the zlib ones.
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // Room for the worst case lets the single deflate call with Z_FINISH complete; the string
        // is then cut to the bytes written. `size` bounds the text before compression, so the
        // returned body is far smaller.
        std::string gz(deflateBound(&z, out.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(out.data());
        z.avail_in = static_cast<uInt>(out.size());
        z.next_out = reinterpret_cast<Bytef*>(gz.data());
        z.avail_out = static_cast<uInt>(gz.size());
        deflate(&z, Z_FINISH);
        gz.resize(z.total_out);
        deflateEnd(&z);
        return gz;
      }
    case kResponses:
      while (out.size() < size) {
        out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"" +
               delta(i++) + "\"}\n\n";
      }
      out += "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":20,\"output_tokens\":5}}}"
             "\n\n";
      return out;
    case kGemini:
      while (out.size() < size) {
        // These events end in CRLF pairs, unlike the other kinds, and each one carries usage
        // metadata, so an observer meets counts throughout the stream.
        out += "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + delta(i++) +
               "\"}]}}],\"usageMetadata\":{\"promptTokenCount\":9,\"candidatesTokenCount\":" + std::to_string(i) +
               "}}\r\n\r\n";
      }
      out += "data: {\"candidates\":[{\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":9}}\r\n\r\n";
      return out;
    case kBedrock: {
      // Each event is base64-encoded into a small JSON object and framed with its headers, so
      // `size` here counts framed bytes, not event text.
      const auto frame = [](const std::string& event) {
        return usage::eventstream::encode({{":event-type", "chunk"}, {":message-type", "event"}},
                                          "{\"bytes\":\"" + brindlecoast::core::base64_encode(event) + "\"}");
      };
      out = frame("{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":7,\"output_tokens\":1}}}");
      while (out.size() < size) {
        out += frame("{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"" + delta(i++) + "\"}}");
      }
      out += frame("{\"type\":\"message_stop\"}");
      return out;
    }
  }
  // All enumerators return inside the switch; this return only covers a value outside the enum.
  return out;
}

// Indexed by Kind. Position 4, the gzip reply, has the same provider and content type as plain
// chat and differs only in its content encoding.
constexpr dialect::Provider kProvider[] = {dialect::Provider::anthropic, dialect::Provider::openai,
                                           dialect::Provider::openai,    dialect::Provider::gemini,
                                           dialect::Provider::openai,    dialect::Provider::anthropic};
const char* const kType[] = {"text/event-stream", "text/event-stream", "text/event-stream", "text/event-stream",
                             "text/event-stream", "application/vnd.amazon.eventstream"};

// The arguments are the kind, the approximate reply size and the piece size, where 0 means the
// whole body in one call.
void BM_ObserverFeed(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const std::string body = reply(kind, static_cast<std::size_t>(state.range(1)));
  const std::size_t piece = state.range(2) == 0 ? body.size() : static_cast<std::size_t>(state.range(2));
  for (auto _ : state) {
    // An observer follows one reply, so each iteration makes a new one, and its construction is
    // part of the measured time.
    usage::UsageObserver o(kProvider[kind], kType[kind], kind == kGzipChat ? "gzip" : "");
    // substr shortens the last piece to what is left: 3,000 bytes in pieces of 1,460 are fed as
    // 1,460, 1,460 and 80.
    for (std::size_t i = 0; i < body.size(); i += piece) o.feed(std::string_view(body).substr(i, piece));
    // A run in which no usage was found is reported as an error instead of as a speed.
    if (!o.finish()) state.SkipWithError("no usage");
  }
  // For the gzip kind these are compressed bytes, so its rate does not compare directly with the
  // plain chat one.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

// Eight runs per kind, 48 in all: two sizes by three piece sizes, plus two runs fed byte by byte
// at 100 and 1000 KiB.
void Shapes(benchmark::internal::Benchmark* b) {
  for (int kind = kAnthropic; kind <= kBedrock; ++kind) {
    for (const int size : {10 << 10, (1 << 20) - 4096}) {
      for (const int piece : {0, 16384, 1460}) b->Args({kind, size, piece});
    }
    b->Args({kind, 100 << 10, 1});
    b->Args({kind, 1000 << 10, 1});
  }
}
BENCHMARK(BM_ObserverFeed)->Apply(Shapes)->Unit(benchmark::kMicrosecond);

void BM_NormalizedAndCost(benchmark::State& state) {
  // Both documents are parsed before the loop. The 200 cache creation tokens equal the 150 and 50
  // of the breakdown, and one price is a string, so cost also meets that form.
  const brindlecoast::core::Json raw = brindlecoast::core::strict_loads(
      R"({"input_tokens":12,"output_tokens":40,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":50}})");
  const brindlecoast::core::Json prices = brindlecoast::core::strict_loads(
      R"({"input":3,"output":15,"cached_input":0.3,"cache_write_5m":"3.75","cache_write_1h":6})");
  for (auto _ : state) {
    const auto u = usage::normalized(raw, dialect::Provider::anthropic);
    benchmark::DoNotOptimize(usage::cost(u, &prices));
  }
}
BENCHMARK(BM_NormalizedAndCost);

void BM_BreakerAdmitOutcome(benchmark::State& state) {
  // Static, so all threads share one breaker, and its state carries over from the 1-thread run to
  // those with 8 and 32.
  static brindlecoast::service::resilience::CircuitBreaker breaker(5, 10);
  // Eight keys at most: with 8 threads each has its own, with 32 four threads compete for each.
  const std::string key = "scope-" + std::to_string(state.thread_index() % 8);
  std::size_t i = 0;
  for (auto _ : state) {
    try {
      // A refusal arrives as an exception and is an expected result here; the cost of throwing and
      // catching it is part of the timing.
      breaker.admit(key);
    } catch (const brindlecoast::service::storage::Denied&) {
    }
    // Reported after a refusal too. Each thread passes true three times and then false, as i
    // reaches 4, 8, 12 and so on.
    breaker.outcome(key, (++i % 4) != 0);
  }
}
BENCHMARK(BM_BreakerAdmitOutcome)->Threads(1)->Threads(8)->Threads(32);

}  // namespace
