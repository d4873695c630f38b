#pragma once
// Python 3.12's tokenizer: tokens with their positions, indentation,
// bracket tracking and the f-string modes, with Python's verdict on every
// lexical error.

#include <cstdint>
#include <string_view>
#include <vector>

namespace brindlecoast::service::optimizer::pyast::detail {

enum class T : std::uint8_t {
  EndMarker, Newline, Indent, Dedent, Name, Number, String, FStringStart, FStringMiddle, FStringEnd,
  // operators
  LPar, RPar, LSqb, RSqb, LBrace, RBrace, Colon, Comma, Semi, Plus, Minus, Star, Slash, VBar, Amper, Less,
  Greater, Equal, Dot, Percent, EqEqual, NotEqual, LessEqual, GreaterEqual, Tilde, Circumflex, LeftShift,
  RightShift, DoubleStar, PlusEqual, MinEqual, StarEqual, SlashEqual, PercentEqual, AmperEqual, VBarEqual,
  CircumflexEqual, LeftShiftEqual, RightShiftEqual, DoubleStarEqual, DoubleSlash, DoubleSlashEqual, At,
  AtEqual, RArrow, Ellipsis, ColonEqual, Exclamation,
  // a character that starts no token ("$", "?", "`"); only an error can follow
  ErrorOp,
  // keywords
  KwFalse, KwNone, KwTrue, KwAnd, KwAs, KwAssert, KwAsync, KwAwait, KwBreak, KwClass, KwContinue, KwDef,
  KwDel, KwElif, KwElse, KwExcept, KwFinally, KwFor, KwFrom, KwGlobal, KwIf, KwImport, KwIn, KwIs, KwLambda,
  KwNonlocal, KwNot, KwOr, KwPass, KwRaise, KwReturn, KwTry, KwWhile, KwWith, KwYield,
};

// Token flags.
inline constexpr std::uint8_t kNonAscii = 1;       // Name: needs NFKC
inline constexpr std::uint8_t kDiamond = 1;        // NotEqual written "<>"
inline constexpr std::uint8_t kSoftMatch = 2;      // Name "match"
inline constexpr std::uint8_t kSoftCase = 4;       // Name "case"
inline constexpr std::uint8_t kSoftType = 8;       // Name "type"
inline constexpr std::uint8_t kSoftUnderscore = 16;  // Name "_"

struct Token {
  T type;
  std::uint8_t flags;
  std::uint32_t start;  // byte offsets into the normalised source
  std::uint32_t end;
  std::int32_t lineno;
  std::int32_t col;
  std::int32_t end_lineno;
  std::int32_t end_col;
};

// Tokenizes `source`, which must end with "\n" and hold no CR, NUL or
// surrogate (see normalise()). Throws SyntaxError.
std::vector<Token> tokenize(std::string_view source);

// The source as the tokenizer reads it: CR LF and lone CR become LF, and a
// final LF is added when missing. Throws core::InvalidValue for a NUL or a
// surrogate code point.
std::string normalise(std::string_view source);

}  // namespace brindlecoast::service::optimizer::pyast::detail
