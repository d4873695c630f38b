#pragma once
// How the session reader reads an agent's JSON-lines file: opened read-only
// and non-blocking, read only when it is a regular file (a FIFO or a device
// named *.jsonl would otherwise block the open or never end), streamed in
// blocks, split at LF, CR LF and a lone CR. A line arrives as its raw bytes;
// `text_of` gives it as text with every maximal ill-formed subsequence read
// as one U+FFFD, and `object_of` parses that text with the ordinary JSON
// reader (NaN accepted; a repeated key keeps its first place and its last
// value).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"

namespace pelmora_shell::benchmark {

// IoFailure "<why>: '<path>'", the path's bytes shown as text.
[[noreturn]] void fail_io(const char* why, const std::string& path);

class LineReader {
 public:
  // Bytes asked of the file at a time (a line longer than that grows the
  // buffer). The first reads ask for less and double up to it: the readers
  // of a session's working directory look at its first lines only.
  static constexpr std::size_t kBlock = 1u << 20;
  static constexpr std::size_t kFirstRead = 64u << 10;

  // IoFailure when the file cannot be opened or is not a regular file.
  explicit LineReader(const std::string& path, std::size_t block = kBlock);

  // The next line without its end, valid until the next call; false at the
  // end of the file (a last line without an end is a line). IoFailure when a
  // read fails.
  bool next(std::string_view& line);

 private:
  // Reads more bytes behind what is held; false at the end of the file.
  bool fill();

  std::string path_;
  std::size_t block_;
  std::size_t read_size_;
  brindlecoast::core::Descriptor fd_;
  // Left uninitialised: a file of a few lines must not cost the clearing of
  // a whole block.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // end of the bytes held
  bool eof_ = false;
};

// `raw` as text: itself when it is valid UTF-8, else decoded into `scratch`
// with U+FFFD for each maximal ill-formed subsequence.
std::string_view text_of(std::string_view raw, std::string& scratch);

// The line's JSON object; nothing when it does not parse, is not an object or
// nests deeper than the reader allows.
std::optional<brindlecoast::core::Json> object_of(std::string_view raw);

// The requests a reader makes of a file's records, one at a time: `take`
// is called with each line's JSON object and the place for a request; the
// call that fills it (or returns false: the reader is done) ends next(). A
// WrongType that `take` raises makes the line one that does not parse.
template <typename Take>
class RequestPull {
 public:
  // The replay holds a session's history while it reads on: a smaller block
  // than the sizing's costs it nothing but more reads.
  static constexpr std::size_t kBlock = 256u << 10;
  RequestPull(const std::string& path, Take take) : reader_(path, kBlock), take_(std::move(take)) {}
  std::optional<Recorded> next() {
    std::optional<Recorded> out;
    std::string_view raw;
    while (!done_ && !out && reader_.next(raw)) {
      std::optional<brindlecoast::core::Json> record = object_of(raw);
      if (!record) continue;
      try {
        if (!take_(*record, out)) done_ = true;
      } catch (const brindlecoast::core::WrongType&) {
      }
    }
    return out;
  }

 private:
  LineReader reader_;
  Take take_;
  bool done_ = false;
};

// Calls `take(record)` with each line's JSON object in turn until it
// returns false. A WrongType that `take` raises (a member of another kind
// than a session file's) makes the line one that does not parse. IoFailure
// when the file cannot be opened or read.
template <typename Take>
void each_record(const std::string& path, Take&& take) {
  LineReader reader(path);
  std::string_view raw;
  while (reader.next(raw)) {
    std::optional<brindlecoast::core::Json> record = object_of(raw);
    if (!record) continue;
    try {
      if (!take(*record)) return;
    } catch (const brindlecoast::core::WrongType&) {
    }
  }
}

// A count as the readers take it: an integer that fits int64, anything else
// (absent, null, a fraction, a text, a huge integer) 0.
std::int64_t count_of(const brindlecoast::core::Json* value) noexcept;

// The member `key` of the object `object` when it is true; nullptr when it
// is false (absent, null, false, 0, empty). WrongType when it is true but not
// of `kind`: the readers take such a line as one that does not parse.
const brindlecoast::core::Json* true_member(const brindlecoast::core::Json& object, std::string_view key,
                                            brindlecoast::core::Json::Kind kind);

}  // namespace pelmora_shell::benchmark
