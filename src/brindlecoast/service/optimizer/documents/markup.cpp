// HTML text extraction: the tokenizer and the extractor it drives.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/html_entities.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/optimizer/documents/markup.hpp"

namespace brindlecoast::service::optimizer::documents {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

using Entity = core::html::HtmlEntity;
constexpr auto& kEntities = core::html::HTML_ENTITIES;

// Names without a semicolon (the legacy ones) are at most this long, and the
// others at most kLongestName characters before theirs.
constexpr std::size_t kLongestLegacyName = 6;
constexpr std::size_t kLongestName = 31;

// Binary search, so the table must stay sorted by name in byte order. A name is looked up with its
// semicolon when it has one: "amp;" and "amp" are different keys.
const Entity* find_entity(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? &*it : nullptr;
}

// What a numeric reference to a C1 control stands for: the character that
// windows-1252 puts there (0 where it has none and the code point stays).
constexpr std::array<char16_t, 32> kWindows1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Unlike the <cctype> functions, these helpers ignore the locale and accept negative char values,
// as bytes of UTF-8 text may be. Vertical tab does not count as white space.
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked the digit with is_hex: 'F' gives 5 + 10 = 15, but 'g' would give
// 16.
unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(lower(c) - 'a' + 10);
}

// Lowers `text` alone, so `lower_name` must already be in lower case; raw_name_ is, because it
// comes from name_of.
bool equal_ignoring_case(std::string_view text, std::string_view lower_name) {
  if (text.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_name[i]) return false;
  }
  return true;
}

// Expects the value as written in the reference: &#128; is 0x80, index 0, and becomes U+20AC,
// while &#129; finds 0 in the table and stays U+0081. The capped value 0x110000 ends up as the
// replacement character.
void append_code_point(std::string& out, std::uint32_t v) {
  if (v == 0 || v > 0x10FFFF || core::text::is_surrogate(v)) {
    out += kReplacement;
    return;
  }
  if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80] != 0) v = kWindows1252[v - 0x80];
  core::text::append(out, v);
}

// The character reference at s[i] == '&', converted into `out`; returns the
// index after what it consumed. In an attribute value a named reference
// without its semicolon that runs into "=" or a letter or digit stays as
// written, as the standard keeps old unescaped query strings intact.
std::size_t character_reference(std::string_view s, std::size_t i, std::string& out, bool in_attribute) {
  const std::size_t n = s.size();
  const std::size_t j = i + 1;
  if (j < n && s[j] == '#') {
    std::size_t k = j + 1;
    const bool hex = k < n && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    std::size_t d = k;
    // Capped after each digit, so the largest intermediate is 0x110000 * 16 + 15, which fits 32
    // bits however many digits follow.
    std::uint32_t value = 0;
    while (d < n && (hex ? is_hex(s[d]) : is_digit(s[d]))) {
      // Saturates just past the last code point: any longer number is out of range.
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + hex_value(s[d]), 0x110000);
      ++d;
    }
    if (d == k) {  // no digits: the text stays as written
      out += '&';
      return i + 1;
    }
    if (d < n && s[d] == ';') ++d;
    append_code_point(out, value);
    return d;
  }
  // The scan stops after kLongestName + 1 characters, one more than a valid name, so a longer run
  // is recognised as too long below without being read to its end.
  std::size_t k = j;
  while (k < n && k - j <= kLongestName && is_alnum(s[k])) ++k;
  if (k == j) {
    out += '&';
    return i + 1;
  }
  const Entity* entity = nullptr;
  std::size_t end = 0;
  if (k < n && s[k] == ';' && k - j <= kLongestName) {
    entity = find_entity(s.substr(j, k - j + 1));
    end = k + 1;
  }
  // Tries the longest prefix first. For "&notit;" the lookup of "notit;" fails, then "notit" and
  // "noti" fail and "not" matches, which leaves "it;" to be read as ordinary text.
  for (std::size_t len = std::min(k - j, kLongestLegacyName); entity == nullptr && len > 0; --len) {
    entity = find_entity(s.substr(j, len));
    end = j + len;
  }
  if (entity == nullptr) {
    out += '&';
    return i + 1;
  }
  if (in_attribute && s[end - 1] != ';' && end < n && (s[end] == '=' || is_alnum(s[end]))) {
    out.append(s.substr(i, end - i));
    return end;
  }
  out += entity->value;
  return end;
}

