/*
 * Turns Python source into a flat list of tokens with byte offsets, lines and columns, and throws
 * at the first text it cannot accept. Source goes through normalise first, because the scanner
 * knows only '\n' as a line end, and then through tokenize. The scanner reads with getc and
 * backup, which keep the line counters in step with the position, and each step picks one of two
 * modes from the top of a stack of open f-strings: literal text or ordinary code. Indentation is
 * measured at line starts and paid out as Indent and Dedent tokens, while open brackets switch off
 * both indentation and Newline tokens.
 */
#include "brindlecoast/service/optimizer/pyast/tokenizer.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace brindlecoast::service::optimizer::pyast::detail {
namespace {

// The stack's bottom entry for column 0 counts too, so 99 nested blocks fit.
constexpr int kMaxIndent = 100;
// Also the size of the parens_ array, so the test before a bracket is stored guards the write.
constexpr int kMaxLevel = 200;
constexpr int kMaxFStringLevel = 150;
// expr_start_depth runs from 0, so three fields may nest and a fourth is refused.
constexpr int kMaxExprNesting = 3;
constexpr int kTabSize = 8;
// Bytes are read as unsigned char, 0 to 255, so -1 cannot be confused with one. It also fails the
// character tests below, which ends their loops at the end of the source.
constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Any byte from 128 up is let through here as part of a UTF-8 sequence; verify_identifier checks
// the decoded characters later.
bool is_ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128; }
bool is_ident_char(int c) { return is_ident_start(c) || is_digit(c); }

struct KeywordEntry {
  std::string_view text;
  T type;
};

// Only the hard keywords. match, case, type and _ stay names and are marked with flags in
// identifier_or_string, because they are keywords only in some places.
constexpr KeywordEntry kKeywords[] = {
    {"False", T::KwFalse},   {"None", T::KwNone},         {"True", T::KwTrue},       {"and", T::KwAnd},
    {"as", T::KwAs},         {"assert", T::KwAssert},     {"async", T::KwAsync},     {"await", T::KwAwait},
    {"break", T::KwBreak},   {"class", T::KwClass},       {"continue", T::KwContinue}, {"def", T::KwDef},
    {"del", T::KwDel},       {"elif", T::KwElif},         {"else", T::KwElse},       {"except", T::KwExcept},
    {"finally", T::KwFinally}, {"for", T::KwFor},         {"from", T::KwFrom},       {"global", T::KwGlobal},
    {"if", T::KwIf},         {"import", T::KwImport},     {"in", T::KwIn},           {"is", T::KwIs},
    {"lambda", T::KwLambda}, {"nonlocal", T::KwNonlocal}, {"not", T::KwNot},         {"or", T::KwOr},
    {"pass", T::KwPass},     {"raise", T::KwRaise},       {"return", T::KwReturn},   {"try", T::KwTry},
    {"while", T::KwWhile},   {"with", T::KwWith},         {"yield", T::KwYield},
};

// One level of the f-string mode stack.
struct FStringMode {
  bool regular = false;  // inside a replacement field's expression
  char quote = '"';
  int quote_size = 1;
  bool raw = false;
  int curly_depth = 0;        // open brackets since the f-string began
  // -1 means that no field is open. In literal mode, 0 or more means that the text being read is a
  // format spec.
  int expr_start_depth = -1;  // curly_depth at which the innermost field opened
  // Kept so that an unterminated f-string can be reported where it began.
  std::uint32_t start = 0;    // offset of the FSTRING_START token
  int start_line = 0;
  std::uint32_t start_line_start = 0;
};

