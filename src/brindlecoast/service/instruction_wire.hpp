#pragma once
// The instruction dictionary on the wire: a system or developer instruction
// whose blocks repeat is rewritten in place as a marker line, a plain-words
// decoding rule for the model and the packed dictionary form, so that the
// model decodes it itself. Each slot is rewritten on its own and keeps its
// position and role. Opt-in per tenant and per request.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::instruction_wire {

inline constexpr std::string_view MARKER = "PELMORA_INSTRUCTION_DICTIONARY_V1\n";
inline constexpr std::string_view RULE =
    "Decode the following JSON instruction representation before applying it: replace each {\"ref\":n} with "
    "dictionary[n], concatenate content fragments in order, and preserve repetitions. The decoded text occupies "
    "this same instruction position.\n";

// The wire text of one instruction, or the text itself when the dictionary
// form does not cost strictly fewer tokens, or the text already carries the
// marker line. The packer's InvalidValue refusals reach the caller.
std::string encode(std::string_view text);

// The instruction a wire text stands for; any other text unchanged. Throws
// when the text carries the prefix but what follows is not a packed
// instruction that unpacks to at least one message.
std::string decode(std::string_view text);

struct Prepared {
  // The body to send; absent when nothing changed (the caller's body stands).
  std::optional<core::Json> body;
  // One "instruction_dictionary_v1" record per rewritten slot.
  std::vector<core::Json> changes;
};

// Rewrites the instruction slots of a Messages ("system" as a text, or the
// "text" of its text blocks) or Chat Completions request ("instructions", then
// the "content" texts of system and developer items of "messages" and
// "input") whose model is in `models`. The rewrite stands only when the
// whole body's wire form costs strictly fewer tokens. Never modifies `body`.
Prepared prepare(const core::Json& body, dialect::Provider provider, const std::set<std::string>& models);

}  // namespace brindlecoast::service::instruction_wire
