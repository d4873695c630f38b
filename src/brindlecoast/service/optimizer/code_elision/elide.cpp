// elide(): the entry for every language, and the Python pass.

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_set>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/code_elision/elide.hpp"
#include "brindlecoast/service/optimizer/code_elision/gutter.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace detail {

// Cuts function bodies out of a source text, leaving a one-line marker for each and a table of the
// removed text. elide() unwraps a client's read result, elide_numbered() peels the line-number
// gutters inside it, and elide_python() or detail::elide_braces() does the cutting on plain
// source. The wrappings then go back on in reverse order: gutters from the innermost outwards,
// then the head and tail. The result is returned only if recover() rebuilds the input exactly;
// when nothing was cut, the input comes back unchanged with an empty table.
std::string marker_line(std::string_view indent, std::string_view placeholder, std::string_view handle,
                        std::int64_t lines, const std::vector<std::string_view>& callees) {
  std::string note;
  note.reserve(indent.size() + placeholder.size() + MARK.size() + 48);
  note.append(indent).append(placeholder).append(MARK).append(" h=").append(handle);
  note.append(" lines=").append(std::to_string(lines));
  for (std::size_t i = 0; i < callees.size(); ++i) note.append(i == 0 ? " calls=" : ",").append(callees[i]);
  note.push_back('\n');
  return note;
}

// Sorts `spans` in place and moves records out of it, so the caller must not use the vector
// afterwards. The spans must not overlap.
Elided splice(std::string_view text, const std::vector<std::size_t>& line_starts, std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  Elided out;
  out.skeleton.reserve(text.size());
  const auto offset = [&](std::int64_t line) {  // where 1-based line `line` starts; the end past the last
    return line_starts[static_cast<std::size_t>(std::min<std::int64_t>(
        std::max<std::int64_t>(line - 1, 0), static_cast<std::int64_t>(line_starts.size()) - 1))];
  };
  std::unordered_set<std::string> handles;
  std::int64_t cursor = 1;
  for (Span& span : spans) {
    const std::size_t begin = offset(cursor);
    out.skeleton.append(text.substr(begin, std::max(begin, offset(span.first)) - begin));
    out.skeleton.append(span.note);
    // Equal handles share one record, though each span still writes its own marker. The set copies
    // the handle before the record is moved away.
    if (handles.insert(span.elision.handle).second) out.table.push_back(std::move(span.elision));
    cursor = span.last + 1;
  }
  out.skeleton.append(text.substr(offset(cursor)));
  return out;
}

}  // namespace detail

namespace {

// Where each line starts, lines ending where Python ends them (LF, CR LF,
// CR), and the end of the text last: line k (from 1) is
// [starts[k - 1], starts[k]).
std::vector<std::size_t> python_line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts.push_back(i + 1);
    } else if (text[i] == '\r') {
      // CR LF is one line end: "a\r\nb" gives {0, 3, 4}, not an extra empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts.push_back(i + 1);
    }
  }
  // A text that ends in a line end already has its size as the last entry; adding it again would
  // count a line too many.
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

// Both failures leave as core::InvalidValue with the parser's exception nested, so callers have
// one type to catch.
pyast::Tree parse_or_refuse(std::string_view text) {
  try {
    return pyast::parse(text);
  } catch (const pyast::SyntaxError& e) {
    std::throw_with_nested(core::InvalidValue(std::string("not parseable Python: ") + e.what()));
  } catch (const core::InvalidValue& e) {
    std::throw_with_nested(core::InvalidValue(std::string("not parseable Python: ") + e.what()));
  }
}