// Good for one pass: run() moves the token list out at the end. The source is held as a view and
// must outlive the object.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view src) : s_(src) {
    // The two stacks grow and shrink together. Their bottom zeros are not popped, since the code
    // that pops tests for more than one entry first.
    indents_.push_back(0);
    alt_indents_.push_back(0);
  }

  std::vector<Token> run() {
    // Guesses about one token per four bytes so that the vector seldom has to grow.
    out_.reserve(s_.size() / 4 + 16);
    for (;;) {
      const T t = next_token();
      // The end marker is already in the list when the loop stops.
      if (t == T::EndMarker) break;
    }
    return std::move(out_);
  }

 private:
  // ---- character access ----------------------------------------------------
  int peek(std::size_t ahead = 0) const {
    const std::size_t p = pos_ + ahead;
    return p < s_.size() ? static_cast<unsigned char>(s_[p]) : kEof;
  }
  int getc() {
    // The position does not move at the end, which matches backup() ignoring kEof. A caller can
    // therefore back up whatever it read without testing it.
    if (pos_ >= s_.size()) return kEof;
    const int c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '\n') {
      ++line_;
      // Only one earlier line start is remembered, so no more than one line feed may be undone in
      // a row.
      prev_line_start_ = line_start_;
      line_start_ = static_cast<std::uint32_t>(pos_);
    }
    return c;
  }
  // Steps back over the character just read.
  void backup(int c) {
    if (c == kEof) return;
    --pos_;
    if (c == '\n') {
      --line_;
      line_start_ = prev_line_start_;
    }
  }

  [[noreturn]] void error_at(const std::string& msg, int line, std::uint32_t offset, std::uint32_t line_start) const {
    throw SyntaxError(msg, line, static_cast<int>(offset - line_start));
  }
  [[noreturn]] void error(const std::string& msg) const {
    // Points at the character just read, one before pos_. Right after a line feed there is none on
    // the new line, so pos_ itself is used.
    error_at(msg, line_, static_cast<std::uint32_t>(pos_ > line_start_ ? pos_ - 1 : pos_), line_start_);
  }

  // ---- token output ---------------------------------------------------------
  T emit(T type, std::uint32_t start, int start_line, std::uint32_t start_line_start, std::uint8_t flags = 0) {
    Token t;
    t.type = type;
    t.flags = flags;
    t.start = start;
    // The end is the current scan position, so a character read too far must be backed up before
    // this call. Columns are byte offsets within the line.
    t.end = static_cast<std::uint32_t>(pos_);
    t.lineno = start_line;
    t.col = static_cast<std::int32_t>(start - start_line_start);
    t.end_lineno = line_;
    t.end_col = static_cast<std::int32_t>(pos_ - line_start_);
    out_.push_back(t);
    return type;
  }
  // A token whose text ends before the scan position (f-string pieces).
  T emit_piece(T type, std::uint32_t start, int start_line, std::uint32_t start_line_start, std::uint32_t text_end) {
    emit(type, start, start_line, start_line_start);
    // Records how many bytes at the end of the span are not text: 1 for a doubled brace, 0
    // otherwise. The parser subtracts it when it cuts out the piece.
    out_.back().flags = static_cast<std::uint8_t>(static_cast<std::uint32_t>(pos_) - text_end);
    return type;
  }

  FStringMode* fmode() { return modes_.empty() ? nullptr : &modes_.back(); }

  T next_token() {
    // With nested f-strings only the innermost one decides the mode.
    if (!modes_.empty() && !modes_.back().regular) return fstring_mode_token();
    return regular_token();
  }

  // ---- regular mode -----------------------------------------------------------
  T regular_token() {
    bool blankline = false;
  nextline:
    blankline = false;
    if (atbol_) {
      atbol_ = false;
      // Indentation is measured twice: `col` moves a tab to the next multiple of 8 and `altcol`
      // counts it as 1. A tab gives 8 and 1, eight spaces give 8 and 8; equal in one and different
      // in the other means that the order depends on the tab width, which is an error.
      int col = 0;
      int altcol = 0;
      int cont_line_col = 0;
      int c;
      for (;;) {
        c = getc();
        if (c == ' ') {
          ++col;
          ++altcol;
        } else if (c == '\t') {
          // From column 3 a tab goes to (3 / 8 + 1) * 8 = 8; from column 8 it goes to 16.
          col = (col / kTabSize + 1) * kTabSize;
          altcol = altcol + 1;
        } else if (c == '\014') {
          col = altcol = 0;
        } else if (c == '\\') {
          // The first backslash found decides the indentation of what follows.
          cont_line_col = cont_line_col ? cont_line_col : col;
          continuation_line();
        } else {
          break;
        }
      }
      // The character that ended the blanks belongs to the line's first token, so it is put back.
      backup(c);
      // Lines that are empty or hold only a comment neither open nor close blocks and yield no
      // Newline.
      if (c == '#' || c == '\n') blankline = true;
      // Inside brackets the leading blanks mean nothing, so the stacks are left alone.
      if (!blankline && level_ == 0) {
        col = cont_line_col ? cont_line_col : col;
        altcol = cont_line_col ? cont_line_col : altcol;
        if (col == indents_.back()) {
          if (altcol != alt_indents_.back()) tab_error();
        } else if (col > indents_.back()) {
          if (static_cast<int>(indents_.size()) >= kMaxIndent) {
            throw SyntaxError("too many levels of indentation", line_, col);
          }
          // A line that is deeper by `col` must be deeper by `altcol` too.
          if (altcol <= alt_indents_.back()) tab_error();
          // Tokens are not emitted here; pending_ counts those owed, positive for Indent and
          // negative for Dedent.
          ++pending_;
          indents_.push_back(col);
          alt_indents_.push_back(altcol);
        } else {
          // One line can close several blocks. With columns 0, 4, 8 on the stack, a line at 4 pops
          // one and owes one Dedent; a line at 2 pops two, finds 0 instead of 2 and is refused.
          while (indents_.size() > 1 && col < indents_.back()) {
            --pending_;
            indents_.pop_back();
            alt_indents_.pop_back();
          }
          if (col != indents_.back()) {
            throw SyntaxError("unindent does not match any outer indentation level", line_, col);
          }
          if (altcol != alt_indents_.back()) tab_error();
        }
      }
    }
    const std::uint32_t here = static_cast<std::uint32_t>(pos_);
    // One owed token is paid per call. atbol_ is already false, so the next call does not measure
    // the line again. The tokens have no width and stand at the line's first character.
    if (pending_ != 0) {
      if (pending_ < 0) {
        ++pending_;
        return emit(T::Dedent, here, line_, line_start_);
      }
      --pending_;
      return emit(T::Indent, here, line_, line_start_);
    }

  again:
    int c;
    do {
      c = getc();
    } while (c == ' ' || c == '\t' || c == '\014');
    // At the end nothing was consumed, so there is no character to step back over. The start is
    // saved now because the readers below move the position and line counters.
    const std::uint32_t start = static_cast<std::uint32_t>(c == kEof ? pos_ : pos_ - 1);
    const int start_line = line_;
    const std::uint32_t start_ls = line_start_;

    // The comment is skipped up to its line feed, and `c` then falls through to the line-end case
    // below.
    if (c == '#') {
      while (c != kEof && c != '\n') c = getc();
    }

    if (c == kEof) {
      if (level_ > 0) {
        // The innermost open bracket is the one reported, at the place where it was opened.
        const Open& o = parens_[static_cast<std::size_t>(level_ - 1)];
        throw SyntaxError(std::string("'") + o.c + "' was never closed", o.line, o.col);
      }
      // Close the open blocks, then end.
      if (indents_.size() > 1) {
        indents_.pop_back();
        alt_indents_.pop_back();
        return emit(T::Dedent, start, line_, line_start_);
      }
      return emit(T::EndMarker, start, line_, line_start_);
    }

    if (is_ident_start(c)) return identifier_or_string(c, start, start_line, start_ls);

    if (c == '\n') {
      atbol_ = true;
      // Within brackets, or after a blank line, the line feed produces no token and scanning
      // starts over on the next line.
      if (blankline || level_ > 0) goto nextline;
      // The NEWLINE token spans the line feed itself.
      Token t;
      // Filled in by hand because getc() has already moved line_ and line_start_ to the next line,
      // and emit() would record the end there.
      t.type = T::Newline;
      t.flags = 0;
      t.start = start;
      t.end = start + 1;
      t.lineno = start_line;
      t.col = static_cast<std::int32_t>(start - start_ls);
      t.end_lineno = start_line;
      t.end_col = t.col + 1;
      out_.push_back(t);
      return T::Newline;
    }

    if (c == '.') {
      const int c2 = getc();
      // A point followed by a digit starts a number such as .5.
      if (is_digit(c2)) return number_fraction(c2, start, start_line, start_ls);
      if (c2 == '.') {
        const int c3 = getc();
        if (c3 == '.') return emit(T::Ellipsis, start, start_line, start_ls);
        backup(c3);
      }
      // Two points that are not three give two Dot tokens: both lookahead characters go back, the
      // later one first, and the second point is read again by the next call.
      backup(c2);
      return emit(T::Dot, start, start_line, start_ls);
    }

    if (is_digit(c)) return number(c, start, start_line, start_ls);

    if (c == '\'' || c == '"') return string(c, start, start_line, start_ls);

    if (c == '\\') {
      continuation_line();
      // Jumps past the indentation code, so the blanks that begin the continued line are skipped
      // like any others.
      goto again;
    }

    // Inside an f-string replacement field, ':' at the field's own bracket
    // level starts the format spec.
    FStringMode* fm = fmode();
    if (fm != nullptr && fm->expr_start_depth >= 0 && c == ':') {
      // The field's own '{' is counted in curly_depth, hence the minus one. In {x[1:2]:>5} the
      // first ':' is seen at depth 2, giving 1 against 0, and is a slice; the second at depth 1,
      // giving 0, and starts the spec. This must come before the operator tests, or {x:=5} would
      // yield ':='.
      const int cursor = fm->curly_depth - 1;
      if (cursor == fm->expr_start_depth) {
        fm->regular = false;
        return emit(T::Colon, start, start_line, start_ls);
      }
    }

    // Two- and three-character operators.
    {
      const int c2 = peek();
      const T two = two_chars(c, c2);
      if (two != T::ErrorOp) {
        getc();
        const int c3 = peek();
        // Looked at only after two characters matched, which is enough because each
        // three-character operator begins with a two-character one.
        const T three = three_chars(c, c2, c3);
        if (three != T::ErrorOp) {
          getc();
          return emit(three, start, start_line, start_ls);
        }
        // <> shares its token type with !=, and the flag lets the two be told apart later.
        const std::uint8_t flags = (c == '<' && c2 == '>') ? kDiamond : 0;
        return emit(two, start, start_line, start_ls, flags);
      }
    }

    switch (c) {
      case '(':
      case '[':
      case '{':
        if (level_ >= kMaxLevel) error("too many nested parentheses");
        parens_[static_cast<std::size_t>(level_)] = Open{static_cast<char>(c), start_line,
                                                         static_cast<int>(start - start_ls)};
        ++level_;
        // Counts brackets of all three kinds since this f-string began, whereas level_ counts them
        // across the whole source.
        if (fm != nullptr) ++fm->curly_depth;
        break;
      case ')':
      case ']':
      case '}': {
        // With no bracket open in this f-string the brace must come from its literal text, where
        // fstring_mode_token hands a lone '}' over to this mode.
        if (fm != nullptr && fm->curly_depth == 0 && c == '}') error("f-string: single '}' is not allowed");
        if (level_ == 0) error(std::string("unmatched '") + static_cast<char>(c) + "'");
        // Lowered before the read, so that parens_[level_] is the bracket being closed.
        --level_;
        const Open& o = parens_[static_cast<std::size_t>(level_)];
        const char open = o.c;
        if (!((open == '(' && c == ')') || (open == '[' && c == ']') || (open == '{' && c == '}'))) {
          // Here the open bracket is the field's own '{', so the closer has no partner inside the
          // field and gets its own message.
          if (fm != nullptr && open == '{' && fm->curly_depth - 1 == fm->expr_start_depth) {
            error(std::string("f-string: unmatched '") + static_cast<char>(c) + "'");
          }
          if (o.line != line_) {
            error(std::string("closing parenthesis '") + static_cast<char>(c) +
                  "' does not match opening parenthesis '" + open + "' on line " + std::to_string(o.line));
          }
          error(std::string("closing parenthesis '") + static_cast<char>(c) +
                "' does not match opening parenthesis '" + open + "'");
        }
        if (fm != nullptr) {
          --fm->curly_depth;
          // When the count falls back to the depth at which the field opened, the field is over
          // and literal mode resumes. For {x:{w}} the inner '}' takes the count from 2 to 1 and
          // returns to the outer spec; the outer one takes it to 0 and expr_start_depth to -1.
          if (c == '}' && fm->curly_depth == fm->expr_start_depth) {
            --fm->expr_start_depth;
            fm->regular = false;
          }
        }
        break;
      }
      default:
        break;
    }
    // Control characters stop the scan here. A printable character with no meaning in Python, such
    // as '$', becomes an ErrorOp token instead.
    if (c < 32 || c == 127) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", static_cast<unsigned>(c));
      error(buf);
    }
    return emit(one_char(c), start, start_line, start_ls);
  }

  void continuation_line() {
    // The backslash has been read already. It must be the last character of its line, and another
    // line must follow.
    int c = getc();
    if (c != '\n') error("unexpected character after line continuation character");
    c = peek();
    if (c == kEof) throw SyntaxError("unexpected EOF while parsing", line_, 0);
  }

  [[noreturn]] void tab_error() const {
    throw SyntaxError("inconsistent use of tabs and spaces in indentation", line_, 0);
  }

  static T one_char(int c) {
    // ErrorOp is also the result for no match in the two longer tables, which is how the caller
    // knows to try a shorter operator.
    switch (c) {
      case '(': return T::LPar;
      case ')': return T::RPar;
      case '[': return T::LSqb;
      case ']': return T::RSqb;
      case '{': return T::LBrace;
      case '}': return T::RBrace;
      case ':': return T::Colon;
      case ',': return T::Comma;
      case ';': return T::Semi;
      case '+': return T::Plus;
      case '-': return T::Minus;
      case '*': return T::Star;
      case '/': return T::Slash;
      case '|': return T::VBar;
      case '&': return T::Amper;
      case '<': return T::Less;
      case '>': return T::Greater;
      case '=': return T::Equal;
      case '.': return T::Dot;
      case '%': return T::Percent;
      case '~': return T::Tilde;
      case '^': return T::Circumflex;
      case '@': return T::At;
      case '!': return T::Exclamation;
      default: return T::ErrorOp;
    }
  }

  static T two_chars(int c1, int c2) {
    switch (c1) {
      case '!': return c2 == '=' ? T::NotEqual : T::ErrorOp;
      case '%': return c2 == '=' ? T::PercentEqual : T::ErrorOp;
      case '&': return c2 == '=' ? T::AmperEqual : T::ErrorOp;
      case '*': return c2 == '*' ? T::DoubleStar : c2 == '=' ? T::StarEqual : T::ErrorOp;
      case '+': return c2 == '=' ? T::PlusEqual : T::ErrorOp;
      case '-': return c2 == '=' ? T::MinEqual : c2 == '>' ? T::RArrow : T::ErrorOp;
      case '/': return c2 == '/' ? T::DoubleSlash : c2 == '=' ? T::SlashEqual : T::ErrorOp;
      case ':': return c2 == '=' ? T::ColonEqual : T::ErrorOp;
      case '<':
        return c2 == '<' ? T::LeftShift : c2 == '=' ? T::LessEqual : c2 == '>' ? T::NotEqual : T::ErrorOp;
      case '=': return c2 == '=' ? T::EqEqual : T::ErrorOp;
      case '>': return c2 == '=' ? T::GreaterEqual : c2 == '>' ? T::RightShift : T::ErrorOp;
      case '@': return c2 == '=' ? T::AtEqual : T::ErrorOp;
      case '^': return c2 == '=' ? T::CircumflexEqual : T::ErrorOp;
      case '|': return c2 == '=' ? T::VBarEqual : T::ErrorOp;
      default: return T::ErrorOp;
    }
  }

  static T three_chars(int c1, int c2, int c3) {
    if (c3 != '=') return T::ErrorOp;
    if (c1 == '*' && c2 == '*') return T::DoubleStarEqual;
    if (c1 == '/' && c2 == '/') return T::DoubleSlashEqual;
    if (c1 == '<' && c2 == '<') return T::LeftShiftEqual;
    if (c1 == '>' && c2 == '>') return T::RightShiftEqual;
    return T::ErrorOp;
  }

  // ---- identifiers and string prefixes ------------------------------------------
  T identifier_or_string(int c, std::uint32_t start, int start_line, std::uint32_t start_ls) {
    // Reads letters for as long as they could still form a string prefix: b, r, u, f, or r
    // together with b or f in either order, in either case. A quote right after them makes a
    // string; otherwise the letters were the start of a name. In `bar` the b is taken, the a ends
    // the loop, and the name is read on from there.
    bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
    for (;;) {
      if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B')) {
        saw_b = true;
      } else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U')) {
        saw_u = true;
      } else if (!(saw_r || saw_u) && (c == 'r' || c == 'R')) {
        saw_r = true;
      } else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F')) {
        saw_f = true;
      } else {
        break;
      }
      c = getc();
      if (c == '"' || c == '\'') {
        if (saw_f) return fstring_start(c, start, start_line, start_ls);
        return string(c, start, start_line, start_ls);
      }
    }
    bool nonascii = false;
    while (is_ident_char(c)) {
      if (c >= 128) nonascii = true;
      c = getc();
    }
    backup(c);
    // Cut from the source by offset, so the letters taken by the prefix loop are included.
    const std::string_view text = s_.substr(start, pos_ - start);
    if (nonascii) {
      verify_identifier(text, start, start_line, start_ls);
      // Returned before the keyword search, as the table holds only ASCII words.
      return emit(T::Name, start, start_line, start_ls, kNonAscii);
    }
    const T kw = keyword(text);
    if (kw != T::Name) return emit(kw, start, start_line, start_ls);
    std::uint8_t flags = 0;
    if (text == "match") flags = kSoftMatch;
    else if (text == "case") flags = kSoftCase;
    else if (text == "type") flags = kSoftType;
    else if (text == "_") flags = kSoftUnderscore;
    return emit(T::Name, start, start_line, start_ls, flags);
  }

  static T keyword(std::string_view text) {
    // The table's shortest words have 2 letters and its longest 8, as in `nonlocal`. A new keyword
    // outside these lengths, or with a first letter not tested below, would not be found.
    if (text.size() < 2 || text.size() > 8) return T::Name;
    // Every keyword starts with one of these letters; most names do not.
    const char c = text[0];
    if (!(c == 'F' || c == 'N' || c == 'T' || (c >= 'a' && c <= 'y'))) return T::Name;
    for (const KeywordEntry& k : kKeywords) {
      if (k.text.size() == text.size() && k.text[0] == c && text == k.text) return k.type;
    }
    return T::Name;
  }

  void verify_identifier(std::string_view text, std::uint32_t start, int start_line, std::uint32_t start_ls) const {
    std::size_t p = 0;
    bool first = true;
    while (p < text.size()) {
      const std::size_t at = p;
      const char32_t cp = core::text::next(text, p);
      // The first character follows a stricter rule than the rest: a digit may continue a name but
      // not start it.
      const bool ok = first ? (cp == '_' || core::unicode::is_xid_start(cp)) : core::unicode::is_xid_continue(cp);
      first = false;
      if (!ok) {
        char buf[96];
        if (is_printable(cp)) {
          std::string ch;
          core::text::append(ch, cp);
          std::snprintf(buf, sizeof buf, "invalid character '%s' (U+%04X)", ch.c_str(), static_cast<unsigned>(cp));
        } else {
          std::snprintf(buf, sizeof buf, "invalid non-printable character U+%04X", static_cast<unsigned>(cp));
        }
        // `at` is the byte offset of the bad character within the name, so the column points at it
        // and not at the name's start.
        throw SyntaxError(buf, start_line, static_cast<int>(start + at - start_ls));
      }
    }
  }

  // Printable in Python's sense, close enough for a message: not a control,
  // separator or unassigned code point.
  static bool is_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;
    if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202F) || (cp >= 0x2060 && cp <= 0x206F)) {
      return false;
    }
    return cp != 0x1680 && cp != 0x3000;
  }

  // ---- numbers ------------------------------------------------------------------
  // Python's check after a numeric literal: a keyword that may legally follow
  // is allowed; any other ASCII identifier character is an error.
  void verify_end_of_number(int c, const char* kind) {
    bool r = false;
    auto ahead = [&](const char* word) {
      const std::size_t n = std::strlen(word);
      // `c` has been read, so pos_ is just past it and the words are compared without their first
      // letter: in `1or x` the 'o' is `c` and "r" is looked for.
      return s_.compare(pos_, n, word) == 0;
    };
    if (c == 'a') r = ahead("nd");
    else if (c == 'e') r = ahead("lse");
    else if (c == 'f') r = ahead("or");
    else if (c == 'i') r = peek() == 'f' || peek() == 'n' || peek() == 's';
    else if (c == 'o') r = ahead("r");
    else if (c == 'n') r = ahead("ot");
    if (r) return;  // Python warns here and goes on
    // Bytes from 128 up are not refused here; they start a token of their own. Otherwise the
    // caller still has to put `c` back.
    if (c >= 0 && c < 128 && is_ident_char(c)) {
      backup(c);
      error_at(std::string("invalid ") + kind + " literal", line_, static_cast<std::uint32_t>(pos_), line_start_);
    }
  }

  // Reads the rest of a run of digits with single underscores between them.
  // Returns the first character after it.
  int decimal_tail() {
    // The caller must have read one digit already. The character returned has been consumed, so
    // the caller must use it or back it up.
    int c;
    for (;;) {
      do {
        c = getc();
      } while (is_digit(c));
      if (c != '_') break;
      c = getc();
      if (!is_digit(c)) {
        // Backing up first makes error() point at the underscore. This is where 1_ and 1__0 are
        // refused.
        backup(c);
        error("invalid decimal literal");
      }
    }
    return c;
  }

  T number(int c, std::uint32_t start, int start_line, std::uint32_t start_ls) {
    if (c == '0') {
      c = getc();
      if (c == 'x' || c == 'X') {
        c = getc();
        do {
          // One underscore may stand before each group of digits, the first included, so 0x_ff
          // passes, while 0x and 0x__1 fail for want of a digit.
          if (c == '_') c = getc();
          if (!is_xdigit(c)) {
            backup(c);
            error("invalid hexadecimal literal");
          }
          do {
            c = getc();
          } while (is_xdigit(c));
        } while (c == '_');
        verify_end_of_number(c, "hexadecimal");
      } else if (c == 'o' || c == 'O') {
        c = getc();
        do {
          if (c == '_') c = getc();
          if (c < '0' || c >= '8') {
            // Raised before the backup, so the error points at the wrong digit itself.
            if (is_digit(c)) error(std::string("invalid digit '") + static_cast<char>(c) + "' in octal literal");
            backup(c);
            error("invalid octal literal");
          }
          do {
            c = getc();
          } while ('0' <= c && c < '8');
        } while (c == '_');
        // The digit loop stops at an 8 or 9, as in 0o18, and without this test the rest would be
        // judged as the end of a number.
        if (is_digit(c)) error(std::string("invalid digit '") + static_cast<char>(c) + "' in octal literal");
        verify_end_of_number(c, "octal");
      } else if (c == 'b' || c == 'B') {
        c = getc();
        do {
          if (c == '_') c = getc();
          if (c != '0' && c != '1') {
            if (is_digit(c)) error(std::string("invalid digit '") + static_cast<char>(c) + "' in binary literal");
            backup(c);
            error("invalid binary literal");
          }
          do {
            c = getc();
          } while (c == '0' || c == '1');
        } while (c == '_');
        if (is_digit(c)) error(std::string("invalid digit '") + static_cast<char>(c) + "' in binary literal");
        verify_end_of_number(c, "binary");
      } else {
        // A decimal that starts with zeros cannot be judged yet: 00 is valid, 007 is not, but
        // 007.5, 007e1 and 007j are. So the scan goes on, and the error waits until none of those
        // forms has matched.
        bool nonzero = false;
        for (;;) {
          if (c == '_') {
            c = getc();
            if (!is_digit(c)) {
              backup(c);
              error("invalid decimal literal");
            }
          }
          if (c != '0') break;
          c = getc();
        }
        if (is_digit(c)) {
          nonzero = true;
          c = decimal_tail();
        }
        if (c == '.') return number_fraction(getc(), start, start_line, start_ls);
        if (c == 'e' || c == 'E') return number_exponent(c, start, start_line, start_ls);
        if (c == 'j' || c == 'J') return number_imaginary(start, start_line, start_ls);
        if (nonzero) {
          backup(c);
          throw SyntaxError(
              "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers",
              start_line, static_cast<int>(start - start_ls));
        }
        verify_end_of_number(c, "decimal");
      }
      backup(c);
      return emit(T::Number, start, start_line, start_ls);
    }
    c = decimal_tail();
    if (c == '.') return number_fraction(getc(), start, start_line, start_ls);
    if (c == 'e' || c == 'E') return number_exponent(c, start, start_line, start_ls);
    if (c == 'j' || c == 'J') return number_imaginary(start, start_line, start_ls);
    verify_end_of_number(c, "decimal");
    backup(c);
    return emit(T::Number, start, start_line, start_ls);
  }

  // `c` is the character after the decimal point.
  T number_fraction(int c, std::uint32_t start, int start_line, std::uint32_t start_ls) {
    // Digits after the point are optional, so 1. and 1.e5 and 1.j are accepted. In 1._5 the
    // underscore reaches the end check and is refused.
    if (is_digit(c)) c = decimal_tail();
    if (c == 'e' || c == 'E') return number_exponent(c, start, start_line, start_ls);
    if (c == 'j' || c == 'J') return number_imaginary(start, start_line, start_ls);
    verify_end_of_number(c, "decimal");
    backup(c);
    return emit(T::Number, start, start_line, start_ls);
  }

  // `e` is the exponent letter, already read.
  T number_exponent(int e, std::uint32_t start, int start_line, std::uint32_t start_ls) {
    int c = getc();
    if (c == '+' || c == '-') {
      c = getc();
      // After a sign there must be a digit, as the sign has settled that this is an exponent.
      if (!is_digit(c)) {
        backup(c);
        error("invalid decimal literal");
      }
    } else if (!is_digit(c)) {
      backup(c);
      // An 'e' without digits may begin a keyword. In `1else` the 's' goes back so that the check
      // sees "lse" right after the 'e'; then the 'e' goes back as well, and the number ends before
      // it.
      verify_end_of_number(e, "decimal");
      backup(e);
      return emit(T::Number, start, start_line, start_ls);
    }
    c = decimal_tail();
    if (c == 'j' || c == 'J') return number_imaginary(start, start_line, start_ls);
    verify_end_of_number(c, "decimal");
    backup(c);
    return emit(T::Number, start, start_line, start_ls);
  }

  T number_imaginary(std::uint32_t start, int start_line, std::uint32_t start_ls) {
    const int c = getc();
    verify_end_of_number(c, "imaginary");
    backup(c);
    return emit(T::Number, start, start_line, start_ls);
  }

  // ---- strings ------------------------------------------------------------------
  // Reads the opening quote(s) after `quote`; returns the quote size.
  int quote_size(int quote) {
    // For "" the second quote is read, the next character differs, and both go back, so the
    // caller's loop meets the closing quote at once. Only three quotes in a row stay consumed.
    const int after = getc();
    if (after == quote) {
      const int after2 = getc();
      if (after2 == quote) return 3;
      backup(after2);
      backup(after);
      return 1;
    }
    backup(after);
    return 1;
  }

  T string(int quote, std::uint32_t start, int start_line, std::uint32_t start_ls) {
    const int size = quote_size(quote);
    // Counts quotes in an unbroken run; any other character resets it, so two quotes inside a
    // triple-quoted text do not end it.
    int end_quotes = 0;
    while (end_quotes != size) {
      int c = getc();
      if (c == kEof || (size == 1 && c == '\n')) {
        const int at_line = size == 1 ? start_line : line_;
        if (size == 3) {
          throw SyntaxError("unterminated triple-quoted string literal (detected at line " +
                                std::to_string(at_line) + ")",
                            start_line, static_cast<int>(start - start_ls));
        }
        throw SyntaxError("unterminated string literal (detected at line " + std::to_string(at_line) + ")",
                          start_line, static_cast<int>(start - start_ls));
      }
      if (c == quote) {
        ++end_quotes;
      } else {
        end_quotes = 0;
        // The character after a backslash is skipped unseen, so it can neither close the string
        // nor, as a line feed, end a single-quoted one. This holds for raw strings too: r"\"" is
        // one token.
        if (c == '\\') getc();
      }
    }
    return emit(T::String, start, start_line, start_ls);
  }

  T fstring_start(int quote, std::uint32_t start, int start_line, std::uint32_t start_ls) {
    const int size = quote_size(quote);
    // Tested before the push, so at most 149 f-strings are open at once.
    if (static_cast<int>(modes_.size()) + 1 >= kMaxFStringLevel) error("too many nested f-strings");
    FStringMode m;
    m.quote = static_cast<char>(quote);
    m.quote_size = size;
    const char first = s_[start];
    const char second = s_[start + 1];
    // The prefix has one or two letters, so two characters are enough to find an r; after a lone f
    // the second one is the quote.
    m.raw = (first == 'r' || first == 'R') || second == 'r' || second == 'R';
    m.start = start;
    m.start_line = start_line;
    m.start_line_start = start_ls;
    emit(T::FStringStart, start, start_line, start_ls);
    // Growing the vector can move its elements, so a pointer from fmode() must not be used after
    // this.
    modes_.push_back(m);
    return T::FStringStart;
  }

  // The literal part of an f-string, up to a replacement field or the end.
  T fstring_mode_token() {
    FStringMode& m = modes_.back();
    const std::uint32_t start = static_cast<std::uint32_t>(pos_);
    const int start_line = line_;
    const std::uint32_t start_ls = line_start_;
    // Literal mode with a field still open can only mean the text after that field's ':'.
    const bool in_format_spec = m.expr_start_depth >= 0;

    const int first = peek();
    if (first == '{' && peek(1) != '{') {
      ++m.expr_start_depth;
      if (m.expr_start_depth >= kMaxExprNesting) error("f-string: expressions nested too deeply");
      m.regular = true;
      // The '{' has only been peeked at, so regular_token reads it, counts it as a bracket and
      // emits it. No empty piece comes before the field.
      return regular_token();
    }
    // The closing quotes.
    {
      int i = 0;
      while (i < m.quote_size && peek(static_cast<std::size_t>(i)) == m.quote) ++i;
      // Fewer quotes than needed are part of the text and are left to the loop below. After the
      // pop `m` no longer refers to a live element.
      if (i == m.quote_size) {
        for (int k = 0; k < i; ++k) getc();
        modes_.pop_back();
        return emit(T::FStringEnd, start, start_line, start_ls);
      }
    }

    int end_quotes = 0;
    bool unicode_escape = false;
    while (end_quotes != m.quote_size) {
      const int c = getc();
      if (c == kEof || (m.quote_size == 1 && c == '\n')) {
        // In a single-quoted f-string a line feed ends the spec but not yet the token stream: it
        // is put back and ordinary mode takes over, where the open '{' makes it a plain blank.
        if (in_format_spec && c == '\n') {
          backup(c);
          m.regular = true;
          return emit(T::FStringMiddle, start, start_line, start_ls);
        }
        const int detected = line_;
        if (m.quote_size == 3) {
          throw SyntaxError("unterminated triple-quoted f-string literal (detected at line " +
                                std::to_string(detected) + ")",
                            m.start_line, static_cast<int>(m.start - m.start_line_start));
        }
        throw SyntaxError("unterminated f-string literal (detected at line " + std::to_string(detected) + ")",
                          m.start_line, static_cast<int>(m.start - m.start_line_start));
      }
      if (c == m.quote) {
        ++end_quotes;
        continue;
      }
      end_quotes = 0;
      if (c == '{') {
        const int next = peek();
        // Inside a spec a doubled '{' is no escape, so there each brace opens a field.
        if (next != '{' || in_format_spec) {
          // For "a{x}" the piece is "a": the brace goes back, the position is the end of the text,
          // and the next call reads the brace in regular mode.
          backup(c);
          const std::uint32_t text_end = static_cast<std::uint32_t>(pos_);
          ++m.expr_start_depth;
          if (m.expr_start_depth >= kMaxExprNesting) error("f-string: expressions nested too deeply");
          m.regular = true;
          return emit_piece(T::FStringMiddle, start, start_line, start_ls, text_end);
        }
        // "{{" stands for one brace: the token's text keeps one, its span both.
        const std::uint32_t text_end = static_cast<std::uint32_t>(pos_);
        getc();
        // For "a{{b" the text ends after two bytes and the span after three, so the flag is 1 and
        // the parser sees "a{". The next token starts at b.
        return emit_piece(T::FStringMiddle, start, start_line, start_ls, text_end);
      }
      if (c == '}') {
        // This '}' closes a name such as \N{DASH} and not a field. It stays in the piece, because
        // decode_escapes needs the name with both braces.
        if (unicode_escape) return emit(T::FStringMiddle, start, start_line, start_ls);
        const int next = peek();
        if (next == '}' && !in_format_spec) {
          const std::uint32_t text_end = static_cast<std::uint32_t>(pos_);
          getc();
          return emit_piece(T::FStringMiddle, start, start_line, start_ls, text_end);
        }
        backup(c);
        // In a spec the '}' closes the field, so regular mode must read it. In plain text the same
        // path leads to the error for a single '}'.
        m.regular = true;
        return emit(T::FStringMiddle, start, start_line, start_ls);
      }
      if (c == '\\') {
        const int next = peek();
        // A backslash does not escape a brace, so the brace is left for the next round: \{x} is a
        // backslash followed by a field.
        if (next == '{' || next == '}') continue;
        // Any other character is skipped, so an escaped quote does not count towards the end, in
        // raw f-strings too.
        getc();
        if (!m.raw && next == 'N') {
          if (peek() == '{') {
            getc();
            unicode_escape = true;
          }
        }
      }
    }
    // Leave the closing quotes for FSTRING_END.
    for (int i = 0; i < m.quote_size; ++i) --pos_;
    return emit(T::FStringMiddle, start, start_line, start_ls);
  }

  // An open bracket and where it stands, for matching the closer and for the messages.
  struct Open {
    char c;
    int line;
    int col;
  };

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::uint32_t line_start_ = 0;
  std::uint32_t prev_line_start_ = 0;
  // True from the start, so the first line's indentation is checked as well.
  bool atbol_ = true;
  // Indent tokens owed when positive, Dedent tokens when negative.
  int pending_ = 0;
  // The number of open brackets; entries of parens_ at or above it are stale.
  int level_ = 0;
  Open parens_[kMaxLevel]{};
  std::vector<int> indents_;
  std::vector<int> alt_indents_;
  std::vector<FStringMode> modes_;
  std::vector<Token> out_;
};

}  // namespace

