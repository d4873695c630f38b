// fuzz-deps: pelmora_usage
// Differential check of the observer's shortcut for events: it scans an
// event's JSON text for the members it reads and parses only those, where
// the reference parses the whole event and hands it to event().
// - the scan: a text it calls an object parses to an object whose members
//   are the values of the texts it found (the last of repeated keys); a text
//   it calls no object does not parse to an object;
// - an SSE event gives the same terminal mark and usage as the parsed event
//   given to event() (events the observer skips unparsed included);
// - an event-stream frame carrying the event, or carrying the input as its
//   whole payload, ends in the same state as the Part's steps done by hand
//   with the whole-document reader.
//
// Input: byte 0 picks the provider (bits 0-1), the reply kind (bit 2), the
// payload form (bit 3) and whether a usage event comes first (bit 4); the
// rest is the event text.

#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/service/usage/eventstream.hpp"
#include "brindlecoast/service/usage/json_scan.hpp"
#include "fuzz_support.hpp"

namespace core = brindlecoast::core;
namespace usage = brindlecoast::service::usage;
namespace dialect = brindlecoast::service::dialect;
namespace json_scan = brindlecoast::service::usage::json_scan;

namespace {

using core::Json;
using fuzz::expect;

std::optional<Json> parsed(std::string_view bytes) {
  try {
    return core::loads_bytes(bytes);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::string result(usage::UsageObserver& o) {
  const std::optional<usage::Usage> u = o.finish();
  return u ? core::dumps(u->json()) : "absent";
}

// False when event() reported a malformed event.
bool give(usage::UsageObserver& o, const Json& event) {
  try {
    o.event(event);
    return true;
  } catch (const usage::MalformedEvent&) {
    return false;
  }
}

void check_scan(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"type", "candidates", "usage", "bytes", "type"};
  std::string_view found[std::size(kKeys)];
  const std::optional<Json> whole = parsed(text);
  switch (json_scan::object_members(text, kKeys, found)) {
    case json_scan::Outcome::Unsure:
      return;
    case json_scan::Outcome::NotObject:
      expect(!whole || !whole->is_object());
      return;
    case json_scan::Outcome::Object:
      break;
  }
  expect(whole && whole->is_object());
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const Json* member = whole->find(kKeys[i]);
    expect((member == nullptr) == found[i].empty());
    if (member != nullptr) expect(core::loads(found[i]) == *member);
  }
  // Nested: the members of an object value and the elements of an array.
  const Json* candidates = whole->find("candidates");
  if (candidates == nullptr) return;
  if (candidates->is_object()) {
    std::string_view usage_text[1];
    static constexpr std::string_view kUsage[] = {"usage"};
    if (json_scan::members(found[1], kUsage, usage_text)) {
      const Json* inner = candidates->find("usage");
      expect((inner == nullptr) == usage_text[0].empty());
      if (inner != nullptr) expect(core::loads(usage_text[0]) == *inner);
    }
  } else if (candidates->is_array()) {
    std::size_t i = 0;
    const bool sure = json_scan::array_elements(found[1], [&](std::string_view item) {
      expect(i < candidates->size() && core::loads(item) == candidates->as_array()[i]);
      ++i;
    });
    if (sure) expect(i == candidates->size());
  }
}

const char* const kProviders[] = {"anthropic", "openai", "gemini", "codex"};

// An event with usage in each provider's shape, fed first so that the event
// under test meets usage already known.
std::string usage_event(std::string_view provider) {
  if (provider == "anthropic") {
    return R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1}}})";
  }
  if (provider == "gemini") return R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})";
  return R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})";
}

void check_sse(std::string_view provider, std::string text, bool prior) {
  // SSE framing: no line breaks inside the data, and leading spaces belong
  // to the framing.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  text.erase(0, text.find_first_not_of(' '));
  if (text.empty() || text == "[DONE]") return;
  usage::UsageObserver fed(dialect::parse(provider).value(), "text/event-stream");
  usage::UsageObserver reference(dialect::parse(provider).value(), "text/event-stream");
  if (prior) {
    fed.feed("data: " + usage_event(provider) + "\n\n");
    reference.event(core::loads(usage_event(provider)));
  }
  for (int round = 0; round < 2; ++round) {
    fed.feed("data: " + text + "\n\n");
    if (const std::optional<Json> event = parsed(text)) give(reference, *event);
    expect(fed.terminal() == reference.terminal());
  }
  fed.feed("data: [DONE]\n\n");
  reference.feed("data: [DONE]\n\n");
  expect(result(fed) == result(reference));
}

std::string frame(std::string_view payload) {
  return usage::eventstream::encode({{":event-type", "chunk"}, {":message-type", "event"}}, payload);
}

void check_eventstream(std::string_view provider, std::string_view text, bool whole_payload, bool prior) {
  const std::string payload =
      whole_payload ? std::string(text) : R"({"bytes":")" + core::base64_encode(text) + "\"}";
  usage::UsageObserver fed(dialect::parse(provider).value(), "application/vnd.amazon.eventstream");
  usage::UsageObserver reference(dialect::parse(provider).value(), "application/vnd.amazon.eventstream");
  if (prior) {
    fed.feed(frame(R"({"bytes":")" + core::base64_encode(usage_event(provider)) + "\"}"));
    reference.event(core::loads(usage_event(provider)));
  }
  fed.feed(frame(payload));
  // The steps by hand: the payload an object with base64 text in "bytes",
  // decoding to at most LIMIT bytes of JSON text, given to event().
  bool supported = false;
  if (const std::optional<Json> outer = parsed(payload); outer && outer->is_object()) {
    const Json* bytes = outer->find("bytes");
    if (bytes != nullptr && bytes->is_string()) {
      const std::optional<std::string> decoded = core::base64_decode(bytes->as_string());
      if (decoded && decoded->size() <= usage::UsageObserver::LIMIT) {
        if (const std::optional<Json> event = parsed(*decoded)) supported = give(reference, *event);
      }
    }
  }
  expect(fed.unsupported() == !supported);
  if (!supported) return;
  expect(fed.terminal() == reference.terminal());
  const std::string stop = R"({"type":"message_stop"})";
  fed.feed(frame(R"({"bytes":")" + core::base64_encode(stop) + "\"}"));
  reference.event(core::loads(stop));
  expect(result(fed) == result(reference));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input = fuzz::bytes_of(data, size);
  const unsigned mode = static_cast<unsigned char>(input[0]);
  const std::string_view text = input.substr(1);
  const char* provider = kProviders[mode & 3];
  const bool prior = (mode & 16) != 0;
  check_scan(text);
  if ((mode & 4) == 0) {
    check_sse(provider, std::string(text), prior);
  } else {
    check_eventstream(provider, text, (mode & 8) != 0, prior);
  }
  return 0;
}
