// Passage selection: line units, constraint lines, BM25 fill within the
// budget. The rendered length of a kept set is kept as it grows (kept
// characters plus one gap marker per span after the first), so the fill is
// linear in the units, with no rendering per candidate.

#include <algorithm>
#include <array>
#include <numeric>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/optimizer/prose/keywords.hpp"
#include "brindlecoast/service/relevance.hpp"

namespace brindlecoast::service::optimizer::prose {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Reduces a text to its first line, its constraint lines and the lines that best match a query,
// within a budget of code points. select cuts the text with units, scores the lines, keeps the
// mandatory ones found by is_constraint, then either abstains with the whole text or fills the
// remaining room by score. Byte offsets slice the text, while code-point counts serve the budget
// and the reported spans.
constexpr std::array<std::string_view, 10> kConstraintWords = {"not",  "never", "unless",  "except", "must",
                                                               "shall", "only", "no", "without", "cannot"};

// "https?://" case-blind at byte `pos`.
bool address_at(std::string_view text, std::size_t pos) {
  for (const char letter : std::string_view("http")) {
    if (pos >= text.size() || !same_letter(core::text::next(text, pos), letter)) return false;
  }
  std::size_t after_s = pos;
  if (pos < text.size() && same_letter(core::text::next(text, after_s), 's')) pos = after_s;
  // pos never passes the size here, so substr cannot throw; a shorter tail simply compares
  // unequal.
  return text.substr(pos, 3) == "://";
}

Json pair(std::int64_t a, std::int64_t b) { return Json::array({Json(a), Json(b)}); }

}  // namespace

bool is_constraint(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t here = pos;
    const char32_t cp = core::text::next(line, pos);
    if (core::pychars::is_decimal(cp)) return true;
    if ((cp == 'h' || cp == 'H') && address_at(line, here)) return true;
  }
  return has_keyword(line, kConstraintWords);
}

// "a\n\nb" gives [0,2), [2,3) and [3,4); an empty text gives no units.
std::vector<Unit> units(std::string_view text) {
  std::vector<Unit> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back({pos, end});
    pos = end;
  }
  return out;
}

JsonObject select(std::string_view text, std::string_view query, std::int64_t max_chars, bool recoverable) {
  if (!recoverable) throw core::InvalidValue("durable recovery capability required");
  if (core::pychars::is_blank(query) || core::text::length(query) > MAX_QUERY_CHARS || max_chars < MIN_MAX_CHARS ||
      max_chars > MAX_MAX_CHARS) {
    throw core::InvalidValue("invalid passage selection");
  }
  const std::vector<Unit> cut = units(text);
  if (cut.size() > relevance::MAX_DOCUMENTS) throw core::InvalidValue("invalid relevance corpus");
  std::vector<std::string_view> lines;
  lines.reserve(cut.size());
  for (const Unit& unit : cut) lines.push_back(text.substr(unit.begin, unit.end - unit.begin));
  const std::vector<double> score = relevance::scores(query, lines);

  // Code-point lengths and starts of the units.
  const std::size_t n = cut.size();
  // starts has one entry more than there are units, so that starts[j] is also the end of a run
  // reaching the last line.
  std::vector<std::int64_t> chars(n), starts(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    chars[i] = static_cast<std::int64_t>(core::text::length(lines[i]));
    starts[i + 1] = starts[i] + chars[i];
  }
  const std::int64_t total = starts[n];

  std::vector<char> kept(n, 0);
  std::int64_t kept_chars = 0;
  std::int64_t spans = 0;
  // The rendered length with unit i added.
  const auto grown = [&](std::size_t i, std::int64_t& new_spans) {
    const bool left = i > 0 && kept[i - 1];
    const bool right = i + 1 < n && kept[i + 1];
    new_spans = spans + 1 - (left ? 1 : 0) - (right ? 1 : 0);
    return kept_chars + chars[i] + static_cast<std::int64_t>(GAP_CHARS) * std::max<std::int64_t>(new_spans - 1, 0);
  };
  // Adding a unit twice would count its characters twice, so callers test kept first.
  const auto add = [&](std::size_t i) {
    std::int64_t new_spans = 0;
    grown(i, new_spans);
    kept[i] = 1;
    kept_chars += chars[i];
    spans = new_spans;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if ((i == 0 || is_constraint(lines[i])) && !kept[i]) add(i);
  }
  const std::string digest = core::sha256_hex(text);
  // The max keeps an empty text, which has no spans, at length 0 instead of -54.
  const std::int64_t rendered = kept_chars + static_cast<std::int64_t>(GAP_CHARS) * std::max<std::int64_t>(spans - 1, 0);
  if (rendered > max_chars) {
    JsonObject out;
    out.set("selected_text", Json(std::string(text)));
    out.set("spans", Json::array({pair(0, total)}));
    out.set("omitted_chars", Json(std::int64_t{0}));
    out.set("reason", Json("constraints_require_full_source"));
    // Can be true even here, since markers count towards rendered: kept lines of 110 and 110
    // around an omitted 10 render to 274, over a budget of 256, while the whole text is 230.
    out.set("budget_met", Json(total <= max_chars));
    out.set("selection_abstained", Json(true));
    out.set("offset_unit", Json("unicode_codepoints"));
    out.set("source_sha256", Json(digest));
    return out;
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so lines with equal scores are tried in source order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  for (const std::size_t i : order) {
    // A line that scores zero stays out even when there is room.
    if (kept[i] || score[i] == 0.0) continue;
    std::int64_t new_spans = 0;
    // A line that does not fit is passed over without ending the loop, as a later one may be
    // shorter or close a gap.
    if (grown(i, new_spans) <= max_chars) add(i);
  }

  std::string selected;
  JsonArray span_list;
  std::int64_t kept_total = 0;
  for (std::size_t i = 0; i < n;) {
    if (!kept[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && kept[j]) ++j;
    // The first line is always kept, so no marker is needed at the start; an omitted tail gets
    // none and shows only in omitted_chars.
    if (!span_list.empty()) selected += GAP;
    selected.append(text.substr(cut[i].begin, cut[j - 1].end - cut[i].begin));
    span_list.push_back(pair(starts[i], starts[j]));
    kept_total += starts[j] - starts[i];
    i = j;
  }
  JsonObject out;
  out.set("selected_text", Json(std::move(selected)));
  out.set("spans", Json(std::move(span_list)));
  out.set("offset_unit", Json("unicode_codepoints"));
  out.set("omitted_chars", Json(total - kept_total));
  // Holds because the mandatory lines fitted and each later line was added only if the result
  // stayed within max_chars.
  out.set("budget_met", Json(true));
  out.set("selection_abstained", Json(false));
  out.set("source_sha256", Json(digest));
  out.set("contract", Json("task_conditioned_recoverable"));
  out.set("method", Json("bm25_extraction_v1"));
  out.set("quality_guaranteed", Json(false));
  return out;
}

}  // namespace brindlecoast::service::optimizer::prose
