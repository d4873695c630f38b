#pragma once
// What the per-text work calls that other modules provide: code elision
// (`elide` and language inference) and chunk selection for tool offload. An
// engine holds one optional implementation of each (`Engine::code_elision`,
// `chunk_selection`), installed before serving like the optimizer hook, as it
// holds the passes of its pipeline's slots (passes.hpp). While one is absent
// its switch counts as off everywhere, keys included: no code elision (and no
// source pass), no tool offload (texts are visited in body order), no cold
// history. This program's implementations live above the engine and are
// installed by engine_hooks::install (service/engine_hooks.hpp), so the engine
// itself links no parser.
//
// Implementations are shared by every request thread and must allow calls
// from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine/durable_store.hpp"

namespace brindlecoast::service::optimizer::chunk_select {
struct Context;
}  // namespace brindlecoast::service::optimizer::chunk_select

namespace brindlecoast::service::engine {

// ---- Code elision ------------------------------------------------------------

// One elided body: its handle (the first 12 lower-case hexadecimal digits of
// the SHA-256 of `original`), the exact text of the whole source lines its
// marker line replaced, line breaks included, and their number (the marker's
// lines=N).
struct Elision {
  std::string handle;
  std::string original;
  std::int64_t lines = 0;

  bool operator==(const Elision&) const = default;
};

// A skeleton with one marker line (carrying the marker word) per elided
// body, and the elided bodies in order.
struct Elided {
  std::string skeleton;
  std::vector<Elision> table;
};

class CodeElision {
 public:
  virtual ~CodeElision() = default;

  // The policy-enabled language (a value of `languages`, the request's
  // suffix table) whose grammar parses `text` as complete source, or
  // nothing; never inferred from prose keywords alone.
  virtual std::optional<std::string> infer_language(std::string_view text, const core::Json& languages) const = 0;

  // Function bodies of `source` replaced by marker lines, except the bodies
  // of functions named in `keep`, bodies of fewer than `min_body_lines`
  // lines, and, with `max_body_share`, bodies longer than that share of the
  // text's lines. Nothing to elide: the source unchanged and an empty table.
  // Throws core::InvalidValue for source that does not parse or an
  // unsupported or missing language, core::RecursionExhausted for nesting too
  // deep.
  virtual Elided elide(std::string_view source, const std::set<std::string>& keep, std::string_view language,
                       std::int64_t min_body_lines, std::optional<double> max_body_share) const = 0;
};

// ---- Chunk selection ---------------------------------------------------------

// A tool output with its low-value runs of lines hidden: `wire` names each
// hidden run's 24-hexadecimal-digit handle on one marker line; `table` holds
// each run's exact text. Kept lines stay byte for byte and in order.
struct Offload {
  std::string wire;
  Elisions table;
};

// The decision context of one tool output: chunk selection's own record,
// which the engine only looks up and hands back.
using ChunkContext = optimizer::chunk_select::Context;

// The decision contexts of one request body.
class ChunkContexts {
 public:
  virtual ~ChunkContexts() = default;
  // The context of the output whose text has this key (the lower-case
  // hexadecimal SHA-256 of its bytes), or null.
  virtual const ChunkContext* find(std::string_view key) const = 0;
};

class ChunkSelection {
 public:
  virtual ~ChunkSelection() = default;

  // Per tool output of `body`, the decision context built from what preceded
  // it. May throw core::InvalidValue, core::WrongType or
  // core::RecursionExhausted for a body it cannot walk.
  virtual std::unique_ptr<const ChunkContexts> contexts(const core::Json& body) const = 0;

  // Hides the chunks of `text` that score below `tau` against `context`
  // (null: an empty context), when at least `min_hidden` tokens go; with
  // `keep_errors`, chunks that mention errors stay. Nothing when hiding is not
  // worthwhile. Token counts are the codec's. May throw core::InvalidValue,
  // core::WrongType, core::RecursionExhausted or core::OutOfRange for texts
  // it cannot score.
  virtual std::optional<Offload> select(std::string_view text, const ChunkContext* context, double tau,
                                        double min_hidden, bool keep_errors) const = 0;
};

}  // namespace brindlecoast::service::engine
