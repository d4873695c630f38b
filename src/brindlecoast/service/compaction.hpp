#pragma once
// Conversation compaction: per conversation, the frozen head that stands in
// for the older part of the history, so that every later turn sends that same
// head plus what the client appended since and the provider's prompt cache
// stays valid between compactions.
//
// One Compactor belongs to each compression engine and lives as long as it.
// Its state is in memory only: a restart forgets every frozen head.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::compaction {

// Seconds an entry survives without a request.
inline constexpr double DEFAULT_TTL = 86'400.0;

// ---- Tuning -----------------------------------------------------------------
// Units: an estimated token is one unit of _est (2.5 characters of compact
// JSON); a provider token is one as the provider counts it, worth
// EST_PER_TOKEN estimated tokens.

// Marker of a compaction's replacement text.
inline constexpr std::string_view MARK = "pelmora:compacted";
inline constexpr double CHARS_PER_TOKEN = 2.5;
// Estimated tokens of the newest history always kept verbatim.
inline constexpr std::int64_t KEEP_RECENT = 10'000;
// Least estimated tokens a compaction must remove to be worth doing.
inline constexpr std::int64_t MIN_DROP = 20'000;
// Length limits, in characters, of what the summary shows inline.
inline constexpr std::int64_t INLINE_CHARS = 400;
inline constexpr std::int64_t SIG_CHARS = 150;
inline constexpr std::int64_t NOTE_CHARS = 1'500;
inline constexpr std::int64_t NOTICES_SHOWN = 8;
// Archived texts are gathered into stored pieces of up to this many characters.
inline constexpr std::int64_t CHUNK_CHARS = 4'000;
inline constexpr std::int64_t INDEX_CHARS = 12'000;
// Seconds the exact texts behind compaction handles stay stored.
inline constexpr std::int64_t HANDLE_TTL = 86'400;
inline constexpr std::int64_t HUMAN_CHARS = 1'500;
inline constexpr std::int64_t HUMANS_FULL = 8;
inline constexpr std::int64_t SUMMARY_CHARS = 30'000;
// Provider tokens a client keeps free below its context window before it
// compacts by itself, and what its history holds right after it did.
inline constexpr std::int64_t CLIENT_RESERVE = 33'000;
inline constexpr std::int64_t CLIENT_RESTART = 40'000;
inline constexpr double EST_PER_TOKEN = 1.3;
inline constexpr std::int64_t FILE_CHARS = 6'000;
inline constexpr std::int64_t FILES_SHOWN = 4;
// Argument keys of a tool call that name a file, in order of preference.
inline constexpr std::array<std::string_view, 4> _FILE_KEYS = {"file_path", "path", "notebook_path", "filename"};
// Tools whose calls change files.
inline constexpr std::array<std::string_view, 6> _EDIT_TOOLS = {"str_replace_based_edit_tool", "Edit", "MultiEdit",
                                                                "apply_patch", "Write", "NotebookEdit"};
// A tool's kind in plain words: the verb of the first row one of whose hints
// occurs in the lower-cased tool name.
struct Action {
  std::string_view verb;
  std::array<std::string_view, 5> hints;  // unused places are empty
};
inline constexpr std::array<Action, 4> _ACTIONS = {{
    {"read", {"read", "view", "cat", "open", ""}},
    {"edit", {"edit", "write", "patch", "str_replace", "create"}},
    {"search", {"grep", "glob", "search", "find", ""}},
    {"run", {"bash", "exec", "shell", "command", "run"}},
}};
// Content-block types that record a change of the client's tool list.
inline constexpr std::array<std::string_view, 2> TOOL_CHANGES = {"tool_addition", "tool_removal"};

// The token estimate of a JSON value: the characters (code points) of its
// wire form divided by CHARS_PER_TOKEN, truncated. Fails as dumps() fails.
std::int64_t _est(const core::Json& value);

// ---- Summary builder ----------------------------------------------------------
// Turns a stretch of history into the one message that replaces it and the
// table of exact texts its handles name. Readers here never modify what they
// are given; everything runs inside one call and keeps nothing between calls.