// Appends s[from, to) with U+0000 replaced, and character references
// converted when `references` is set.
void take_text(std::string& out, std::string_view s, std::size_t from, std::size_t to, bool references) {
  std::size_t i = from;
  while (i < to) {
    std::size_t j = i;
    while (j < to && s[j] != '\0' && !(references && s[j] == '&')) ++j;
    out.append(s.substr(i, j - i));
    if (j == to) return;
    if (s[j] == '\0') {
      out += kReplacement;
      i = j + 1;
    } else {
      // The slice starts at 0, so the returned index is valid in `s`, and it ends at `to`, so a
      // reference cannot read on into the end tag that follows.
      i = character_reference(s.substr(0, to), j, out, false);
    }
  }
}

// A tag or attribute name: ASCII upper case lowered, U+0000 replaced.
std::string name_of(std::string_view raw) {
  std::string name;
  name.reserve(raw.size());
  for (char c : raw) {
    if (c == '\0') {
      name += kReplacement;
    } else {
      name += lower(c);
    }
  }
  return name;
}

enum class Mode { Data, RawText, RcData, PlainText };

Mode mode_after(std::string_view tag) {
  static constexpr std::string_view kRaw[] = {"script", "style", "xmp", "iframe", "noembed", "noframes"};
  if (std::find(std::begin(kRaw), std::end(kRaw), tag) != std::end(kRaw)) return Mode::RawText;
  if (tag == "textarea" || tag == "title") return Mode::RcData;
  if (tag == "plaintext") return Mode::PlainText;
  return Mode::Data;
}

// Makes one forward pass: i_ is the next unread byte, and every step must advance it or run()
// would not end. Text collects in pending_ until a complete tag or the end of input flushes it, so
// "a<!-- x -->b" reaches the sink as the single piece "ab". mode_, set by the last start tag,
// decides which scanner runs next.
class Tokenizer {
 public:
  Tokenizer(std::string_view s, HTML& sink) : s_(s), n_(s.size()), sink_(sink) {}

  void run() {
    while (i_ < n_) {
      switch (mode_) {
        case Mode::PlainText:
          take_text(pending_, s_, i_, n_, false);
          i_ = n_;
          break;
        case Mode::RawText:
        case Mode::RcData:
          raw_text();
          break;
        case Mode::Data:
          data();
          break;
      }
    }
    flush();
  }

 private:
  void data() {
    std::size_t j = i_;
    while (j < n_ && s_[j] != '<' && s_[j] != '&') ++j;
    pending_.append(s_.substr(i_, j - i_));
    i_ = j;
    if (i_ == n_) return;
    if (s_[i_] == '&') {
      i_ = character_reference(s_, i_, pending_, false);
      return;
    }
    tag_open();
  }

  void tag_open() {
    const std::size_t lt = i_;
    if (lt + 1 == n_) {
      // A "<" that ends the input is text, and so is "</" below; neither is an unfinished tag.
      pending_ += '<';
      i_ = n_;
      return;
    }
    const char c = s_[lt + 1];
    if (is_alpha(c)) return tag(lt, lt + 1, false);
    if (c == '/') {
      if (lt + 2 == n_) {
        pending_ += "</";
        i_ = n_;
        return;
      }
      const char d = s_[lt + 2];
      if (is_alpha(d)) return tag(lt, lt + 2, true);
      // "</>" produces nothing at all, neither text nor an event.
      if (d == '>') {
        i_ = lt + 3;
        return;
      }
      return bogus_comment(lt + 2);
    }
    if (c == '!') {
      // lt + 2 is at most n_ here, so substr cannot throw; a tail that is too short just compares
      // unequal.
      if (s_.substr(lt + 2, 2) == "--") return comment(lt + 4);
      // Document types, CDATA sections outside foreign content and every
      // other declaration run to the next ">".
      return bogus_comment(lt + 2);
    }
    if (c == '?') return bogus_comment(lt + 1);
    // No tag starts here, as in "a < b" or "<3": the bracket becomes text and scanning resumes at
    // the character after it.
    pending_ += '<';
    i_ = lt + 1;
  }

  void bogus_comment(std::size_t from) {
    const std::size_t gt = s_.find('>', from);
    i_ = gt == std::string_view::npos ? n_ : gt + 1;
  }

  // After "<!--": ends at once on ">" or "->", else at the first "-->" or
  // "--!>", else at the end of the input.
  void comment(std::size_t from) {
    if (s_.substr(from, 1) == ">") {
      i_ = from + 1;
      return;
    }
    if (s_.substr(from, 2) == "->") {
      i_ = from + 2;
      return;
    }
    for (std::size_t p = from;;) {
      const std::size_t dashes = s_.find("--", p);
      if (dashes == std::string_view::npos) {
        i_ = n_;
        return;
      }
      if (s_.substr(dashes + 2, 1) == ">") {
        i_ = dashes + 3;
        return;
      }
      if (s_.substr(dashes + 2, 2) == "!>") {
        i_ = dashes + 4;
        return;
      }
      // Advances by one dash, not two, so that "--->" still closes: the pair at its first dash is
      // followed by "-", the pair at its second by ">".
      p = dashes + 1;
    }
  }

