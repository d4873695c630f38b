#pragma once
// Reading a few members of a JSON object text without building the rest:
// for readers of many stored rows that need a few counters of each.

#include <optional>
#include <span>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::core {

// What loads() gives some members of a top-level object. False when loads()
// would refuse the text (the same encoding, grammar, nesting and
// integer-size rules) or its value is not an object. Otherwise out[i] is the
// value of the member named names[i] (for a repeated name the last one, as
// loads() keeps it), or empty when there is none. `out` is as long as
// `names` (InvalidValue otherwise).
bool pick_members(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Json>> out);

}  // namespace brindlecoast::core
