#pragma once
// Text slots of request bodies, the transform over them, protected tool calls
// and exactness requests.
//
// A provider request body carries its conversation under "input" (Responses),
// "messages" (Chat and Anthropic) or "contents" (Gemini); the first of these
// members that is present is the conversation, whatever its value. Tool
// outputs are paired with their calls by identifier ("call_id",
// "tool_call_id", "tool_use_id"); the outputs of protected calls are never
// rewritten, and the outputs of whole-file source reads are kept apart for
// code elision.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::standalone::codec {

// ---- Protected tool calls --------------------------------------------------

// The lower-case file suffixes that mark a code file (".py", ".ts", ...).
const std::set<std::string>& code_suffixes();

// Lookup key of a call identifier, compared by value. A string identifier is
// its own key; any other scalar gets a key that no text can equal (it starts
// with a byte that never occurs in UTF-8), so "5" and 5 stay apart. A missing
// member (nullptr) or JSON null is the absent identifier: no key. A list or an
// object cannot be an identifier: InvalidValue.
std::optional<std::string> call_id_key(const Json* id);

// Call identifier key -> path of the code file the call read whole. Keeps
// insertion order: a key keeps the position of its first insertion, and a
// later insertion replaces the path.
class SourceMap {
 public:
  void set(const std::string& key, std::string path);
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Keys of protected calls, and the source map of whole-file source reads. A
// protected call is never in the source map under the same classification,
// but one identifier met twice may land in both.
struct ProtectedCalls {
  std::set<std::string> protected_ids;
  SourceMap source_paths;
};

// Classifies every tool call of a conversation (Responses function and custom
// tool calls, Chat "tool_calls", Anthropic "tool_use" blocks). Throws
// InvalidValue for shapes it cannot pass over: a "tool_calls" element that is
// not an object, a "function" member that is not an object, a list or object
// identifier on a call that is protected or reads a code file.
ProtectedCalls protected_call_ids_split(const core::JsonArray& messages,
                                        const std::set<std::string>& protected_tools = {});
// The protected keys together with the keys of the source map.
std::set<std::string> protected_call_ids(const core::JsonArray& messages,
                                         const std::set<std::string>& protected_tools = {});

// The path of the one code file that a plain `cat`/`bat` command hands back
// whole, or nothing: no pipes or redirects, no options, exactly one operand
// with a code suffix, only the last `&&`/`;` segment counts, at most 4,096
// characters.
std::optional<std::string> shell_source_path(const Json& command, const std::set<std::string>& suffixes);

// ---- Exactness requests ----------------------------------------------------

// The newest user, system or developer turn that has non-blank text, cut to
// its first 16,384 characters; empty when there is none. Throws InvalidValue
// when `body` is not an object or an examined text part has a non-string
// "text".
std::string latest_user_turn(const Json& body);
// Whether "instructions", the latest user turn or the person's own words of
// the newest user message that has any (a client's system message can be
// the latest turn) ask for exact evidence (verbatim, whitespace, byte for
// byte, checksum, sha256, exact formatting).
bool requires_verbatim(const Json& body);
// The narrower test that reverts history already sent compressed (verbatim,
// byte for byte, exact formatting).
bool requires_verbatim_history(const Json& body);
// Both tests over one reading of the body's texts.
struct ExactnessAsks {
  bool verbatim = false;  // requires_verbatim
  bool history = false;   // requires_verbatim_history
};
ExactnessAsks exactness_asks(const Json& body);

// ---- Text slots ------------------------------------------------------------

// One tool-output text of a walked body: the member `member` of `container`
// holds a string when the slot is handed out. The container lives inside the
// walked body, so assigning text() rewrites the body in place.
struct TextSlot {
  core::JsonObject* container = nullptr;
  std::string member;
  std::optional<std::string> path;  // the source pass's code file path
  std::size_t index = 0;             // the message's position in the conversation

  std::string& text() const { return container->at(member).as_string(); }
};

struct SlotOptions {
  std::set<std::string> protected_tools;
  std::size_t start_index = 0;
  bool source_only = false;  // false: the default pass; true: the source pass
  std::set<std::size_t> skip_indices;
};

// A lazy, single-use walk over the tool-output slots of a body, in
// conversation order. Nothing happens before the first next(): the
// classification of calls runs then. Between two calls the consumer may
// replace the text of the slot just handed out with another string. A shape
// the walk cannot pass over (see protected_call_ids_split; also a body that is
// not an object, a list or object item identifier or "tool_use_id", a
// "functionResponse" that is not an object) throws InvalidValue from the
// next() that reaches it, after every slot found before it was handed out;
// the walk then stays ended.
class TextSlots {
 public:
  TextSlots(core::Json& body, SlotOptions options);

  std::optional<TextSlot> next();

 private:
  void start();
  void fill_from_item(std::size_t position);

  core::Json* body_;
  SlotOptions options_;
  bool started_ = false;
  bool ended_ = false;
  core::JsonArray* conversation_ = nullptr;
  std::set<std::string> excluded_;
  SourceMap sources_;
  std::size_t position_ = 0;
  // Slots of the current item not yet handed out, and a failure met while
  // finding them, raised once they are gone.
  std::vector<TextSlot> pending_;
  std::size_t pending_next_ = 0;
  std::exception_ptr failure_;
};

TextSlots text_slots(core::Json& body, SlotOptions options = {});

// ---- The transform ---------------------------------------------------------

using Encoder = std::function<Encoded(std::string_view text)>;
using SourceEncoder = std::function<Encoded(std::string_view text, std::string_view path)>;

struct TransformOptions {
  Encoder encoder;  // empty: encode_text with its defaults
  std::set<std::string> protected_tools;
  std::size_t start_index = 0;
  SourceEncoder source_encoder;  // empty: no source pass
  std::set<std::size_t> skip_indices;
  bool prioritize_large = false;  // encode the longest texts of a pass first
};

struct TransformResult {
  // The rewritten copy. Empty when the request asks for exact evidence: the
  // caller's body then goes on as it came, and nothing was copied.
  std::optional<core::Json> body;
  // {"encoding", "before_tokens", "after_tokens"} per replaced text, in the
  // order the texts were replaced.
  std::vector<core::Json> changes;
  // The conversation position of the message that holds each replaced text,
  // one per record of `changes`, in the same order.
  std::vector<std::size_t> positions;
};

// Encodes every slot of a deep copy of `body`: the default pass with
// `encoder`, then the source pass with `source_encoder` when one is given. An
// encoder answers with no kind (or an empty one) to leave a text alone; token
// counts it hands over are written as they are. A
// failure of an encoder, of the walk or of the token count leaves the
// transform; the caller's body is never touched.
TransformResult transform(const core::Json& body, const TransformOptions& options = {});

}  // namespace brindlecoast::standalone::codec
