#pragma once
// Source outlines bound to their revision, and exact access to source
// files: `index` outlines one file (functions, methods, classes and other
// type declarations, imports) with each symbol's exact byte range;
// `retrieve` returns exact bytes of a revision; `read_repository` reads one
// regular file below a repository root without following any symbolic link.
//
// All three are pure: they keep no state, and any number may run at once.
// Failures: core::InvalidValue with the messages below (core::DecodeError,
// a kind of it, for bytes that are not UTF-8); pyast::SyntaxError and
// core::RecursionExhausted for Python the parser refuses; core::IoFailure
// for the operating system's errors. Callers that skip a file they cannot
// outline absorb the first three and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/grammars.hpp"

namespace brindlecoast::service::optimizer::code {

inline constexpr std::string_view kSchema = "pelmora.code.v1";
inline constexpr std::size_t kMaxSourceBytes = 2'000'000;
inline constexpr std::size_t kMaxRangeBytes = 65'536;

// The accepted language identifiers ("c_sharp", not "csharp"), sorted.
const std::vector<std::string_view>& languages();

// The tree-sitter node types that are recorded, whatever the grammar.
const std::vector<std::string_view>& declarations();

struct Symbol {
  std::string kind;  // Python: FunctionDef, AsyncFunctionDef, ClassDef, Import, ImportFrom; else the node type
  std::string name;  // empty for imports and nodes without a `name` child
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;  // exclusive
  int line = 0;              // of the start, from 1
  std::string signature;     // the first line of the symbol's text
  std::string sha256;        // of the symbol's bytes
};

struct Index {
  std::string source_sha256;
  std::size_t source_bytes = 0;
  std::string language;
  std::string parser;  // "python-ast", or the grammar collection's id "/" version
  std::vector<Symbol> symbols;  // by (start_byte, end_byte), enclosing first
};

// The outline of `source` (the file's bytes, at most kMaxSourceBytes) in
// `language` (one of languages()). Refusals, in the order they are checked:
// "unsupported source" (too long, or an unknown language); a DecodeError
// for bytes that are not UTF-8; for Python the parser's errors; for the
// other languages "tree-sitter language pack is not installed" when
// `collection` is null, "tree-sitter grammar not available: NAME" when it
// lacks the grammar, and "unsupported or invalid syntax: original
// preserved" when the source does not parse cleanly.
Index index(std::string_view source, std::string_view language,
            const grammars::Collection* collection = &grammars::bundled());

// The index record: schema, source_sha256, source_bytes, language, parser,
// symbols (kind, name, start_byte, end_byte, line, signature, sha256) and
// outline_only (true), members in that order.
core::Json to_json(const Index& index);

// The bytes [start, end) of `source`, after checking that `revision` is the
// source's SHA-256 in lower-case hexadecimal: "source revision changed"
// when it is not (checked first), "invalid byte range" unless
// 0 <= start <= end <= size and end - start <= kMaxRangeBytes.
std::string retrieve(std::string_view source, std::string_view revision, std::int64_t start, std::int64_t end);

// The same for arguments from JSON: a revision that is not a string counts
// as a changed revision, a start or end that is not an integer (booleans
// included) as an invalid range.
std::string retrieve(std::string_view source, const core::Json& revision, const core::Json& start,
                     const core::Json& end);

// The whole content of the regular file at `relative` ("/"-separated, empty
// and "." components ignored) below `root`. `root` is resolved first (a
// missing root is an IoFailure); "path escapes root" for an absolute path,
// a ".." component or no component at all; every component is opened
// relative to its folder without following symbolic links (a link
// anywhere fails with the operating system's error); "source not a bounded
// regular file" unless the file is regular and at most kMaxSourceBytes;
// "source too large" when more than that can be read. The final component
// is opened non-blocking, so a FIFO or a device is refused, never waited on.
std::string read_repository(const std::string& root, std::string_view relative);

}  // namespace brindlecoast::service::optimizer::code
