// The services of the Python elision pass.

#include <algorithm>
#include <deque>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace {

using pyast::Kind;
using pyast::Node;

// Python 3.12's builtins module, started without site (dir(builtins)).
constexpr std::string_view kBuiltins[] = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
    "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
    "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
    "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError",
    "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning",
    "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit",
    "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError",
    "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning",
    "ValueError", "Warning", "ZeroDivisionError", "__build_class__", "__debug__", "__doc__", "__import__",
    "__loader__", "__name__", "__package__", "__spec__", "abs", "aiter", "all", "anext", "any", "ascii", "bin",
    "bool", "breakpoint", "bytearray", "bytes", "callable", "chr", "classmethod", "compile", "complex",
    "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "filter", "float", "format", "frozenset",
    "getattr", "globals", "hasattr", "hash", "hex", "id", "input", "int", "isinstance", "issubclass", "iter",
    "len", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord", "pow",
    "print", "property", "range", "repr", "reversed", "round", "set", "setattr", "slice", "sorted",
    "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip",
};

// Calls `visit` for `root` and every node below it, breadth-first, until
// `visit` returns false. With `enter`, only the children it accepts are
// visited (and below them, only theirs).
template <typename Visit, typename Enter>
void breadth_first(const Node& root, Visit&& visit, Enter&& enter) {
  // The queue keeps addresses of the tree's own nodes, so the tree must stay alive and unchanged
  // during the walk. The root goes in without being put to `enter`, so `visit` sees it whatever
  // its kind.
  std::deque<const Node*> queue{&root};
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    // Children are queued behind the nodes already waiting, which is what makes the order level by
    // level. A child that `enter` rejects takes its whole subtree out of the walk.
    pyast::for_each_child(*n, [&](const Node& child) {
      if (enter(child)) queue.push_back(&child);
    });
    if (!visit(*n)) return;
  }
}

// Statements, and the nodes that hold statement lists but are none
// (ExceptHandler, match_case): every node on the way from the module to a
// definition is one of these, since no expression holds a statement.
bool holds_statements(const Node& n) {
  return pyast::is_stmt(n.kind) || n.kind == Kind::ExceptHandler || n.kind == Kind::match_case;
}

}  // namespace

// The names come in the table's order, and the views point at string literals, so both they and
// the returned reference stay valid for the life of the program.
const std::vector<std::string_view>& builtins() {
  static const std::vector<std::string_view> names(std::begin(kBuiltins), std::end(kBuiltins));
  return names;
}

bool is_builtin(std::string_view name) {
  // The binary search needs the table in byte order: capitals, then underscores, then small
  // letters, as in "ZeroDivisionError", "__build_class__", "abs". A name added out of order could
  // make lookups miss it or its neighbours.
  return std::binary_search(std::begin(kBuiltins), std::end(kBuiltins), name);
}

// Nested functions and methods are included, shallower ones first: for a class holding `m`
// followed by a top-level `f`, the result is `f`, `m`. The pointers lead into `tree`, which has to
// outlive them.
std::vector<const pyast::FunctionDef*> defs(const Node& tree) {
  std::vector<const pyast::FunctionDef*> out;
  // Breadth-first over the statements alone visits the definitions in the
  // order of a walk over every node: the statements keep their depths and
  // their order among each other.
  breadth_first(
      tree,
      [&](const Node& n) {
        // The cast relies on both kinds being stored as a FunctionDef; plain and async definitions
        // are told apart afterwards only by their `kind`.
        if (n.kind == Kind::FunctionDef || n.kind == Kind::AsyncFunctionDef) {
          out.push_back(static_cast<const pyast::FunctionDef*>(&n));
        }
        return true;
      },
      holds_statements);
  return out;
}

// Yields nothing unless the body's first statement is a bare string literal with something other
// than white space in it. A docstring "\n  Sum.  \n  More." gives "Sum.".
std::optional<std::string> first_docstring_line(const Node& node) {
  const pyast::Seq<pyast::Stmt> body = pyast::body_of(node);
  if (body.empty() || body[0]->kind != Kind::Expr) return std::nullopt;
  const pyast::Expr* value = static_cast<const pyast::ExprStmt*>(body[0])->value;
  if (value == nullptr || value->kind != Kind::Constant) return std::nullopt;
  const auto* constant = static_cast<const pyast::Constant*>(value);
  // Numbers, bytes and `...` are constants too, but as a first statement they are no docstring.
  if (constant->value_kind != pyast::ConstantKind::Str) return std::nullopt;
  // Stripping before the split means that the first line found can't be blank, even when the text
  // starts on the line below the opening quotes.
  const std::string_view stripped = core::pychars::strip(constant->text);
  if (stripped.empty()) return std::nullopt;
  std::string_view first_line = stripped;
  bool done = false;
  // The callback can't end the iteration, so `done` keeps later lines from replacing the first
  // one.
  core::pychars::for_each_line(stripped, [&](std::string_view line, std::size_t) {
    if (!done) first_line = line;
    done = true;
  });
  return std::string(core::pychars::strip(first_line));
}

int stmt_start(const pyast::Stmt& stmt) {
  int line = stmt.lineno;
  for (const pyast::Expr* d : pyast::decorators_of(stmt)) line = std::min(line, d->lineno);
  return line;
}

std::string_view indent_of(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    // `next` moves over one whole code point and `pos` follows only if that was white space, so
    // the cut never splits a multi-byte character.
    if (!core::pychars::is_space(core::text::next(line, next))) break;
    pos = next;
  }
  // Something other than white space was found, so the indent is what precedes it. A blank line
  // falls through and counts as all indent, less its line ending: "  \n" gives two spaces.
  if (pos < line.size()) return line.substr(0, pos);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Names come in breadth-first order, without repeats: `a.b().c()` gives `c` before `b`, since the
// outer call is met first. Calls inside nested functions and lambdas count as well. The views
// point into the tree.
std::vector<std::string_view> callees(const Node& node, std::size_t limit) {
  std::vector<std::string_view> names;
  // The limit is tested only after a name has been added, so without this line a limit of 0 would
  // still return one name.
  if (limit == 0) return names;
  breadth_first(
      node,
      [&](const Node& n) {
    if (n.kind != Kind::Call) return true;
    const pyast::Expr* func = static_cast<const pyast::Call&>(n).func;
    std::string_view name;
    if (func->kind == Kind::Name) {
      name = static_cast<const pyast::Name*>(func)->id;
    } else if (func->kind == Kind::Attribute) {
      name = static_cast<const pyast::Attribute*>(func)->attr;
    }
    // Only the last part of a dotted callee is compared, so `text.format()` is dropped like the
    // builtin `format`. A callee such as `table[0]()` has no name and is skipped, though the walk
    // still goes below it.
    if (name.empty() || is_builtin(name) || std::find(names.begin(), names.end(), name) != names.end()) return true;
    names.push_back(name);
    // Names found later could only follow these.
    return names.size() < limit;
      },
      [](const Node&) { return true; });
  return names;
}

// Equal bodies get equal handles, whatever their place. Twelve hex digits keep 48 bits of the
// digest; should two bodies in one table ever share a handle, `recover` uses the first entry.
std::string handle(std::string_view body_src) {
  if (core::text::has_surrogate(body_src)) {
    throw core::InvalidValue("body text holds a surrogate code point, which has no UTF-8 form");
  }
  return core::sha256_hex(body_src).substr(0, 12);
}

}  // namespace brindlecoast::service::optimizer::code_elision
