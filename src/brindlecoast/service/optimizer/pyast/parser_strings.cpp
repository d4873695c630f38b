// Literals: numbers, strings with their escapes, f-strings and implicit
// concatenation, as Python 3.12 builds their nodes.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/optimizer/pyast/parser.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {

namespace {

// Counted after underscores and leading zeros are gone, and applied to base 10 only. The error
// text in Parser::number spells out 4300 itself, so the two must change together.
constexpr std::size_t kMaxDecimalDigits = 4300;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `n` hex digits at `i`; -1 when they are not there.
long read_hex(std::string_view s, std::size_t i, int n) {
  // The length test comes before any read, so a sequence cut short by the end of the text gives -1
  // just as a bad digit does. Callers advance past the digits themselves.
  if (i + static_cast<std::size_t>(n) > s.size()) return -1;
  long v = 0;
  for (int k = 0; k < n; ++k) {
    const int h = hex_value(s[i + static_cast<std::size_t>(k)]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

double parse_double(std::string_view digits) {
  double value = 0;
  // The input must already be free of underscores, because from_chars stops at the first character
  // that is not part of a number. Both callers pass their text through without_underscores first.
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Python rounds to infinity or to zero; find which from the exponent.
    const std::size_t e = digits.find_first_of("eE");
    bool negative_exponent = false;
    if (e != std::string_view::npos && e + 1 < digits.size()) negative_exponent = digits[e + 1] == '-';
    // For example 1e400 has no '-' after the 'e' and gives infinity, while 1e-400 gives 0.0.
    return negative_exponent ? 0.0 : HUGE_VAL;
  }
  return value;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- numbers ------------------------------------------------------------------------

N Parser::number(std::int32_t tok_index) {
  // Classifies the token by its spelling alone, and the order of the tests matters: the imaginary
  // suffix first, then the base prefix, then the float characters. The tokenizer has already
  // refused malformed digits, so nothing is validated again here except the length of decimal
  // integers.
  const Token& t = tok_at(tok_index);
  const std::string_view raw = text(t);
  Constant* c = make<Constant>();
  const char last = raw.back();
  if (last == 'j' || last == 'J') {
    // recognise() runs the parser with a null arena, so the node is tested before it is filled and
    // arena_ is touched only behind such a test. Checks that can reject the source stay outside
    // the test, so that both entry points refuse the same literals.
    if (c != nullptr) {
      c->value_kind = ConstantKind::Complex;
      c->number = parse_double(without_underscores(raw.substr(0, raw.size() - 1)));
    }
    return result(c, Kind::Constant, tok_index, tok_index, 0);
  }
  int base = 10;
  if (raw.size() > 1 && raw[0] == '0') {
    const char p = raw[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
  }
  // The base test keeps hexadecimal digits out of this branch: 0x1e5 contains an 'e' but is an
  // integer.
  if (base == 10 && raw.find_first_of(".eE") != std::string_view::npos) {
    if (c != nullptr) {
      c->value_kind = ConstantKind::Float;
      c->number = parse_double(without_underscores(raw));
    }
    return result(c, Kind::Constant, tok_index, tok_index, 0);
  }
  // Dropping two characters removes the 0x, 0o or 0b prefix; c->base remembers it. So 0x_ff is
  // stored as the text "ff" with base 16.
  std::string digits = without_underscores(base == 10 ? raw : raw.substr(2));
  if (base == 10) {
    const std::size_t nonzero = digits.find_first_not_of('0');
    // An all-zero literal keeps one digit: "000" has no nonzero digit, so 2 characters are erased
    // and "0" is left. Otherwise the zeros before the first nonzero digit go, so they do not count
    // towards the limit.
    digits.erase(0, nonzero == std::string::npos ? digits.size() - 1 : nonzero);
    if (digits.size() > kMaxDecimalDigits) {
      syntax_error("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(digits.size()) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit - Consider hexadecimal "
                       "for huge integer literals to avoid decimal conversion limits.",
                   t);
    }
  }
  if (c != nullptr) {
    c->value_kind = ConstantKind::Int;
    c->base = base;
    // Integers are kept as digits, not as a machine number, so their size is not bounded by an
    // integer type. The copy goes to the arena because `digits` is a local.
    c->text = arena_->copy(digits);
  }
  return result(c, Kind::Constant, tok_index, tok_index, 0);
}

// ---- escapes ----------------------------------------------------------------------

std::string Parser::decode_escapes(std::string_view s, bool bytes, bool raw, const Token& at) {
  // With no backslash there is nothing to decode, and in a raw literal backslashes are ordinary
  // text, so the input comes back unchanged in both cases.
  if (raw || s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // The code after each call of this helper relies on it not returning: `*cp`, for one, is read
  // straight after the test for an unknown name. Errors are placed at the whole token `at`, not at
  // the escape.
  auto bad = [&](const std::string& what) {
    syntax_error(std::string("(unicode error) ") + (bytes ? "" : "'unicodeescape' codec can't decode bytes: ") + what,
                 at);
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // A backslash can end the text when an f-string piece stops at a brace: in f"\{x}" the
    // tokenizer hands over a piece that is just the backslash, and it is kept.
    if (i >= n) {
      out.push_back('\\');
      break;
    }
    const unsigned char e = static_cast<unsigned char>(s[i]);
    if (e >= 0x80) {
      // A backslash before a non-ASCII character stays a backslash.
      out.push_back('\\');
      // `i` still stands on the lead byte, so the next rounds copy the whole character through the
      // plain path.
      continue;
    }
    ++i;
    switch (e) {
      case '\n':
        // A backslash before a line feed joins the two lines, so nothing is written. One byte is
        // enough to test because normalise() has already turned CR and CRLF into a line feed.
        break;
      case '\\':
      case '\'':
      case '"':
        out.push_back(static_cast<char>(e));
        break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'v': out.push_back('\v'); break;
      case 'a': out.push_back('\a'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        unsigned v = e - '0';
        // Takes at most two more octal digits after the first. For \101, v goes 1, 8, 65, which is
        // 'A'; in \18 the 8 is not octal, so the result is character 1 followed by a plain '8'.
        for (int k = 0; k < 2 && i < n && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + static_cast<unsigned>(s[i++] - '0');
        if (bytes) {
          // Three octal digits reach 511, which does not fit a byte, so bytes keep the low eight
          // bits: \777 becomes 0xFF. In a str the same escape is code point 511.
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          core::text::append(out, static_cast<char32_t>(v));
        }
        break;
      }
      case 'x': {
        // Exactly two digits are read, so \x414 is 'A' followed by a plain '4'.
        const long v = read_hex(s, i, 2);
        if (v < 0) bad(bytes ? "invalid \\x escape" : "truncated \\xXX escape");
        i += 2;
        if (bytes) {
          out.push_back(static_cast<char>(v));
        } else {
          core::text::append(out, static_cast<char32_t>(v));
        }
        break;
      }
      case 'u':
      case 'U': {
        if (bytes) {
          out.push_back('\\');
          out.push_back(static_cast<char>(e));
          break;
        }
        const int width = e == 'u' ? 4 : 8;
        const long v = read_hex(s, i, width);
        if (v < 0) bad(e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
        // Only the eight-digit form can exceed the limit, since four hex digits end at 0xFFFF.
        if (v > 0x10FFFF) bad("illegal Unicode character");
        i += static_cast<std::size_t>(width);
        core::text::append(out, static_cast<char32_t>(v));
        break;
      }
      case 'N': {
        if (bytes) {
          out.push_back('\\');
          out.push_back('N');
          break;
        }
        if (i >= n || s[i] != '{') bad("malformed \\N character escape");
        const std::size_t close = s.find('}', i + 1);
        // `i` stands on the '{', so a '}' at i + 1 means an empty name, which is refused like a
        // missing brace.
        if (close == std::string_view::npos || close == i + 1) bad("malformed \\N character escape");
        const std::optional<char32_t> cp = core::unicode::lookup_name(s.substr(i + 1, close - i - 1));
        if (!cp) bad("unknown Unicode character name");
        core::text::append(out, *cp);
        i = close + 1;
        break;
      }
      default:
        // Not an escape: Python keeps both characters (and warns).
        out.push_back('\\');
        out.push_back(static_cast<char>(e));
        break;
    }
  }
  return out;
}

// ---- strings and f-strings ------------------------------------------------------------

namespace {

// One element of a string concatenation once f-strings are flattened: a
// constant (a plain string, a literal piece of an f-string, a debug text)
// or a formatted value.
struct Part {
  // For a constant, `value` is the text that counts, while `node` is used only when `constant` is
  // false. Debug texts may carry a node too, but their text is worked out again so that folding
  // also works when no nodes are built.
  bool constant = true;
  bool u = false;
  std::string value;
  Node* node = nullptr;
  // A constant counts as one level; a formatted value brings the depth of its own subtree.
  std::int32_t depth = 1;
  // Positions are copied out of the tokens because folding can stretch one constant over several
  // of them.
  std::int32_t lineno = 0, col = 0, end_lineno = 0, end_col = 0;
};

// `length` is the number of letters before the opening quote, and so also the index of that quote.
struct Prefix {
  bool bytes = false;
  bool raw = false;
  bool u = false;
  std::size_t length = 0;
};

Prefix read_prefix(std::string_view text) {
  Prefix p;
  // Stops at the first quote of either kind. The letter f is passed over without a flag, since the
  // token type already tells an f-string: rb'x' gives bytes, raw and length 2.
  while (p.length < text.size() && text[p.length] != '\'' && text[p.length] != '"') {
    const char c = text[p.length];
    if (c == 'b' || c == 'B') p.bytes = true;
    if (c == 'r' || c == 'R') p.raw = true;
    if (c == 'u') p.u = true;  // Python gives kind 'u' to the lower-case prefix only
    ++p.length;
  }
  return p;
}

}  // namespace

// Parts are kept in a per-call vector: strings are rare next to the rest
// of the grammar, and their parts need owned texts.
N Parser::strings() {
  // The caller must be standing on a String or FStringStart token; the plain-string branch reads
  // parts.front() and needs at least one part. On failure pos_ goes back to this token so that
  // another rule can try from the same place.
  const std::int32_t first = pos_;
  std::vector<Part> parts;
  bool any_bytes = false;
  bool any_str = false;
  bool any_fstring = false;
  std::size_t plain_count = 0;
  while (at(T::String) || at(T::FStringStart)) {
    if (at(T::String)) {
      const Token& t = tok();
      const std::string_view raw = text(t);
      const Prefix p = read_prefix(raw);
      const char quote = raw[p.length];
      // The size test guards the two reads after it and also tells '' from an empty triple-quoted
      // literal: the first has 2 characters, the second 6. For b'''ab''' the prefix is 1 and qs is
      // 3, so the body starts at 4 and has 9 - 1 - 6 = 2 characters.
      const std::size_t qs = (raw.size() >= p.length + 6 && raw[p.length + 1] == quote && raw[p.length + 2] == quote) ? 3 : 1;
      const std::string_view body = raw.substr(p.length + qs, raw.size() - p.length - 2 * qs);
      if (p.bytes) {
        // Checked on the source text before decoding, so an escape such as \xff is still allowed
        // in bytes.
        for (char ch : body) {
          if (static_cast<unsigned char>(ch) >= 0x80) syntax_error("bytes can only contain ASCII literal characters", t);
        }
        any_bytes = true;
      } else {
        any_str = true;
      }
      Part part;
      part.value = decode_escapes(body, p.bytes, p.raw, t);
      part.u = p.u;
      part.lineno = t.lineno;
      part.col = t.col;
      part.end_lineno = t.end_lineno;
      part.end_col = t.end_col;
      parts.push_back(std::move(part));
      ++plain_count;
      advance();
      continue;
    }
    // An f-string: FSTRING_START (middle | replacement field)* FSTRING_END.
    any_fstring = true;
    const std::int32_t start_tok = pos_;
    // The raw flag is read once from the opening token and holds for the literal pieces up to the
    // matching end token, as the pieces carry no prefix of their own.
    const bool raw = read_prefix(text(tok())).raw;
    advance();
    for (;;) {
      if (at(T::FStringEnd)) {
        advance();
        break;
      }
      if (at(T::FStringMiddle)) {
        const Token& t = tok();
        // For an f-string piece `flags` is the number of trailing bytes that belong to the token's
        // span but not to its text: 1 after a doubled brace, so "a{{" gives "a{".
        const std::string_view piece = src_.substr(t.start, t.end - t.start - t.flags);
        std::string value = decode_escapes(piece, false, raw, t);
        advance();
        // An empty piece adds nothing to the value. The token has been consumed already, so the
        // loop still moves on.
        if (value.empty()) continue;
        Part part;
        part.value = std::move(value);
        part.lineno = t.lineno;
        part.col = t.col;
        part.end_lineno = t.end_lineno;
        part.end_col = t.end_col;
        parts.push_back(std::move(part));
        continue;
      }
      if (at(T::LBrace)) {
        // The mark separates this field's items from those of enclosing rules, which stay on the
        // shared stack.
        const std::size_t mark = mark_items();
        const N field = replacement_field(start_tok);
        if (!field) {
          drop_items(mark);
          pos_ = first;
          return fail();
        }
        // The field leaves its debug text (if any) and its value on the stack.
        for (std::size_t i = mark; i < items_.size(); ++i) {
          const N& item = items_[i];
          Part part;
          part.constant = item.kind == Kind::Constant;
          part.node = item.node;
          part.depth = item.depth;
          // For a debug text, first and last hold the '{' and the token where the text stops, as
          // replacement_field sets them. Rebuilding the text from them does not need a node.
          if (part.constant) part.value = debug_text(item.first, item.last);
          if (part.constant && item.node != nullptr) {
            const auto* k = static_cast<const Constant*>(item.node);
            part.lineno = k->lineno;
            part.col = k->col_offset;
            part.end_lineno = k->end_lineno;
            part.end_col = k->end_col_offset;
          }
          parts.push_back(std::move(part));
        }
        drop_items(mark);
        continue;
      }
      pos_ = first;
      return fail();
    }
  }
  const std::int32_t last = last_token();
  // Tested once all pieces are read, so the order of the mixed literals does not matter; the error
  // points at the first of them.
  if (any_bytes && (any_str || any_fstring)) syntax_error("cannot mix bytes and nonbytes literals", tok_at(first));

  if (!any_fstring) {
    Constant* c = make<Constant>();
    if (c != nullptr) {
      c->value_kind = any_bytes ? ConstantKind::Bytes : ConstantKind::Str;
      // The first piece decides: u'a' 'b' is marked and 'a' u'b' is not.
      c->u_prefix = parts.front().u;
      if (plain_count == 1) {
        c->text = arena_->copy(parts.front().value);
      } else {
        std::string joined;
        for (const Part& p : parts) joined += p.value;
        c->text = arena_->copy(joined);
      }
    }
    return result(c, Kind::Constant, first, last, 0);
  }

  // Fold runs of constants; drop those that come out empty.
  std::int32_t depth = 0;
  std::vector<Part> folded;
  // In f"a{x}b" "c" the parts are a, {x}, b, c, and the result is a, {x}, bc. A run starts where
  // its first part starts, ends where its last part ends, and keeps the u mark of its first part.
  // f"" yields no values at all.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].constant) {
      depth = std::max(depth, parts[i].depth);
      folded.push_back(std::move(parts[i]));
      continue;
    }
    Part run = std::move(parts[i]);
    while (i + 1 < parts.size() && parts[i + 1].constant) {
      ++i;
      run.value += parts[i].value;
      run.end_lineno = parts[i].end_lineno;
      run.end_col = parts[i].end_col;
    }
    if (!run.value.empty()) {
      depth = std::max(depth, 1);
      folded.push_back(std::move(run));
    }
  }
  JoinedStr* j = make<JoinedStr>();
  if (j != nullptr) {
    std::vector<Expr*> values;
    for (const Part& p : folded) {
      if (!p.constant) {
        values.push_back(static_cast<Expr*>(p.node));
        continue;
      }
      // Positions are filled in by hand instead of through result(), because a folded constant may
      // begin and end inside tokens or cover several literals.
      Constant* k = arena_->make<Constant>();
      k->value_kind = ConstantKind::Str;
      k->u_prefix = p.u;
      k->text = arena_->copy(p.value);
      k->lineno = p.lineno;
      k->col_offset = p.col;
      k->end_lineno = p.end_lineno;
      k->end_col_offset = p.end_col;
      values.push_back(k);
    }
    Expr** arr = arena_->array<Expr*>(values.size());
    // The pointers move to the arena because `values` is gone when this block ends, while the node
    // lives on.
    std::copy(values.begin(), values.end(), arr);
    j->values = Seq<Expr>{arr, static_cast<std::uint32_t>(values.size())};
  }
  return result(j, Kind::JoinedStr, first, last, depth);
}

// The text of a `{expr=}` field as Python shows it: the source from after
// the '{' to the conversion, the format specifier or the '}', comments left out.
std::string Parser::debug_text(std::int32_t lbrace, std::int32_t stop) const {
  std::string out;
  // Alternates between gaps and tokens: the source between tokens is copied with its spacing, then
  // each token as written. For { x + 1 = } with no conversion or spec the result is " x + 1 = ",
  // since the '=' token lies before `stop`.
  std::uint32_t pos = tok_at(lbrace).end;
  auto gap = [&](std::uint32_t end) {
    while (pos < end) {
      // Comments occur only in gaps, so a '#' inside a string token is left alone. The line feed
      // after a comment is kept.
      if (src_[pos] == '#') {
        while (pos < end && src_[pos] != '\n') ++pos;
        continue;
      }
      out.push_back(src_[pos++]);
    }
  };
  for (std::int32_t i = lbrace + 1; i < stop; ++i) {
    const Token& t = tok_at(i);
    gap(t.start);
    out.append(src_.substr(t.start, t.end - t.start));
    pos = t.end;
  }
  gap(tok_at(stop).start);
  return out;
}

// '{' (yield_expr | star_expressions) ['='] ['!' NAME] [':' spec] '}'.
// Pushes the debug text (when '=' is given) and the FormattedValue onto the
// item stack.
N Parser::replacement_field(std::int32_t fstring_start) {
  // The caller must be on the '{'. On failure pos_ stays where the parse stopped; strings() does
  // the rewinding.
  const std::int32_t lbrace = pos_;
  advance();
  const N value = at(T::KwYield) ? yield_expr() : star_expressions();
  if (!value) return fail();
  const bool debug = accept(T::Equal);
  // -1 stands for no conversion; otherwise this holds the character code, such as 'r'.
  std::int32_t conversion = -1;
  std::int32_t conv_name = -1;
  std::int32_t bang = -1;
  if (at(T::Exclamation)) {
    bang = pos_;
    advance();
    if (!at(T::Name)) return fail();
    const Token& b = tok_at(bang);
    const Token& name = tok();
    // Compares where '!' ends with where the name starts, because the tokenizer drops blanks: {x!
    // r} yields the same token types as {x!r}.
    if (b.end_lineno != name.lineno || b.end_col != name.col) {
      syntax_error("f-string: conversion type must come right after the exclamanation mark", b);
    }
    const std::string_view conv = text(name);
    if (conv.size() != 1 || (conv[0] != 's' && conv[0] != 'r' && conv[0] != 'a')) {
      syntax_error("f-string: invalid conversion character '" + std::string(conv) +
                       "': expected 's', 'r', or 'a'",
                   name);
    }
    conversion = conv[0];
    conv_name = pos_;
    advance();
  }
  N spec;
  std::int32_t colon = -1;
  if (at(T::Colon)) {
    colon = pos_;
    advance();
    spec = format_spec(fstring_start);
    if (!spec) return fail();
  }
  if (!at(T::RBrace)) return fail();
  const std::int32_t rbrace = pos_;
  advance();
  // {x=} shows the repr of the value. With a spec, as in {x=:>5}, the conversion stays at none, so
  // the spec applies to the value itself.
  if (debug && conversion < 0 && colon < 0) conversion = 'r';

  FormattedValue* fv = make<FormattedValue>();
  if (fv != nullptr) {
    fv->value = value.expr();
    fv->conversion = conversion;
    fv->format_spec = spec.expr();
  }
  const N fv_n = result(fv, Kind::FormattedValue, lbrace, rbrace, std::max(value.depth, spec.depth));
  if (debug) {
    // The text from after '{' to the conversion, the format specifier or the '}'.
    const std::int32_t stop = bang >= 0 ? bang : colon >= 0 ? colon : rbrace;
    Constant* k = make<Constant>();
    if (k != nullptr) {
      const Token& lb = tok_at(lbrace);
      k->value_kind = ConstantKind::Str;
      k->text = arena_->copy(debug_text(lbrace, stop));
      k->lineno = lb.lineno;
      k->col_offset = lb.col + 1;
      if (conv_name >= 0) {
        k->end_lineno = tok_at(conv_name).lineno;
        // The conversion name must touch the '!', so one column before the name is where the '!'
        // starts. The other branches likewise end the constant at the start of the stopping token.
        k->end_col_offset = tok_at(conv_name).col - 1;
      } else if (colon >= 0) {
        k->end_lineno = tok_at(colon).lineno;
        k->end_col_offset = tok_at(colon).col;
      } else {
        k->end_lineno = tok_at(rbrace).end_lineno;
        k->end_col_offset = tok_at(rbrace).end_col - 1;
      }
    }
    N kn;
    // The node may be null here, but kind, first and last are set regardless, and strings() needs
    // them to rebuild the text.
    kn.node = k;
    kn.first = lbrace;
    kn.last = stop;
    kn.depth = 1;
    kn.kind = Kind::Constant;
    // Pushed before the formatted value because the text comes before the value in the joined
    // result.
    push_item(kn);
  }
  push_item(fv_n);
  return fv_n;
}

// The pieces of a format spec after ':' up to the field's '}'.
N Parser::format_spec(std::int32_t fstring_start) {
  // The caller has just consumed the ':', so it is the token before pos_. `last` equal to `colon`
  // means that nothing has been kept yet.
  const std::int32_t colon = pos_ - 1;
  const std::size_t mark = mark_items();
  std::int32_t last = colon;
  while (!at(T::RBrace)) {
    if (at(T::FStringMiddle)) {
      const Token& t = tok();
      const std::string_view piece = src_.substr(t.start, t.end - t.start - t.flags);
      if (piece.empty() && last == colon) {
        // Python keeps no empty piece right after the colon (`{x:}`),
        // only after a nested field (`{x:{y}}`).
        advance();
        continue;
      }
      const std::string value = decode_escapes(piece, false, false, t);
      Constant* k = make<Constant>();
      if (k != nullptr) {
        k->value_kind = ConstantKind::Str;
        k->text = arena_->copy(value);
      }
      // Both ends of the constant are pos_, so the node must be finished before advance() moves
      // on.
      push_item(result(k, Kind::Constant, pos_, pos_, 0));
      last = pos_;
      advance();
      continue;
    }
    if (at(T::LBrace)) {
      const std::size_t field_mark = mark_items();
      const N field = replacement_field(fstring_start);
      if (!field) {
        drop_items(mark);
        return fail();
      }
      // A debug text inside a spec stays beside its value.
      (void)field_mark;
      // The field has pushed its items above `mark`, where they become values of the spec
      // directly. pos_ is now past its '}', so the last token used is one back.
      last = pos_ - 1;
      continue;
    }
    drop_items(mark);
    return fail();
  }
  // The depth is worked out while the pieces are still on the stack, before take_items gathers
  // them.
  const std::int32_t depth = items_depth(mark);
  const Seq<Expr> values = take_items<Expr>(mark);
  JoinedStr* j = make<JoinedStr>();
  if (j != nullptr) j->values = values;
  return result(j, Kind::JoinedStr, colon, last, depth);
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