// Switches read from PELMORA_COMPACTION_FEATURES: comma-separated names, each
// counted exactly as written; names other than these two have no effect.
struct Features {
  // The error ledger, the instructions from clipped messages and one handle
  // per changed file holding its every edit.
  bool ledgers = false;
  // The file-content ledger and the rebuilt contents in the summary.
  bool files = false;

  static Features parse(std::string_view value);
};
// Read once, when the module is loaded. Tests pass their own Features to
// summarize() instead of changing the environment.
extern const Features FEATURES;

// The sentences of `text`: split after ".", "!" or "?" followed by white
// space, and at runs of line feeds; pieces stripped, empty ones dropped.
std::vector<std::string> _sentences(std::string_view text);
// First 24 lower-case hex digits of the SHA-256 of the text's bytes. A lone
// surrogate hashes as its generalized UTF-8 form (ED A0..BF xx), so equal
// texts keep equal handles and no text is refused.
std::string _handle(std::string_view text);
// White space collapsed to single blanks, ends trimmed; longer than `limit`
// characters: the first limit - 1 and "…".
std::string _one_line(std::string_view text, std::size_t limit = 120);

// "messages", "input" or nothing: where the body keeps its history list.
std::optional<std::string_view> _shape(const core::Json& body);
// The plain text of any content value (texts of blocks joined by line feeds,
// tool results read through their content).
std::string _text_of(const core::Json& content);
// A history item the human typed: a user message with text of its own, not a
// tool result ("messages"); a user message item (any other shape).
bool _is_human(const core::Json& item, std::string_view shape);
// The part of a user-role text the human typed: reminders deleted, ends
// trimmed; empty when what is left begins as injected context.
std::string _typed(std::string_view text);
// An injected message as one line of at most 160 characters.
std::string _notice_line(std::string_view text);

// Handle -> exact text, in the order the handles were first stored.
using Table = std::vector<std::pair<std::string, std::string>>;

struct Summary {
  // The replacement message.
  std::string text;
  // Every handle `text` holds, with its exact text (and pieces of earlier
  // renderings of the same build).
  Table stored;
};

// The replacement message of `items` (a stretch of a request's history,
// oldest first, of request shape `shape`), and its table. `first_turn` and
// `last_turn` are printed as the range replaced; `previous` are earlier
// summaries to carry; `target` is the shape of another client that will read
// it (a hand-off). `expand_loop`: the conversation is served by the
// expansion loop, so the summary names its tool rather than the recovery MCP
// server. Never fails on a body read by the strict JSON reader.
Summary summarize(std::span<const core::Json> items, std::string_view shape, std::int64_t first_turn,
                  std::int64_t last_turn, const std::vector<std::string>& previous = {},
                  std::optional<std::string_view> target = std::nullopt, bool expand_loop = false,
                  const Features& features = FEATURES);

// The state of one conversation.
struct Entry {
  // The frozen head: history items that replace the client's first
  // `covered` items; empty when there is none.
  core::JsonArray head;
  std::int64_t covered = 0;
  // Fingerprint of the client's first `covered` items.
  std::string hash;
  // Wall-clock time of the last request, and the quiet before it, in seconds.
  double seen = 0;
  double quiet = 0;
  // Requests made, the last one included.
  std::int64_t requests = 0;
  // Estimated size of what the client would have sent had it compacted on
  // its own, and the number of history items it sent.
  std::optional<double> client;
  std::int64_t client_len = 0;
};

class Compactor {
 public:
  explicit Compactor(double ttl = DEFAULT_TTL);
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  // The live entry of `scope` at `now` (wall-clock seconds); an entry idle
  // for more than `ttl` is removed and nothing is returned. Call with `lock`
  // held; the pointer is valid while it is.
  Entry* _get(const std::string& scope, double now);
  // True while the conversation is sent with a compacted head: its entry is
  // live and covers messages. `now` defaults to the wall clock.
  bool compacting(const std::string& scope, std::optional<double> now = std::nullopt);

  // Seconds an entry survives without a request.
  const double ttl;
  // Scope -> entry; guarded by `lock`, which is never held across a request
  // and never taken twice on one path.
  std::unordered_map<std::string, Entry> state;
  std::mutex lock;
};

}  // namespace brindlecoast::service::compaction
