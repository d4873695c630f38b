// The language of a tool output that names no file.
//
// The tests go from cheap to dear: one Python parse, one look at how the
// text opens, and per enabled brace language a scan for its signal before
// its one parse. The text is untrusted and may be large, so the opening and
// signal patterns are matched by hand, each in one pass.

#include <array>
#include <set>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/code_elision/gutter.hpp"
#include "brindlecoast/service/optimizer/code_elision/tree_sitter.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace {

bool space_at(std::string_view s, std::size_t pos, std::size_t* next) {
  std::size_t after = pos;
  if (pos >= s.size() || !core::pychars::is_space(core::text::next(s, after))) return false;
  *next = after;
  return true;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (space_at(s, pos, &pos)) {
  }
  return pos;
}

bool word_at(std::string_view s, std::size_t pos) {
  std::size_t after = pos;
  return pos < s.size() && core::pychars::is_word(core::text::next(s, after));
}

// `word` at `pos`, followed by a word boundary.
bool keyword_at(std::string_view s, std::size_t pos, std::string_view word) {
  return s.substr(pos, word.size()) == word && !word_at(s, pos + word.size());
}

std::size_t line_end(std::string_view s, std::size_t pos) {
  const std::size_t feed = s.find('\n', pos);
  return feed == std::string_view::npos ? s.size() : feed + 1;
}

// `source` after its leading white space and, repeatedly, "//" line
// comments, "/*...*/" block comments and "#!" lines, each with the white
// space after it. An unclosed block comment stays.
std::string_view strip_leading_comments(std::string_view source) {
  std::size_t pos = skip_space(source, 0);
  while (true) {
    const std::string_view rest = source.substr(pos);
    if (rest.starts_with("//") || rest.starts_with("#!")) {
      pos = line_end(source, pos);
    } else if (rest.starts_with("/*")) {
      const std::size_t close = source.find("*/", pos + 2);
      if (close == std::string_view::npos) break;
      pos = close + 2;
    } else {
      break;
    }
    pos = skip_space(source, pos);
  }
  return source.substr(pos);
}

// Whether `opening` starts like code: a "use strict" directive, a leading
// keyword, an identifier followed by ".", "(" or "=", or "@", "(" or "{".
bool opens_like_code(std::string_view opening) {
  if (opening.empty()) return false;
  const char c = opening[0];
  if ((c == '\'' || c == '"') && opening.substr(1, 10) == "use strict" && opening.size() > 11 &&
      (opening[11] == '\'' || opening[11] == '"')) {
    return true;
  }
  static constexpr std::array<std::string_view, 15> kLeading = {
      "import", "export", "const",   "let",     "var",  "async", "function", "class",
      "interface", "type", "package", "use",     "pub",  "fn",    "func"};
  for (std::string_view word : kLeading) {
    if (keyword_at(opening, 0, word)) return true;
  }
  if (c == '@' || c == '(' || c == '{') return true;
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$')) return false;
  std::size_t pos = 1;
  while (pos < opening.size()) {
    if (opening[pos] == '$') {
      ++pos;
      continue;
    }
    std::size_t after = pos;
    if (!core::pychars::is_word(core::text::next(opening, after))) break;
    pos = after;
  }
  pos = skip_space(opening, pos);
  return pos < opening.size() && (opening[pos] == '.' || opening[pos] == '(' || opening[pos] == '=');
}

// Whether a line of `source` starts (after white space, which may span
// lines) with words of `modifiers`, each followed by white space, and then
// one of `finals` as a whole word. One pass over the white-space-separated
// words: a chain is alive at a word that starts a line, or that follows a
// live modifier.
bool line_chain(std::string_view source, std::initializer_list<std::string_view> modifiers,
                std::initializer_list<std::string_view> finals) {
  bool alive = false;  // a chain reaches the current word through modifiers
  bool line_start = true;
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t next;
    if (space_at(source, pos, &next)) {
      if (source[pos] == '\n') line_start = true;
      pos = next;
      continue;
    }
    std::size_t end = pos;
    while (end < source.size() && !space_at(source, end, &next)) {
      std::size_t after = end;
      core::text::next(source, after);
      end = after;
    }
    const std::string_view word = source.substr(pos, end - pos);
    alive = alive || line_start;
    if (alive) {
      for (std::string_view final_word : finals) {
        if (keyword_at(source, pos, final_word)) return true;
      }
      bool modifier = false;
      for (std::string_view m : modifiers) modifier = modifier || word == m;
      alive = modifier;
    }
    line_start = false;
    pos = end;
  }
  return false;
}

// `^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\b`, multi-line.
class RustSignal {
 public:
  explicit RustSignal(std::string_view source) : s_(source) {}

