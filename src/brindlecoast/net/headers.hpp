#pragma once
// HTTP header lists as they travel: every item kept in arrival order, names
// and values as bytes (one byte per character, Latin-1), repeated names kept.
// Lookups compare names without regard to ASCII case and take the first
// item of a name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/ascii.hpp"

namespace brindlecoast::net {

// ASCII lower case of `text` (other bytes unchanged).
inline std::string ascii_lower(std::string_view text) { return core::ascii::lower(text); }
// Header names compare with ASCII case ignored.
using core::ascii::iequals;
using core::ascii::istarts_with;

class Headers {
 public:
  using Item = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Item>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Item> items) : items_(items) {}

  // The first value of `name`, or nothing.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  // The first value of `name`, empty when absent.
  std::string get(std::string_view name) const;
  bool contains(std::string_view name) const noexcept { return find(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string> all(std::string_view name) const;

  // Appends one item.
  void add(std::string name, std::string value);
  // Replaces every item of `name` by one item at the place of the first (at
  // the end when there was none).
  void set(std::string_view name, std::string value);
  // Removes every item of `name`; true when there was one.
  bool remove(std::string_view name);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const std::vector<Item>& items() const noexcept { return items_; }
  std::vector<Item>& items() noexcept { return items_; }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Item> items_;
};

}  // namespace brindlecoast::net
