// The summary builder's text primitives, its pattern matchers and the readers
// of request shapes and message texts.

#include <array>
#include <cstdlib>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/compaction/summary.hpp"
#include "brindlecoast/service/compaction/wording.hpp"

namespace brindlecoast::service::compaction {

namespace {

namespace pychars = core::pychars;
namespace text = core::text;

constexpr std::size_t npos = std::string_view::npos;

// What Python's case-insensitive matching compares a subject character with
// when the pattern spells a lower-case ASCII letter: its simple lower-case
// form, with the equivalences re adds for "i" (U+0131) and "s" (U+017F).
char32_t fold(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  switch (c) {
    case 0x212A:  // KELVIN SIGN
      return 'k';
    case 0x0130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    case 0x0131:  // LATIN SMALL LETTER DOTLESS I
      return 'i';
    case 0x017F:  // LATIN SMALL LETTER LONG S
      return 's';
    default:
      return c;
  }
}

// The end of the lower-case ASCII `word` matched case-insensitively at byte
// `pos`, or npos.
std::size_t caseless_at(std::string_view s, std::size_t pos, std::string_view word) {
  for (const char w : word) {
    if (pos >= s.size()) return npos;
    if (fold(text::next(s, pos)) != static_cast<unsigned char>(w)) return npos;
  }
  return pos;
}

bool word_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  return pychars::is_word(text::next(s, pos));
}

// A whole word of `words` (each starting and ending with a letter) found in
// `s`, case-insensitively, with a word boundary on both sides.
template <std::size_t N>
bool has_word(std::string_view s, const std::array<std::string_view, N>& words) {
  bool after_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t here = pos;
    const char32_t c = text::next(s, pos);
    if (!after_word) {
      const char32_t f = fold(c);
      for (const std::string_view w : words) {
        if (static_cast<unsigned char>(w[0]) != f) continue;
        const std::size_t end = caseless_at(s, here, w);
        if (end != npos && !word_at(s, end)) return true;
      }
    }
    after_word = pychars::is_word(c);
  }
  return false;
}

constexpr std::array<std::string_view, 21> kConstraintWords = {
    "never", "always", "don't", "dont", "do not", "must", "mustn't", "mustnt", "should", "shouldn't", "shouldnt",
    "make sure", "avoid", "only", "instead", "remember", "prefer", "no need", "stop", "keep", "use"};

constexpr std::array<std::string_view, 7> kErrorWords = {"error", "exception", "traceback", "failed",
                                                         "failure", "fatal", "panic"};

// Tag names after "<" that open injected context; each must end at a word
// boundary.
constexpr std::array<std::string_view, 16> kInjectedTags = {
    "task-notification",    "system-reminder",      "agent-message",       "local-command-caveat",
    "local-command-stdout", "local-command-stderr", "command-name",        "command-message",
    "command-args",         "bash-stdout",          "bash-stderr",         "environment_context",
    "user_instructions",    "turn_aborted",         "permissions instructions", "user-prompt-submit-hook"};
constexpr std::array<std::string_view, 12> kInjectedStarts = {
    "[Request interrupted by user",
    "Another Claude session sent a message",
    "Base directory for this skill:",
    "This session is being continued from a previous conversation",
    "Caveat: The messages below",
    "# AGENTS.md instructions",
    "# In app browser:",
    "The following is the Codex agent history",
    ">>> APPROVAL REQUEST",
    ">>> TRANSCRIPT",
    "Reviewed Codex session id",
    "Some conversation entries were omitted"};

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

std::string_view environment_features() {
  const char* value = std::getenv("PELMORA_COMPACTION_FEATURES");
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Python's str() of a non-text JSON value, for the text forms of numbers and
// truth values.
std::string text_form(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::Null:
      return "None";
    case core::Json::Kind::Bool:
      return value.as_bool() ? "True" : "False";
    case core::Json::Kind::String:
      return value.as_string();
    case core::Json::Kind::Number:
      return value.as_json_number().text;
    default:
      return core::dumps(value);
  }
}

}  // namespace

std::string value_text(const core::Json& value) { return text_form(value); }

// ---- Feature switches ----------------------------------------------------------

