// The brace-language pass: JavaScript, TypeScript, TSX, Go and Rust bodies
// whose braces stand alone on their lines, through tree-sitter.

#include <algorithm>
#include <map>
#include <set>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision/elide.hpp"
#include "brindlecoast/service/optimizer/code_elision/tree_sitter.hpp"

namespace brindlecoast::service::optimizer::code_elision::detail {

namespace {

struct Candidate {
  TSNode node;
  TSNode parent;  // null for the root
};

// Every node of a function type, enclosing ones before the ones inside them.
std::vector<Candidate> function_nodes(TSNode root, const Grammar& grammar) {
  std::vector<Candidate> found;
  Cursor cursor(root);
  std::vector<TSNode> path;  // the ancestors of the cursor's node
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&*cursor);
    if ((grammar.flags_of(node) & kFunction) != 0) found.push_back({node, path.empty() ? TSNode{} : path.back()});
    if (ts_tree_cursor_goto_first_child(&*cursor)) {
      path.push_back(node);
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&*cursor)) {
      if (!ts_tree_cursor_goto_parent(&*cursor)) return found;
      path.pop_back();
    }
  }
}

// The claimed bodies, as the test "shares a line with" (neither c > b nor
// d < a) reads them: bodies with lines, which never share one with each
// other, by first line; and the first lines of empty bodies (d = c - 1).
class Claimed {
 public:
  bool shares_a_line(std::int64_t a, std::int64_t b) const {
    // Bodies with lines are disjoint and sorted, so the last one that starts
    // at or before b ends last among them.
    if (auto it = bodies_.upper_bound(b); it != bodies_.begin() && (--it)->second >= a) return true;
    // An empty body (c, c - 1) shares a line when a < c <= b.
    const auto empty = empties_.upper_bound(a);
    return empty != empties_.end() && *empty <= b;
  }
  void add(std::int64_t first, std::int64_t last) {
    if (last >= first) {
      bodies_.emplace(first, last);
    } else {
      empties_.insert(first);
    }
  }

 private:
  std::map<std::int64_t, std::int64_t> bodies_;
  std::set<std::int64_t> empties_;
};

// `indent` up to its first line boundary, so the marker is one line.
std::string_view one_line(std::string_view indent) {
  for (std::size_t pos = 0; pos < indent.size(); ++pos) {
    if (core::pychars::line_break_at(indent, pos) > 0) return indent.substr(0, pos);
  }
  return indent;
}

}  // namespace

Elided elide_braces(std::string_view text, const std::set<std::string>& keep, std::string_view language,
                    std::int64_t min_body_lines, std::optional<double> max_body_share) {
  ThreadParser& parser = thread_parser(language);
  if (core::text::has_surrogate(text)) {
    throw core::InvalidValue("the text holds a surrogate code point, which has no UTF-8 form");
  }
  const std::string refused = "not parseable " + std::string(language);
  const grammars::TreePtr tree = grammars::parse(parser.parser.get(), text);
  if (!tree || ts_node_has_error(ts_tree_root_node(tree.get()))) throw core::InvalidValue(refused);

  const std::vector<std::string_view> lines = nl_lines(text);
  std::vector<std::size_t> starts;  // where each row starts, and the end
  starts.reserve(lines.size() + 1);
  for (std::string_view line : lines) starts.push_back(static_cast<std::size_t>(line.data() - text.data()));
  starts.push_back(text.size());
  const auto row_count = static_cast<std::int64_t>(lines.size());

  std::vector<Candidate> candidates = function_nodes(ts_tree_root_node(tree.get()), parser.grammar);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return ts_node_end_byte(x.node) - ts_node_start_byte(x.node) > ts_node_end_byte(y.node) - ts_node_start_byte(y.node);
  });

  const Grammar& grammar = parser.grammar;
  Claimed claimed;
  std::vector<Span> spans;
  for (const Candidate& candidate : candidates) {
    const std::string name = ts_name(candidate.node, candidate.parent, text, grammar);
    if (!name.empty() && keep.contains(name)) continue;
    TSNode body;
    if (!grammar.child(candidate.node, grammar.body, &body) || (grammar.flags_of(body) & kBlock) == 0) continue;
    const TSPoint open = ts_node_start_point(body);
    const TSPoint close = ts_node_end_point(body);
    const std::int64_t inner = static_cast<std::int64_t>(close.row) - static_cast<std::int64_t>(open.row) - 1;
    if (inner < min_body_lines) continue;
    if (max_body_share && static_cast<double>(inner) > *max_body_share * static_cast<double>(row_count)) continue;
    if (open.row >= lines.size() || close.row >= lines.size()) continue;
    // Each brace alone: nothing but white space after "{" on its line, or
    // before "}" on its line.
    const std::string_view open_line = lines[open.row];
    const std::string_view close_line = lines[close.row];
    if (open.column + 1 > open_line.size() || close.column < 1 || close.column > close_line.size()) continue;
    if (!core::pychars::is_blank(open_line.substr(open.column + 1))) continue;
    if (!core::pychars::is_blank(close_line.substr(0, close.column - 1))) continue;
    const std::int64_t first = static_cast<std::int64_t>(open.row) + 2;
    const std::int64_t last = close.row;
    if (claimed.shares_a_line(first, last)) continue;

    const std::size_t begin = starts[open.row + 1];
    const std::string_view original = text.substr(begin, starts[close.row] - begin);
    const std::string h = handle(original);
    const std::vector<std::string> called = detail::ts_callees(body, text, 4, grammar);
    const std::vector<std::string_view> callee_views(called.begin(), called.end());
    const std::string_view indent = one_line(indent_of(lines[open.row + 1]));
    spans.push_back(Span{first, last, marker_line(indent, "// ", h, inner, callee_views),
                         Elision{h, std::string(original), inner}});
    claimed.add(first, last);
  }
  if (spans.empty()) return Elided{std::string(text), {}};
  Elided out = splice(text, starts, spans);
  const grammars::TreePtr again = grammars::parse(parser.parser.get(), out.skeleton);
  if (!again || ts_node_has_error(ts_tree_root_node(again.get()))) {
    throw core::InvalidValue("elided " + std::string(language) + " skeleton did not parse");
  }
  return out;
}

}  // namespace brindlecoast::service::optimizer::code_elision::detail
