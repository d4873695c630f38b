// The document budget and stream reading. qpdf decodes streams of the
// document's structure (cross-reference and object streams) by itself, so a
// cap on the streams we read would leave those unbounded; our own decoders
// of the expanding filters (Flate, LZW, run length) take qpdf's place and
// count every byte they produce against the budget open on the thread.

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFStreamFilter.hh>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/pdf.hpp"
#include "brindlecoast/service/optimizer/documents/pdf_internal.hpp"

namespace brindlecoast::service::optimizer::documents::pdf {
namespace {

constexpr const char* OVERSIZED = "encrypted or oversized PDF";

// The budget of the document being read on this thread (null outside a
// reading): per call and per thread, never shared.
thread_local Budget* open_budget = nullptr;

// Hands a decoder's output on, counted.
void produced(Pipeline* next, const unsigned char* data, std::size_t len) {
  // The decoders flush at the end of every write, often with nothing made.
  if (len == 0) {
    return;
  }
  // The filters are registered for the whole process, so they may run with no budget open; the
  // output then passes uncounted. Counting comes before the write, so bytes over the limit never
  // reach the next stage.
  if (open_budget) {
    open_budget->inflate(len);
  }
  next->write(data, len);
}

// Flate with the PNG and TIFF predictors of /DecodeParms.
class Inflate : public Pipeline {
 public:
  explicit Inflate(Pipeline* downstream) : Pipeline("inflate", downstream) {
    if (inflateInit(&stream_) != Z_OK) {
      throw std::runtime_error("flate: cannot start the decoder");
    }
  }
  ~Inflate() override { inflateEnd(&stream_); }

  void write(unsigned char const* data, size_t len) override {
    // Bytes after the end of the compressed data are ignored.
    if (done_) {
      return;
    }
    // zlib declares its input pointer non-const but does not write through it.
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(len);
    unsigned char out[65536];
    while (stream_.avail_in > 0 && !done_) {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      int status = inflate(&stream_, Z_NO_FLUSH);
      std::size_t made = sizeof out - stream_.avail_out;
      // The call that reports the end may also have made output, so it still goes through the
      // hand-over below.
      if (status == Z_STREAM_END) {
        done_ = true;
      } else if (status == Z_BUF_ERROR && made == 0) {
        break;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        throw std::runtime_error(std::string("flate: ") + (stream_.msg ? stream_.msg : "damaged data"));
      }
      produced(getNext(), out, made);
    }
  }
  // A stream cut short keeps what it decoded, as viewers read it.
  void finish() override { getNext()->finish(); }

 private:
  // Zeroed so that inflateInit finds null allocator pointers and uses zlib's own.
  z_stream stream_{};
  bool done_ = false;
};

// LZW as PDF uses it: codes of 9 to 12 bits, 256 clears the table, 257 ends
// the data; with early change the width grows one code sooner.
class Lzw : public Pipeline {
 public:
  Lzw(Pipeline* downstream, bool early) : Pipeline("lzw", downstream), early_(early ? 1 : 0) {
    // Codes 0 to 255 stand for single bytes and stay valid through every clear. Slots 256 and 257
    // are left unset, since code() handles both before any table lookup.
    for (unsigned i = 0; i < 256; ++i) {
      prefix_[i] = 0;
      last_[i] = static_cast<unsigned char>(i);
      length_[i] = 1;
    }
  }

  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len && !done_; ++i) {
      // Codes are packed from the high bit down and may straddle bytes and calls. With bytes 0x80
      // 0x20 and a width of 9, the top nine of the 16 bits give 256, a clear, and the other seven
      // wait for the next byte. The width is read again each round because code() may have widened
      // it.
      bits_ = (bits_ << 8) | data[i];
      held_ += 8;
      while (held_ >= width_ && !done_) {
        held_ -= width_;
        code((bits_ >> held_) & ((1u << width_) - 1));
        if (out_.size() >= 65536) {
          flush();
        }
      }
      // Drops the bits already used. Fewer than 12 remain, so the next byte fits the 32-bit buffer
      // with room to spare.
      bits_ &= (1u << held_) - 1;
    }
    flush();
  }
  void finish() override {
    flush();
    getNext()->finish();
  }

 private:
  static constexpr unsigned CLEAR = 256, END = 257, SIZE = 4096;

  // The old entries stay in the arrays but cannot be reached, because code() accepts only codes up
  // to next_. A previous_ of -1 makes the next code start afresh.
  void reset() {
    next_ = 258;
    width_ = 9;
    previous_ = -1;
  }

