#pragma once
// Diff hunks checked line by line against the before and after revisions
// that the caller supplies, and grouped by the outline symbols they touch,
// with each symbol's exact byte ranges and lexical dependency evidence (the
// file's imports and the symbols whose names the group's text mentions).
//
// Works only on its arguments: no repository, no patch applied, no state.

#include <cstddef>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::diff_symbols {

inline constexpr std::size_t kMaxSources = 100;
inline constexpr std::size_t kMaxHunks = 256;
inline constexpr std::size_t kMaxSourceBytes = 2'000'000;  // all revisions together
inline constexpr std::size_t kMaxSymbols = 5000;           // in one revision's outline
inline constexpr std::size_t kMaxGroups = 512;
inline constexpr std::size_t kMaxDependencies = 128;       // of one group
inline constexpr std::size_t kMaxOutputBytes = 64'000'000;  // all texts of the result

// `hunks`: [{"index": int, "file_index": int, "text": "@@ -a,n +b,m @@...\n..."}, ...];
// `sources`: [{"file_index": int, "language": str, "before": str,
// "before_sha256": hex, "after": str, "after_sha256": hex}, ...], one per
// patched file; `patch` is accepted and not read.
//
// Returns the groups ordered by (file_index, symbol), each
// {"file_index", "symbol", "hunks", "ranges", "dependencies",
// "dependency_method": "imports_and_lexical_local_symbols"}; a range is
// {"side", "source_sha256", "start_byte", "end_byte", "text"}, a dependency
// {"side", "name", "kind", "source_sha256", "start_byte", "end_byte", "text"}.
//
// Fails whole, with core::InvalidValue and one of the messages "invalid diff
// sources", "diff hunk limit", "source file index required", "duplicate or
// invalid source file index", "both source revisions required", "diff
// source size limit", "source revision mismatch", "diff symbol limit",
// "exactly one revision pair required for each patched file", "unsupported
// hunk header", "unsupported diff line", "patch does not match supplied
// revision", "patch hunk count mismatch", "diff group limit", "diff
// dependency evidence limit" or "diff output size limit" (the texts of the
// result would pass kMaxOutputBytes); core::MissingKey for a source without
// "language" or a hunk without "text", "file_index" or "index";
// core::OutOfRange for a hunk whose text holds no line; core::WrongType for
// a hunk entry or field of the wrong kind; and whatever the outline fails
// with.
core::Json group_hunks(std::string_view patch, const core::Json& hunks, const core::Json& sources);

}  // namespace brindlecoast::service::optimizer::diff_symbols
