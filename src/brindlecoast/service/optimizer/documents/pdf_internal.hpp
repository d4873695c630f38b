#pragma once
// The pieces of the PDF reader: the per-document budget, stream reading,
// the lexer shared by content streams and character maps, fonts, and the
// page text interpreter.

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/documents/pdf.hpp"

namespace brindlecoast::service::optimizer::documents::pdf {

// What one document may cost. Every Flate stream qpdf or we inflate while
// the budget's scope is open on the thread is counted, the document's own
// structure included; the interpreter counts content and text.
struct Budget {
  explicit Budget(const PdfLimits& l) : limits(l) {}
  const PdfLimits& limits;
  std::size_t inflated = 0;
  std::size_t interpreted = 0;
  std::size_t text = 0;
  std::size_t spans = 0;
  std::size_t span_fonts = 0;
  // Set once a limit is passed, so that a refusal that qpdf catches and
  // turns into a warning is still seen when its call returns.
  bool exceeded = false;

  void inflate(std::size_t bytes);
  void interpret(std::size_t bytes);
  // Refuses as interpret() would once `bytes` more were counted, counting
  // nothing.
  void fits_content(std::size_t bytes);
  void add_text(std::size_t code_points);
  // One more span, whose record repeats a font name of `font_bytes`.
  void add_span(std::size_t font_bytes);
  // Throws the refusal when a limit was passed under a call that swallowed it.
  void check() const;
};

// Opens `budget` for the Flate decoder on this thread until destroyed. Also
// puts our Flate decoder in qpdf's place, once per process, so that no
// stream inflates uncounted.
class BudgetScope {
 public:
  explicit BudgetScope(Budget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* previous_;
};

// The decoded data of `stream` (every filter applied). PdfError when a filter
// cannot be applied or the data is damaged, and the budget's refusal.
std::string read_stream(QPDFObjectHandle stream, Budget& budget);

// Tokens of content streams and character maps (PDF's lexical conventions).
// Strings and arrays are not copied: a token names its bytes in the buffer.
struct Token {
  enum Kind : std::uint8_t { End, Number, String, HexString, Name, ArrayOpen, ArrayClose, DictOpen, DictClose, Keyword };
  Kind kind = End;
  std::size_t begin = 0;  // the token's bytes, delimiters included
  std::size_t end = 0;
  double number = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view buffer, std::size_t position = 0) : buffer_(buffer), position_(position) {}
  Token next();
  // Skips to the end of the array or dictionary whose opening token was just
  // read (nested ones included), without keeping anything.
  void skip_group(Token::Kind open);
  // Skips an inline image's dictionary and data after its BI operator.
  void skip_inline_image();
  std::size_t position() const { return position_; }
  std::string_view text(const Token& token) const { return buffer_.substr(token.begin, token.end - token.begin); }

 private:
  std::string_view buffer_;
  std::size_t position_;
};

// The bytes of a string token: escapes of a literal string resolved, the
// digits of a hexadecimal one read.
std::string string_bytes(std::string_view token, Token::Kind kind);

// A font as the interpreter reads it: how a string splits into codes, what
// each code is in Unicode, and how far it moves the text position.
class Font {
 public:
  // The font of `dict` (a null or non-dictionary handle gives the standard
  // encoding with no widths).
  static std::shared_ptr<const Font> load(QPDFObjectHandle dict, Budget& budget);

  struct Glyph {
    std::uint32_t code;
    double width;        // in text space units per unit of font size
    bool single_byte;    // word spacing applies to a single-byte code 32
  };
  // Appends the UTF-8 text of `bytes` to `out` and calls `advance` once per
  // code.
  void decode(std::string_view bytes, std::string& out, const std::function<void(const Glyph&)>& advance) const;
  const std::string& base_font() const { return base_font_; }

  struct Range {
    std::uint32_t low;
    std::uint32_t high;
    std::uint32_t offset;  // into the text pool (mappings) or unused (widths)
    std::uint32_t length;
    double width;
  };

 private:
  void append_unicode(std::uint32_t code, std::string& out) const;
  double width_of(std::uint32_t code) const;

  std::string base_font_;
  int code_bytes_ = 1;
  const char16_t* base_encoding_ = nullptr;
  std::map<std::uint8_t, char32_t> differences_;
  // ToUnicode: sorted by `low`; a range maps low..high to its text with the
  // last code point counted up from low.
  std::vector<Range> to_unicode_;
  std::u32string pool_;
  // Widths: simple fonts by code from first_char_, composite fonts by ranges.
  std::uint32_t first_char_ = 0;
  std::vector<double> widths_;
  std::vector<Range> cid_widths_;
  double default_width_ = 0;
  double scale_ = 0.001;
};

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
// m × n in PDF's row-vector convention (n applied after m).
Matrix multiply(const Matrix& m, const Matrix& n);

struct ShownText {
  std::string_view piece;
  const Matrix& current_matrix;
  const Matrix& text_matrix;
  const std::string& font;
  double font_size;
};

// Fonts and the decoded content of forms by object, read once per document.
using FontCache = std::map<QPDFObjGen, std::shared_ptr<const Font>>;
using FormCache = std::map<QPDFObjGen, std::shared_ptr<const std::string>>;

// The text of one page (pieces joined, a line feed where a piece starts a
// new line, a space where it starts further along the same one), calling
// `shown` for every non-empty piece in content order.
std::string page_text(QPDFObjectHandle page, QPDFObjectHandle resources, Budget& budget, FontCache& fonts,
                      FormCache& forms, const std::function<void(const ShownText&)>& shown);

}  // namespace brindlecoast::service::optimizer::documents::pdf
