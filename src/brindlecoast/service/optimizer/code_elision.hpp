#pragma once
// Code elision: a source file sent as a skeleton whose long function bodies
// are one marker line each, every removed body kept byte for byte under a
// content handle and put back on request.
//
//   Elided e = elide(source, keep, "go");        // throws on unparseable text
//   std::string again = recover(e.skeleton, e.table);   // == source
//
// Python goes through pyast's tree; JavaScript, TypeScript, TSX, Go and Rust
// through tree-sitter. A skeleton always parses again in its language, and
// elide() refuses any result that recover() would not turn back into the
// input exactly, so a caller that gets a skeleton can always send it.
//
// Besides elide() and recover() this header holds what they rest on: the
// Python definitions and callees, the tree-sitter services (a parser per
// thread and language, function names, callees, rows), the line-number
// gutters of file-read tools, the execution-result header of shell tools,
// and the language of a path or of a text.
//
// Everything here is free of shared mutable state and may run on any number
// of threads at once; the only state is each thread's own parser cache.
// Names and views returned by the Python services point into the tree, which
// must outlive them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/elision_texts.hpp"
#include "brindlecoast/service/optimizer/grammars.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace brindlecoast::service::optimizer::code_elision {

// The names of Python 3.12's built-in namespace without the names that an
// interactive session adds (help, exit, quit, copyright, credits, license):
// 151 names, sorted.
const std::vector<std::string_view>& builtins();
bool is_builtin(std::string_view name);

// Every FunctionDef and AsyncFunctionDef below and including `tree`, in
// breadth-first order over the children in field order: a definition comes
// before every definition nested in it. Lambdas and classes are never
// listed, the methods of a class are.
std::vector<const pyast::FunctionDef*> defs(const pyast::Node& tree);

// The summary line of the docstring that opens the node's body: the string
// stripped, cut at its first line boundary (str.splitlines), stripped
// again. Nothing when the node has no statement list, when its first
// statement is not a plain string literal (bytes and f-strings are no
// docstring), or when the string is blank.
std::optional<std::string> first_docstring_line(const pyast::Node& node);

// The first line the statement occupies: its own line or the line of its
// first decorator, whichever comes first.
int stmt_start(const pyast::Stmt& stmt);

// The white space that starts `line` (Python's str.isspace characters).
// A line of nothing but white space gives the whole line less the line
// feeds and carriage returns at its end, so the result never ends a line.
std::string_view indent_of(std::string_view line);

// Up to `limit` distinct names of functions that `node` calls, found
// breadth-first from the node itself (decorators, defaults, annotations and
// nested definitions included): a call of a plain name gives the name, a
// call of an attribute the attribute's name, any other callee nothing;
// built-in names are left out.
std::vector<std::string_view> callees(const pyast::Node& node, std::size_t limit = 4);

// The content handle of a body: the first 12 lower-case hexadecimal digits
// of the SHA-256 of its UTF-8 bytes. Throws core::InvalidValue for a text
// holding a surrogate code point, which has no UTF-8 form.
std::string handle(std::string_view body_src);

// ---- Elision and recovery ----------------------------------------------------

// The marker word every elided-body line carries once.
using elision_texts::MARK;

// The fewest body lines elide() replaces unless told otherwise.
inline constexpr std::int64_t MIN_BODY_LINES = 4;

// One elided body: its handle (handle() of `original`), the exact text of
// the whole source lines its marker line replaced, line breaks included, and
// their number (the marker's lines=N).
struct Elision {
  std::string handle;
  std::string original;
  std::int64_t lines = 0;

  bool operator==(const Elision&) const = default;
};

// Elided bodies, one per distinct handle (equal bodies share one entry), in
// the order of their first marker in the skeleton.
using Table = std::vector<Elision>;

struct Elided {
  std::string skeleton;
  Table table;
};

// The languages elide() accepts: "python", "javascript", "typescript",
// "tsx", "go", "rust".
bool is_elision_language(std::string_view language);

