#pragma once
// What the replay's engine arms need to know of the message lists they send,
// at a cost that grows with the messages that changed rather than with the
// whole history: the body handed to an engine, kept from one request to the
// next and extended by the messages the agent appended; the messages of an
// engine's answer tied back to the objects they equal (so that sizes and
// comparisons find them in the identity memos); and, per message object, the
// facts of its wire text that the arms read.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/cost.hpp"

namespace pelmora_shell::benchmark {

// True when the two values have the same wire text because they are built
// alike: the same kinds throughout, members in the same order, numbers of
// the same kind and bits. Values that merely print alike (1 and 1.0 never
// do; an integer and its exact lexeme do) may compare false; that only
// costs a comparison of their texts later, never a wrong answer.
bool same_wire(const brindlecoast::core::Json& a, const brindlecoast::core::Json& b);

// The request body an engine is given, {"model", "max_tokens", field}, held
// across the requests of one session: the list is rebuilt only from the
// first recorded message that is not the very object it was built from, so
// a request that appends costs copies of what it appended.
class Bodies {
 public:
  const brindlecoast::core::Json& of(const Recorded& request);
  // The body as the last of() left it.
  const brindlecoast::core::Json& current() const { return body_; }

 private:
  brindlecoast::core::Json body_;
  std::string field_;
  Messages from_;
};

// The wire characters that the prompt outside the list (the system prompt
// and tool schemas a transcript does not keep) adds to a body the
// compactor measures, for about `estimated` tokens of the compaction
// module's estimate: those of a member "system" holding a text of that
// estimate, its name, colon, quotes and comma included. The compactor is
// given the figure rather than the text, whose length follows the
// estimate and not the transcript. An estimate above OUTSIDE_MOST counts
// as OUTSIDE_MOST.
std::int64_t outside_chars(std::int64_t estimated);
inline constexpr std::int64_t OUTSIDE_MOST = std::int64_t{1} << 53;

// The messages of an engine's answer as the objects of `prev` (the arm's
// previous list, at the same position) or of `recorded` (at the same
// position, or at the same distance from the end) they are the same as;
// a message that is new gets an object of its own.
Messages adopt(brindlecoast::core::JsonArray&& items, const Messages& recorded, const Messages* prev);

// Per message object, what its wire text holds: its length in characters
// (code points) and the handles of hidden or compacted-away tool output it
// names, each found once. Entries hold their message, like the sizer's.
class WireFacts {
 public:
  std::int64_t chars(const Message& message);
  const std::vector<std::string>& handles(const Message& message);
  void keep_only(const std::unordered_set<const brindlecoast::core::Json*>& live);
  std::size_t identities() const { return by_id_.size(); }

 private:
  struct Facts {
    Message keep;
    std::int64_t chars = 0;
    std::vector<std::string> handles;
  };
  const Facts& facts(const Message& message);
  std::unordered_map<const brindlecoast::core::Json*, Facts> by_id_;
};

// The handles "pelmora:tool h=" followed by 24 lower-case hexadecimal digits
// name in `wire`, each once, in order of first appearance.
std::vector<std::string> handles_in(std::string_view wire);

// The compaction module's estimate of the list `messages` (its wire text's
// characters over 2.5), from the facts of each message.
std::int64_t estimate(const Messages& messages, WireFacts& facts);

// The wire text of the list.
std::string wire_of(const Messages& messages);

// Adds a change record's saving (before_tokens - after_tokens) to `into`
// under its encoding: an integer while both are, else a real number.
void add_saving(Counters& into, const brindlecoast::core::Json& change);

}  // namespace pelmora_shell::benchmark