  // Raw text or RCDATA up to "</name" followed by white space, "/" or ">";
  // without one, the rest of the input.
  void raw_text() {
    const bool references = mode_ == Mode::RcData;
    for (std::size_t p = i_;;) {
      const std::size_t lt = s_.find("</", p);
      if (lt == std::string_view::npos) {
        take_text(pending_, s_, i_, n_, references);
        i_ = n_;
        return;
      }
      const std::size_t name = lt + 2;
      const std::size_t len = raw_name_.size();
      // Asks for at least one character after the name, which makes s_[name + len] valid;
      // "</script" as the last bytes of the input therefore stays text. "</scripts>" fails the
      // test of the next character.
      if (n_ - name > len && equal_ignoring_case(s_.substr(name, len), raw_name_)) {
        const char after = s_[name + len];
        if (is_space(after) || after == '/' || after == '>') {
          take_text(pending_, s_, i_, lt, references);
          // Must be reset here, because tag() returns for an end tag before it reaches its own
          // assignment of mode_.
          mode_ = Mode::Data;
          tag(lt, name, true);
          return;
        }
      }
      p = lt + 1;
    }
  }

  // A tag whose name starts at `name_start`; `lt` is its "<". A tag that the
  // input ends inside is dropped.
  void tag(std::size_t lt, std::size_t name_start, bool end_tag) {
    std::size_t p = name_start;
    while (p < n_ && !is_space(s_[p]) && s_[p] != '/' && s_[p] != '>') ++p;
    // Dropping moves i_ to the end of input, so whatever follows the unfinished tag is lost too;
    // text already in pending_ is still delivered by run().
    if (p == n_) return drop();
    const std::string name = name_of(s_.substr(name_start, p - name_start));
    std::vector<HTML::Attribute>& attrs = attrs_;
    attrs.clear();
    bool self_closing = false;
    for (;;) {
      while (p < n_ && is_space(s_[p])) ++p;
      if (p == n_) return drop();
      const char c = s_[p];
      if (c == '>') {
        ++p;
        break;
      }
      if (c == '/') {
        ++p;
        if (p == n_) return drop();
        if (s_[p] == '>') {
          self_closing = true;
          ++p;
          break;
        }
        // A slash without ">" right after it merely separates: "<br/x>" has an attribute "x" and
        // is not self-closing.
        continue;
      }
      // A leading "=" is taken into the name, so "<a =b>" has an attribute named "=b". This also
      // guarantees progress, as the loop after it would stop at once on "=".
      std::size_t q = c == '=' ? p + 1 : p;
      while (q < n_ && !is_space(s_[q]) && s_[q] != '/' && s_[q] != '>' && s_[q] != '=') ++q;
      HTML::Attribute attribute{name_of(s_.substr(p, q - p)), std::nullopt};
      p = q;
      while (p < n_ && is_space(s_[p])) ++p;
      if (p == n_) return drop();
      if (s_[p] == '=') {
        ++p;
        while (p < n_ && is_space(s_[p])) ++p;
        if (p == n_) return drop();
        std::string value;
        if (s_[p] == '"' || s_[p] == '\'') {
          const char quote = s_[p++];
          for (;;) {
            std::size_t r = p;
            while (r < n_ && s_[r] != quote && s_[r] != '&' && s_[r] != '\0') ++r;
            value.append(s_.substr(p, r - p));
            if (r == n_) return drop();
            if (s_[r] == quote) {
              p = r + 1;
              break;
            }
            if (s_[r] == '\0') {
              value += kReplacement;
              p = r + 1;
            } else {
              p = character_reference(s_, r, value, true);
            }
          }
        } else if (s_[p] != '>') {
          // An unquoted value does not stop at "/": in "<a href=/x/>" the value is "/x/" and the
          // tag is not self-closing.
          for (;;) {
            std::size_t r = p;
            while (r < n_ && !is_space(s_[r]) && s_[r] != '>' && s_[r] != '&' && s_[r] != '\0') ++r;
            value.append(s_.substr(p, r - p));
            if (r == n_) return drop();
            p = r;
            if (s_[r] == '\0') {
              value += kReplacement;
              p = r + 1;
            } else if (s_[r] == '&') {
              p = character_reference(s_, r, value, true);
            } else {
              break;
            }
          }
        }
        // Reached with an empty value for "href=>", so that stays distinct from a bare "href",
        // whose value is nullopt.
        attribute.value = std::move(value);
      }
      attrs.push_back(std::move(attribute));
    }
    i_ = p;
    const auto [line, column] = position(lt);
    // Text before the tag has to go out first: handle_starttag notes the number of pieces so far
    // as the start of the element's text, and handle_endtag slices up to the current end.
    flush();
    if (end_tag) {
      sink_.handle_endtag(name, line, column);
      return;
    }
    sink_.handle_starttag(name, attrs, line, column);
    // Returns before mode_after, so "<script/>" raises hidden_ and lowers it again, and the text
    // after it is read as usual.
    if (self_closing) {
      sink_.handle_endtag(name, line, column);
      return;
    }
    mode_ = mode_after(name);
    if (mode_ != Mode::Data) raw_name_ = name;
  }

