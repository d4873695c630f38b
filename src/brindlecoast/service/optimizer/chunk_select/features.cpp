// One numeric row per chunk: the chunk's own shape and vocabulary, measured
// against the rest of the output and against its decision context.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "brindlecoast/core/pysum.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/chunk_select/internal.hpp"
#include "brindlecoast/service/optimizer/chunk_select/patterns.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

// The tool columns of a row are written by walking this array, so its order must match the
// tool_exec to tool_wait entries of feature_names(). Adding, dropping or moving a name here shifts
// those columns.
const std::array<std::string_view, 4>& tool_names() {
  static constexpr std::array<std::string_view, 4> kTools = {"exec", "exec_command", "write_stdin", "wait"};
  return kTools;
}

// Position is the contract: features() fills a row by a running index in this order, rule_score()
// reads fixed indexes, and the Model constructor refuses a file whose feature list differs in any
// name or place. A change here has to be made in all of them together.
const std::array<std::string_view, FEATURE_COUNT>& feature_names() {
  static constexpr std::array<std::string_view, FEATURE_COUNT> kNames = {
      "bias",          "log_tokens",    "novel_terms",    "novel_ratio",  "seen_ratio",     "q_terms",
      "q_words",       "q_word_ratio",  "arg_terms",      "arg_words",    "recent_terms",   "recent_words",
      "error",         "digits",        "rel_pos",        "is_first",     "is_last",        "is_header",
      "dup_lines",     "n_lines",       "log_out_tokens", "search",       "n_chunks_log",   "unique_terms",
      "unique_novel",  "q_bm25",        "recent_bm25",    "arg_bm25",     "share_tokens",   "urls",
      "paths",         "error_lines",   "log_like",       "json_like",    "table_like",     "prose_like",
      "numbers",       "max_rest_novel", "tool_exec",     "tool_exec_command", "tool_write_stdin", "tool_wait",
      "tool_other"};
  return kNames;
}

namespace {

// A static object, so the reference that or_empty() hands out outlives every call that uses it.
const Vocabulary& empty_set() {
  static const Vocabulary empty;
  return empty;
}

const Vocabulary& or_empty(const std::shared_ptr<const Vocabulary>& set) { return set ? *set : empty_set(); }

// Walks the smaller set and looks each entry up in the larger one, so the number of lookups
// follows the smaller size. Swapping the arguments gives the same count.
std::size_t overlap(const Vocabulary& a, const Vocabulary& b) {
  const Vocabulary& small = a.size() <= b.size() ? a : b;
  const Vocabulary& large = a.size() <= b.size() ? b : a;
  std::size_t count = 0;
  for (const std::string& x : small) count += large.contains(x) ? 1 : 0;
  return count;
}

// Compresses counts while keeping zero at exactly 0, which rule_score() relies on when it tests a
// column for > 0. For example 1 gives about 0.693 and 100 gives about 4.615.
double ln1p(std::size_t count) { return std::log1p(static_cast<double>(count)); }

// A zero denominator is treated as 1, so a chunk with no terms or no body lines gets 0/1 = 0 and
// no column turns into NaN.
double ratio(std::size_t num, std::size_t den) {
  return static_cast<double>(num) / static_cast<double>(std::max<std::size_t>(1, den));
}

// A stripped line: white space removed at both ends.
std::u32string_view strip(std::u32string_view s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b && patterns::space(s[a])) ++a;
  while (b > a && patterns::space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Empty lines are visited too, as is the piece after a final line feed: "a\n" gives "a" and then
// "", and an empty text gives one empty line. The visitor therefore runs at least once.
template <typename Visit>
void for_each_raw_line(std::u32string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find(U'\n', start);
    if (feed == std::u32string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, feed - start));
    start = feed + 1;
  }
}

}  // namespace

