#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/service/patterns.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

namespace text = core::text;

// The text a user message carries: a plain string, or the text blocks of a
// list of blocks joined by newlines; tool results, images and the rest
// contribute nothing.
std::string message_text(const Json& message) {
  const Json* content = message.find("content");
  if (content == nullptr) content = message.find("parts");
  if (content == nullptr) return {};
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& block : content->as_array()) {
    if (!block.is_object()) continue;
    const Json* block_text = block.find("text");
    if (block_text == nullptr || !block_text->is_string()) continue;
    if (!first) joined.push_back('\n');
    joined.append(block_text->as_string());
    first = false;
  }
  return joined;
}

bool is_separator(char c) noexcept { return c == '-' || c == '.' || c == ':' || c == '/' || c == '@'; }

// End of the run of word characters that starts at `pos` (pos itself when
// none starts there).
std::size_t word_run_end(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t after = pos;
    if (!core::pychars::is_word(text::next(s, after))) break;
    pos = after;
  }
  return pos;
}

}  // namespace

std::string latest_user_text(const Json& body) {
  if (!body.is_object()) return {};
  const Json* messages = nullptr;
  for (std::string_view key : {"input", "messages", "contents"}) {
    messages = body.find(key);
    if (messages != nullptr) break;
  }
  if (messages == nullptr || !messages->is_array()) return {};
  const auto& items = messages->as_array();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) continue;
    const Json* role = it->find("role");
    if (role == nullptr || !role->is_string() || role->as_string() != "user") continue;
    std::string candidate = message_text(*it);
    if (!core::pychars::is_blank(candidate)) return std::string(text::slice(candidate, 0, LATEST_USER_TEXT_LIMIT));
  }
  return {};
}

std::vector<std::string> referenced_values(const Json& body, std::size_t limit) {
  const std::string query = latest_user_text(body);
  // Every non-overlapping match, left to right, of a word run followed by
  // one or more groups of a separator and another word run. A word run that
  // is not followed by a separator and a word character starts no match
  // anywhere inside it, so one forward pass finds them all in linear time.
  std::vector<std::string> found;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const std::size_t run_end = word_run_end(query, pos);
    if (run_end == pos) {
      text::next(query, pos);
      continue;
    }
    std::size_t end = run_end;
    while (end + 1 < query.size() && is_separator(query[end])) {
      const std::size_t next_end = word_run_end(query, end + 1);
      if (next_end == end + 1) break;
      end = next_end;
    }
    if (end != run_end) found.emplace_back(query.substr(pos, end - pos));
    pos = end;
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > limit) found.resize(limit);
  return found;
}

bool requires_row_shape(const Json& body, std::optional<std::string_view> pattern,
                        std::optional<std::string_view> computed) {
  const core::JsonObject& shipped = patterns::conservative();
  const std::string_view row = pattern ? *pattern : std::string_view(shipped.at("row_shape").as_string());
  const std::string_view answer = computed ? *computed : std::string_view(shipped.at("computed_answer").as_string());
  const std::string query = latest_user_text(body);
  if (!patterns::compiled(row)->contains(query)) return false;
  return !patterns::compiled(answer)->contains(query);
}

}  // namespace brindlecoast::service::optimizer::compact
