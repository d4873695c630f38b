/*
 * Splits PDF content into tokens and turns string tokens into the bytes they stand for. A token is
 * a kind plus a byte range of the buffer, with a value for numbers, so nothing is unescaped while
 * scanning; string_bytes does that later, when a string is really shown. The lexer's whole state
 * is position_, which next() moves past one token per call. Both skip methods start from where
 * next() left it, so each must be called directly after the token that opens what it skips.
 */
#include <charconv>
#include <limits>
#include <string>

#include "brindlecoast/service/optimizer/documents/pdf_internal.hpp"

namespace brindlecoast::service::optimizer::documents::pdf {
namespace {

// PDF's own white space, which is not what isspace accepts: the zero byte counts and the vertical
// tab does not.
bool is_space(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool is_regular(unsigned char c) { return !is_space(c) && !is_delimiter(c); }

// Returns -1 for a byte that is no hex digit, which lets string_bytes pass over white space and
// the closing '>' alike.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number in PDF's syntax: a sign, digits and at most one point, at least
// one digit. Digits beyond a double's range give an infinity, which the
// coordinate check refuses where it matters.
bool parse_number(std::string_view word, double& value) {
  // The sign is taken off by hand because from_chars accepts no leading '+'. So "+.5" becomes
  // "0.5", "-3." becomes "3.0" negated, and "1.2.3" or a lone "-" is refused and ends up a
  // keyword.
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  bool digits = false, point = false;
  for (std::size_t j = i; j < word.size(); ++j) {
    if (word[j] >= '0' && word[j] <= '9') {
      digits = true;
    } else if (word[j] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) {
    return false;
  }
  std::string_view body = word.substr(i);
  std::string text(body);
  if (text.front() == '.') {
    text.insert(text.begin(), '0');
  }
  if (text.back() == '.') {
    text.push_back('0');
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars leaves value as it was on a range error, so it has to be set here.
  if (error == std::errc::result_out_of_range) {
    // Only a magnitude beyond the range: underflow reads as zero.
    value = text.find_first_not_of("0.") < text.find('.') ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  if (negative) {
    value = -value;
  }
  return true;
}

}  // namespace

Token Lexer::next() {
  const std::size_t size = buffer_.size();
  // White space and comments may alternate any number of times before a token, hence one loop for
  // both.
  while (position_ < size) {
    unsigned char c = buffer_[position_];
    if (is_space(c)) {
      ++position_;
    } else if (c == '%') {
      while (position_ < size && buffer_[position_] != '\n' && buffer_[position_] != '\r') {
        ++position_;
      }
    } else {
      break;
    }
  }
  Token token;
  token.begin = position_;
  // At the end of the content the token keeps its initial kind and an empty range; the loops below
  // stop on it as End.
  if (position_ >= size) {
    token.end = position_;
    return token;
  }
  unsigned char c = buffer_[position_];
  switch (c) {
    case '(': {
      // Balanced parentheses nest; a backslash escapes the next byte. An
      // unterminated string runs to the end of the content.
      std::size_t depth = 0;
      while (position_ < size) {
        unsigned char s = buffer_[position_++];
        if (s == '\\') {
          ++position_;
        } else if (s == '(') {
          ++depth;
        } else if (s == ')' && --depth == 0) {
          break;
        }
      }
      // A backslash as the last byte has moved the position one past the end; the token's range
      // must stay inside the buffer.
      position_ = std::min(position_, size);
      token.kind = Token::String;
      break;
    }
    case '<':
      if (position_ + 1 < size && buffer_[position_ + 1] == '<') {
        position_ += 2;
        token.kind = Token::DictOpen;
      } else {
        // The range keeps both angle brackets, and without a '>' it runs to the end of the
        // content.
        auto close = buffer_.find('>', position_);
        position_ = close == std::string_view::npos ? size : close + 1;
        token.kind = Token::HexString;
      }
      break;
    case '>':
      // A single '>' also counts as a close, so a stray one still moves the position on.
      position_ += position_ + 1 < size && buffer_[position_ + 1] == '>' ? 2 : 1;
      token.kind = Token::DictClose;
      break;
    case '[':
      ++position_;
      token.kind = Token::ArrayOpen;
      break;
    case ']':
      ++position_;
      token.kind = Token::ArrayClose;
      break;
    case '/':
      // The slash stays part of the token, so the interpreter can use its text as a dictionary key
      // as it is.
      ++position_;
      while (position_ < size && is_regular(buffer_[position_])) {
        ++position_;
      }
      token.kind = Token::Name;
      break;
    default:
      if (!is_regular(c)) {
        // A stray ')', '{' or '}': a keyword of its own, which no operator is.
        ++position_;
        token.kind = Token::Keyword;
        break;
      }
      // The byte at the position is known to be regular, so at least one is consumed. Whatever
      // does not parse as a number is a keyword, operators included.
      while (position_ < size && is_regular(buffer_[position_])) {
        ++position_;
      }
      token.kind = parse_number(buffer_.substr(token.begin, position_ - token.begin), token.number) ? Token::Number
                                                                                                     : Token::Keyword;
  }
  token.end = position_;
  return token;
}

void Lexer::skip_group(Token::Kind open) {
  // The opener is already consumed, hence 1. Arrays and dictionaries share the one count: for
  // "[[1] 2]" it goes 1, 2, 1, 0, and the position ends just past the last bracket.
  std::size_t depth = 1;
  for (Token token = next(); token.kind != Token::End; token = next()) {
    if (token.kind == Token::ArrayOpen || token.kind == Token::DictOpen) {
      ++depth;
    } else if ((token.kind == Token::ArrayClose || token.kind == Token::DictClose) && --depth == 0) {
      return;
    }
  }
  (void)open;
}

void Lexer::skip_inline_image() {
  for (Token token = next(); token.kind != Token::End; token = next()) {
    if (token.kind == Token::Keyword && text(token) == "ID") {
      break;
    }
  }
  // One white-space byte follows ID; the data ends before "EI" standing
  // between white space and white space, a delimiter or the end.
  ++position_;
  const std::size_t size = buffer_.size();
  while (position_ < size) {
    auto at = buffer_.find("EI", position_);
    if (at == std::string_view::npos) {
      position_ = size;
      return;
    }
    bool before = at > 0 && is_space(buffer_[at - 1]);
    bool after = at + 2 >= size || !is_regular(buffer_[at + 2]);
    // Moves past this "EI" either way: it is the end of the image, or part of its data with the
    // search resuming behind it.
    position_ = at + 2;
    if (before && after) {
      return;
    }
  }
}

std::string string_bytes(std::string_view token, Token::Kind kind) {
  std::string out;
  if (kind == Token::HexString) {
    // Holds the first digit of a pair until the second arrives. A digit left over counts as
    // followed by 0: "<4A7>" gives 0x4A and 0x70.
    int high = -1;
    for (std::size_t i = 1; i < token.size(); ++i) {
      int v = hex_value(token[i]);
      if (v < 0) {
        continue;
      }
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<char>(high * 16 + v));
        high = -1;
      }
    }
    if (high >= 0) {
      out.push_back(static_cast<char>(high * 16));
    }
    return out;
  }
  // Literal: between the outer parentheses (the closing one may be missing).
  std::size_t end = token.size();
  if (end >= 2 && token.back() == ')') {
    --end;
  }
  for (std::size_t i = 1; i < end; ++i) {
    char c = token[i];
    if (c == '\r') {
      // An end of line inside a string reads as a line feed.
      if (i + 1 < end && token[i + 1] == '\n') {
        ++i;
      }
      out.push_back('\n');
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= end) {
      break;
    }
    c = token[i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      // A backslash before an end of line joins the two lines and adds nothing; CR LF is one end
      // of line.
      case '\r':
        if (i + 1 < end && token[i + 1] == '\n') {
          ++i;
        }
        break;
      case '\n': break;
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          // At most two more octal digits, so "\0053" is byte 5 followed by '3'. Three digits can
          // reach 511, and only the low eight bits are kept: "\777" is 255.
          for (int k = 0; k < 2 && i + 1 < end && token[i + 1] >= '0' && token[i + 1] <= '7'; ++k) {
            value = value * 8 + (token[++i] - '0');
          }
          out.push_back(static_cast<char>(value & 0xFF));
        } else {
          // Any other escaped byte stands for itself, which covers both parentheses and the
          // backslash.
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace brindlecoast::service::optimizer::documents::pdf