// Each span is a half-open range of indexes into `lines`, and `header` says that chunk 0 is a
// header. Figures that compare chunks (document frequencies, novel counts, token total) need every
// chunk, so they are gathered in full passes before the first row is built. The texts, tokens and
// rows returned share one index, and no spans give three empty lists.
Features features(const std::vector<std::u32string_view>& lines, const std::vector<Range>& spans, bool header,
                  const Context& ctx, const Tokens& tok) {
  Features out;
  const std::size_t n = spans.size();
  out.texts.reserve(n);
  for (const auto& [a, b] : spans) {
    std::u32string text;
    for (std::size_t k = a; k < b; ++k) {
      // The feed goes between lines and not after the last, so a chunk of two lines holds one
      // feed.
      if (k > a) text.push_back(U'\n');
      text.append(lines[k]);
    }
    out.texts.push_back(std::move(text));
  }

  // Both lists get their final size here. The maps `df` and `term_chunks` key on views into the
  // strings held by these sets, so the sets must not be changed or destroyed while the maps are in
  // use.
  std::vector<Vocabulary> all_terms(n);
  std::vector<Vocabulary> all_words(n);
  std::size_t token_sum = 0;
  out.tokens.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string bytes = detail::utf8(out.texts[k]);
    out.tokens.push_back(tok(bytes));
    token_sum += out.tokens.back();
    all_terms[k] = terms(std::u32string_view(out.texts[k]));
    all_words[k] = words(std::string_view(bytes));
  }
  // Keeps the share_tokens division defined when every chunk counts zero tokens.
  const std::size_t total = token_sum == 0 ? 1 : token_sum;

  std::unordered_map<std::string_view, std::size_t> df;
  std::unordered_map<std::string_view, std::size_t> term_chunks;  // chunks holding each term
  std::vector<std::size_t> novel_counts(n);
  for (std::size_t k = 0; k < n; ++k) {
    // A set holds a word once, so this counts chunks and not occurrences: a word used five times
    // in one chunk and once in another ends at 2.
    for (const std::string& w : all_words[k]) ++df[w];
    for (const std::string& t : all_terms[k]) {
      ++term_chunks[t];
      if (!ctx.seen(t)) ++novel_counts[k];
    }
  }
  // The largest novel count of the other chunks: the largest overall unless
  // chunk k alone holds it, then the second largest.
  std::size_t best = 0, best_at = n, second = 0;
  // With counts 3, 7, 5 this ends with best 7 at chunk 1 and second 5, so chunk 1 is given 5 and
  // the others 7. On a tie such as 5, 5 the second 5 lands in `second`, so both chunks are given
  // 5.
  for (std::size_t k = 0; k < n; ++k) {
    if (best_at == n || novel_counts[k] > best) {
      second = best_at == n ? 0 : best;
      best = novel_counts[k];
      best_at = k;
    } else if (novel_counts[k] > second) {
      second = novel_counts[k];
    }
  }

  std::size_t search_heads = 0;
  for (const std::u32string& text : out.texts) {
    std::size_t piece = 0;
    std::size_t start = 0;
    // Only the first three lines of each chunk are tested. The hits are added up over all chunks,
    // so a single chunk with three matching lines is enough to set the flag, and every row then
    // carries the same value.
    while (piece < 3) {
      const std::size_t feed = text.find(U'\n', start);
      const std::u32string_view head =
          std::u32string_view(text).substr(start, feed == std::u32string::npos ? std::u32string::npos : feed - start);
      if (patterns::search(head)) ++search_heads;
      ++piece;
      if (feed == std::u32string::npos) break;
      start = feed + 1;
    }
  }
  const bool search = search_heads >= 3;

  const Vocabulary& q_terms = or_empty(ctx.q_terms);
  const Vocabulary& q_words = or_empty(ctx.q_words);
  const Vocabulary arg_terms = ctx.argument_terms();
  const Vocabulary arg_words = ctx.argument_words();
  const Vocabulary recent_terms = ctx.recent_terms();
  const Vocabulary recent_words = ctx.recent_words();
  const std::string tool = ctx.tool.value_or("");
  const auto& tools = tool_names();
  const bool tool_known = std::find(tools.begin(), tools.end(), tool) != tools.end();

  // Inverse-document-frequency weighted overlap, summed in word order.
  const auto bm25 = [&](const Vocabulary& ws, const Vocabulary& qs) {
    if (qs.empty()) return 0.0;
    std::vector<std::string_view> shared;
    const Vocabulary& small = ws.size() <= qs.size() ? ws : qs;
    const Vocabulary& large = ws.size() <= qs.size() ? qs : ws;
    for (const std::string& x : small) {
      if (large.contains(x)) shared.push_back(x);
    }
    // Set order is no stable order, and rounding can depend on the order of additions; sorting
    // makes equal inputs add up the same way.
    std::sort(shared.begin(), shared.end());
    core::PySum sum;
    for (std::string_view x : shared) {
      // Rare words weigh more: with 4 chunks, a word in one of them adds ln(1 + 4/1), about 1.609,
      // and a word in all four adds ln 2, about 0.693. The lookup with at() cannot miss, because
      // `ws` is the word set of one of the chunks counted in `df`.
      sum.add(std::log1p(static_cast<double>(n) / static_cast<double>(df.at(x))));
    }
    return sum.value();
  };

  // Holds views into out.texts, which must not change until the last row is done.
  std::unordered_set<std::u32string_view> seen_lines;
  out.rows.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::u32string_view text = out.texts[k];
    const Vocabulary& t = all_terms[k];
    const Vocabulary& w = all_words[k];
    const std::size_t nt = out.tokens[k];

    std::vector<std::u32string_view> body_lines;
    std::size_t raw_count = 0, error_lines = 0, log_lines = 0, table_lines = 0, prose_lines = 0;
    for_each_raw_line(text, [&](std::u32string_view raw) {
      ++raw_count;
      if (std::u32string_view stripped = strip(raw); !stripped.empty()) body_lines.push_back(stripped);
      if (patterns::error_word(raw)) ++error_lines;
      if (patterns::timestamp(raw)) ++log_lines;
      if (std::count(raw.begin(), raw.end(), U'|') >= 2 || std::count(raw.begin(), raw.end(), U'\t') >= 2) {
        ++table_lines;
      }
      if (raw.size() > 80 && std::count(raw.begin(), raw.end(), U' ') > 10) ++prose_lines;
    });
    const std::size_t nl = std::max<std::size_t>(1, raw_count);
    std::size_t dup = 0;
    // Counting comes before inserting, so only lines from earlier chunks are duplicates. A line
    // repeated inside its own chunk does not count, but each copy of a line seen earlier does.
    for (std::u32string_view line : body_lines) dup += seen_lines.contains(line) ? 1 : 0;
    for (std::u32string_view line : body_lines) seen_lines.insert(line);

    const std::size_t novel = novel_counts[k];
    std::size_t uniq = 0, uniq_novel = 0;
    for (const std::string& x : t) {
      // A count of 1 means this chunk alone holds the term, since the term came from the chunk's
      // own set.
      if (term_chunks.at(x) == 1) {
        ++uniq;
        if (!ctx.seen(x)) ++uniq_novel;
      }
    }
    const std::size_t q_word_overlap = overlap(w, q_words);
    std::size_t digit_chars = 0, braces = 0, quote_colons = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char32_t c = text[i];
      if (core::unicode::is_digit(c)) ++digit_chars;
      if (c == U'{') ++braces;
      if (c == U'"' && i + 1 < text.size() && text[i + 1] == U':') ++quote_colons;
    }
    const std::size_t rest_novel = n == 1 ? 0 : (k == best_at ? second : best);

    Row row{};
    // The index advances with each write, so the order of the statements below is the column order
    // and must follow feature_names().
    std::size_t c = 0;
    row[c++] = 1.0;
    row[c++] = ln1p(nt);
    row[c++] = ln1p(novel);
    row[c++] = ratio(novel, t.size());
    // Cannot wrap below zero: the novel terms were counted over this same set.
    row[c++] = ratio(t.size() - novel, t.size());
    row[c++] = ln1p(overlap(t, q_terms));
    row[c++] = ln1p(q_word_overlap);
    row[c++] = ratio(q_word_overlap, q_words.size());
    row[c++] = ln1p(overlap(t, arg_terms));
    row[c++] = ln1p(overlap(w, arg_words));
    row[c++] = ln1p(overlap(t, recent_terms));
    row[c++] = ln1p(overlap(w, recent_words));
    // No error word spans a line feed, so the chunk has one when a line has.
    row[c++] = error_lines > 0 ? 1.0 : 0.0;
    row[c++] = ratio(digit_chars, text.size());
    // Runs from 0 for the first chunk to 1 for the last; a lone chunk has n - 1 = 0 and gets 0.
    row[c++] = ratio(k, n - 1);
    // With a header, the first content chunk is chunk 1.
    row[c++] = (header ? k == 1 : k == 0) ? 1.0 : 0.0;
    row[c++] = k == n - 1 ? 1.0 : 0.0;
    row[c++] = header && k == 0 ? 1.0 : 0.0;
    row[c++] = ratio(dup, body_lines.size());
    row[c++] = ln1p(body_lines.size());
    row[c++] = ln1p(total);
    row[c++] = search ? 1.0 : 0.0;
    row[c++] = ln1p(n);
    row[c++] = ln1p(uniq);
    row[c++] = ln1p(uniq_novel);
    row[c++] = bm25(w, q_words);
    row[c++] = bm25(w, recent_words);
    row[c++] = bm25(w, arg_words);
    row[c++] = static_cast<double>(nt) / static_cast<double>(total);
    row[c++] = ln1p(patterns::url_count(text));
    row[c++] = ln1p(patterns::path_count(text));
    row[c++] = ratio(error_lines, nl);
    row[c++] = ratio(log_lines, nl);
    // Marks per 100 code points, not a share, so it can exceed 1: 5 marks in 250 code points give
    // 2. Texts under 100 code points divide by 1, which keeps short chunks from getting inflated
    // values.
    row[c++] = static_cast<double>(braces + quote_colons) /
               std::max(1.0, static_cast<double>(text.size()) / 100.0);
    row[c++] = ratio(table_lines, nl);
    row[c++] = ratio(prose_lines, nl);
    row[c++] = ln1p(patterns::number_count(text));
    row[c++] = ln1p(rest_novel);
    for (std::string_view name : tools) row[c++] = tool == name ? 1.0 : 0.0;
    // A call without a tool name has the empty string here, matches no entry and counts as other.
    row[c++] = tool_known ? 0.0 : 1.0;
    out.rows.push_back(row);
  }
  return out;
}

}  // namespace brindlecoast::service::optimizer::chunk_select
