#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/own_words.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::standalone::codec {

namespace {

using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;

constexpr std::size_t kUserTurnChars = 16384;

const Json* conversation_of(const JsonObject& body) {
  for (std::string_view key : {"input", "messages", "contents"}) {
    if (const Json* member = body.find(key)) return member;
  }
  return nullptr;
}

bool is_text_type(const Json* type) {
  return type != nullptr && type->is_string() && (type->as_string() == "text" || type->as_string() == "input_text");
}

// The words of one turn. Typed text parts count; so do parts without a
// "type" that carry a "text" string (the parts of the "contents" shape), so
// that a Gemini request can ask for exact evidence too. Tool results are not
// user words.
std::string turn_text(const JsonObject& item) {
  const Json* content = item.find("content");
  if (content == nullptr) content = item.find("parts");
  if (content == nullptr) return {};
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& part : content->as_array()) {
    if (!part.is_object()) continue;
    const JsonObject& object = part.as_object();
    const Json* type = object.find("type");
    const Json* text = object.find("text");
    if (type == nullptr) {
      if (text == nullptr || !text->is_string()) continue;
    } else if (!is_text_type(type)) {
      continue;
    } else if (text != nullptr && !text->is_string()) {
      throw InvalidValue("text part must hold a string");
    }
    if (!first) out.push_back('\n');
    first = false;
    if (text != nullptr) out += text->as_string();
  }
  return out;
}

// ---- Rendering a non-string "instructions" value ---------------------------
// As the listing a Python program would print: strings quoted, printable
// characters unchanged and the others escaped, so that a trigger word is found
// exactly where it would be found there.

