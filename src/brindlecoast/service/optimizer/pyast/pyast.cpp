// Entry points, node names and the stack the parser runs on.

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/optimizer/pyast/parser.hpp"

namespace brindlecoast::service::optimizer::pyast {

SyntaxError::SyntaxError(std::string msg, int lineno, int col_offset)
    : core::Error(msg + " (line " + std::to_string(lineno) + ", column " + std::to_string(col_offset + 1) + ")"),
      msg_(std::move(msg)),
      lineno_(lineno),
      col_offset_(col_offset) {}

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum.
constexpr std::string_view kKindNames[] = {
    "Module",
    "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return", "Delete", "Assign", "TypeAlias", "AugAssign",
    "AnnAssign", "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match", "Raise", "Try", "TryStar",
    "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr", "Pass", "Break", "Continue",
    "BoolOp", "NamedExpr", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict", "Set", "ListComp", "SetComp",
    "DictComp", "GeneratorExp", "Await", "Yield", "YieldFrom", "Compare", "Call", "FormattedValue", "JoinedStr",
    "Constant", "Attribute", "Subscript", "Starred", "Name", "List", "Tuple", "Slice",
    "comprehension", "ExceptHandler", "arguments", "arg", "keyword", "alias", "withitem", "match_case",
    "MatchValue", "MatchSingleton", "MatchSequence", "MatchMapping", "MatchClass", "MatchStar", "MatchAs",
    "MatchOr",
    "TypeVar", "ParamSpec", "TypeVarTuple",
};
// Catches a missing or extra name when Kind changes. It compares only the counts, so two swapped
// names would still pass.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == static_cast<std::size_t>(Kind::TypeVarTuple) + 1);

// ---- the parser's stack ----------------------------------------------------------

// The parser recurses at most detail::kMaxNesting rule levels deep. This is
// the stack that depth needs, with room to spare, in every build (the
// sanitizers' frames are the largest).
constexpr std::size_t kParserStack = 6u << 20;

// The range of addresses of a thread's stack, from `low` up to `high`. `known` stays false when
// the system could not tell.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool known = false;
};

StackBounds current_stack() {
  // Each thread asks the system once and keeps the answer.
  thread_local StackBounds bounds = [] {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        // pthread_attr_getstack reports the lowest address of the stack, so the upper end is that
        // plus the size.
        b.low = reinterpret_cast<std::uintptr_t>(addr);
        b.high = b.low + size;
        b.known = true;
      }
      // Destroyed only inside this branch, since attr is filled only when pthread_getattr_np
      // succeeds.
      pthread_attr_destroy(&attr);
    }
    return b;
  }();
  return bounds;
}

// False also when this code runs on a stack of its own making (a
// coroutine's, outside the thread's stack), whose size nobody tells.
bool enough_stack_here() {
  const StackBounds b = current_stack();
  if (!b.known) return false;
  // The current frame stands for the stack pointer. The stack grows down, so what is left is the
  // distance from here to `low`.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The range tests must come first: the subtraction is unsigned and would wrap to a huge value if
  // `here` were below `low`. With 8 MiB of stack and 1 MiB used, 7 MiB is left and the answer is
  // true; a 2 MiB thread gives false.
  return here > b.low && here < b.high && here - b.low > kParserStack;
}

// Carries the call to the new thread and the exception back. It lives in the frame of
// with_parser_stack, which joins before returning, so the plain pointers stay valid.
struct Job {
  void (*run)(void*);
  void* arg;
  std::exception_ptr error;
};

