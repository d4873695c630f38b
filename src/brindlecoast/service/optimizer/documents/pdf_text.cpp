// The page text interpreter: the graphics and text state operators that
// place text (q/Q/cm, BT/ET, Tf, Tc/Tw/Tz/TL, Tm/Td/TD/T*, Tj/TJ/'/"), and
// Form XObjects drawn with Do, followed at most as deep as the limits say and
// refused when one draws itself. Everything else on a page is skipped.

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/pdf.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_internal.hpp"

namespace brindlecoast::service::optimizer::documents::pdf {

Matrix multiply(const Matrix& m, const Matrix& n) {
  return {m.a * n.a + m.b * n.c,       m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d,       m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

namespace {

constexpr const char* OVERSIZED = "encrypted or oversized PDF";
// Saved graphics states kept; deeper saves are counted, not kept, so their
// restores still pair up.
constexpr std::size_t STATE_DEPTH = 4096;
// Operands kept before an operator: no operator here takes more.
constexpr std::size_t OPERANDS = 8;

struct GraphicsState {
  Matrix ctm;
  // Its name is the font's own: the state is copied at every q and every
  // form drawn, and a name the file makes megabytes long must not be.
  std::shared_ptr<const Font> font;
  double font_size = 0;
  double char_spacing = 0;
  double word_spacing = 0;
  double horizontal_scale = 1;
  double leading = 0;
};

bool is_text_operand(const Token& t) { return t.kind == Token::String || t.kind == Token::HexString; }

Matrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

class Interpreter {
 public:
  Interpreter(Budget& budget, FontCache& fonts, FormCache& forms, const std::function<void(const ShownText&)>& shown)
      : budget_(budget), fonts_(fonts), forms_(forms), shown_(shown) {}

  void run(std::string_view content, QPDFObjectHandle resources, std::size_t depth) {
    budget_.interpret(std::max(content.size(), budget_.limits.form_use_cost));
    Lexer lexer(content);
    std::array<Token, OPERANDS> operands{};
    std::size_t count = 0;
    for (Token token = lexer.next(); token.kind != Token::End; token = lexer.next()) {
      if (token.kind == Token::Keyword) {
        auto word = lexer.text(token);
        if (word == "true" || word == "false" || word == "null") {
          push(operands, count, token);
          continue;
        }
        if (word == "BI") {
          lexer.skip_inline_image();
        } else {
          operate(word, content, operands.data(), count, resources, depth);
        }
        count = 0;
        continue;
      }
      if (token.kind == Token::ArrayOpen || token.kind == Token::DictOpen) {
        lexer.skip_group(token.kind);
        token.end = lexer.position();
      }
      push(operands, count, token);
    }
  }

  std::string take_text() { return std::move(text_); }

 private:
  static void push(std::array<Token, OPERANDS>& operands, std::size_t& count, const Token& token) {
    if (count == OPERANDS) {
      std::move(operands.begin() + 1, operands.end(), operands.begin());
      --count;
    }
    operands[count++] = token;
  }

  // The last n operands, when there are that many and all are numbers.
  static bool numbers(const Token* operands, std::size_t count, std::size_t n, double* out) {
    if (count < n) {
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Token& t = operands[count - n + i];
      if (t.kind != Token::Number) {
        return false;
      }
      out[i] = t.number;
    }
    return true;
  }

  void operate(std::string_view op, std::string_view content, const Token* operands, std::size_t count,
               QPDFObjectHandle resources, std::size_t depth) {
    double v[6];
    auto& gs = state_;
    if (op == "q") {
      if (saved_.size() < STATE_DEPTH) {
        saved_.push_back(gs);
      } else {
        ++unsaved_;
      }
    } else if (op == "Q") {
      if (unsaved_ > 0) {
        --unsaved_;
      } else if (!saved_.empty()) {
        gs = std::move(saved_.back());
        saved_.pop_back();
      }
    } else if (op == "cm" && numbers(operands, count, 6, v)) {
      gs.ctm = multiply({v[0], v[1], v[2], v[3], v[4], v[5]}, gs.ctm);
    } else if (op == "BT") {
      tm_ = tlm_ = Matrix{};
    } else if (op == "Tf" && count >= 2 && operands[count - 2].kind == Token::Name &&
               operands[count - 1].kind == Token::Number) {
      set_font(resources, std::string(token_text(content, operands[count - 2])), operands[count - 1].number);
    } else if (op == "Tc" && numbers(operands, count, 1, v)) {
      gs.char_spacing = v[0];
    } else if (op == "Tw" && numbers(operands, count, 1, v)) {
      gs.word_spacing = v[0];
    } else if (op == "Tz" && numbers(operands, count, 1, v)) {
      gs.horizontal_scale = v[0] / 100;
    } else if (op == "TL" && numbers(operands, count, 1, v)) {
      gs.leading = v[0];
    } else if (op == "Td" && numbers(operands, count, 2, v)) {
      move(v[0], v[1]);
    } else if (op == "TD" && numbers(operands, count, 2, v)) {
      gs.leading = -v[1];
      move(v[0], v[1]);
    } else if (op == "Tm" && numbers(operands, count, 6, v)) {
      tm_ = tlm_ = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (op == "T*") {
      move(0, -gs.leading);
    } else if (op == "Tj" && count >= 1 && is_text_operand(operands[count - 1])) {
      show(content, operands[count - 1]);
    } else if (op == "'" && count >= 1 && is_text_operand(operands[count - 1])) {
      move(0, -gs.leading);
      show(content, operands[count - 1]);
    } else if (op == "\"" && count >= 3 && is_text_operand(operands[count - 1]) && numbers(operands, count - 1, 2, v)) {
      gs.word_spacing = v[0];
      gs.char_spacing = v[1];
      move(0, -gs.leading);
      show(content, operands[count - 1]);
    } else if (op == "TJ" && count >= 1 && operands[count - 1].kind == Token::ArrayOpen) {
      show(content, operands[count - 1]);
    } else if (op == "Do" && count >= 1 && operands[count - 1].kind == Token::Name) {
      draw(std::string(token_text(content, operands[count - 1])), resources, depth);
    }
  }

  static std::string_view token_text(std::string_view content, const Token& t) {
    return content.substr(t.begin, t.end - t.begin);
  }

  void move(double tx, double ty) {
    tlm_ = multiply(translation(tx, ty), tlm_);
    tm_ = tlm_;
  }

  void set_font(QPDFObjectHandle resources, const std::string& name, double size) {
    state_.font_size = size;
    QPDFObjectHandle dict;
    if (resources.isDictionary()) {
      auto fonts = resources.getKey("/Font");
      if (fonts.isDictionary()) {
        dict = fonts.getKey(name);
      }
    }
    if (dict.isIndirect()) {
      auto& cached = fonts_[dict.getObjGen()];
      if (!cached) {
        cached = Font::load(dict, budget_);
      }
      state_.font = cached;
    } else {
      state_.font = Font::load(dict, budget_);
    }
  }

  void advance(double tx) {
    tm_ = multiply(translation(tx, 0), tm_);
  }

  void show_string(const Font& font, std::string_view bytes, std::string& piece) {
    const auto& gs = state_;
    font.decode(bytes, piece, [&](const Font::Glyph& g) {
      // One code may map to thousands of characters: the text limit holds
      // as the piece grows, counting only what each code added.
      piece_points_ += core::text::length(std::string_view(piece).substr(piece_scanned_));
      piece_scanned_ = piece.size();
      if (piece_points_ > budget_.limits.text - std::min(budget_.text, budget_.limits.text)) {
        throw PdfError("PDF text limit");
      }
      double spacing = gs.char_spacing + (g.single_byte && g.code == 32 ? gs.word_spacing : 0);
      advance((g.width * gs.font_size + spacing) * gs.horizontal_scale);
    });
  }

  // One text-showing operator: a string, or an array of strings and
  // position adjustments, which is one piece.
  void show(std::string_view content, const Token& operand) {
    if (!state_.font) {
      state_.font = Font::load(QPDFObjectHandle(), budget_);
    }
    const Font& font = *state_.font;
    const Matrix start = tm_;
    std::string piece;
    piece_points_ = piece_scanned_ = 0;
    if (operand.kind == Token::ArrayOpen) {
      Lexer items(content.substr(0, operand.end), operand.begin + 1);
      for (Token item = items.next(); item.kind != Token::End && item.kind != Token::ArrayClose; item = items.next()) {
        if (is_text_operand(item)) {
          show_string(font, string_bytes(items.text(item), item.kind), piece);
        } else if (item.kind == Token::Number) {
          double shift = -item.number / 1000;
          advance(shift * state_.font_size * state_.horizontal_scale);
          // A move of more than a sixth of an em between the strings of
          // one piece separates words.
          if (shift > 0.16 && !piece.empty() && piece.back() != ' ') {
            piece.push_back(' ');
          }
        } else if (item.kind == Token::ArrayOpen || item.kind == Token::DictOpen) {
          items.skip_group(item.kind);
        }
      }
    } else {
      show_string(font, string_bytes(token_text(content, operand), operand.kind), piece);
    }
    emit(piece, start);
  }

  void emit(const std::string& piece, const Matrix& start) {
    if (piece.empty()) {
      return;
    }
    if (spans_ >= budget_.limits.spans) {
      throw PdfError("PDF span limit");
    }
    const std::string& font_name = state_.font->base_font();
    budget_.add_span(font_name.size());
    const auto& gs = state_;
    const double numbers[13] = {gs.ctm.a,  gs.ctm.b,  gs.ctm.c,  gs.ctm.d,  gs.ctm.e,  gs.ctm.f,   start.a,
                                start.b,   start.c,   start.d,   start.e,   start.f,   gs.font_size};
    for (double n : numbers) {
      if (!std::isfinite(n)) {
        throw PdfError("invalid PDF coordinates");
      }
    }
    ++spans_;
    shown_(ShownText{piece, gs.ctm, start, font_name, gs.font_size});
    place(piece, start);
  }

  // Where a piece starts against where the last one ended, in user space:
  // across the line by more than half a line, a new line; along it by more
  // than a sixth of the font's height, a space.
  void place(const std::string& piece, const Matrix& start) {
    Matrix begin = multiply(start, state_.ctm);
    Matrix end = multiply(tm_, state_.ctm);
    double length = std::hypot(begin.a, begin.b);
    double ux = length > 0 ? begin.a / length : 1, uy = length > 0 ? begin.b / length : 0;
    double height = std::abs(state_.font_size) * std::hypot(begin.c, begin.d);
    std::string separator;
    if (has_last_) {
      double dx = begin.e - last_x_, dy = begin.f - last_y_;
      double along = dx * last_ux_ + dy * last_uy_;
      double across = -dx * last_uy_ + dy * last_ux_;
      double line = std::max(height, last_height_);
      if (std::abs(across) > 0.5 * line) {
        separator = "\n";
      } else if (along > line / 6 && text_.back() != ' ' && piece.front() != ' ') {
        separator = " ";
      }
    }
    budget_.add_text(separator.size() + core::text::length(piece));
    text_ += separator;
    text_ += piece;
    has_last_ = true;
    last_x_ = end.e;
    last_y_ = end.f;
    last_ux_ = ux;
    last_uy_ = uy;
    last_height_ = height;
  }

  void draw(const std::string& name, QPDFObjectHandle resources, std::size_t depth) {
    if (!resources.isDictionary()) {
      return;
    }
    auto objects = resources.getKey("/XObject");
    auto form = objects.isDictionary() ? objects.getKey(name) : QPDFObjectHandle();
    if (!form.isStream()) {
      return;
    }
    auto dict = form.getDict();
    auto subtype = dict.getKey("/Subtype");
    if (!subtype.isName() || subtype.getName() != "/Form") {
      return;
    }
    if (depth + 1 > budget_.limits.form_depth) {
      throw PdfError(OVERSIZED);
    }
    auto id = form.getObjGen();
    if (form.isIndirect() && !active_.insert(id).second) {
      throw PdfError(OVERSIZED);
    }
    // A form drawn from many places is decoded once per document; each use
    // still counts as interpreted content.
    auto& decoded = forms_[id];
    if (!decoded) {
      decoded = std::make_shared<const std::string>(read_stream(form, budget_));
    }
    std::shared_ptr<const std::string> content = decoded;
    Matrix matrix;
    auto m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
      double v[6];
      bool ok = true;
      for (int i = 0; i < 6; ++i) {
        auto item = m.getArrayItem(i);
        ok = ok && item.isNumber();
        v[i] = ok ? item.getNumericValue() : 0;
      }
      if (ok) {
        matrix = {v[0], v[1], v[2], v[3], v[4], v[5]};
      }
    }
    auto own = dict.getKey("/Resources");
    GraphicsState saved = state_;
    std::vector<GraphicsState> saved_stack;
    saved_stack.swap(saved_);
    std::size_t saved_unsaved = unsaved_;
    unsaved_ = 0;
    Matrix saved_tm = tm_, saved_tlm = tlm_;
    state_.ctm = multiply(matrix, state_.ctm);
    run(*content, own.isDictionary() ? own : resources, depth + 1);
    state_ = std::move(saved);
    saved_.swap(saved_stack);
    unsaved_ = saved_unsaved;
    tm_ = saved_tm;
    tlm_ = saved_tlm;
    if (form.isIndirect()) {
      active_.erase(id);
    }
  }

  Budget& budget_;
  FontCache& fonts_;
  FormCache& forms_;
  const std::function<void(const ShownText&)>& shown_;
  GraphicsState state_;
  std::vector<GraphicsState> saved_;
  std::size_t unsaved_ = 0;
  Matrix tm_, tlm_;
  std::set<QPDFObjGen> active_;
  std::size_t spans_ = 0;
  // Code points of the piece being shown, counted up to piece_scanned_ bytes.
  std::size_t piece_points_ = 0;
  std::size_t piece_scanned_ = 0;
  std::string text_;
  bool has_last_ = false;
  double last_x_ = 0, last_y_ = 0, last_ux_ = 1, last_uy_ = 0, last_height_ = 0;
};

}  // namespace

std::string page_text(QPDFObjectHandle page, QPDFObjectHandle resources, Budget& budget, FontCache& fonts,
                      FormCache& forms, const std::function<void(const ShownText&)>& shown) {
  // The page's content is the concatenation of its streams, tokens running
  // across their boundaries. One stream may be named any number of times,
  // so the join is held to the content limit as it grows, not only once it
  // is interpreted.
  std::string content;
  auto contents = page.getKey("/Contents");
  auto append = [&](QPDFObjectHandle stream) {
    if (stream.isStream()) {
      const std::string data = read_stream(stream, budget);
      budget.fits_content(content.size() + data.size() + 1);
      content += data;
      content.push_back('\n');
    }
  };
  if (contents.isArray()) {
    int n = contents.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      append(contents.getArrayItem(i));
    }
  } else {
    append(contents);
  }
  Interpreter interpreter(budget, fonts, forms, shown);
  interpreter.run(content, resources, 0);
  return interpreter.take_text();
}

}  // namespace brindlecoast::service::optimizer::documents::pdf
