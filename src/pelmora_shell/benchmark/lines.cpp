#include "pelmora_shell/benchmark/lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;

void fail_io(const char* why, const std::string& path) {
  throw core::IoFailure(std::string(why) + ": " +
                        core::pyrepr::quote(core::text::decode_utf8_surrogateescape(path)));
}

LineReader::LineReader(const std::string& path, std::size_t block)
    : path_(path), block_(block == 0 ? 1 : block), read_size_(block_) {
  // Non-blocking, so that opening a FIFO returns at once; a regular file
  // reads the same either way.
  fd_ = core::Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd_.get() < 0) fail_io(std::strerror(errno), path);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) fail_io(std::strerror(errno), path);
  if (S_ISDIR(st.st_mode)) fail_io(std::strerror(EISDIR), path);
  if (!S_ISREG(st.st_mode)) fail_io("Not a regular file", path);
  // A small file is read in one go without taking a whole block of memory;
  // one that grows while it is read goes on in reads of that size.
  block_ = std::min(block_, std::max<std::size_t>(4096, static_cast<std::size_t>(st.st_size) + 1));
  read_size_ = std::min(block_, kFirstRead);
}

bool LineReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    // Keep the unfinished line at the front; the block behind it is read anew.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < read_size_) {
    // A line longer than the room left: double, so a long line costs
    // linear time.
    const std::size_t capacity = std::max(end_ + read_size_, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.get() + end_, read_size_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_io(std::strerror(errno), path_);
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    read_size_ = std::min(block_, read_size_ * 2);
    return true;
  }
}

bool LineReader::next(std::string_view& line) {
  std::size_t scanned = begin_;
  for (;;) {
    const char* base = buffer_.get();
    const std::size_t held = end_ - scanned;
    const void* lf = held > 0 ? std::memchr(base + scanned, '\n', held) : nullptr;
    const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : end_;
    const void* cr = lf_at > scanned ? std::memchr(base + scanned, '\r', lf_at - scanned) : nullptr;
    if (cr) {
      const std::size_t cr_at = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
      if (cr_at + 1 < end_ || eof_) {
        const std::size_t stop = cr_at + 1 < end_ && base[cr_at + 1] == '\n' ? cr_at + 2 : cr_at + 1;
        line = std::string_view(base + begin_, cr_at - begin_);
        begin_ = stop;
        return true;
      }
      // A CR at the end of what is held: whether LF follows decides.
      scanned = cr_at;
    } else if (lf) {
      line = std::string_view(base + begin_, lf_at - begin_);
      begin_ = lf_at + 1;
      return true;
    } else {
      scanned = end_;
    }
    const std::size_t offset = scanned - begin_;
    if (!fill()) {
      if (begin_ == end_) return false;
      if (begin_ + offset < end_) {  // the CR held back
        scanned = begin_ + offset;
        continue;
      }
      line = std::string_view(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return true;
    }
    scanned = begin_ + offset;
  }
}

std::string_view text_of(std::string_view raw, std::string& scratch) {
  if (core::text::is_ascii(raw)) return raw;
  if (std::optional<std::string> valid = core::text::decode_utf8(raw)) {
    scratch = *std::move(valid);
  } else {
    scratch = core::text::decode_utf8_replace(raw);
  }
  return scratch;
}

std::optional<core::Json> object_of(std::string_view raw) {
  std::string scratch;
  const std::string_view text = text_of(raw, scratch);
  // Every JSON object begins with "{" after white space: anything else would
  // fail the parse or give no object, so it is not worth parsing.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size() || text[i] != '{') return std::nullopt;
  try {
    core::Json value = core::loads(text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const core::Rejected&) {
    return std::nullopt;
  }
}

std::int64_t count_of(const core::Json* value) noexcept {
  return value != nullptr && value->is_int64() ? value->as_int() : 0;
}

const core::Json* true_member(const core::Json& object, std::string_view key, core::Json::Kind kind) {
  const core::Json* member = object.find(key);
  if (!core::truthy(member)) return nullptr;
  if (member->kind() != kind) throw core::WrongType("member of another kind");
  return member;
}

}  // namespace pelmora_shell::benchmark