Features Features::parse(std::string_view value) {
  Features features;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view name = value.substr(start, comma == npos ? npos : comma - start);
    if (name == "ledgers") features.ledgers = true;
    if (name == "files") features.files = true;
    if (comma == npos) break;
    start = comma + 1;
  }
  return features;
}

const Features FEATURES = Features::parse(environment_features());

// ---- Primitives ------------------------------------------------------------------

std::vector<std::string> _sentences(std::string_view s) {
  std::vector<std::string> out;
  const auto piece = [&](std::size_t begin, std::size_t end) {
    const std::string_view p = pychars::strip(s.substr(begin, end - begin));
    if (!p.empty()) out.emplace_back(p);
  };
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t next = pos;
    const char32_t c = text::next(s, next);
    const bool after_stop = pos > 0 && (s[pos - 1] == '.' || s[pos - 1] == '!' || s[pos - 1] == '?');
    if (after_stop && pychars::is_space(c)) {
      std::size_t end = next;
      while (end < s.size()) {
        std::size_t after = end;
        if (!pychars::is_space(text::next(s, after))) break;
        end = after;
      }
      piece(start, pos);
      start = pos = end;
    } else if (c == '\n') {
      std::size_t end = pos;
      while (end < s.size() && s[end] == '\n') ++end;
      piece(start, pos);
      start = pos = end;
    } else {
      pos = next;
    }
  }
  piece(start, s.size());
  return out;
}

std::string _handle(std::string_view s) { return core::sha256_hex(s).substr(0, 24); }

std::string _one_line(std::string_view s, std::size_t limit) {
  std::string collapsed;
  collapsed.reserve(s.size());
  std::size_t characters = 0;
  bool gap = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t here = pos;
    if (pychars::is_space(text::next(s, pos))) {
      gap = true;
      continue;
    }
    if (gap && !collapsed.empty()) {
      collapsed += ' ';
      ++characters;
    }
    gap = false;
    collapsed.append(s.substr(here, pos - here));
    ++characters;
  }
  if (characters <= limit) return collapsed;
  if (limit == 0) return {};
  std::string out(text::slice(collapsed, 0, limit - 1));
  out += wording::kEllipsis;
  return out;
}

// ---- Pattern matchers ------------------------------------------------------------

namespace patterns {

std::string replace_reminders(std::string_view s, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = s.find(kReminderOpen, pos);
    if (open == npos) break;
    const std::size_t close = s.find(kReminderClose, open + kReminderOpen.size());
    // No closing tag after the first opening one: none after a later one.
    if (close == npos) break;
    out.append(s.substr(pos, open - pos));
    out.append(with);
    pos = close + kReminderClose.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool injected(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t after = pos;
    if (!pychars::is_space(text::next(s, after))) break;
    pos = after;
  }
  const std::string_view rest = s.substr(pos);
  if (rest.starts_with('<')) {
    const std::string_view name = rest.substr(1);
    for (const std::string_view tag : kInjectedTags) {
      if (name.starts_with(tag) && !word_at(name, tag.size())) return true;
    }
  }
  for (const std::string_view start : kInjectedStarts) {
    if (rest.starts_with(start)) return true;
  }
  return false;
}

bool constraint(std::string_view s) { return has_word(s, kConstraintWords); }

std::vector<std::string_view> error_lines(std::string_view s, std::size_t most) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= s.size() && out.size() < most;) {
    const std::size_t feed = s.find('\n', start);
    const std::string_view line = s.substr(start, feed == npos ? npos : feed - start);
    if (has_word(line, kErrorWords)) out.push_back(line);
    if (feed == npos) break;
    start = feed + 1;
  }
  return out;
}