// An outer function must come before those nested in it: the `claimed` test finds only an earlier
// span around the new body, not one inside it.
Elided elide_python(std::string_view text, const std::set<std::string>& keep, std::int64_t min_body_lines) {
  const pyast::Tree tree = parse_or_refuse(text);
  const std::vector<std::size_t> starts = python_line_starts(text);
  const auto line_count = static_cast<std::int64_t>(starts.size()) - 1;
  std::map<std::int64_t, std::int64_t> claimed;  // first line -> last line; never overlapping
  std::vector<detail::Span> spans;
  for (const pyast::FunctionDef* def : defs(tree.module())) {
    if (keep.contains(std::string(def->name))) continue;
    const pyast::Seq<pyast::Stmt>& body = def->body;
    if (body.empty()) continue;
    const bool doc = first_docstring_line(*def).has_value();
    if (doc && body.size() == 1) continue;
    // A docstring stays in the skeleton, so the cut starts at the statement after it.
    const pyast::Stmt* start_stmt = doc ? body[1] : body[0];
    const std::int64_t first = stmt_start(*start_stmt);
    std::int64_t last = 0;
    // A statement without a positive end line counts as ending where it starts.
    for (const pyast::Stmt* s : body) last = std::max<std::int64_t>(last, s->end_lineno > 0 ? s->end_lineno : s->lineno);
    const std::int64_t lines = last - first + 1;
    if (lines < min_body_lines) continue;
    // Inside a body already replaced: its marker stands for this one too.
    if (auto outer = claimed.upper_bound(first); outer != claimed.begin() && last <= (--outer)->second) continue;
    // Must precede the indexing below. `starts` has line_count + 1 entries, so `last` may equal
    // line_count.
    if (first < 1 || last > line_count) continue;  // the parser's lines are the text's lines
    const std::size_t begin = starts[static_cast<std::size_t>(first - 1)];
    const std::string_view original = text.substr(begin, starts[static_cast<std::size_t>(last)] - begin);
    const std::string h = handle(original);
    const std::string_view first_line = text.substr(begin, starts[static_cast<std::size_t>(first)] - begin);
    // The "..." is a statement at the body's own indent, so the function still has a body; the
    // marker itself is a Python comment.
    detail::Span span{first, last, detail::marker_line(indent_of(first_line), "...  # ", h, lines, callees(*def)),
                      Elision{h, std::string(original), lines}};
    spans.push_back(std::move(span));
    claimed.emplace(first, last);
  }
  if (spans.empty()) return Elided{std::string(text), {}};
  Elided out = detail::splice(text, starts, spans);
  try {
    // Only checks the syntax; a skeleton that fails is refused rather than returned.
    pyast::recognise(out.skeleton);
  } catch (const pyast::SyntaxError& e) {
    std::throw_with_nested(core::InvalidValue(std::string("elided skeleton did not parse: ") + e.what()));
  }
  return out;
}

// `text` elided inside every gutter ending in `separator` that it carries,
// each gutter put back around the skeleton.
Elided elide_numbered(std::string_view text, std::string_view separator, const std::set<std::string>& keep,
                      std::string_view language, std::int64_t min_body_lines, std::optional<double> max_body_share) {
  std::vector<detail::GutterLevel> levels;
  const std::optional<std::string> denumbered = detail::peel_gutters(text, true, levels, separator);
  const std::string_view source = denumbered ? std::string_view(*denumbered) : text;
  Elided out = language == "python" ? elide_python(source, keep, min_body_lines)
                                    : detail::elide_braces(source, keep, language, min_body_lines, max_body_share);
  // With an empty table `out` may hold text without its gutters; elide() then returns its own
  // input instead.
  if (out.table.empty() || levels.empty()) return out;
  std::unordered_set<std::string_view> handles;
  // Only markers made here go unnumbered; a source line that merely looks like one, under another
  // handle, keeps its number. The views stay valid because the loop below replaces only the
  // skeleton.
  for (const Elision& e : out.table) handles.insert(e.handle);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    out.skeleton = detail::apply_gutter(out.skeleton, level->first, &handles, level->width, separator);
  }
  return out;
}

}  // namespace

Elided elide(std::string_view text, const std::set<std::string>& keep, std::string_view language,
             std::int64_t min_body_lines, std::optional<double> max_body_share) {
  if (!is_elision_language(language)) {
    throw core::InvalidValue("unsupported elision language: " + std::string(language));
  }
  // A client's read result: only its numbered lines are the file.
  const std::optional<ReadResult> read = split_read_result(text);
  Elided out = read ? elide_numbered(read->body, read->separator, keep, language, min_body_lines, max_body_share)
                    : elide_numbered(text, detail::TAB_GUTTER, keep, language, min_body_lines, max_body_share);
  if (out.table.empty()) return Elided{std::string(text), {}};
  if (read) {
    std::string wrapped;
    wrapped.reserve(read->head.size() + out.skeleton.size() + read->tail.size());
    wrapped.append(read->head).append(out.skeleton).append(read->tail);
    out.skeleton = std::move(wrapped);
  }
  // Checked last, on the fully wrapped text, so a mistake in the gutters or the wrapping is caught
  // as well as one in the cut.
  if (recover(out.skeleton, out.table) != text) throw core::InvalidValue("elided text did not recover exactly");
  return out;
}

}  // namespace brindlecoast::service::optimizer::code_elision
