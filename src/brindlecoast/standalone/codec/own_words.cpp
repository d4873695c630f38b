/*
 * Strips client blocks from user text and finds the newest user message that still has words
 * afterwards. latest_own_words walks the messages from the back, message_words gathers one
 * message's text, and own_words scans each string line by line, copying the stretches between
 * blocks. A message left blank by this falls through to an older one.
 */
#include "brindlecoast/standalone/codec/own_words.hpp"

#include <array>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"

namespace brindlecoast::standalone::codec {

namespace {

using core::Json;
using core::JsonObject;

struct ClientBlock {
  std::string_view open;
  std::string_view close;
};

// The blocks the three clients add to user turns on every request.
constexpr std::array<ClientBlock, 2> kClientBlocks = {{
    {"<system-reminder>", "</system-reminder>"},
    {"<environment_context>", "</environment_context>"},
}};

bool is_text_part(const Json* type) {
  if (type == nullptr || type->is_null()) return true;
  return type->is_string() && (type->as_string() == "text" || type->as_string() == "input_text");
}

std::string message_words(const JsonObject& message) {
  const Json* content = message.find("content");
  // Only an absent "content" falls back to "parts"; a null one is found, is neither string nor
  // array, and yields no words.
  if (content == nullptr) content = message.find("parts");
  if (content == nullptr) return {};
  if (content->is_string()) return own_words(content->as_string());
  if (!content->is_array()) return {};
  std::string joined;
  for (const Json& part : content->as_array()) {
    if (!part.is_object() || !is_text_part(part.find("type"))) continue;
    const Json* text = part.find("text");
    if (text == nullptr) continue;
    if (!text->is_string()) throw core::InvalidValue("user text part is not a string");
    std::string words = own_words(text->as_string());
    // A part left blank adds neither text nor a separating space.
    if (core::pychars::is_blank(words)) continue;
    if (!joined.empty()) joined += ' ';
    joined += words;
  }
  return joined;
}

}  // namespace

std::string own_words(std::string_view text) {
  std::string out;
  // Where the search for each block's closing tag last failed: an opening
  // tag after it has no closing tag either, so no text is searched twice.
  std::array<std::size_t, kClientBlocks.size()> unclosed_from;
  unclosed_from.fill(std::string_view::npos);
  std::size_t kept = 0;  // start of the text not yet copied
  std::size_t line = 0;  // start of the current line
  while (line < text.size()) {
    std::size_t resume = std::string_view::npos;
    for (std::size_t b = 0; b < kClientBlocks.size() && resume == std::string_view::npos; ++b) {
      const ClientBlock& block = kClientBlocks[b];
      if (text.substr(line, block.open.size()) != block.open) continue;
      if (unclosed_from[b] != std::string_view::npos && line >= unclosed_from[b]) continue;
      const std::size_t close = text.find(block.close, line + block.open.size());
      if (close == std::string_view::npos) {
        unclosed_from[b] = line;
        continue;
      }
      // For "a\n<system-reminder>x</system-reminder>\nb" the block opens at 2 and its closing tag
      // starts at 20, so resume is 38, then 39 past the line feed; the result is "a\nb".
      resume = close + block.close.size();
      if (resume < text.size() && text[resume] == '\n') ++resume;
    }
    if (resume != std::string_view::npos) {
      out.append(text.substr(kept, line - kept));
      // The resume point counts as a line start even without a line feed before it, so a block
      // that directly follows another is removed too.
      kept = line = resume;
      continue;
    }
    const std::size_t feed = text.find('\n', line);
    if (feed == std::string_view::npos) break;
    line = feed + 1;
  }
  // After a block that ends the text, kept equals text.size(), for which substr gives an empty
  // view rather than throwing.
  out.append(text.substr(kept));
  return out;
}

std::string latest_own_words(const core::JsonArray& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const Json* role = it->find("role");
    if (role == nullptr || !role->is_string() || role->as_string() != "user") continue;
    std::string words = message_words(it->as_object());
    if (!core::pychars::is_blank(words)) return words;
  }
  return {};
}

}  // namespace brindlecoast::standalone::codec