// `text` with the bodies of its functions replaced by one marker line each:
//
//   Python  <indent>...  # pelmora:body h=<handle> lines=<N>[ calls=a,b]\n
//   others  <indent>// pelmora:body h=<handle> lines=<N>[ calls=a,b]\n
//
// (the line always ends in a line feed, whatever the text's own breaks).
// A body stays when its function's name is in `keep`, when it spans fewer
// than `min_body_lines` lines, when it lies inside a body already replaced
// (outer functions win), and in the brace languages when a brace shares its
// line with code or, with `max_body_share`, when it spans more than that
// share of the text's lines. A Python body keeps its docstring; a body that
// is only a docstring stays. A line-numbered rendering (split_gutter) is
// elided as its source and numbered again, so surviving lines keep their
// numbers. Nothing to replace: the text itself and an empty table.
//
// Throws core::InvalidValue with one of these messages, and returns nothing
// partial:
//   "unsupported elision language: <language>"
//   "not parseable Python: <parser's text>"           (the parser's error nested)
//   "elided skeleton did not parse: <parser's text>"  (the parser's error nested)
//   "not parseable <language>", "elided <language> skeleton did not parse"
//   "tree-sitter unavailable for <language>: <cause>"  (from ts_parser)
//   "elided text did not recover exactly"
// and lets core::RecursionExhausted through for Python nested too deeply.
// The last message guards what the line rules cannot: a line of the text
// that already reads like a marker of a body replaced in the same call, or a
// gutter that does not come back in the same form (other digits than 0-9,
// a width that changes), would not recover exactly, so the text must go
// out as it is.
Elided elide(std::string_view text, const std::set<std::string>& keep = {}, std::string_view language = "python",
             std::int64_t min_body_lines = MIN_BODY_LINES, std::optional<double> max_body_share = std::nullopt);

// `skeleton` with the marker lines of `table`'s handles (of those in
// `handles` only, when given) replaced by their exact bodies, in one pass:
// inserted bodies are never searched for markers. A marker line is a line
// whose stripped text begins with "..." or "//" and holds MARK; its handle
// is its first white-space-separated word that begins with "h=". Markers of
// other handles stay as they are. A numbered skeleton (split_gutter, lenient)
// is recovered as its source and numbered again: inserted lines get their
// file numbers, markers left in place keep their empty gutters (whatever
// their handle) and numbered lines that only read like markers their
// numbers.
std::string recover(std::string_view skeleton, const Table& table);
std::string recover(std::string_view skeleton, const Table& table, const std::vector<std::string>& handles);

// ---- Line-number gutters -----------------------------------------------------

// A line-numbered rendering read back: its contents, the first number and
// the field width (0: unpadded).
struct Gutter {
  std::string source;
  std::int64_t first = 0;
  std::size_t width = 0;
};

// `text` read as a line-numbered rendering: lines cut at line feeds only, at
// least two of them, each starting with blanks, decimal digits (any
// script's) and a tab. Strict (for fresh file reads): every line numbered,
// the numbers counting up by one. Lenient (for skeletons): lines without a
// number (a marker's empty gutter) and gaps allowed, the numbers still
// rising. The width is the length of blanks and digits of the first line
// whose gutter starts with a blank. Nothing when the text is no rendering,
// and for numbers of more than 18 digits.
std::optional<Gutter> split_gutter(std::string_view text, bool strict = true);

// `skeleton` numbered from `first`: each line gets its number right-aligned
// in `width` characters and a tab, except a marker line (a "#" or "//", an
// optional blank, MARK, " h=<word>", " lines=<digits>" anywhere in it) of a
// handle in `table` (of any handle without a table), which gets `width`
// blanks and a tab and advances the count by its lines=N.
std::string apply_gutter(std::string_view skeleton, std::int64_t first, const Table* table = nullptr,
                         std::size_t width = 0);

// ---- Client read results -----------------------------------------------------

// A file-read tool's result cut into the numbered lines of the file and what
// the client puts around them: head + body + tail == text. `body` is a
// line-numbered rendering whose gutters end in `separator` ("\t", or ": " for
// opencode's "12: " numbering) and whose every line ends in a line feed.
struct ReadResult {
  std::string_view head;
  std::string_view body;
  std::string_view tail;
  std::string_view separator;
};