void* run_job(void* p) {
  Job* job = static_cast<Job*>(p);
  // An exception that leaves a thread's start function ends the process, so it is stored here and
  // thrown again by the thread that waits.
  try {
    job->run(job->arg);
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

// Runs `fn` here when this thread has the parser's stack to spare, else on
// a thread of its own with that stack, and rethrows what it throws.
template <typename Fn>
void with_parser_stack(Fn&& fn) {
  if (enough_stack_here()) {
    fn();
    return;
  }
  // The lambda captures nothing and so converts to the plain function pointer that Job holds. The
  // cast to Fn* needs Fn to be a non-reference type, so callers pass a temporary closure, not a
  // named one.
  Job job{[](void* f) { (*static_cast<Fn*>(f))(); }, &fn, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw core::RuntimeFailure("cannot create the parser's thread");
  // The extra 1 MiB pays for the thread's own start-up frames, so that the parser still finds the
  // full kParserStack.
  pthread_attr_setstacksize(&attr, kParserStack + (1u << 20));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw core::RuntimeFailure("cannot create the parser's thread");
  // The join keeps `job` and `fn` alive while the thread uses them, and makes what the closure
  // wrote visible here.
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace

// There is no bounds check, so `kind` must be a real enumerator.
std::string_view kind_name(Kind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

// These tests rely on the enum keeping statements, expressions and patterns in unbroken ranges. A
// new kind must go inside its group, and moving the first or last member of a group means changing
// the bounds here.
bool is_stmt(Kind kind) noexcept { return kind >= Kind::FunctionDef && kind <= Kind::Continue; }
bool is_expr(Kind kind) noexcept { return kind >= Kind::BoolOp && kind <= Kind::Slice; }
bool is_pattern(Kind kind) noexcept { return kind >= Kind::MatchValue && kind <= Kind::MatchOr; }

// As with kKindNames, the tables in these overloads are indexed by the enumerator's value, so
// their order must match the enums.
std::string_view name(ExprContext v) noexcept {
  constexpr std::string_view names[] = {"Load", "Store", "Del"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view name(BoolOperator v) noexcept {
  constexpr std::string_view names[] = {"And", "Or"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view name(Operator v) noexcept {
  constexpr std::string_view names[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                                        "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view name(UnaryOperator v) noexcept {
  constexpr std::string_view names[] = {"Invert", "Not", "UAdd", "USub"};
  return names[static_cast<std::size_t>(v)];
}
std::string_view name(CmpOperator v) noexcept {
  constexpr std::string_view names[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
  return names[static_cast<std::size_t>(v)];
}

Seq<Expr> decorators_of(const Node& node) noexcept {
  switch (node.kind) {
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef:
      // Both function kinds share the FunctionDef layout, which is why one cast serves them.
      return static_cast<const FunctionDef&>(node).decorator_list;
    case Kind::ClassDef:
      return static_cast<const ClassDef&>(node).decorator_list;
    default:
      return {};
  }
}

// Picks the cast by kind, since the async and star forms share a struct with their plain forms.
// Match falls to the default because its statements sit in its cases; Lambda and IfExp do too, as
// their bodies are not statement lists.
Seq<Stmt> body_of(const Node& node) noexcept {
  switch (node.kind) {
    case Kind::Module: return static_cast<const Module&>(node).body;
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef: return static_cast<const FunctionDef&>(node).body;
    case Kind::ClassDef: return static_cast<const ClassDef&>(node).body;
    case Kind::For:
    case Kind::AsyncFor: return static_cast<const For&>(node).body;
    case Kind::While: return static_cast<const While&>(node).body;
    case Kind::If: return static_cast<const If&>(node).body;
    case Kind::With:
    case Kind::AsyncWith: return static_cast<const With&>(node).body;
    case Kind::Try:
    case Kind::TryStar: return static_cast<const Try&>(node).body;
    case Kind::ExceptHandler: return static_cast<const ExceptHandler&>(node).body;
    case Kind::match_case: return static_cast<const MatchCase&>(node).body;
    default: return {};
  }
}

Identifier name_of(const Node& node) noexcept {
  switch (node.kind) {
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef:
      return static_cast<const FunctionDef&>(node).name;
    case Kind::ClassDef:
      return static_cast<const ClassDef&>(node).name;
    default:
      return {};
  }
}

// Defaulted here, where detail::Arena is a complete type, because destroying the arena through its
// unique_ptr needs the full definition.
Tree::Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

Tree parse(std::string_view source) {
  Tree tree;
  tree.arena_ = std::make_unique<detail::Arena>();
  // The arena sits behind a pointer, so its address, and with it the nodes, stay put when the Tree
  // is moved.
  detail::Arena* arena = tree.arena_.get();
  // The normalised text is stored in the arena before anything is parsed, so what the tokens and
  // nodes refer to lives as long as the tree. The caller's `source` is not needed afterwards.
  arena->source = detail::normalise(source);
  const Module* module = nullptr;
  with_parser_stack([&] {
    const std::vector<detail::Token> tokens = detail::tokenize(arena->source);
    detail::Parser parser(arena, arena->source, tokens);
    module = parser.parse_module();
  });
  // Reached only when the parse succeeded. If it throws, the local tree frees the arena and the
  // partial nodes with it.
  tree.module_ = module;
  return tree;
}

// Runs the same tokenizer and grammar as parse() but with a null arena, so it keeps no tree and
// reports bad source only by throwing. The normalised text can be a local since with_parser_stack
// does not return before the work is done.
void recognise(std::string_view source) {
  const std::string normalised = detail::normalise(source);
  with_parser_stack([&] {
    const std::vector<detail::Token> tokens = detail::tokenize(normalised);
    detail::Parser parser(nullptr, normalised, tokens);
    parser.parse_module();
  });
}

}  // namespace brindlecoast::service::optimizer::pyast
