#pragma once
// The chooser's fast proof of a streamed text envelope: its wire text read
// straight, without building a value.

#include <cstddef>
#include <string_view>

namespace brindlecoast::standalone::codec {

// True when `wire` is a "line_runs", "dictionary", "numeric_lines" or "search_groups"
// text envelope in the plain wire form the codec writes (no white space,
// members in the codec's order, no escaped surrogate, integers within int64)
// and decodes to exactly `text`. The decoded text is compared as it is read;
// nothing is built. False in every other case, a different text or a shape
// this reader does not follow alike: the caller then asks the full decoder,
// whose verdict and failures stand. Whenever it answers true, decode() of
// the envelope's value gives `text` (its output never exceeds the text, so
// the output limit, at least the text's length, is never reached).
bool wire_decodes_to(std::string_view wire, std::string_view text);

// Whether the JSON string whose opening quote is at wire[from] decodes to the
// bytes of `text` from `at` on: then `from` is past its closing quote and `at`
// past those bytes. False for anything else, and for what this reader leaves
// to the full decoder (a raw control character, an escaped surrogate).
bool wire_string_matches(std::string_view wire, std::size_t& from, std::string_view text, std::size_t& at);

}  // namespace brindlecoast::standalone::codec
