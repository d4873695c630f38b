#pragma once
// Agent hand-off: carries a conversation from one coding agent to the other
// (Claude Code to Codex or back). A provider's own compaction is tied to
// that provider (encrypted or signed), so the history goes across as the
// deterministic compaction summary: what the user typed, what was done with
// tools named by what they did, the files and errors, and handles for every
// exact text, fetchable from the same local store whichever agent asks.
// Provider reasoning state does not carry.
//
// Nothing calls these yet; they are the pieces a hand-off is built from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::handoff {

// The opening message of the target agent's new session, and the sorted
// handles of the texts it names.
struct Primer {
  std::string text;
  std::vector<std::string> handles;
};

// The request shape of each target agent: "claude" reads Messages, "codex"
// the Responses API; nothing for any other name.
std::optional<std::string_view> _shape_of(std::string_view agent);

// `body` is a request of the source agent in either shape, `to` the target
// agent, `store` persists the summary's table and answers the handles it
// kept. Nothing when the body has no history, the target is unknown or the
// store kept fewer handles than the summary names; an empty table is not
// handed to the store. What summarize or the store raises reaches the caller.
std::optional<Primer> primer(const core::Json& body, std::string_view to, const compaction::Store& store);

// The first request of the target agent holding `text` as its one user
// message: Messages for "claude" (with max_tokens 4096), the Responses shape
// for any other name.
core::Json as_request(std::string_view text, std::string_view to, std::string_view model);

}  // namespace brindlecoast::service::handoff