  // Appends the string of `c` to the output.
  void emit(unsigned c) {
    std::size_t n = length_[c];
    std::size_t at = out_.size();
    out_.resize(at + n);
    // An entry is its last byte plus the code of the rest, so the string comes out back to front
    // and is filled in from its end.
    for (std::size_t i = n; i-- > 0;) {
      out_[at + i] = last_[c];
      c = prefix_[c];
    }
  }

  void code(unsigned c) {
    if (c == END) {
      done_ = true;
      return;
    }
    if (c == CLEAR) {
      reset();
      return;
    }
    if (previous_ < 0) {
      // Directly after a clear there are no entries yet, so only a single byte can come. It adds
      // no entry either, having no predecessor.
      if (c > 255) {
        throw std::runtime_error("lzw: invalid code");
      }
      emit(c);
      previous_ = static_cast<int>(c);
      return;
    }
    unsigned char head;
    if (c < next_) {
      head = first_of(c);
      emit(c);
    } else if (c == next_ && next_ < SIZE) {
      head = first_of(static_cast<unsigned>(previous_));
      emit(static_cast<unsigned>(previous_));
      out_.push_back(head);
    } else {
      throw std::runtime_error("lzw: invalid code");
    }
    // A full table stays as it is until a clear. Each entry is at most one byte longer than the
    // one before, so with 3838 slots a length stays below 3840 and fits 16 bits.
    if (next_ < SIZE) {
      prefix_[next_] = static_cast<std::uint16_t>(previous_);
      last_[next_] = head;
      length_[next_] = static_cast<std::uint16_t>(length_[previous_] + 1);
      ++next_;
    }
    // With early change the step to 10 bits comes when next_ is 511, without it at 512. next_
    // grows by at most one per code, so no step is jumped over.
    if (next_ + early_ >= 512 && width_ < 10) width_ = 10;
    if (next_ + early_ >= 1024 && width_ < 11) width_ = 11;
    if (next_ + early_ >= 2048 && width_ < 12) width_ = 12;
    previous_ = static_cast<int>(c);
  }

  unsigned char first_of(unsigned c) const {
    while (length_[c] > 1) {
      c = prefix_[c];
    }
    return last_[c];
  }

  void flush() {
    produced(getNext(), out_.data(), out_.size());
    out_.clear();
  }

  unsigned early_;
  std::uint16_t prefix_[SIZE];
  unsigned char last_[SIZE];
  std::uint16_t length_[SIZE];
  unsigned next_ = 258, width_ = 9;
  int previous_ = -1;
  std::uint32_t bits_ = 0;
  unsigned held_ = 0;
  bool done_ = false;
  std::vector<unsigned char> out_;
};

// Run length: a length byte below 128 copies that many plus one bytes, one
// above repeats the next byte 257 minus it times, 128 ends the data.
class RunLength : public Pipeline {
 public:
  explicit RunLength(Pipeline* downstream) : Pipeline("run length", downstream) {}

  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len && !done_; ++i) {
      unsigned char b = data[i];
      // A run may be split between two writes, so the pending counts are members. Bytes 2, 'a',
      // 'b', 'c' copy three bytes, and 254, 'x' gives three of 'x'. Both counts are at least 1
      // when set, so zero can mean that a length byte comes next.
      if (copy_ > 0) {
        out_.push_back(b);
        --copy_;
      } else if (repeat_ > 0) {
        out_.insert(out_.end(), repeat_, b);
        repeat_ = 0;
      } else if (b < 128) {
        copy_ = b + 1u;
      } else if (b > 128) {
        repeat_ = 257u - b;
      } else {
        done_ = true;
      }
      if (out_.size() >= 65536) {
        flush();
      }
    }
    flush();
  }
  void finish() override {
    flush();
    getNext()->finish();
  }

 private:
  void flush() {
    produced(getNext(), out_.data(), out_.size());
    out_.clear();
  }

  unsigned copy_ = 0, repeat_ = 0;
  bool done_ = false;
  std::vector<unsigned char> out_;
};

// Gathers decoded bytes into whole rows, undoes the row's differencing in place and passes the
// plain row on. The sizes must have passed setDecodeParms, since the row buffers are sized from
// them.
class Predictor : public Pipeline {
 public:
  Predictor(Pipeline* downstream, int predictor, int colors, int bits, int columns)
      : Pipeline("predictor", downstream),
        png_(predictor >= 10),
        pixel_bytes_(std::max(1, colors * bits / 8)),
        row_bytes_((static_cast<std::size_t>(colors) * bits * columns + 7) / 8),
        colors_(colors) {
    // The first row has no row above it and is predicted from zeros.
    previous_.assign(row_bytes_, 0);
  }