  void drop() { i_ = n_; }

  void flush() {
    if (pending_.empty()) return;
    sink_.handle_data(pending_);
    pending_.clear();
  }

  // Line (from 1) and column (characters from 0) of byte `offset`. Tags come
  // in source order, so the count only moves forward.
  std::pair<std::size_t, std::size_t> position(std::size_t offset) {
    // Resumes from the last offset, so the whole document costs one pass; an offset before
    // counted_ would get the later position. UTF-8 continuation bytes are skipped: a two-byte
    // character adds 1 to the column.
    for (; counted_ < offset; ++counted_) {
      const auto b = static_cast<unsigned char>(s_[counted_]);
      if (b == '\n') {
        ++line_;
        column_ = 0;
      } else if ((b & 0xC0) != 0x80) {
        ++column_;
      }
    }
    return {line_, column_};
  }

  std::string_view s_;
  std::size_t n_;
  HTML& sink_;
  std::size_t i_ = 0;
  Mode mode_ = Mode::Data;
  std::string raw_name_;
  std::string pending_;
  std::vector<HTML::Attribute> attrs_;  // reused from tag to tag
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// ---- The extractor ---------------------------------------------------------

constexpr std::string_view kStructural[] = {"h1", "h2", "h3", "h4", "h5", "h6", "table", "tr", "td", "th", "caption", "nav"};
constexpr std::string_view kBlock[] = {"p",  "div", "br", "tr", "li", "h1",      "h2",
                                       "h3", "h4",  "h5", "h6", "section", "table", "footer"};

// The index also selects the list in open_by_tag_, whose size of 12 must equal the number of names
// in kStructural.
int structural_index(std::string_view tag) {
  const auto it = std::find(std::begin(kStructural), std::end(kStructural), tag);
  return it == std::end(kStructural) ? -1 : static_cast<int>(it - std::begin(kStructural));
}

bool is_block(std::string_view tag) { return std::find(std::begin(kBlock), std::end(kBlock), tag) != std::end(kBlock); }

Json position_json(std::size_t line, std::size_t column) { return Json::array({Json(line), Json(column)}); }

}  // namespace

HTML::HTML(std::optional<std::string> source_url) : source_url_(std::move(source_url)) {}

void HTML::feed(std::string_view text) { input_.append(text); }

void HTML::close() {
  if (closed_) return;
  // Set before the run, so a second call does nothing even when the first one threw.
  closed_ = true;
  // The tokenizer holds a view, so the input needs an owner that outlives run(). The sink copies
  // what it keeps, and the buffer is freed on return.
  const std::string input = std::move(input_);
  input_.clear();
  Tokenizer(input, *this).run();
}

std::vector<std::string_view> HTML::parts() const {
  std::vector<std::string_view> out;
  out.reserve(ends_.size());
  // Each piece runs from the previous end to its own: ends_ of {1, 4} gives [0, 1) and [1, 4).
  for (std::size_t i = 0, begin = 0; i < ends_.size(); begin = ends_[i++])
    out.push_back(std::string_view(text_).substr(begin, ends_[i] - begin));
  return out;
}

// All output passes through here, which keeps the last entry of ends_ equal to text_.size().
// Growth may reallocate text_, so views from parts() do not survive a later append.
void HTML::append(std::string_view piece) {
  text_.append(piece);
  ends_.push_back(text_.size());
}

