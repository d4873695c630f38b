#pragma once
// The area a body read hands Beast's parser to copy a piece of the body
// into. Its bytes are never set beforehand: the parser overwrites what it
// reports and nothing else is read, so zeroing a 64 KB area on every
// request (what a std::string's resize does) would be pure cost.

#include <cstddef>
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

}  // namespace brindlecoast::net::detail