  void write(unsigned char const* data, size_t len) override {
    // A PNG row starts with a tag byte naming its own filter; that byte is not passed on.
    std::size_t want = row_bytes_ + (png_ ? 1 : 0);
    for (size_t i = 0; i < len; ++i) {
      row_.push_back(data[i]);
      if (row_.size() == want) {
        png_ ? png_row() : tiff_row();
        row_.clear();
      }
    }
  }
  void finish() override { getNext()->finish(); }

 private:
  void png_row() {
    unsigned char tag = row_[0];
    unsigned char* row = row_.data() + 1;
    for (std::size_t i = 0; i < row_bytes_; ++i) {
      // The bytes to the left are already restored, as the row is rewritten from left to right.
      // The tag decides the filter, whichever PNG predictor /DecodeParms named.
      int left = i >= pixel_bytes_ ? row[i - pixel_bytes_] : 0;
      int up = previous_[i];
      int corner = i >= pixel_bytes_ ? previous_[i - pixel_bytes_] : 0;
      int add = 0;
      switch (tag) {
        case 0: break;
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          // Takes the neighbour closest to left + up - corner, with ties going to left, then up.
          // For left 10, up 20 and corner 12, p is 18, the distances are 8, 2 and 6, and up is
          // added.
          int p = left + up - corner;
          int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
          add = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
          break;
        }
        default: throw std::runtime_error("flate: invalid PNG predictor tag");
      }
      row[i] = static_cast<unsigned char>(row[i] + add);
    }
    std::copy(row, row + row_bytes_, previous_.begin());
    getNext()->write(row, row_bytes_);
  }
  void tiff_row() {
    // Samples are one byte here, so colors_ bytes back is the same component of the pixel before.
    // The first pixel is stored plain.
    for (std::size_t i = colors_; i < row_bytes_; ++i) {
      row_[i] = static_cast<unsigned char>(row_[i] + row_[i - colors_]);
    }
    getNext()->write(row_.data(), row_bytes_);
  }

  bool png_;
  std::size_t pixel_bytes_;
  std::size_t row_bytes_;
  std::size_t colors_;
  std::vector<unsigned char> row_;
  std::vector<unsigned char> previous_;
};

// Flate or LZW with the PNG and TIFF predictors of /DecodeParms.
class PredictedDecode : public QPDFStreamFilter {
 public:
  explicit PredictedDecode(bool lzw) : lzw_(lzw) {}

  // Returning false refuses the stream's parameters, and read_stream then reports the stream as
  // undecodable.
  bool setDecodeParms(QPDFObjectHandle parms) override {
    if (parms.isNull()) {
      return true;
    }
    if (!parms.isDictionary()) {
      return false;
    }
    // An absent key reads as null, so it takes the default, as does a value of the wrong type.
    auto integer = [&](const char* key, int fallback) {
      auto value = parms.getKey(key);
      return value.isInteger() ? value.getIntValueAsInt() : fallback;
    };
    predictor_ = integer("/Predictor", 1);
    colors_ = integer("/Colors", 1);
    bits_ = integer("/BitsPerComponent", 8);
    columns_ = integer("/Columns", 1);
    early_ = integer("/EarlyChange", 1) != 0;
    if (predictor_ == 1) {
      return true;
    }
    // A row is buffered whole: at most 16 MB of it.
    bool sizes = colors_ >= 1 && colors_ <= 32 && columns_ >= 1 && columns_ <= (1 << 24) &&
                 static_cast<long long>(colors_) * bits_ * columns_ <= (8LL << 24);
    // The size test alone would accept a zero or negative bits_, so both branches also pin the
    // depth.
    if (predictor_ == 2) {
      return sizes && bits_ == 8;  // the only TIFF depth in use
    }
    return sizes && predictor_ >= 10 && predictor_ <= 15 &&
           (bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8 || bits_ == 16);
  }

  Pipeline* getDecodePipeline(Pipeline* downstream) override {
    // The chain is built from its end: data runs through the decoder, then the predictor, then
    // downstream. This object owns both stages and hands out a bare pointer, so it must outlive
    // the decoding. The budget counts before the predictor, whose output is never longer than its
    // input.
    if (predictor_ != 1) {
      predictor_stage_ = std::make_unique<Predictor>(downstream, predictor_, colors_, bits_, columns_);
      downstream = predictor_stage_.get();
    }
    if (lzw_) {
      decode_ = std::make_unique<Lzw>(downstream, early_);
    } else {
      decode_ = std::make_unique<Inflate>(downstream);
    }
    return decode_.get();
  }