void HTML::handle_starttag(const std::string& tag, const std::vector<Attribute>& attrs, std::size_t line,
                           std::size_t column) {
  if (tag == "script" || tag == "style") ++hidden_;
  if (hidden_ > 0) return;
  // The line break and the tab are appended before the piece count is stored below, so a record's
  // text does not begin with its own separator.
  if (is_block(tag)) append("\n");
  if (tag == "td" || tag == "th") append("\t");
  if (const int k = structural_index(tag); k >= 0) {
    // Stores the index that the element pushed on the next line will take.
    open_by_tag_[static_cast<std::size_t>(k)].push_back(open_elements_.size());
    open_elements_.push_back({k, line, column, ends_.size()});
  }
  if (tag != "a") return;

  // Starts as an empty string, so an anchor without href leaves by the same test as one with an
  // empty href. Among duplicates the last one decides, even when it has no value.
  std::optional<std::string> href = std::string();
  for (const Attribute& attribute : attrs) {
    if (attribute.name == "href") href = attribute.value;
  }
  if (!href || href->empty()) return;
  std::string resolved = source_url_ && !source_url_->empty() ? core::url::resolve(*source_url_, *href) : *href;
  // A relative href resolves to a copy of the source URL: many short links
  // under a long one would ask for gigabytes of addresses.
  const std::size_t bytes = href->size() + resolved.size();
  // Written as a subtraction because link_bytes_ never exceeds the bound, so it cannot wrap. With
  // 19999990 bytes used, 10 more pass and 11 throw. Links that the scheme test then leaves out
  // have been counted as well.
  if (bytes > HTML_MAX_STRUCTURE_BYTES - link_bytes_) throw core::InvalidValue("HTML structure limit");
  link_bytes_ += bytes;
  const std::string scheme = core::url::split(resolved).scheme;
  // Leaves out addresses such as "mailto:"; one with no scheme, a relative href without a base, is
  // kept.
  if (!scheme.empty() && scheme != "https" && scheme != "http") return;

  JsonObject link;
  link.reserve(3);
  link.insert("url", Json(std::move(*href)));
  link.insert("resolved_url", Json(std::move(resolved)));
  link.insert("position", position_json(line, column));
  links_.emplace_back(std::move(link));
  // Comes after the record is stored, so numbering starts at 1: "[source:1]" refers to links_[0].
  append(" [source:" + std::to_string(links_.size()) + "] ");
}

void HTML::handle_endtag(const std::string& tag, std::size_t line, std::size_t column) {
  // A stray script or style end tag finds hidden_ at 0 and is ignored further down as not
  // structural, so the count cannot wrap.
  if ((tag == "script" || tag == "style") && hidden_ > 0) {
    --hidden_;
    return;
  }
  if (hidden_ > 0) return;
  const int k = structural_index(tag);
  if (k < 0 || open_by_tag_[static_cast<std::size_t>(k)].empty()) return;
  // `at` is the element's index plus one; the element itself is at - 1, the innermost open one
  // with this tag.
  const std::size_t at = open_by_tag_[static_cast<std::size_t>(k)].back() + 1;
  const Open& open = open_elements_[at - 1];
  // Skips the pieces that were there when the element opened: with ends_ of {1, 2, 7} and a count
  // of 2, its text starts at byte 2. A count of 0 has no earlier piece to look up.
  const std::size_t before = open.count == 0 ? 0 : ends_[open.count - 1];
  const std::size_t bytes = text_.size() - before;
  // Tested before the text is copied into the record, so an oversized one is never allocated.
  if (bytes > HTML_MAX_STRUCTURE_BYTES - structure_bytes_) throw core::InvalidValue("HTML structure limit");
  structure_bytes_ += bytes;

  JsonObject record;
  record.reserve(5);
  record.insert("tag", Json(tag));
  record.insert("source_start", position_json(open.line, open.column));
  record.insert("source_end", position_json(line, column));
  record.insert("text", Json(std::string_view(text_).substr(before)));
  record.insert("position_unit", Json("line_1_column_0"));
  structure_.emplace_back(std::move(record));
  // Elements opened inside it and still open close with it, unrecorded.
  open_elements_.resize(at - 1);
  // Keeps the lists in step with the shortened stack. Each list ascends, so popping from the back
  // is enough. With table, tr and td open at 0, 1 and 2, a table end tag empties all three lists,
  // and a later td end tag finds nothing to close.
  for (auto& entries : open_by_tag_) {
    while (!entries.empty() && entries.back() >= at - 1) entries.pop_back();
  }
}

void HTML::handle_data(std::string_view data) {
  // An empty piece would add an entry to ends_ without adding text, so it is skipped.
  if (hidden_ == 0 && !data.empty()) append(data);
}

// Drives the sink's handlers directly, without its feed buffer or closed_ flag; `text` has to stay
// valid until the call returns.
void tokenize_html(std::string_view text, HTML& sink) { Tokenizer(text, sink).run(); }

}  // namespace brindlecoast::service::optimizer::documents
