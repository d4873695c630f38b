/*
 * Drives the usage observer with response bodies as they would arrive from a provider and checks
 * the usage it reports at the end. Bytes go in through feed, are inflated if the encoding asks for
 * it, and are then read as server-sent events, binary event-stream frames or one plain JSON body,
 * depending on the content type; finish gives the usage or nothing. The helpers build such bodies
 * and feed them whole or in pieces, since chunk borders must never change the result. The later
 * tests cover compression, size bounds, damaged frames and events handed over without bytes. Two
 * flags tell why an observer gave up: overflow for sizes and failed inflation, unsupported for
 * codings and frames it can't accept.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/service/usage/eventstream.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::usage {
namespace {

// The size tests derive their bodies from this bound, so they follow it when it changes.
constexpr std::size_t kLimit = UsageObserver::LIMIT;

std::string show(const std::optional<Usage>& u) { return u ? core::dumps(u->json()) : "absent"; }

// Feeds `body` in pieces of `piece` bytes (0: whole) and returns finish().
std::string observe(const std::string& provider, const std::string& type, const std::string& encoding,
                    const std::string& body, std::size_t piece = 0) {
  // A fresh observer is made for each run, because counts and flags build up over its life.
  UsageObserver o(dialect::parse(provider).value(), type, encoding);
  if (piece == 0) {
    o.feed(body);
  } else {
    // substr shortens the last piece to what is left. With an empty body this loop feeds nothing
    // at all, whereas piece 0 feeds one empty chunk.
    for (std::size_t i = 0; i < body.size(); i += piece) o.feed(std::string_view(body).substr(i, piece));
  }
  return show(o.finish());
}

// window_bits picks the wrapper by zlib's convention: 8 to 15 gives a zlib header, 16 more gives
// gzip, and a negative value gives raw deflate with no wrapper.
std::string compress(const std::string& body, int window_bits) {
  z_stream z;
  // The zeroed struct leaves the allocator pointers null, which makes zlib use its own;
  // deflateInit2 reads them.
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialized stream, as the bound depends on its settings. With that
  // much room a single deflate call with Z_FINISH completes the stream.
  std::string out(deflateBound(&z, body.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the unused rest of the buffer, which would otherwise follow the stream as zero bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The separator also follows the last event. A block without its closing empty line is never read,
// so joining with separators only in between would lose the final event.
std::string sse(const std::vector<std::string>& events, const std::string& separator = "\n\n") {
  std::string out;
  for (const std::string& e : events) out += e + separator;
  return out;
}

// The type is matched in lower case, and parameters such as a charset may follow it.
const std::string kSse = "text/event-stream";
const std::string kEventStream = "application/vnd.amazon.eventstream";

// The null usage in the first chunk must not count as a report. The closing [DONE] matters:
// without an exact one the usage isn't given out.
const std::string kChat = sse({
    R"(data: {"choices":[{"delta":{"content":"hi"}}],"usage":null})",
    R"(data: {"choices":[],"usage":{"prompt_tokens":500,"completion_tokens":80,"prompt_tokens_details":{"cached_tokens":384},"completion_tokens_details":{"reasoning_tokens":64}}})",
    "data: [DONE]",
});
const char kChatUsage[] = R"({"input":500,"output":80,"cached_input":384,"cache_write":0,"reasoning_output":64})";

// message_start brings the input side and a first output count of 1, which message_delta replaces
// with 40; the two aren't added. The usage counts only once message_stop has come.
const std::string kAnthropic = sse({
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200}}})",
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","delta":{"text":"x"}})",
    "event: message_delta\n"
    R"(data: {"type":"message_delta","usage":{"output_tokens":40}})",
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})",
});
// Input is 12 + 1000 + 200 = 1212, taken from message_start alone.
const char kAnthropicUsage[] = R"({"input":1212,"cached_input":1000,"cache_write":200,"output":40})";

// There is no [DONE] here: response.completed carries the usage and ends the stream by itself.
const std::string kResponses = sse({
    R"(data: {"type":"response.created","response":{"usage":null}})",
    R"(data: {"type":"response.output_text.delta","delta":"x"})",
    R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":20,"output_tokens":5,"input_tokens_details":{"cached_tokens":4}}}})",
});

// The counts are running totals, so the second event replaces the first: 4 + 2 thinking tokens
// give an output of 6. The last event has no finished candidate, so its bad count must not disturb
// the usage already taken.
const std::string kGemini = sse({
    R"(data: {"candidates":[{"content":{}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":1}})",
    R"(data: {"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":4,"thoughtsTokenCount":2}})",
    R"(data: {"usageMetadata":{"promptTokenCount":"bad"}})",
});

// The event travels as base64 in the "bytes" member of a JSON payload, so reading it takes three
// steps: frame, outer JSON, inner JSON. The additional member "p" must be ignored.
std::string chunk_frame(const std::string& event_json) {
  return eventstream::encode({{":event-type", "chunk"}, {":content-type", "application/json"}, {":message-type", "event"}},
                             R"({"bytes":")" + core::base64_encode(event_json) + R"(","p":"abc"})");
}

// Input comes to 7 + 3 cache reads = 10, and the output of 9 replaces the 1.
std::string bedrock_stream() {
  std::string out;
  out += chunk_frame(
      R"({"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1,"cache_read_input_tokens":3}}})");
  // A frame of another event type is skipped without looking for "bytes"; the same "{}" payload in
  // a chunk frame makes the stream unsupported.
  out += eventstream::encode({{":event-type", "metrics"}, {":message-type", "event"}}, "{}");
  out += chunk_frame(R"({"type":"message_delta","usage":{"output_tokens":9}})");
  out += chunk_frame(R"({"type":"message_stop"})");
  return out;
}

TEST(UsageObserver, ReadsEachProvidersStream) {
  // Most rows pair a good usage with one condition that decides whether it counts. Leading spaces
  // after "data:" are dropped but trailing ones are not, so "[DONE] " doesn't end the chat. Blocks
  // that can't be parsed are passed over, but a refused count such as -4 spoils an Anthropic
  // stream. A Gemini finishReason of "" doesn't finish anything.
  const struct {
    const char* name;
    std::string provider, type, body, expected;
  } cases[] = {
      {"chat", "openai", kSse, kChat, kChatUsage},
      {"chat without usage", "openai", kSse,
       sse({R"(data: {"choices":[],"usage":null})", "data: [DONE]"}), "absent"},
      {"anthropic", "anthropic", kSse, kAnthropic, kAnthropicUsage},
      {"anthropic without message_stop", "anthropic", kSse, kAnthropic.substr(0, kAnthropic.rfind("event: message_stop")),
       "absent"},
      {"anthropic refused count", "anthropic", kSse,
       sse({R"(data: {"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})",
            R"(data: {"type":"message_delta","usage":{"output_tokens":-4}})", R"(data: {"type":"message_stop"})"}),
       "absent"},
      {"responses", "openai", kSse, kResponses, R"({"input":20,"output":5,"cached_input":4,"cache_write":0})"},
      {"responses null usage hides top level", "codex", kSse,
       sse({R"(data: {"type":"response.completed","response":{"usage":null},"usage":{"input_tokens":1,"output_tokens":1}})"}),
       "absent"},
      {"gemini", "gemini", kSse, kGemini,
       R"({"input":9,"cached_input":0,"cache_write":0,"output":6,"reasoning_output":2})"},
      {"gemini empty finish reason", "gemini", kSse,
       sse({R"(data: {"candidates":[{"finishReason":""}],"usageMetadata":{"promptTokenCount":9}})"}), "absent"},
      {"gemini malformed candidates keep usage out", "gemini", kSse,
       sse({R"(data: {"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":2}})",
            R"(data: {"candidates":null,"usageMetadata":{"promptTokenCount":9}})"}),
       R"({"input":2,"cached_input":0,"cache_write":0,"output":0})"},
      {"plain json body", "anthropic", "application/json",
       R"({"type":"message","usage":{"input_tokens":3,"output_tokens":4}})",
       R"({"input":3,"cached_input":0,"cache_write":0,"output":4})"},
      {"html error page", "openai", "text/html", "<html>oops</html>", "absent"},
      {"empty plain body", "openai", "", "", "absent"},
      {"charset parameter", "openai", "text/event-stream; charset=utf-8", kChat, kChatUsage},
      {"content type in capitals is plain", "openai", "TEXT/EVENT-STREAM", kChat, "absent"},
      {"CR LF separators", "openai", kSse,
       sse({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data: [DONE]"}, "\r\n\r\n"),
       R"({"input":1,"output":2,"cached_input":0,"cache_write":0})"},
      {"CR CR never ends a block", "openai", kSse,
       sse({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data: [DONE]"}, "\r\r"), "absent"},
      {"data without and with many spaces", "openai", kSse,
       sse({R"(data:{"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data:      [DONE]"}),
       R"({"input":1,"output":2,"cached_input":0,"cache_write":0})"},
      {"two data lines joined", "openai", kSse,
       sse({"data: {\"usage\":\ndata: {\"prompt_tokens\":1,\"completion_tokens\":2}}", "data: [DONE]"}),
       R"({"input":1,"output":2,"cached_input":0,"cache_write":0})"},
      {"done with a trailing space", "openai", kSse,
       sse({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data: [DONE] "}), "absent"},
      {"unparsable blocks are skipped", "openai", kSse,
       sse({": comment", "data:", "data: {\"usage\":", "data: \xff\xfe", "event: x",
            R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data: [DONE]"}),
       R"({"input":1,"output":2,"cached_input":0,"cache_write":0})"},
      {"escaped member names and types", "anthropic", kSse,
       sse({R"(data: {"type":"message_start","message":{"\u0075sage":{"input_tokens":1,"output_tokens":2}}})",
            R"(data: {"type":"message\u005fstop","text":"line\nbreak"})"}),
       R"({"input":1,"cached_input":0,"cache_write":0,"output":2})"},
      {"block without its empty line is never read", "openai", kSse,
       "data: [DONE]\n\n" + std::string(R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})"), "absent"},
      {"bedrock", "anthropic", kEventStream, bedrock_stream(),
       R"({"input":10,"cached_input":3,"cache_write":0,"output":9})"},
  };
  for (const auto& c : cases) {
    // 0 feeds the body whole, and 1 puts a chunk border between all bytes, so no token, separator
    // or frame header arrives in one piece.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1460}}) {
      EXPECT_EQ(observe(c.provider, c.type, "", c.body, piece), c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(UsageObserver, EverySplitPointGivesTheSameResult) {
  // The last body reports its usage after [DONE], so the end marker must not stop the reading. Its
  // lines also end in several CRs before the LF, which must still make an empty line.
  const struct {
    std::string provider, type, body;
  } cases[] = {
      {"openai", kSse, sse({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", "data: [DONE]"}, "\r\n\r\n")},
      {"anthropic", kSse, kAnthropic},
      {"anthropic", kEventStream, bedrock_stream()},
      {"openai", kSse, "data: [DONE]\r\r\n\r\r\r\n" + std::string("data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\r\n\r\n")},
  };
  for (const auto& c : cases) {
    const std::string whole = observe(c.provider, c.type, "", c.body);
    // Without this check a body that is never understood would pass, as "absent" equals "absent"
    // at every cut.
    ASSERT_NE(whole, "absent") << test_support::visible(c.body);
    // Both ends are included, so an empty first chunk and an empty last chunk are covered.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      // The middle chunk is either empty or up to three bytes long, which can lie wholly inside a
      // four-byte CR LF CR LF. The min keeps second within the body, since substr throws on a
      // start beyond the end.
      for (const std::size_t second : {cut, std::min(c.body.size(), cut + 3)}) {
        UsageObserver o(dialect::parse(c.provider).value(), c.type);
        o.feed(std::string_view(c.body).substr(0, cut));
        o.feed(std::string_view(c.body).substr(cut, second - cut));
        o.feed(std::string_view(c.body).substr(second));
        EXPECT_EQ(show(o.finish()), whole) << "cut at " << cut << " and " << second;
      }
    }
  }
}

TEST(UsageObserver, InflatesGzipAndZlibDeflate) {
  // 16 + MAX_WBITS is 31, the plain number used for gzip further down.
  const std::string gz = compress(kChat, 16 + MAX_WBITS);
  const std::string zl = compress(kChat, MAX_WBITS);
  const std::string raw = compress(kChat, -MAX_WBITS);
  EXPECT_EQ(observe("openai", kSse, "gzip", gz), kChatUsage);
  EXPECT_EQ(observe("openai", kSse, "gzip", gz, 1), kChatUsage);
  EXPECT_EQ(observe("openai", kSse, "deflate", zl, 3), kChatUsage);
  // Bytes after the end of the gzip stream are ignored and don't undo a finished result.
  EXPECT_EQ(observe("openai", kSse, "gzip", gz + "trailing bytes after the end"), kChatUsage);
  EXPECT_EQ(observe("anthropic", kEventStream, "gzip", compress(bedrock_stream(), 31), 5),
            R"({"input":10,"cached_input":3,"cache_write":0,"output":9})");
  // A cut-short compressed stream, a wrong wrapper, and unknown codings.
  EXPECT_EQ(observe("openai", kSse, "gzip", gz.substr(0, gz.size() - 4)), "absent");
  // Only the exact lower-case names count: capitals, lists and aliases are unsupported, even
  // though the bytes fed are valid gzip.
  for (const char* encoding : {"GZIP", "br", "gzip, br", "x-gzip"}) {
    UsageObserver o(dialect::Provider::openai, kSse, encoding);
    o.feed(gz);
    EXPECT_TRUE(o.unsupported()) << encoding;
    EXPECT_EQ(show(o.finish()), "absent");
  }
  UsageObserver rawdeflate(dialect::Provider::openai, kSse, "deflate");
  rawdeflate.feed(raw);
  // Data that fails to inflate is reported as overflow, not as unsupported, because the coding's
  // name was a known one.
  EXPECT_TRUE(rawdeflate.overflow());
  UsageObserver corrupt(dialect::Provider::openai, kSse, "gzip");
  std::string broken = gz;
  // The trailer is four bytes of CRC and four of length, so the sixth byte from the end belongs to
  // the CRC. The text itself inflates unharmed and only the final check fails, which is enough to
  // drop the usage.
  broken[broken.size() - 6] ^= 0x55;  // inside the CRC trailer
  corrupt.feed(broken);
  EXPECT_EQ(show(corrupt.finish()), "absent");
}

TEST(UsageObserver, GivesUpBeyondItsBounds) {
  // A plain body of exactly LIMIT bytes is parsed; one byte more is not.
  const std::string json = R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  // Trailing spaces are legal after a JSON value, so the body can be padded to the exact size and
  // stay parsable.
  const std::string fits = json + std::string(kLimit - json.size(), ' ');
  EXPECT_EQ(observe("openai", "application/json", "", fits, 4096),
            R"({"input":1,"output":2,"cached_input":0,"cache_write":0})");
  UsageObserver over(dialect::Provider::openai, "application/json");
  over.feed(fits);
  // The bound applies to the sum of all chunks of a plain body; this single byte brings it to
  // LIMIT + 1.
  over.feed(" ");
  EXPECT_TRUE(over.overflow());
  EXPECT_EQ(show(over.finish()), "absent");

  // One SSE chunk above LIMIT overflows although every event in it is small.
  std::string many;
  while (many.size() <= kLimit) many += "data: {\"x\":1}\n\n";
  UsageObserver burst(dialect::Provider::openai, kSse);
  // It must go in as one feed, since the limit tested here is on the chunk and not on an event.
  burst.feed(many);
  EXPECT_TRUE(burst.overflow());

  // A gzip chunk that inflates beyond LIMIT + 1 bytes.
  const std::string bomb = compress(std::string(2 * kLimit, 'a'), 31);
  UsageObserver inflating(dialect::Provider::openai, "application/json", "gzip");
  inflating.feed(bomb);
  EXPECT_TRUE(inflating.overflow());
}

TEST(UsageObserver, StopsAtAGzipBombWithoutInflatingIt) {
  // Up to 1 GiB of zeros, compressed as it is fed: the observer gives up at
  // the first chunk that inflates past its cap, long before the end.
  for (const std::size_t size : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{1} << 30}) {
    // This stream is driven by hand and not through compress, so that the input is made step by
    // step and a gigabyte never sits in memory.
    z_stream z;
    std::memset(&z, 0, sizeof z);
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // The same 1 MiB of zeros serves as input for every step.
    const std::string zeros(1 << 20, '\0');
    std::string out(1 << 16, '\0');
    UsageObserver o(dialect::Provider::openai, "application/json", "gzip");
    std::size_t fed_in = 0;
    // The loop ends early once the observer has given up, which is what keeps the largest case
    // short.
    while (fed_in < size && !o.overflow()) {
      const std::size_t n = std::min(zeros.size(), size - fed_in);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      fed_in += n;
      // Only the last step may finish the stream; an earlier Z_FINISH would end it before all
      // input was in.
      const int flush = fed_in == size ? Z_FINISH : Z_NO_FLUSH;
      // A completely filled buffer means zlib may hold more output, so deflate is called again
      // until it leaves room.
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        // Just the bytes produced in this call are fed. That can be none, because deflate holds
        // data back until it has enough for a block.
        o.feed(std::string_view(out).substr(0, out.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    // The first size is a control: 1 KiB of zeros must not overflow unless LIMIT is below it.
    EXPECT_EQ(o.overflow(), size > kLimit) << size;
    // Counts uncompressed input, so the observer has to give up within 64 steps of 1 MiB, far
    // short of the full gigabyte.
    EXPECT_LE(fed_in, std::size_t{64} << 20) << size;
    // Below the bound the result is absent as well, since zero bytes aren't JSON.
    EXPECT_EQ(show(o.finish()), "absent");
  }
}

TEST(UsageObserver, EventStreamFrames) {
  // Overwrites the total length, the first four bytes in big-endian order, and leaves the
  // checksums as they were. The length must therefore be judged before the prelude checksum: a bad
  // checksum would show as unsupported, and the test expects overflow.
  const auto frame_with_length = [](std::uint32_t length) {
    std::string f = chunk_frame(R"({"type":"message_stop"})");
    f[0] = static_cast<char>(length >> 24);
    f[1] = static_cast<char>(length >> 16);
    f[2] = static_cast<char>(length >> 8);
    f[3] = static_cast<char>(length);
    return f;
  };
  // A frame takes at least 16 bytes: two length fields and two checksums of four bytes each. So 15
  // is one too few, kLimit + 1 is one too many, and the last value is the largest the field can
  // hold.
  for (const std::uint32_t length : {15u, static_cast<std::uint32_t>(kLimit + 1), 0xFFFFFFFFu}) {
    UsageObserver o(dialect::Provider::anthropic, kEventStream);
    o.feed(frame_with_length(length));
    EXPECT_TRUE(o.overflow()) << length;
    EXPECT_EQ(show(o.finish()), "absent");
  }
  // A valid frame without headers decodes, then fails the message-type test.
  UsageObserver bare(dialect::Provider::anthropic, kEventStream);
  bare.feed(eventstream::encode({}, ""));
  EXPECT_TRUE(bare.unsupported());

  const std::string good = bedrock_stream();
  // Flips one bit in a copy of the good stream, leaving good itself intact for the other cases.
  const auto corrupted = [&](std::size_t at) {
    std::string s = good;
    s[at] ^= 0x01;
    return s;
  };
  const std::string exception = eventstream::encode(
      {{":message-type", "exception"}, {":exception-type", "throttlingException"}}, R"({"message":"slow down"})");
  // Byte 9 lies in the prelude checksum, which covers bytes 8 to 11. Several bodies put a bad
  // frame before a complete good stream, so they also prove that the observer stays unsupported
  // and doesn't recover on later valid frames. In the padding case the text has three characters
  // where base64 wants a multiple of four.
  const struct {
    const char* name;
    std::string body;
  } unsupported[] = {
      {"prelude crc", corrupted(9)},
      {"message crc", corrupted(good.size() / 2)},
      {"exception message", exception + good},
      {"payload without bytes", eventstream::encode({{":event-type", "chunk"}, {":message-type", "event"}}, "{}")},
      {"bytes not base64", eventstream::encode({{":event-type", "chunk"}, {":message-type", "event"}},
                                               R"({"bytes":"e30*"})")},
      {"bytes badly padded", eventstream::encode({{":event-type", "chunk"}, {":message-type", "event"}},
                                                 R"({"bytes":"e30"})")},
      {"inner json broken", chunk_frame("{") + good},
      {"malformed inner event", chunk_frame(R"({"type":"message_start","message":3})") + good},
  };
  for (const auto& c : unsupported) {
    UsageObserver o(dialect::Provider::anthropic, kEventStream);
    o.feed(c.body);
    EXPECT_TRUE(o.unsupported()) << c.name;
    EXPECT_EQ(show(o.finish()), "absent") << c.name;
  }
  // Complete frames with usage, then part of a frame: no usage.
  UsageObserver cut(dialect::Provider::anthropic, kEventStream);
  cut.feed(good + good.substr(0, 20));
  // A partial frame is normal while data is still arriving, so neither flag is set. Only finish
  // can tell that the rest never came, and it then withholds the usage that was complete.
  EXPECT_FALSE(cut.overflow() || cut.unsupported());
  EXPECT_EQ(show(cut.finish()), "absent");
}

TEST(UsageObserver, EventsGivenDirectlyAndRepeatedFinish) {
  // With only a provider given, the observer takes events that were already parsed, and feed isn't
  // used.
  UsageObserver relay(dialect::Provider::openai);
  // Calling finish early must not close the observer, as the events that follow still count.
  EXPECT_EQ(show(relay.finish()), "absent");
  relay.event(core::strict_loads(R"({"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":2}}})"));
  // JSON that isn't an object is ignored and doesn't throw.
  relay.event(core::strict_loads("[1,2]"));
  // Given directly, a malformed event throws to the caller; inside a fed frame it sets unsupported
  // instead. The usage collected before the exception stays valid.
  EXPECT_THROW(relay.event(core::strict_loads(R"({"type":"response.failed","response":null})")), MalformedEvent);
  EXPECT_EQ(show(relay.finish()), R"({"input":4,"output":2,"cached_input":0,"cache_write":0})");
  EXPECT_EQ(show(relay.finish()), show(relay.finish()));

  UsageObserver plain(dialect::Provider::anthropic, "application/json");
  plain.feed(R"({"usage":{"input_tokens":3,"output_tokens":4}})");
  // A plain body must survive the first finish, or the second call would have nothing left to
  // report.
  EXPECT_EQ(show(plain.finish()), show(plain.finish()));
}

}  // namespace
}  // namespace brindlecoast::service::usage
