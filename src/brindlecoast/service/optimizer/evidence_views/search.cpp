// The search evidence view and the log view over it.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/history_view/view_support.hpp"
#include "brindlecoast/service/relevance.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::evidence_views {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using history_view::integer_within;
using history_view::KeptListCost;

constexpr std::string_view kMethodBm25 = "bm25_with_supplied_dependency_distance";
constexpr std::string_view kMethodLearned = "signed_learned_passage_v1";
constexpr std::string_view kContract = "explicit_recoverable_selection";
constexpr std::string_view kTracebackHeader = "Traceback (most recent call last):";
constexpr std::string_view kContinuation = "During handling";
constexpr std::size_t kMaxLogBytes = 2000000;

// The ranking document's leading part: a text as it is; an absent or null
// path contributes nothing; any other value its JSON text.
std::string path_text(const JsonObject& item) {
  const Json* path = item.find("path");
  if (path == nullptr || path->is_null()) return {};
  if (path->is_string()) return path->as_string();
  return core::dumps(*path);
}

// The ranker's scores when each is a finite number within [0, 1], one per
// document; nothing otherwise, and nothing when it throws.
std::optional<std::vector<double>> ranked(const Ranker& ranker, std::string_view query,
                                          const std::vector<std::string>& documents) {
  std::vector<double> scores;
  try {
    scores = ranker.scores(query, documents);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (scores.size() != documents.size()) return std::nullopt;
  for (const double score : scores) {
    if (!std::isfinite(score) || score < 0.0 || score > 1.0) return std::nullopt;
  }
  return scores;
}

// `rest` for KeptListCost: the record's members from `omitted` on, as
// written after the key "omitted".
std::string rest_after_omitted(const JsonObject& tail, std::int64_t omitted) {
  JsonObject members = tail;
  members.set("omitted", Json(omitted));
  std::string text = core::dumps(Json(std::move(members)));
  // `tail` has "omitted" first: {"omitted":N,...} -> ":N,...}
  return text.substr(std::string_view("{\"omitted").size());
}

}  // namespace

JsonObject search_view(const Json& items, const Json& query, const SearchOptions& options) {
  // 1.-3. Shape, budget, size.
  if (!items.is_array() || items.as_array().size() > MAX_ITEMS) {
    throw core::InvalidValue("bounded text evidence items required");
  }
  const JsonArray& list = items.as_array();
  for (const Json& item : list) {
    const Json* text = item.is_object() ? item.as_object().find("text") : nullptr;
    if (text == nullptr || !text->is_string()) throw core::InvalidValue("bounded text evidence items required");
  }
  if (!integer_within(options.max_tokens, 256, 32000)) throw core::InvalidValue("invalid view budget");
  const auto max_tokens = static_cast<std::size_t>(options.max_tokens.as_int());
  std::string raw;
  std::vector<std::string> texts = history_view::item_texts(list, raw);
  if (history_view::utf8_size(raw) > MAX_SOURCE_BYTES) throw core::InvalidValue("evidence source limit");
  const std::string source_sha256 = core::sha256_hex(raw);
  raw.clear();
  raw.shrink_to_fit();

  // 4.-6. Ranking documents, BM25 always, the ranker's scores when it gives
  // acceptable ones.
  std::vector<std::string> documents;
  documents.reserve(list.size());
  for (const Json& item : list) {
    const JsonObject& object = item.as_object();
    documents.push_back(path_text(object) + " " + object.at("text").as_string());
  }
  // The JSON scorer's refusal of a query that is not a text; the text
  // scorer checks the rest.
  if (!query.is_string()) throw core::InvalidValue("invalid relevance query");
  std::vector<double> scores =
      relevance::scores(query.as_string(), std::vector<std::string_view>(documents.begin(), documents.end()));
  bool fallback = false;
  bool learned = false;
  if (options.ranker != nullptr) {
    if (auto learned_scores = ranked(*options.ranker, query.as_string(), documents)) {
      scores = *std::move(learned_scores);
      learned = true;
    } else {
      fallback = true;
    }
  }
  documents.clear();

  // 7. Damping by the supplied dependency distance.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json* distance = list[i].as_object().find("dependency_distance");
    if (distance == nullptr) continue;
    if (!integer_within(*distance, 0, 1000)) throw core::InvalidValue("invalid dependency distance");
    scores[i] = scores[i] / (1.0 + 0.1 * static_cast<double>(distance->as_int()));
  }

  // 8. Mandatory items.
  const std::size_t n = list.size();
  std::vector<bool> selected(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const JsonObject& object = list[i].as_object();
    const Json* mark = object.find("protected");
    selected[i] = (mark != nullptr && mark->is_bool() && mark->as_bool()) || NEGATIVE.search(object.at("text").as_string());
  }

  // 9. The base record.
  JsonObject head_members;
  head_members.set("schema", Json(std::string(EVIDENCE_SCHEMA)));
  head_members.set("source_sha256", Json(source_sha256));
  head_members.set("candidate_count", Json(static_cast<std::int64_t>(n)));
  head_members.set("ranking_candidate_limit", Json(static_cast<std::int64_t>(RANKING_CANDIDATE_LIMIT)));
  JsonObject tail_members;
  tail_members.set("omitted", Json(static_cast<std::int64_t>(n)));
  tail_members.set("method", Json(std::string(learned ? kMethodLearned : kMethodBm25)));
  tail_members.set("quality_guaranteed", Json(false));
  tail_members.set("contract", Json(std::string(kContract)));
  if (options.ranker != nullptr) {
    tail_members.set("ranking_fallback", Json(fallback));
    if (!fallback) {
      std::optional<Json> version = options.ranker->version();
      tail_members.set("model_version", version ? *std::move(version) : Json(std::string("unknown")));
    }
  }
  std::string head = core::dumps(Json(head_members));
  head.pop_back();
  head += ",\"items\":[";
  KeptListCost costs(std::move(head), "evidence", std::move(texts), "omitted");
  // The mandatory items left out for the budget, named in the record only
  // when there are any.
  std::size_t protected_omitted = 0;
  const auto cost = [&](const std::vector<bool>& set) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
      if (set[i]) kept.push_back(i);
    }
    JsonObject tail = tail_members;
    if (protected_omitted > 0) tail.set("protected_omitted", Json(static_cast<std::int64_t>(protected_omitted)));
    return costs.cost(kept, rest_after_omitted(tail, static_cast<std::int64_t>(n - kept.size())));
  };

  // 10.-12. The mandatory set; then the best candidates while they fit.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  if (cost(selected) > max_tokens) {
    // The mandatory items alone are over the budget: those that fit, tried
    // in rank order (a smaller one after one that did not fit), and the
    // count of the others. Every one left out counts until it is kept, so
    // each cost is weighed with a count no smaller than the final one.
    std::vector<std::size_t> mandatory;
    for (const std::size_t i : order) {
      if (selected[i]) mandatory.push_back(i);
    }
    std::fill(selected.begin(), selected.end(), false);
    protected_omitted = mandatory.size();
    const std::size_t room = max_tokens - std::min(max_tokens, options.reserve_tokens);
    if (cost(selected) > room) throw core::InvalidValue("protected evidence exceeds budget");
    for (const std::size_t i : mandatory) {
      selected[i] = true;
      --protected_omitted;
      if (cost(selected) > room) {
        selected[i] = false;
        ++protected_omitted;
      }
    }
  } else {
    order.resize(std::min(order.size(), RANKING_CANDIDATE_LIMIT));
    for (const std::size_t i : order) {
      if (selected[i] || !(scores[i] > 0.0)) continue;
      selected[i] = true;
      if (cost(selected) > max_tokens) selected[i] = false;
    }
  }

  // 13. The record.
  JsonObject record = std::move(head_members);
  JsonArray kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (!selected[i]) continue;
    JsonObject entry;
    entry.set("source_index", Json(static_cast<std::int64_t>(i)));
    entry.set("evidence", list[i]);
    kept.emplace_back(std::move(entry));
  }
  const auto omitted = static_cast<std::int64_t>(n - kept.size());
  record.set("items", Json(std::move(kept)));
  for (auto& [key, value] : tail_members) record.set(key, key == "omitted" ? Json(omitted) : std::move(value));
  if (protected_omitted > 0) record.set("protected_omitted", Json(static_cast<std::int64_t>(protected_omitted)));
  return record;
}

