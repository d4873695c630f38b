#pragma once
// Code elision: source-code bodies replaced by one marker line each, the
// exact bodies kept for recovery. This header holds the services the Python
// pass rests on: which definitions are candidates and in which order, their
// docstrings, where a statement really starts, the indentation of a line,
// the functions a definition calls, and the handle of a body; and what the
// engine needs before it elides: the marker word, the split of a known
// execution-result header from the source behind it, and the language of a
// file path.
//
// All are pure functions over a tree from pyast::parse; they keep no state
// and may run on any number of threads at once. Names and views they return
// point into the tree, which must outlive them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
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

// ---- Tool outputs and languages ----------------------------------------------

// The marker word every elided-body line carries once.
inline constexpr std::string_view MARK = "pelmora:body";

// (header, rest): a known successful execution-result header ("Script
// completed" with wall time and "Output:", or "Chunk ID:" with wall time,
// exit code 0, an optional token count and "Output:" or "Final output:") and
// the output behind it; ("", text) when the text starts with neither or says
// anywhere that it was truncated or compressed. header + rest == text.
std::pair<std::string_view, std::string_view> split_tool_envelope(std::string_view text);

// The language `languages` (a map from lower-case suffix with its dot to
// language name; null: the shipped table) gives for the last suffix of the
// path's final component, lower-cased; absent for an empty path, an unknown
// suffix or a value that is not a text.
std::optional<std::string> language_for_path(std::string_view path, const core::Json* languages = nullptr);

}  // namespace brindlecoast::service::optimizer::code_elision
