#pragma once
// What the fuzz targets share: turning the input into a text or a JSON value,
// stopping on a broken property, telling expected failure kinds from
// findings, and the promises every encoder and decoder keeps (an offered
// envelope restores its input exactly; a decoder never returns more
// characters than its limit). Only core headers here, so that a target of any
// library can use it; encoders and decoders come in as callables.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"

namespace fuzz {

namespace core = brindlecoast::core;

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as a text, when it is plain UTF-8.
inline std::optional<std::string> text_of(std::string_view bytes) { return core::text::decode_utf8(bytes); }

// The input as the strict reader reads bytes, when it accepts them.
inline std::optional<core::Json> json_of_bytes(std::string_view bytes) {
  try {
    return core::strict_loads_bytes(bytes);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// The text as the strict reader reads it, when it accepts it.
inline std::optional<core::Json> json_of_text(std::string_view text) {
  try {
    return core::strict_loads(text);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// A broken property: the fuzzer records the input.
[[noreturn]] inline void fail() { std::abort(); }

inline void expect(bool ok) {
  if (!ok) fail();
}

namespace detail {
template <typename Body>
bool attempt(Body& body) {
  body();
  return true;
}
template <typename Kind, typename... Rest, typename Body>
bool attempt(Body& body) {
  try {
    return attempt<Rest...>(body);
  } catch (const Kind&) {
    return false;
  }
}
}  // namespace detail

// Runs `body`. A failure of one of `Kinds` is an expected outcome and gives
// false; any other exception escapes, and the fuzzer reports it.
template <typename... Kinds, typename Body>
bool completes_unless(Body&& body) {
  return detail::attempt<Kinds...>(body);
}

// Characters of the texts and keys of a JSON value: what a decoder charges
// against its output limit.
inline std::uint64_t characters(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::String:
      return core::text::length(value.as_string());
    case core::Json::Kind::Array: {
      std::uint64_t n = 0;
      for (const core::Json& item : value.as_array()) n += characters(item);
      return n;
    }
    case core::Json::Kind::Object: {
      std::uint64_t n = 0;
      for (const auto& [key, member] : value.as_object()) n += core::text::length(key) + characters(member);
      return n;
    }
    default:
      return 0;
  }
}

// An output limit below `bound` taken from the input, so that both roomy and
// tight limits occur.
inline std::int64_t limit_from(std::string_view bytes, std::int64_t bound) {
  std::int64_t limit = 0;
  for (const unsigned char c : bytes) limit = (limit * 31 + c) % bound;
  return limit;
}

// The envelope an encoder offered: itself, or nothing for an encoder that
// answers with an optional one.
template <typename Envelope>
const Envelope* offered(const Envelope& envelope) {
  return &envelope;
}
template <typename Envelope>
const Envelope* offered(const std::optional<Envelope>& envelope) {
  return envelope ? &*envelope : nullptr;
}

// An encoder's promise on one text: what `offer()` returns (unless it offers
// nothing or refuses with one of `Refusals`) is an envelope that `restore`
// turns back into exactly `text`.
template <typename... Refusals, typename Offer, typename Restore>
void expect_text_round_trip(const std::string& text, Offer&& offer, Restore&& restore) {
  std::optional<decltype(offer())> packed;
  if (!completes_unless<Refusals...>([&] { packed.emplace(offer()); })) return;
  const auto* envelope = offered(*packed);
  if (envelope == nullptr) return;
  const core::Json restored = restore(core::strict_loads(envelope->text));
  expect(restored.is_string() && restored.as_string() == text);
}

// A text decoder's promise on hostile input: `decode()` returns a text of at
// most `limit` characters, or fails with one of `Kinds`.
template <typename... Kinds, typename Decode>
void expect_text_within(std::int64_t limit, Decode&& decode) {
  completes_unless<Kinds...>([&] {
    const core::Json out = decode();
    expect(out.is_string() && core::text::length(out.as_string()) <= static_cast<std::uint64_t>(limit));
  });
}

// A decoder's promise on hostile input: `decode()` returns a value whose
// texts and keys hold at most `limit` characters, or fails with one of
// `Kinds`.
template <typename... Kinds, typename Decode>
void expect_characters_within(std::int64_t limit, Decode&& decode) {
  completes_unless<Kinds...>([&] { expect(characters(decode()) <= static_cast<std::uint64_t>(limit)); });
}

}  // namespace fuzz
