#pragma once
// What a pass over a request body returns: the new body, if it made one, and
// one typed change record per change.
//
// A record carries its kind, the token counts before and after, and the
// position of the message it changed. Its JSON form is made once, where the
// records leave the request (the engine's result and the sent forms kept for
// later requests): "encoding", "before_tokens", "after_tokens", the members
// its kind carries beyond those, then "fidelity" (the label of its kind, in
// the place of a "fidelity" the kind gave), "optimizer_version" and, for a
// carried record, "carried": true. A member the kind gave keeps its place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::engine {

// The position of a record whose message is not known: it counts for its
// own request only, and no sent form keeps it.
inline constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);

struct ChangeRecord {
  std::string encoding;
  std::int64_t before_tokens = 0;
  std::int64_t after_tokens = 0;
  // The message the change is in.
  std::size_t position = NO_POSITION;
  // The text went out in the form an earlier request chose, and this
  // request is spared its tokens again.
  bool carried = false;
  // Members the kind carries beyond the three above, in their order (cold
  // history's own "fidelity" and "model_quality_verified").
  core::JsonObject extra;
  // False for a record handed over as JSON whose first members were not the
  // three above: `extra` then holds all of it, as it came.
  bool leading = true;

  // The record a pass of another module hands over as JSON, at `position`.
  // Throws core::WrongType when `record` is not an object.
  static ChangeRecord from_json(core::Json record, std::size_t position = NO_POSITION);

  // The record as it leaves the engine, labelled.
  core::Json labelled() const;
};

// A pass's outcome. `abandoned`: the pass gave up on the request; the body
// stands as the passes before it left it and no later pass runs.
struct PassResult {
  // The new body; absent when the pass left the body unchanged.
  std::optional<core::Json> body;
  std::vector<ChangeRecord> changes;
  bool abandoned = false;
};

}  // namespace brindlecoast::service::engine