JsonObject log_view(const Json& text, const Json& query, const Json& max_tokens) {
  if (!text.is_string() || history_view::utf8_size(text.as_string()) > kMaxLogBytes) {
    throw core::InvalidValue("log source limit");
  }
  const std::string& source = text.as_string();
  const std::vector<std::string_view> lines = core::pychars::split_lines(source);
  const auto begins_with_space = [](std::string_view line) {
    if (line.empty()) return false;
    std::size_t pos = 0;
    return core::pychars::is_space(core::text::next(line, pos));
  };

  JsonArray windows;
  std::size_t position = 0;
  std::int64_t offset = 0;
  while (position < lines.size()) {
    // More windows than the search view takes: its own first refusal, before
    // the rest of a huge log is turned into windows.
    if (windows.size() == MAX_ITEMS) throw core::InvalidValue("bounded text evidence items required");
    const std::size_t first = position;
    if (lines[position].starts_with(kTracebackHeader)) {
      ++position;
      while (position < lines.size() &&
             (begins_with_space(lines[position]) || lines[position].starts_with(kContinuation))) {
        ++position;
      }
      if (position < lines.size()) ++position;
    } else {
      ++position;
    }
    std::string window_text;
    for (std::size_t k = first; k < position; ++k) window_text += lines[k];
    const auto length = static_cast<std::int64_t>(core::text::length(window_text));
    JsonObject window;
    window.set("text", Json(std::move(window_text)));
    window.set("start_line", Json(static_cast<std::int64_t>(first + 1)));
    window.set("end_line", Json(static_cast<std::int64_t>(position)));
    window.set("start_char", Json(offset));
    window.set("end_char", Json(offset + length));
    offset += length;
    windows.emplace_back(std::move(window));
  }

  const std::string source_sha256 = core::sha256_hex(source);
  // What the member adds: its key and value, the comma before it, and a
  // little for the tokens that may merge differently at its ends.
  const std::size_t member_tokens =
      standalone::codec::tokens(",\"source_text_sha256\":\"" + source_sha256 + "\"") + 2;
  JsonObject record = search_view(Json(std::move(windows)), query, SearchOptions{max_tokens, nullptr, member_tokens});
  record.set("source_text_sha256", Json(source_sha256));
  if (standalone::codec::tokens(core::dumps(Json(record))) > static_cast<std::size_t>(max_tokens.as_int())) {
    throw core::InvalidValue("log view exceeds budget");
  }
  return record;
}

}  // namespace brindlecoast::service::optimizer::evidence_views