  bool found() {
    std::size_t line = 0;
    while (line <= s_.size()) {
      const std::size_t q = skip_space(s_, line);
      if (q < s_.size() && matches_at(q)) return true;
      if (q >= s_.size()) return false;
      // Every line start before q leads to q again.
      const std::size_t feed = s_.find('\n', q);
      if (feed == std::string_view::npos) return false;
      line = feed + 1;
    }
    return false;
  }

 private:
  bool matches_at(std::size_t pos) {
    if (s_.substr(pos, 3) == "pub") {
      std::size_t after = pos + 3;
      if (after < s_.size() && s_[after] == '(') {
        if (close_ < after) close_ = s_.find(')', after);
        if (close_ == std::string_view::npos) return false;
        // Every "pub(" up to this ")" ends the same way.
        if (memo_close_ == close_) return memo_;
        memo_close_ = close_;
        memo_ = after_pub(close_ + 1);
        return memo_;
      }
      return after_pub(after);
    }
    return after_visibility(pos);
  }

  bool after_pub(std::size_t pos) {
    const std::size_t after = skip_space(s_, pos);
    return after > pos && after_visibility(after);
  }

  bool after_visibility(std::size_t pos) {
    if (s_.substr(pos, 5) == "async") {
      const std::size_t after = skip_space(s_, pos + 5);
      if (after == pos + 5) return false;
      pos = after;
    }
    return keyword_at(s_, pos, "fn");
  }

  std::string_view s_;
  std::size_t close_ = 0;
  std::size_t memo_close_ = std::string_view::npos;
  bool memo_ = false;
};

bool has_signal(std::string_view language, std::string_view source) {
  if (language == "typescript" || language == "tsx") {
    return source.find("=>") != std::string_view::npos ||
           line_chain(source, {"export", "default", "async", "declare", "abstract"}, {"function", "class"});
  }
  if (language == "javascript") {
    return source.find("=>") != std::string_view::npos ||
           line_chain(source, {"export", "default", "async"}, {"function", "class"});
  }
  if (language == "go") return line_chain(source, {}, {"func"});
  if (language == "rust") return RustSignal(source).found();
  return false;
}

// Whether `source` parses in `language` without an error and holds a
// function. A grammar that cannot be had, or a text without a UTF-8 form,
// rules the language out.
bool parses_with_function(std::string_view language, std::string_view source) {
  detail::ThreadParser* parser;
  try {
    parser = &detail::thread_parser(language);
  } catch (const core::InvalidValue&) {
    return false;
  }
  if (core::text::has_surrogate(source)) return false;
  const grammars::TreePtr tree = grammars::parse(parser->parser.get(), source);
  if (!tree) return false;
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return false;
  // Named nodes only, depth first; the first function decides.
  detail::Cursor cursor(root);
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&*cursor);
    if ((parser->grammar.flags_of(node) & detail::kFunction) != 0) return true;
    if (ts_node_is_named(node) && ts_tree_cursor_goto_first_child(&*cursor)) continue;
    while (true) {
      // Unnamed siblings are passed over without looking below them.
      if (ts_tree_cursor_goto_next_sibling(&*cursor)) {
        if (ts_node_is_named(ts_tree_cursor_current_node(&*cursor))) break;
        continue;
      }
      if (!ts_tree_cursor_goto_parent(&*cursor)) return false;
    }
  }
}

}  // namespace

std::optional<std::string> infer_language(std::string_view text, const core::Json& languages) {
  // A client's read result is judged by its numbered lines alone.
  const std::optional<ReadResult> read = split_read_result(text);
  std::optional<Gutter> gutter =
      read ? detail::split_gutter(read->body, true, read->separator) : split_gutter(text);
  const std::string_view source = gutter ? std::string_view(gutter->source) : text;
  std::set<std::string, std::less<>> enabled;
  if (languages.is_object()) {
    for (const auto& [suffix, language] : languages.as_object()) {
      if (language.is_string()) enabled.insert(language.as_string());
    }
  }
  if (enabled.contains("python")) {
    try {
      pyast::recognise(source);
      return "python";
    } catch (const pyast::SyntaxError&) {
    } catch (const core::InvalidValue&) {
    } catch (const core::RecursionExhausted&) {
    }
  }
  if (!opens_like_code(strip_leading_comments(source))) return std::nullopt;
  for (std::string_view language : {"typescript", "tsx", "javascript", "go", "rust"}) {
    if (!enabled.contains(language) || !has_signal(language, source)) continue;
    if (parses_with_function(language, source)) return std::string(language);
  }
  return std::nullopt;
}

}  // namespace brindlecoast::service::optimizer::code_elision