 private:
  bool lzw_;
  int predictor_ = 1, colors_ = 1, bits_ = 8, columns_ = 1;
  bool early_ = true;
  std::unique_ptr<Predictor> predictor_stage_;
  std::unique_ptr<Pipeline> decode_;
};

class RunLengthDecode : public QPDFStreamFilter {
 public:
  Pipeline* getDecodePipeline(Pipeline* downstream) override {
    decode_ = std::make_unique<RunLength>(downstream);
    return decode_.get();
  }
  // qpdf applies such a filter only from the specialized decode level up, the level read_stream
  // asks for.
  bool isSpecializedCompression() override { return true; }

 private:
  std::unique_ptr<RunLength> decode_;
};

// The end of the chain: it has no next stage, and the string it fills belongs to the caller.
class Collect : public Pipeline {
 public:
  explicit Collect(std::string& out) : Pipeline("collect", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override { out_.append(reinterpret_cast<const char*>(data), len); }
  void finish() override {}

 private:
  std::string& out_;
};

}  // namespace

void Budget::inflate(std::size_t bytes) {
  inflated += bytes;
  if (inflated > limits.inflated) {
    // Set before throwing, because qpdf can catch an exception thrown inside its pipeline and
    // report a plain failure; check() raises it again afterwards.
    exceeded = true;
    throw PdfError(OVERSIZED);
  }
}

void Budget::interpret(std::size_t bytes) {
  interpreted += bytes;
  if (interpreted > limits.content) {
    exceeded = true;
    throw PdfError(OVERSIZED);
  }
}

void Budget::fits_content(std::size_t bytes) {
  // Asks without charging; the interpreter charges the joined content when it runs it. With a
  // limit of 100 and 30 interpreted, 70 bytes pass and 71 do not. The min keeps the unsigned
  // subtraction from wrapping once the limit is passed.
  if (bytes > limits.content - std::min(interpreted, limits.content)) {
    exceeded = true;
    throw PdfError(OVERSIZED);
  }
}

void Budget::add_text(std::size_t code_points) {
  text += code_points;
  if (text > limits.text) {
    throw PdfError("PDF text limit");
  }
}

void Budget::add_span(std::size_t font_bytes) {
  // span_fonts grows only after this test, so it stays within its limit and the subtraction cannot
  // wrap.
  if (++spans > limits.document_spans || font_bytes > limits.span_fonts - span_fonts) {
    throw PdfError("PDF span limit");
  }
  span_fonts += font_bytes;
}

void Budget::check() const {
  if (exceeded) {
    throw PdfError(OVERSIZED);
  }
}

// Scopes nest: each remembers the budget it displaced and its destructor puts it back. The pointer
// belongs to the thread, so a scope has to end on the thread that opened it and before its budget
// does.
BudgetScope::BudgetScope(Budget& budget) : previous_(open_budget) {
  static std::once_flag registered;
  // qpdf's filter table is shared by the whole process, so it is filled once, before the first
  // reading.
  std::call_once(registered, [] {
    QPDF::registerStreamFilter("/FlateDecode", [] { return std::make_shared<PredictedDecode>(false); });
    QPDF::registerStreamFilter("/LZWDecode", [] { return std::make_shared<PredictedDecode>(true); });
    QPDF::registerStreamFilter("/RunLengthDecode", [] { return std::make_shared<RunLengthDecode>(); });
    // qpdf's process-wide logger is made on first use, which every QPDF
    // shares; made here, its creation is ordered before every reader's use
    // in a way that tools which only see our code can tell too.
    QPDFLogger::defaultLogger();
  });
  open_budget = &budget;
}

BudgetScope::~BudgetScope() { open_budget = previous_; }

std::string read_stream(QPDFObjectHandle stream, Budget& budget) {
  std::string data;
  Collect sink(data);
  bool filtered = false;
  // The decoders charge the budget open on this thread while check() looks at the one passed in,
  // so the caller needs a BudgetScope on that same budget. Checking first keeps a breach from
  // being reported as damaged data.
  bool ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
  budget.check();
  auto filters = stream.getDict().getKey("/Filter");
  bool has_filters = filters.isName() || (filters.isArray() && filters.getArrayNItems() > 0);
  // A stream with a filter that was not applied, such as an image codec, would yield its encoded
  // bytes as if they were content. Without any filter, raw bytes are the right answer.
  if (!ok || (has_filters && !filtered)) {
    throw PdfError("PDF stream data cannot be decoded");
  }
  return data;
}

}  // namespace brindlecoast::service::optimizer::documents::pdf
