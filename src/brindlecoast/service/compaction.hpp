#pragma once
// Conversation compaction: per conversation, the frozen head that stands in
// for the older part of the history, so that every later turn sends that same
// head plus what the client appended since and the provider's prompt cache
// stays valid between compactions.
//
// One Compactor belongs to each compression engine and lives as long as it.
// Its state is in memory only: a restart forgets every frozen head.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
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

// ---- Compactor ----------------------------------------------------------------

// Cut points (all pure; `shape` is "messages" or "input").
// The opening items that stay in place: the first user message ("messages"),
// or the leading developer, system and user messages up to the first user
// message that is not an earlier summary ("input").
std::size_t _lead(std::span<const core::Json> items, std::string_view shape);
// items[i:] is a valid tail after a user-role head.
bool _can_cut(std::span<const core::Json> items, std::size_t i, std::string_view shape);
// The earliest index whose tail holds at least `keep_recent` estimated
// tokens, moved back to a valid cut; nothing when no cut lies after `lead`.
std::optional<std::size_t> cut_point(std::span<const core::Json> items, std::string_view shape, std::size_t lead,
                                     std::int64_t keep_recent = KEEP_RECENT);
// The request answers a message the human just typed (trailing system and
// developer items passed over).
bool _at_human_prompt(std::span<const core::Json> items, std::string_view shape);
// The changes of the client's tool list in a dropped stretch, as one new
// system message holding copies of them; empty when there are none.
core::JsonArray _tool_changes(std::span<const core::Json> items);

// Fingerprint of items[:n]: SHA-256 (lower-case hex) of the decimal count and
// the wire form of the first, the last and about `samples` evenly spaced
// items, each without its prompt-cache marks. Fails as dumps() fails.
std::string _prefix_hash(std::span<const core::Json> items, std::size_t n, std::size_t samples = 32);
// The item without "cache_control" on itself and on the blocks of its
// content list; deeper marks stay.
core::Json _unmarked(const core::Json& item);

// Persists a table of exact texts and answers the handles it kept (order and
// repeats do not matter). May be called from any thread.
using Store = std::function<std::vector<std::string>(const Table& table)>;

// Seconds before the stored texts of a head expire at which a matched
// request stores them again.
inline constexpr double HANDLE_REFRESH = 3'600.0;

// The state of one conversation. Immutable once stored: a request replaces
// it whole, so a reader holding one never sees it change.
struct Entry {
  // The frozen head: history items that replace the client's first
  // `covered` items; empty when there is none.
  // Shared by the entries that follow it and never changed; a body sent
  // gets its own copy.
  std::shared_ptr<const core::JsonArray> head;
  std::int64_t covered = 0;
  // Fingerprint of the client's first `covered` items.
  std::string hash;
  // Wall-clock time of the last request, and the quiet before it, in seconds.
  double seen = 0;
  double quiet = 0;
  // Requests made, the last one included.
  std::int64_t requests = 0;
  // Estimated size of what the client would have sent had it compacted on
  // its own (a whole number until a restart or fold entered it), and the
  // number of history items it sent.
  std::optional<core::Json> client;
  std::int64_t client_len = 0;
  // What the head was built from, to store its texts again before they
  // expire: the summary, the sorted handles of its table, and when they
  // were last stored (nothing: nothing was stored).
  std::string summary;
  std::vector<std::string> handles;
  std::optional<double> stored;
  // The characters of the head's items in their wire form (summed), and
  // the bytes the head and its summary hold, measured once when built.
  std::int64_t head_chars = 0;
  std::size_t head_bytes = 0;
};

// The keyword arguments of apply, with their defaults. Sizes in estimated
// tokens, times in seconds, `client_window` in provider tokens.
struct ApplyOptions {
  std::int64_t soft = 250'000;
  std::int64_t hard = 600'000;
  double pause = 300;
  // Without a store nothing is compacted; a head in force is still replayed.
  Store store;
  std::optional<double> now;
  std::int64_t keep_recent = KEEP_RECENT;
  std::int64_t min_drop = MIN_DROP;
  std::optional<double> cold_gap;
  std::optional<double> cold_floor;
  std::optional<double> cold_payback;
  double cache_ttl = 3'600;
  double cache_write = 2.0;
  std::int64_t client_window = 200'000;
  // The conversation fetches handles through the expansion loop; the
  // summary names its tool.
  bool expand_loop = false;
  // Wire characters of prompt members the body does not carry, counted
  // with its members beside the history (commas included): a caller that
  // holds only a request's history, as a replay of a transcript does,
  // gives the size of the rest instead of a text of that size.
  std::int64_t outside_chars = 0;
};

// A compaction by the cold trigger alone pays back: the extra cost of
// writing the smaller prompt to the cache is repaid by cheaper reads over
// `cold_payback` times as many requests as the conversation made so far.
// True without a payback factor.
bool _pays_back(std::int64_t size, std::int64_t drop, double gap, std::int64_t made, const ApplyOptions& options);

struct Applied {
  // The body as sent; nothing when it is the client's body unchanged.
  std::optional<core::Json> body;
  // At most one compaction_v1 record.
  core::JsonArray changes;
};

// Bounds of the compactor's memory: entries beyond them go least recently
// seen first.
struct Bounds {
  std::size_t entries = 10'000;
  std::size_t head_bytes = std::size_t{256} << 20;
  // Expired entries looked at per write-back.
  std::size_t sweep_step = 16;
};

class Compactor {
 public:
  explicit Compactor(double ttl = DEFAULT_TTL, Bounds bounds = {});
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  // The live entry of `scope` at `now` (wall-clock seconds); an entry idle
  // for more than `ttl` is removed and nothing is returned. Takes the lock.
  std::shared_ptr<const Entry> _get(const std::string& scope, double now);
  // True while the conversation is sent with a compacted head: its entry is
  // live and covers messages. `now` defaults to the wall clock.
  bool compacting(const std::string& scope, std::optional<double> now = std::nullopt);
  // Rewrites one request of the conversation `scope`: replays its frozen
  // head while the client's history matches, compacts at a trigger, and
  // remembers the result. Blocks; run it off the event loop. What the store
  // or the summary raises reaches the caller with the state as it was.
  Applied apply(const core::Json& body, const std::string& scope, const ApplyOptions& options = {});

  // Stores `entry` for `scope` as a request would (tests and tools).
  void _put(const std::string& scope, Entry entry);
  // Entries held and the bytes of their heads.
  std::size_t size() const;
  std::size_t held_bytes() const;

  // Seconds an entry survives without a request.
  const double ttl;
  const Bounds bounds;

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::list<std::string>::iterator recency;
  };
  using Slots = std::unordered_map<std::string, Slot>;

  // With `lock` held.
  void store_locked(const std::string& scope, std::shared_ptr<const Entry> entry, double now);
  void erase_locked(Slots::iterator slot);

  // Scope -> entry, and the scopes from the most recently stored on; guarded
  // by `lock`, which is held only for these mapping operations and never
  // taken twice on one path.
  mutable std::mutex lock_;
  Slots state_;
  std::list<std::string> recency_;
  std::size_t bytes_ = 0;
};

}  // namespace brindlecoast::service::compaction
