#pragma once
// The area a body read hands Beast's parser to copy a piece of the body
// into. Its bytes are never set beforehand: the parser overwrites what it
// reports and nothing else is read, so zeroing a 64 KB area on every
// request (what a std::string's resize does) would be pure cost.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brindlecoast::net::detail {

class Scratch {
 public:
  // `size` bytes of room, the old contents dropped; 0 frees it.
  void resize(std::size_t size) {
    if (size == size_) return;
    data_.reset(size ? new char[size] : nullptr);
    size_ = size;
  }
  char* data() noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The room one read of a body needs: a whole `chunk`, or less when the
// body's length is known and less of it is left (never none). A small body,
// most often in the buffer with its head already, then costs no
// chunk-sized allocation.
// (GCC at -O1 takes the empty optional Beast returns for a body of unknown
// length for one it reads uninitialised.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class Parser>
std::size_t body_room(const Parser& parser, std::size_t chunk) {
  const std::uint64_t left = parser.content_length_remaining().value_or(chunk);
  return left < chunk ? std::max<std::size_t>(static_cast<std::size_t>(left), 1) : chunk;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace brindlecoast::net::detail