void render(std::string& out, const Json& value, std::size_t depth) {
  if (depth > core::kMaxJsonDepth) throw core::RecursionExhausted("instructions nested too deeply");
  switch (value.kind()) {
    case Json::Kind::Null:
      out += "None";
      return;
    case Json::Kind::Bool:
      out += value.as_bool() ? "True" : "False";
      return;
    case Json::Kind::Int:
      out += std::to_string(value.as_int());
      return;
    case Json::Kind::BigInt:
      out += value.as_bigint().decimal();
      return;
    case Json::Kind::Number:
      out += value.as_json_number().text;
      return;
    case Json::Kind::Double: {
      double d = value.as_double();
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? "inf" : "-inf";
      } else {
        out += core::format_double(d);
      }
      return;
    }
    case Json::Kind::String:
      core::pyrepr::append_quoted(out, value.as_string());
      return;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        render(out, item, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        core::pyrepr::append_quoted(out, key);
        out += ": ";
        render(out, member, depth + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string instructions_text(const JsonObject& body) {
  const Json* instructions = body.find("instructions");
  if (instructions == nullptr) return {};
  if (instructions->is_string()) return instructions->as_string();
  std::string out;
  render(out, *instructions, 0);
  return out;
}

// ---- The trigger words -----------------------------------------------------
// A hand-written matcher for "\b(w1|w2|...)\b" searched case-insensitively:
// one pass over the text, a bounded comparison per position, so no input can
// make it slow. Letters compare as a Unicode-aware case-insensitive regular
// expression compares them: besides the two ASCII cases, "i" also matches the
// dotted capital I and the dotless small i, "s" the long s, and "k" the
// Kelvin sign. A "." in a word matches any character but a line feed.

bool letter_matches(char32_t pattern, char32_t cp) {
  if (pattern == U'.') return cp != U'\n';
  if (pattern >= U'a' && pattern <= U'z') {
    if (cp == pattern || cp == pattern - 32) return true;
    switch (pattern) {
      case U'i':
        return cp == 0x130 || cp == 0x131;
      case U's':
        return cp == 0x17F;
      case U'k':
        return cp == 0x212A;
      default:
        return false;
    }
  }
  return cp == pattern;
}

constexpr std::array<std::u32string_view, 6> kExactWords = {U"verbatim", U"whitespace", U"byte.for.byte",
                                                            U"checksum", U"sha256",     U"exact formatting"};
constexpr std::array<std::u32string_view, 3> kExactHistoryWords = {U"verbatim", U"byte.for.byte",
                                                                   U"exact formatting"};

// What the scan needs to know of an ASCII character: whether it is a word
// character (pychars::is_word), and whether a trigger word can begin with
// it (every word begins with one of these letters, in either case).
constexpr unsigned char kWordChar = 1;
constexpr unsigned char kMayBegin = 2;

constexpr std::array<unsigned char, 128> kAsciiClass = [] {
  std::array<unsigned char, 128> table{};
  for (char32_t c = 0; c < 128; ++c) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const char32_t lower = c | 0x20;
    const bool begins =
        lower == U'v' || lower == U'w' || lower == U'b' || lower == U'c' || lower == U's' || lower == U'e';
    table[c] = static_cast<unsigned char>((word ? kWordChar : 0) | (begins ? kMayBegin : 0));
  }
  return table;
}();

unsigned char char_class(char32_t cp) {
  if (cp < 0x80) return kAsciiClass[cp];
  // Beyond ASCII only the long s (which matches "s") begins a word.
  return static_cast<unsigned char>((core::pychars::is_word(cp) ? kWordChar : 0) | (cp == 0x17F ? kMayBegin : 0));
}

template <std::size_t N>
bool contains_trigger(std::string_view text, const std::array<std::u32string_view, N>& words) {
  // Every word begins and ends with a word character, so the boundaries are
  // "no word character before" and "no word character after". The one
  // before is the same for every word, so the words are compared only where
  // a fitting letter follows a non-word character: in prose, at a few
  // positions in a hundred. The text is read as UTF-8 code points where it
  // stands (the searched text is made of JSON strings and their listings,
  // which always decode).
  bool after_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t first = core::text::next(text, pos);
    const unsigned char here = char_class(first);
    const bool candidate = (here & kMayBegin) != 0 && !after_word;
    after_word = (here & kWordChar) != 0;
    if (!candidate) continue;
    for (std::u32string_view word : words) {
      std::size_t end = at;
      std::size_t k = 0;
      while (k < word.size() && end < text.size()) {
        std::size_t following = end;
        if (!letter_matches(word[k], core::text::next(text, following))) break;
        end = following;
        ++k;
      }
      if (k != word.size()) continue;
      if (end < text.size()) {
        std::size_t following = end;
        if (core::pychars::is_word(core::text::next(text, following))) continue;
      }
      return true;
    }
  }
  return false;
}

std::string searched_text(const Json& body) {
  if (!body.is_object()) throw InvalidValue("request body must be an object");
  std::string text = instructions_text(body.as_object());
  text.push_back('\n');
  const std::string turn = latest_user_turn(body);
  text += turn;
  // The newest turn with words can be a client's own: Claude Code puts a
  // system message of its environment after the person's first prompt, and
  // every later request of that prompt ends in tool results, so the walk
  // above stops at the environment. The person's own words are searched
  // too, so that their ask for exact evidence is never missed. No word
  // matches across a line feed, and a line feed is no word character, so
  // words that are the turn's own text again (a prompt without client
  // blocks) would find nothing the turn did not.
  const Json* conversation = conversation_of(body.as_object());
  if (conversation != nullptr && conversation->is_array()) {
    const std::string own = latest_own_words(conversation->as_array());
    const std::string_view words = core::text::slice(own, 0, kUserTurnChars);
    if (words != turn) {
      text.push_back('\n');
      text += words;
    }
  }
  return text;
}

}  // namespace

std::string latest_user_turn(const Json& body) {
  if (!body.is_object()) throw InvalidValue("request body must be an object");
  const Json* conversation = conversation_of(body.as_object());
  if (conversation == nullptr || !conversation->is_array()) return {};
  const JsonArray& items = conversation->as_array();
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!items[i].is_object()) continue;
    const JsonObject& item = items[i].as_object();
    const Json* role = item.find("role");
    if (role == nullptr || !role->is_string()) continue;
    const std::string& name = role->as_string();
    if (name != "user" && name != "system" && name != "developer") continue;
    std::string text = turn_text(item);
    if (core::pychars::is_blank(text)) continue;
    return std::string(core::text::slice(text, 0, kUserTurnChars));
  }
  return {};
}

bool requires_verbatim(const Json& body) { return contains_trigger(searched_text(body), kExactWords); }

bool requires_verbatim_history(const Json& body) {
  return contains_trigger(searched_text(body), kExactHistoryWords);
}

ExactnessAsks exactness_asks(const Json& body) {
  // The history's words are some of the exact words: a text without any of
  // those holds none of these either.
  const std::string text = searched_text(body);
  ExactnessAsks asks;
  asks.verbatim = contains_trigger(text, kExactWords);
  asks.history = asks.verbatim && contains_trigger(text, kExactHistoryWords);
  return asks;
}

}  // namespace brindlecoast::standalone::codec
