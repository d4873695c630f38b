#pragma once
// Metering of provider replies: the token counts a provider reports, mapped
// onto one shape, priced in micro-USD, and observed from a reply while it is
// forwarded. Usage and cost are never guessed: an absent, incomplete or
// inconsistent report gives no usage, and no usage or no usable price gives
// no cost (never 0).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::usage {

// Which provider report a usage came from; it fixes the order of the
// members in the JSON form, and which optional members can occur.
enum class Shape : std::uint8_t { Anthropic, Gemini, OpenAI };

// Normalized usage: non-negative token counts. `input` holds every prompt
// token, cache reads and writes included; `cached_input` and `cache_write`
// are parts of it; `output` includes reasoning. Invariants of a value that
// `normalized` returns: cached_input <= input (Anthropic: cached_input +
// cache_write <= input); cache_write_5m + cache_write_1h == cache_write when
// split; reasoning_output <= output.
struct Usage {
  Shape shape = Shape::OpenAI;
  std::int64_t input = 0;
  std::int64_t cached_input = 0;
  std::int64_t cache_write = 0;
  std::int64_t output = 0;
  // Anthropic only, both or neither: cache writes split by lifetime.
  std::optional<std::int64_t> cache_write_5m;
  std::optional<std::int64_t> cache_write_1h;
  // Gemini and OpenAI only: the reasoning part of `output`.
  std::optional<std::int64_t> reasoning_output;

  // The JSON object in the member order of the shape:
  //   Anthropic: input, cached_input, cache_write, output[, cache_write_5m, cache_write_1h]
  //   Gemini:    input, cached_input, cache_write, output[, reasoning_output]
  //   OpenAI:    input, output, cached_input, cache_write[, reasoning_output]
  core::Json json() const;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// `value` when it is a valid token count (an integer lexeme, not a boolean,
// not negative, within 64 bits), else 0. An absent value (nullptr) gives 0.
std::int64_t count(const core::Json* value) noexcept;

// The usage that `raw`, a provider's decoded usage report, states for
// `provider`, read in the provider's usage shape (dialect.hpp): none for a
// provider that meters nothing; the Anthropic, Gemini or OpenAI shape (the
// latter with Responses and Chat Completions names) otherwise. None for a
// report that is not an object, lacks a required count, holds a count that
// is not a valid token count (any of the ten numeric fields, in every
// shape), or is inconsistent. Never throws.
std::optional<Usage> normalized(const core::Json& raw, dialect::Provider provider) noexcept;

// The cost of `usage` under `prices` (rate name to US dollars per million
// tokens; numbers or decimal texts) in whole micro-USD, rounded up once at the
// end of exact decimal arithmetic. None when the usage or the vector is absent
// or empty, when any rate is not a finite non-negative decimal (used or not),
// when a rate the call needs is missing, or when the result does not fit 64
// bits. Never throws.
std::optional<std::int64_t> cost(const std::optional<Usage>& usage, const core::Json* prices) noexcept;

// Raised by UsageObserver::event when a member it reads has the wrong shape.
// feed() and finish() absorb it; a direct caller treats the message as one
// that does not parse.
// The dearest of the input-side rates of a price vector ("input",
// "cached_input", "cache_write", "cache_write_5m", "cache_write_1h"; a
// missing one counts 0), each read as a decimal through its text form, as a
// decimal text that cost() reads back exactly. Nothing when one of them is
// not a decimal number.
std::optional<std::string> dearest_input_rate(const core::JsonObject& prices);

class MalformedEvent : public core::InvalidValue {
 public:
  using core::InvalidValue::InvalidValue;
};

// Follows one provider reply while it is forwarded and tells at its end how
// many tokens it used. It never changes a byte of the reply: the caller
// forwards each chunk itself and shows it to the observer. Its memory is
// bounded by LIMIT per buffer; a reply that needs more is given up.
//
// The body kind comes from the content type: "text/event-stream" (server-sent
// events), "application/vnd.amazon.eventstream" (AWS binary event stream,
// which wins when both appear), anything else a whole JSON body. Content
// encodings "" and "identity" are read as they are, "gzip" and "deflate"
// (zlib-wrapped) are inflated; any other encoding makes the reply
// unobservable. One observer belongs to one task; it is not thread-safe.
class UsageObserver {
 public:
  static constexpr std::size_t LIMIT = 1048576;

  explicit UsageObserver(dialect::Provider provider, std::string_view content_type = "",
                         std::string_view content_encoding = "");
  ~UsageObserver();
  UsageObserver(UsageObserver&&) noexcept;
  UsageObserver& operator=(UsageObserver&&) noexcept;
  UsageObserver(const UsageObserver&) = delete;
  UsageObserver& operator=(const UsageObserver&) = delete;

  // One piece of the reply body in arrival order (empty allowed). Never
  // throws on any content of the reply.
  void feed(std::string_view chunk);
  // One decoded provider message (the WebSocket relay calls it directly).
  // Values other than objects are ignored. Throws MalformedEvent.
  void event(const core::Json& message);
  // The usage of a reply seen whole, within the bounds, that ended properly;
  // none otherwise. May be called again and gives the same result.
  std::optional<Usage> finish();

  // Once true nothing more of the reply is observed and finish() gives none:
  // a caller that reads a reply only for the observer may stop reading.
  bool overflow() const noexcept;
  bool unsupported() const noexcept;
  bool terminal() const noexcept;
  dialect::Provider provider() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace brindlecoast::service::usage