// The read results of the clients whose forms are known exactly, and only
// when every part matches them:
//   - Claude Code (2.1.351, tool Read): "1\t...\n2\t...", its last line
//     "N\t" when the file ends in a line feed; a text appended after the
//     lines ("\n\n<system-reminder>...</system-reminder>", the lines' end then
//     trimmed so that the last empty line may be a bare "N") is the tail, and
//     so is that last empty line. Lines without either have no wrapper and
//     are an ordinary rendering (split_gutter).
//   - opencode (1.19.5, tool read): "<path>P</path>\n<type>file</type>\n
//     <content>\n" as the head, "N: " lines, then "\n(End of file - total C
//     lines)", "\n(Showing lines F-L of C. Use offset=L+1 to continue.)" or
//     "\n(Output capped at K KB. Showing lines F-L. Use offset=L+1 to
//     continue.)", "\n</content>" and an optional "\n\n<system-reminder>\n
//     ...\n</system-reminder>" as the tail. A line the client cut short ("...
//     (line truncated to 2000 chars)") makes the read no file's text.
// Strict (incoming reads): the numbers count up by one and the tail's numbers
// agree with the lines'. Lenient (skeletons): marker lines with empty
// gutters and gaps are allowed, and the tail is matched by its form alone.
// Nothing when the text is neither.
std::optional<ReadResult> split_read_result(std::string_view text, bool strict = true);

// ---- Tool outputs and languages ----------------------------------------------

// The execution-result header of a tool output and the language of a path
// (elision_texts.hpp).
using elision_texts::language_for_path;
using elision_texts::split_tool_envelope;

// The language of a tool output that names no file, among those `languages`
// (a suffix table as above) enables as values; nothing when none qualifies.
// `text` may carry a gutter (read strictly). Python qualifies when the whole
// text parses as a module; a brace language (tried as typescript, tsx,
// javascript, go, rust) only when the text opens like code, carries the
// language's signal (a function or class line, "=>", "func", "fn"), parses
// without any error and holds at least one function. Never throws for
// ordinary input: a parse that fails or a grammar that is missing only rules
// its language out.
std::optional<std::string> infer_language(std::string_view text, const core::Json& languages);

// ---- Tree-sitter services ----------------------------------------------------

// The node types that count as a function in a brace language; empty for
// any other name.
const std::vector<std::string_view>& function_node_types(std::string_view language);

// This thread's parser for `language`, built on first use and kept until the
// thread ends (a parser never crosses threads). Throws core::InvalidValue
// "tree-sitter unavailable for <language>: <cause>" with the cause nested
// when no parser can be built; nothing is kept then, so the next call tries
// again.
TSParser* ts_parser(std::string_view language);

// A new parser for one of the brace languages. An unknown language throws
// core::MissingKey "'<language>'"; a grammar missing from the program is
// asked of the grammar collection in use (none by default), and its absence
// or refusal throws core::InvalidValue.
grammars::ParserPtr grammar_parser(std::string_view language);

// The name a function node defines in `source` (the bytes it was parsed
// from): its "name" child; else the name of the variable declarator it is
// assigned in; else the key, without quotes, of the object pair it is the
// value of; else "". Invalid UTF-8 becomes U+FFFD.
std::string ts_name(TSNode node, std::string_view source);

// Up to `limit` distinct names that the subtree of `body` calls, in the
// order of a depth-first walk that takes later children first: an
// identifier callee gives its text, another callee the text of its
// "property", "field" or "name" child.
std::vector<std::string> ts_callees(TSNode body, std::string_view source, std::size_t limit = 4);

// `text` cut after every line feed (and only there), so line i is tree-
// sitter's row i; no empty last line.
std::vector<std::string_view> nl_lines(std::string_view text);

namespace detail {

// Where parsers built on the calling thread take their grammars from:
// `linked`, the grammars of this program, and `collection`, a collection of
// ready-built grammars asked by language name when one is missing (null:
// none). Tests make a grammar unavailable by swapping these for the life of
// the object; parsers already cached on the thread stay.
struct GrammarSources {
  const grammars::Collection* linked = nullptr;
  const grammars::Collection* collection = nullptr;
};

class ScopedGrammarSources {
 public:
  explicit ScopedGrammarSources(GrammarSources sources);
  ~ScopedGrammarSources();
  ScopedGrammarSources(const ScopedGrammarSources&) = delete;
  ScopedGrammarSources& operator=(const ScopedGrammarSources&) = delete;

 private:
  const GrammarSources* previous_;
  GrammarSources sources_;
};

// Whether the calling thread has a parser cached for `language`.
bool has_cached_parser(std::string_view language);

}  // namespace detail

}  // namespace brindlecoast::service::optimizer::code_elision
