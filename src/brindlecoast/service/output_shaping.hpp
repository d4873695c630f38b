#pragma once
// Output shaping: two opt-in, deterministic levers that reduce the output
// tokens a request costs without changing what the model is asked to do.
//
// - Verbosity steering appends one bounded instruction, wrapped in sentinel
//   tags, to the tail of the system prompt (after any prompt-cache
//   breakpoint, so the cached prefix stays byte for byte), at one of five
//   levels of a ladder the pattern tables hold; never twice.
// - The effort clamp steps the reasoning effort the client declared down one
//   notch on a purely mechanical turn (the last thing handed to the model is
//   a bare tool result). It never adds a field and never raises one.
//
// A fraction of conversations (the holdout) stays unshaped as the control
// arm; the arm is a pure function of the conversation's key, which comes
// from its opening user text.
//
// Every function here is deterministic: the same request shape always gives
// the same bytes. The plain forms never modify their arguments (a changed
// request is a new object); the in-place forms change only the member they
// edit, and only when the lever takes effect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::output_shaping {

inline constexpr std::string_view OPEN = "<pelmora_output_shaping>";
inline constexpr std::string_view CLOSE = "</pelmora_output_shaping>";

// The block of `level` from the ladder `guidance` (an object from decimal
// level to instruction): the exact level, else the nearest lower one present
// (keys of decimal digits only; of two keys of one value the plain one);
// OPEN, line feed, text, line feed, CLOSE. Empty when no key qualifies.
std::string _block(std::int64_t level, const core::Json& guidance);
bool _already_shaped(std::string_view text);
// The block steering at `level` puts in a request under `tables` (the
// effective pattern tables; null or empty: the shipped defaults); empty when
// steering adds none at that level.
std::string steering_block(std::int64_t level, const core::Json& tables = core::Json());

// A request with the body to forward (absent: the body given) and whether the
// lever took effect.
struct Result {
  std::optional<core::Json> body;
  bool applied = false;
};
// The same for the in-place forms, which change the caller's body: whether
// the lever took effect, and whether the body changed (a request that
// already carries the block is applied without a change).
struct Outcome {
  bool applied = false;
  bool changed = false;
};

// `tables` are the effective pattern tables; null or an empty object means
// the shipped defaults. By the provider's Api: Messages (the "system"
// member) or any other (the last system or developer message with text content
// under "messages", or else "input"; a new system message at the front when
// there is none). Applied is also true when the request already carries the
// block.
Result steer_verbosity(const core::Json& body, dialect::Provider provider, std::int64_t level,
                       const core::Json& tables = core::Json());
Outcome steer_verbosity_in_place(core::Json& body, dialect::Provider provider, std::int64_t level,
                                 const core::Json& tables = core::Json());

// True when the last item of the conversation ("messages", "input" or
// "contents") is a bare tool result.
bool _is_mechanical_turn(const core::Json& body);
// On a mechanical turn: the "reasoning_effort" (or else "reasoning.effort")
// of a Chat Completions or Responses request lowered along the tables' "effort_steps",
// or the Messages thinking budget halved, not below 1024, unless the request
// carries a prompt-cache mark ("cache_control" at the top level, on a tool,
// a system block or a message's block). Applied: a value was lowered.
Result clamp_effort(const core::Json& body, dialect::Provider provider, const core::Json& tables = core::Json());
Outcome clamp_effort_in_place(core::Json& body, dialect::Provider provider, const core::Json& tables = core::Json());

// What shape() applied.
struct Applied {
  bool verbosity = false;
  bool effort = false;
  // {"verbosity": ..., "effort": ...}.
  core::Json json() const;
};
struct Shaped {
  std::optional<core::Json> body;
  Applied applied;
};
// Steering at `level` (when it is at least 1 and the ladder is not empty),
// then, when `effort`, the clamp on what steering returned.
Shaped shape(const core::Json& body, dialect::Provider provider, std::int64_t level, bool effort = true,
             const core::Json& tables = core::Json());
Applied shape_in_place(core::Json& body, dialect::Provider provider, std::int64_t level, bool effort = true,
                       const core::Json& tables = core::Json());

// A key stable for the life of one conversation: the first 32 hexadecimal
// digits of the SHA-256 of the first user text (at most 4,096 characters)
// that is not blank; `fallback` when there is none.
std::string conversation_key(const core::Json& body, std::string_view fallback = "");
// True when the conversation belongs to the unshaped control arm: the first
// 8 hexadecimal digits of SHA-256("pelmora:arm:" + key), over 2^32 - 1, fall
// below `holdout`. Never for a holdout of 0 or less or an empty key.
bool control_arm(std::string_view conversation, double holdout);

}  // namespace brindlecoast::service::output_shaping