// The source must come from normalise(): a lone CR would not be seen as a line end, and a last
// line without a line feed would get no Newline token.
std::vector<Token> tokenize(std::string_view source) { return Tokenizer(source).run(); }

// Returns a copy in which CRLF and a lone CR have become '\n' and which ends in a line feed, so
// "a\r\nb" gives "a\nb\n" and an empty source gives "\n". Ordinary bytes are not copied one by one
// but in runs between the special ones.
std::string normalise(std::string_view source) {
  // Bytes that need a look: CR, NUL, and the lead byte of a surrogate.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    t['\r'] = t[0] = t[0xED] = true;
    return t;
  }();
  std::string out;
  out.reserve(source.size() + 1);
  const std::size_t n = source.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c == 0) throw core::InvalidValue("source code string cannot contain null bytes");
    if (c == 0xED) {
      // ED A0..BF: a surrogate code point, which has no UTF-8 form.
      if (i + 1 < n && (static_cast<unsigned char>(source[i + 1]) & 0xE0) == 0xA0) {
        // Only a second byte from A0 to BF makes a surrogate; after ED a lower one belongs to an
        // ordinary character and is copied with the run.
        throw core::InvalidValue("source code string cannot contain surrogate code points");
      }
      ++i;
      continue;
    }
    // The bytes before the CR are copied first, then the line feed takes its place, and the next
    // run starts after the CR, or after the pair if a '\n' follows.
    out.append(source.substr(run, i - run));
    out.push_back('\n');
    i += (i + 1 < n && source[i + 1] == '\n') ? 2 : 1;
    run = i;
  }
  // Copies what is left after the last CR, which is the whole source when there was none.
  out.append(source.substr(run));
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace brindlecoast::service::optimizer::pyast::detail
