// Code elision inside a request: function bodies of source texts go out as
// marker lines once every body is stored, and only when that saves enough.
// The bodies of functions the user's latest message names always stay.

#include <set>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/engine/request_pass.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine {

namespace {

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// The text of a user message: a text content, or the "text" of its plain
// text blocks (no type, null or "text") joined by line feeds.
std::string message_text(const core::JsonObject& message) {
  const Json* content = message.find("content");
  if (content == nullptr) content = message.find("parts");
  if (content == nullptr) return {};
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) return {};
  std::string text;
  bool first = true;
  for (const Json& block : content->as_array()) {
    if (!block.is_object()) continue;
    const Json* type = block.find("type");
    const Json* part = block.find("text");
    if ((type != nullptr && !type->is_null() && !is_text(type, "text")) || part == nullptr || !part->is_string()) {
      continue;
    }
    if (!first) text += '\n';
    first = false;
    text += part->as_string();
  }
  return text;
}

std::size_t count_marks(std::string_view text) {
  std::size_t count = 0;
  const std::string_view mark = optimizer::code_elision::MARK;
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
  const core::JsonArray& items = list->as_array();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object() || !is_text(it->find("role"), "user")) continue;
    const std::string text = message_text(it->as_object());
    if (core::pychars::is_blank(text)) continue;
    std::size_t taken = 0;
    for (const core::RegexMatch& match : ident().find_all(text)) {
      if (taken++ == limit) break;
      names.emplace(match.str(text));
    }
    return names;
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

DecisionValue RequestPass::elide_code(std::string_view text, std::optional<std::string_view> path) {
  const auto [envelope, source] = optimizer::code_elision::split_tool_envelope(text);
  // A pattern table without a suffix table is the caller's fault: it
  // propagates.
  const Json& languages = tables_.at("elision_languages");
  std::optional<std::string> language;
  if (path && !path->empty()) {
    language = optimizer::code_elision::language_for_path(*path, &languages);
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
  } catch (const storage::Denied&) {
    return nullptr;
  } catch (const sql::DatabaseError&) {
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