std::optional<std::string> exit_status(std::string_view s) {
  static constexpr std::array<std::string_view, 3> kLeads = {"exited with code", "exit code", "exit status"};
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t here = pos;
    if (fold(text::next(s, pos)) != 'e') continue;
    for (const std::string_view lead : kLeads) {
      std::size_t at = caseless_at(s, here, lead);
      if (at == npos) continue;
      // [:\s]+
      const std::size_t run = at;
      while (at < s.size()) {
        std::size_t after = at;
        const char32_t c = text::next(s, after);
        if (c != ':' && !pychars::is_space(c)) break;
        at = after;
      }
      if (at == run) break;
      bool negative = false;
      if (at < s.size() && s[at] == '-') {
        std::size_t after = at + 1;
        if (after < s.size() && pychars::is_decimal(text::next(s, after))) {
          negative = true;
          ++at;
        }
      }
      std::string digits;
      const std::size_t first_digit = at;
      while (at < s.size()) {
        std::size_t after = at;
        const int value = pychars::decimal_value(text::next(s, after));
        if (value < 0) break;
        if (!(digits.empty() && value == 0)) digits += static_cast<char>('0' + value);
        at = after;
      }
      // No lead is a prefix of another where they differ, so at most one
      // matches at a place: none other is tried once this one fails.
      if (at == first_digit) break;
      if (digits.empty()) return "0";
      return negative ? "-" + digits : digits;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> gutter(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t digits = pos;
  while (pos < line.size()) {
    std::size_t after = pos;
    if (!pychars::is_decimal(text::next(line, after))) break;
    pos = after;
  }
  if (pos == digits || pos >= line.size()) return std::nullopt;
  if (line[pos] == '\t') return pos + 1;
  if (line.substr(pos).starts_with(wording::kArrow)) return pos + wording::kArrow.size();
  return std::nullopt;
}

std::optional<std::string_view> summary_element(std::string_view s) {
  static constexpr std::string_view kOpen = "<summary>";
  static constexpr std::string_view kClose = "</summary>";
  const std::size_t open = s.find(kOpen);
  if (open == npos) return std::nullopt;
  const std::size_t inner = open + kOpen.size();
  const std::size_t close = s.find(kClose, inner);
  if (close == npos) return std::nullopt;
  return s.substr(inner, close - inner);
}

std::string replace_tags(std::string_view s) {
  const auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The end of a tag that starts at byte `at` (a "<"), or npos.
  const auto tag_end = [&](std::size_t at) -> std::size_t {
    std::size_t pos = at + 1;
    if (pos < s.size() && s[pos] == '/') ++pos;
    if (pos >= s.size() || !ascii_letter(s[pos])) return npos;
    ++pos;
    // [\w-]* taken whole: giving some back to [^>]{0,80} only lengthens
    // what that part must cover.
    while (pos < s.size()) {
      std::size_t after = pos;
      const char32_t c = text::next(s, after);
      if (c != '-' && !pychars::is_word(c)) break;
      pos = after;
    }
    for (int taken = 0; pos < s.size(); ++taken) {
      if (s[pos] == '>') return pos + 1;
      if (taken == 80) break;
      text::next(s, pos);
    }
    return npos;
  };
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t pos = s.find('<'); pos != npos; pos = s.find('<', pos)) {
    const std::size_t end = tag_end(pos);
    if (end == npos) {
      ++pos;
      continue;
    }
    out.append(s.substr(copied, pos - copied));
    out += ' ';
    copied = pos = end;
  }
  out.append(s.substr(copied));
  return out;
}

std::vector<std::string> patch_paths(std::string_view s) {
  static constexpr std::string_view kStars = "*** ";
  static constexpr std::array<std::string_view, 3> kVerbs = {"Update", "Add", "Delete"};
  static constexpr std::string_view kFile = " File: ";
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= s.size();) {
    const std::size_t feed = s.find('\n', start);
    std::string_view line = s.substr(start, feed == npos ? npos : feed - start);
    if (line.starts_with(kStars)) {
      line.remove_prefix(kStars.size());
      for (const std::string_view verb : kVerbs) {
        if (!line.starts_with(verb)) continue;
        const std::string_view rest = line.substr(verb.size());
        if (rest.starts_with(kFile) && rest.size() > kFile.size()) out.emplace_back(rest.substr(kFile.size()));
        break;
      }
    }
    if (feed == npos) break;
    start = feed + 1;
  }
  return out;
}

}  // namespace patterns

// ---- Request shapes and message texts --------------------------------------------

