#pragma once
// A validating pass over the JSON text of one provider event that finds where
// the members the observer reads lie, without building the document. Most of
// an event is content (text deltas, candidates' parts) that the observer
// never looks at; only the few members it reads are then parsed, with the
// ordinary reader.
//
// The pass is sure only of plain text: it answers "unsure" for anything the
// ordinary reader might read otherwise (byte-order marks, UTF-16 and UTF-32
// text, keys with escapes where members are looked up, NaN and Infinity,
// integers of more than 18 digits, nesting deeper than 64) and for anything
// that does not parse; the caller then parses the text whole. What it calls
// valid, the ordinary reader parses, and the spans it gives are the texts of
// the values that reader keeps (the last of repeated keys).

#include <span>
#include <string_view>

namespace brindlecoast::service::usage::json_scan {

enum class Outcome {
  Unsure,     // parse the text whole to know
  NotObject,  // the text does not parse, or parses to something else than an object
  Object,     // a JSON object; the wanted members are found
};

// Scans `text`, a byte string as loads_bytes() reads it. For Object,
// `found[i]` is the text of the value of the last member named `keys[i]` at
// the top level (empty when there is none); `found` has the size of `keys`.
Outcome object_members(std::string_view text, std::span<const std::string_view> keys,
                       std::span<std::string_view> found);

// The wanted members of `object`, the text of a JSON object inside a text
// that object_members() found valid, as object_members() finds them; false
// when unsure.
bool members(std::string_view object, std::span<const std::string_view> keys, std::span<std::string_view> found);

// The elements of `array`, the text of a JSON array inside a text that
// object_members() found valid, in order; false (with `visit` possibly called
// for some) when unsure.
template <typename Visit>
bool array_elements(std::string_view array, Visit&& visit);

namespace detail {
// Skips one value at `p` (no white space before it); the end of it, or
// nullptr when unsure.
const char* skip_value(const char* p, const char* end, int depth) noexcept;
const char* skip_ws(const char* p, const char* end) noexcept;
}  // namespace detail

template <typename Visit>
bool array_elements(std::string_view array, Visit&& visit) {
  const char* end = array.data() + array.size();
  const char* p = detail::skip_ws(array.data(), end);
  if (p == end || *p != '[') return false;
  p = detail::skip_ws(p + 1, end);
  if (p != end && *p == ']') return true;
  for (;;) {
    const char* after = detail::skip_value(p, end, 1);
    if (after == nullptr) return false;
    visit(std::string_view(p, static_cast<std::size_t>(after - p)));
    p = detail::skip_ws(after, end);
    if (p == end) return false;
    if (*p == ']') return true;
    if (*p != ',') return false;
    p = detail::skip_ws(p + 1, end);
  }
}

}  // namespace brindlecoast::service::usage::json_scan
