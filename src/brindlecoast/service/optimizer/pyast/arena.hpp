#pragma once
// The memory of one tree: nodes, lists and decoded texts are bump-allocated
// in chunks and released all at once. Nodes are trivially destructible, so
// releasing a tree of any depth is a loop over the chunks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brindlecoast::service::optimizer::pyast::detail {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t size, std::size_t align) {
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
    if (cur_ == nullptr || static_cast<std::size_t>(end_ - cur_) < size + pad) {
      grow(size + align);
      pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
    }
    void* p = cur_ + pad;
    cur_ += pad + size;
    return p;
  }

  template <typename T>
  T* make() {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T();
  }

  template <typename T>
  T* array(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return nullptr;
    return static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));
  }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return std::string_view("", 0);
    char* p = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // The newline-normalised source; identifiers and token texts point into it.
  std::string source;

 private:
  void grow(std::size_t at_least) {
    std::size_t size = next_size_;
    if (next_size_ < (std::size_t{1} << 20)) next_size_ *= 2;
    if (size < at_least) size = at_least;
    chunks_.push_back(std::make_unique<char[]>(size));
    cur_ = chunks_.back().get();
    end_ = cur_ + size;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_size_ = 16 * 1024;
};

}  // namespace brindlecoast::service::optimizer::pyast::detail
