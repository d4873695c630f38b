// Code elision inside a request: function bodies of source texts go out as
// marker lines once every body is stored, and only when that saves enough.
// The bodies of functions the user's latest message names always stay.

#include <set>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine/request_pass.hpp"
#include "brindlecoast/service/optimizer/elision_texts.hpp"
#include "brindlecoast/standalone/codec/own_words.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine {

namespace {

std::size_t count_marks(std::string_view text) {
  std::size_t count = 0;
  const std::string_view mark = optimizer::elision_texts::MARK;
  for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + mark.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::set<std::string> referenced_identifiers(const Json& body, std::size_t limit) {
  std::set<std::string> names;
  if (!body.is_object()) return names;
  const Json* list = nullptr;
  for (const std::string_view member : {"input", "messages", "contents"}) {
    if ((list = body.find(member)) != nullptr) break;
  }
  if (list == nullptr || !list->is_array()) return names;
  // The person's words only: Claude Code's reminder alone holds some ninety
  // identifiers, which would fill the cap before the prompt's first names.
  std::string text;
  try {
    text = standalone::codec::latest_own_words(list->as_array());
  } catch (const core::InvalidValue&) {
    // A text part that is no text names nothing.
    return names;
  }
  std::size_t taken = 0;
  for (const core::RegexMatch& match : ident().find_all(text)) {
    if (taken++ == limit) break;
    names.emplace(match.str(text));
  }
  return names;
}

namespace detail {

bool elision_saves(std::size_t full, std::size_t lean, std::size_t markers, bool economics, double overhead,
                   double gain) {
  const auto f = static_cast<double>(full);
  const auto l = static_cast<double>(lean);
  if (!economics) return l <= f * gain;
  const double body_mean = (f - l) / static_cast<double>(markers == 0 ? 1 : markers);
  return 2.0 * l + body_mean + overhead < f;
}

DecisionValue TextPass::elide_code(std::string_view text, std::optional<std::string_view> path) {
  const auto [envelope, source] = optimizer::elision_texts::split_tool_envelope(text);
  // A pattern table without a suffix table is the caller's fault: it
  // propagates.
  const Json& languages = tables_.at("elision_languages");
  std::optional<std::string> language;
  if (path && !path->empty()) {
    language = optimizer::elision_texts::language_for_path(*path, &languages);
  } else {
    language = engine_.code_elision->infer_language(source, languages);
  }
  if (!language) return nullptr;

  // Python bodies are elided uncapped; brace languages also try keeping
  // bodies longer than half the file.
  std::vector<std::optional<double>> shares{std::nullopt};
  if (*language != "python") shares.emplace_back(0.5);
  const auto min_body_lines = static_cast<std::int64_t>(gate("elision_min_body_lines"));
  const double overhead = gate("elision_overhead_tokens");
  const double gain = gate("gain_threshold");

  std::optional<std::size_t> full;
  std::optional<Elided> kept;
  std::size_t kept_lean = 0;
  for (const std::optional<double>& share : shares) {
    Elided elided;
    try {
      elided = engine_.code_elision->elide(source, keep_names_, *language, min_body_lines, share);
    } catch (const core::InvalidValue&) {
      // Not core::Rejected: these are the two failures elide() names; any
      // other reaches the caller.
      continue;
    } catch (const core::RecursionExhausted&) {
      continue;
    }
    elided.skeleton.insert(0, envelope);
    if (elided.table.empty()) continue;
    if (!full) full = standalone::codec::tokens(text);
    const std::size_t lean = standalone::codec::tokens(elided.skeleton);
    if (!elision_saves(*full, lean, count_marks(elided.skeleton), options_.elision_economics, overhead, gain)) {
      continue;
    }
    if (!kept || lean < kept_lean) {
      kept = std::move(elided);
      kept_lean = lean;
    }
  }
  if (!kept) return nullptr;

  Elisions table;
  std::set<std::string_view> seen;
  for (const Elision& body : kept->table) {
    if (seen.insert(body.handle).second) table.emplace_back(body.handle, body.original);
  }
  const double stored_at = engine_.now();
  std::vector<std::string> stored;
  try {
    stored = elision_->state->store_elisions(elision_->tenant, table, ELISION_TTL);
  } catch (const StoreRefused&) {
    degraded::count(engine_.degraded_counts, degraded::Kind::elision_store_failures);
    return nullptr;
  } catch (const StoreFailed&) {
    degraded::count(engine_.degraded_counts, degraded::Kind::elision_store_failures);
    return nullptr;
  }
  const std::set<std::string_view> recoverable(stored.begin(), stored.end());
  for (const auto& [handle, original] : table) {
    if (!recoverable.contains(handle)) return nullptr;
  }
  return std::make_shared<const Decided>(
      Decided{std::move(kept->skeleton), std::string(CODE_ELISION), std::nullopt, std::nullopt, stored_at});
}

}  // namespace detail

}  // namespace brindlecoast::service::engine
