#pragma once
// The registry of envelope formats that other packages decode. decode() hands
// an object envelope to the decoder registered for it before it tries the
// codec's own forms; a format nobody registered is an unknown encoding.
//
// Each format module registers its decoder during static initialisation with a
// namespace-scope FormatRegistration, the way a filter factory registers by
// name; the library that holds such modules is linked whole (see
// src/CMakeLists.txt), so a registration cannot be dropped by the linker. The
// registry is complete before main() and only read afterwards, so lookups take
// no lock.

#include <span>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone::codec {

// Takes the whole envelope and the caller's limit unchanged; its result and
// failures pass through decode() untouched. A decoder that embeds envelopes
// calls decode() back for them with what is left of its own budget.
using FormatDecoder = core::Json (*)(const core::Json& envelope, const core::Json& max_output_chars);

// How an envelope names its format.
enum class FormatSelector {
  Member,   // the envelope's "format" member is the tag
  SoleKey,  // the envelope's only key is the tag
};

struct FormatEntry {
  FormatSelector selector;
  std::string_view tag;  // a literal: the registry keeps the view
  FormatDecoder decoder;
  // Dispatch order: lower first. The tags of one selector are distinct and a
  // sole-key envelope has no "format" member, so at most one entry matches an
  // envelope; the order only makes the walk deterministic.
  int order;
};

// Registers one format for the life of the process. Registering a tag twice
// for one selector is a build fault and stops the program at start-up.
class FormatRegistration {
 public:
  FormatRegistration(FormatSelector selector, std::string_view tag, FormatDecoder decoder, int order);
};

// The entry that takes `envelope`, or null.
const FormatEntry* find_format(const core::JsonObject& envelope) noexcept;

// Every registered format in dispatch order.
std::span<const FormatEntry> registered_formats() noexcept;

}  // namespace brindlecoast::standalone::codec
