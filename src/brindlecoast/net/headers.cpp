/*
 * Searches and edits the header list by scanning it from the front with iequals, so the cost of a
 * call grows with the list. get() builds on find(), while set() and remove() compact the list in
 * place, keeping the order of the items that stay.
 */
#include "brindlecoast/net/headers.hpp"

#include <algorithm>

namespace brindlecoast::net {

// The view points into the stored value, so changing the list can invalidate it.
std::optional<std::string_view> Headers::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : items_) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const {
  auto value = find(name);
  return value ? std::string(*value) : std::string();
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : items_) {
    if (iequals(key, name)) out.push_back(value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return iequals(item.first, name); });
  if (first == items_.end()) {
    items_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  auto index = first - items_.begin();
  // Starts one past the rewritten item, which would otherwise match too: setting A in A, B, A, C
  // leaves A, B, C.
  items_.erase(std::remove_if(items_.begin() + index + 1, items_.end(),
                              [&](const Item& item) { return iequals(item.first, name); }),
               items_.end());
}

bool Headers::remove(std::string_view name) {
  auto kept = std::remove_if(items_.begin(), items_.end(), [&](const Item& item) { return iequals(item.first, name); });
  bool removed = kept != items_.end();
  items_.erase(kept, items_.end());
  return removed;
}

}  // namespace brindlecoast::net
