// The record's token cost, stretch by stretch.

#include "brindlecoast/service/optimizer/history_view/view_support.hpp"

#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::history_view {

namespace {
std::size_t count(std::string_view text) { return standalone::codec::tokens(text); }
}  // namespace

bool integer_within(const core::Json& value, std::int64_t low, std::int64_t high) noexcept {
  if (!value.is_int64()) return false;
  const std::int64_t v = value.as_int();
  return v >= low && v <= high;
}

std::size_t utf8_size(std::string_view text) {
  if (core::text::has_surrogate(text)) throw core::DecodeError("surrogates not allowed");
  return text.size();
}

std::string utf8_sha256(std::string_view text) {
  utf8_size(text);
  return core::sha256_hex(text);
}

KeptListCost::KeptListCost(std::string head, std::string_view member, std::vector<std::string> items,
                           std::string_view next_key)
    : head_(std::move(head)), member_(member), items_(std::move(items)), next_key_(next_key), entries_(items_.size()) {}

std::size_t KeptListCost::entry_index(std::size_t i) {
  Entry& e = entries_[i];
  if (!e.index) e.index = count("\":" + std::to_string(i));
  return *e.index;
}

std::size_t KeptListCost::entry_followed(std::size_t i) {
  Entry& e = entries_[i];
  if (!e.followed) e.followed = count(",\"" + member_ + "\":" + items_[i] + "},{\"source_index");
  return *e.followed;
}

std::size_t KeptListCost::entry_last(std::size_t i) {
  Entry& e = entries_[i];
  if (!e.last) e.last = count(",\"" + member_ + "\":" + items_[i] + "}],\"" + next_key_);
  return *e.last;
}

std::size_t KeptListCost::cost(const std::vector<std::size_t>& kept, std::string_view rest) {
  std::size_t total = count(rest);
  if (kept.empty()) {
    if (!head_empty_) head_empty_ = count(head_ + "],\"" + next_key_);
    return total + *head_empty_;
  }
  if (!head_open_) head_open_ = count(head_ + "{\"source_index");
  total += *head_open_;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t i = kept[k];
    total += entry_index(i) + (k + 1 < kept.size() ? entry_followed(i) : entry_last(i));
  }
  return total;
}

std::string KeptListCost::render(const std::vector<std::size_t>& kept, std::string_view rest) const {
  std::string out = head_;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += ',';
    out += "{\"source_index\":" + std::to_string(kept[k]) + ",\"" + member_ + "\":" + items_[kept[k]] + "}";
  }
  out += "],\"" + next_key_;
  out += rest;
  return out;
}

}  // namespace brindlecoast::service::optimizer::history_view