std::optional<std::string_view> _shape(const core::Json& body) {
  if (!body.is_object()) return std::nullopt;
  const core::Json* messages = body.find("messages");
  if (messages != nullptr && messages->is_array()) return "messages";
  const core::Json* input = body.find("input");
  if (input != nullptr && input->is_array()) return "input";
  return std::nullopt;
}

namespace {

void collect_text(const core::Json& content, std::string& out, bool& any) {
  const auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (any) out += '\n';
    out.append(piece);
    any = true;
  };
  for (const core::Json& element : content.as_array()) {
    if (element.is_string()) {
      add(element.as_string());
    } else if (element.is_object()) {
      const core::Json* t = element.find("text");
      if (t != nullptr && t->is_string()) {
        add(t->as_string());
      } else if (const core::Json* inner = element.find("content")) {
        add(_text_of(*inner));
      }
    }
  }
}

}  // namespace

std::string _text_of(const core::Json& content) {
  switch (content.kind()) {
    case core::Json::Kind::String:
      return content.as_string();
    case core::Json::Kind::Array: {
      std::string out;
      bool any = false;
      collect_text(content, out, any);
      return out;
    }
    case core::Json::Kind::Object: {
      const core::Json* inner = content.find("content");
      if (core::truthy(inner)) return _text_of(*inner);
      const core::Json* t = content.find("text");
      if (core::truthy(t)) return _text_of(*t);
      return {};
    }
    case core::Json::Kind::Null:
      return {};
    default:
      return text_form(content);
  }
}

bool _is_human(const core::Json& item, std::string_view shape) {
  if (!item.is_object()) return false;
  const core::Json* role = item.find("role");
  if (shape != "messages") {
    const core::Json* type = item.find("type");
    const bool message = type == nullptr || (type->is_string() && type->as_string() == "message");
    return message && role != nullptr && role->is_string() && role->as_string() == "user";
  }
  if (role == nullptr || !role->is_string() || role->as_string() != "user") return false;
  const core::Json* content = item.find("content");
  if (content != nullptr && content->is_string()) return !pychars::is_blank(content->as_string());
  if (content == nullptr || !content->is_array()) return false;
  bool blocks = false;
  bool typed = false;
  for (const core::Json& block : content->as_array()) {
    if (!block.is_object()) continue;
    blocks = true;
    const core::Json* type = block.find("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "tool_result") return false;
    if (type->as_string() == "text") {
      const core::Json* t = block.find("text");
      if (t != nullptr && t->is_string() && !pychars::is_blank(t->as_string())) typed = true;
    }
  }
  return blocks && typed;
}

std::string_view _own_output(std::string_view s) {
  // What separates the result from the client's reminders: line breaks and
  // blanks.
  const auto rstrip = [](std::string_view t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) {
      t.remove_suffix(1);
    }
    return t;
  };
  std::string_view own = s;
  for (;;) {
    const std::string_view trimmed = rstrip(own);
    if (!trimmed.ends_with(kReminderClose)) break;
    const std::size_t close = trimmed.size() - kReminderClose.size();
    const std::size_t open = trimmed.rfind(kReminderOpen, close);
    if (open == npos) break;
    // The element must be one reminder: its opening tag's first closing tag.
    if (trimmed.find(kReminderClose, open + kReminderOpen.size()) != close) break;
    own = trimmed.substr(0, open);
  }
  return own.size() == s.size() ? s : rstrip(own);
}

std::string _typed(std::string_view s) {
  const std::string without = patterns::replace_reminders(s, "");
  const std::string_view left = pychars::strip(without);
  if (left.empty() || patterns::injected(left)) return {};
  return std::string(left);
}

std::string _notice_line(std::string_view s) {
  if (const std::optional<std::string_view> summary = patterns::summary_element(s)) return _one_line(*summary, 160);
  const std::string spaced = patterns::replace_reminders(s, " ");
  std::string_view body = spaced;
  static constexpr std::string_view kReport = "The report follows:";
  if (const std::size_t at = body.find(kReport); at != npos) body = body.substr(at + kReport.size());
  return _one_line(patterns::replace_tags(body), 160);
}

}  // namespace brindlecoast::service::compaction
