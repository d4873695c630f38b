// The record's token cost, stretch by stretch.

#include "brindlecoast/service/optimizer/history_view/view_support.hpp"

#include <stdexcept>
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
  // The type is tested before as_int reads the value, so a truth value or a fraction ends here as
  // false. Both bounds are inclusive.
  if (!value.is_int64()) return false;
  const std::int64_t v = value.as_int();
  return v >= low && v <= high;
}

std::size_t utf8_size(std::string_view text) {
  if (core::text::has_surrogate(text)) throw core::DecodeError("surrogates not allowed");
  return text.size();
}

std::string utf8_sha256(std::string_view text) {
  // Called only for its throw: the size is dropped, but a lone surrogate must stop the digest.
  utf8_size(text);
  return core::sha256_hex(text);
}

// Each item is dumped once and that text serves both results, so `whole` is exactly the listed
// texts joined by commas. Items 1 and "a" give `[1,"a"]`, no items give `[]`. Whatever `whole`
// held before is overwritten.
std::vector<std::string> item_texts(const core::JsonArray& items, std::string& whole) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  whole = "[";
  for (const core::Json& item : items) {
    texts.push_back(core::dumps(item));
    // A size above 1 means that an item already follows the opening bracket, since no JSON text is
    // empty.
    if (whole.size() > 1) whole += ',';
    whole += texts.back();
  }
  whole += ']';
  return texts;
}

// The count for entries_ is read from the member items_, not from the moved-from parameter, and
// this works because items_ is declared before entries_. Keep that order in the class.
KeptListCost::KeptListCost(std::string head, std::string_view member, std::vector<std::string> items,
                           std::string_view next_key)
    : head_(std::move(head)), member_(member), items_(std::move(items)), next_key_(next_key), entries_(items_.size()) {}

std::size_t KeptListCost::entry_index(std::size_t i) {
  Entry& e = entries_[i];
  if (!e.index) e.index = count("\":" + std::to_string(i));
  return *e.index;
}

// Runs from the comma after this index's digits into the next entry, stopping before the closing
// quotation mark of its `source_index`. That mark opens the stretch entry_index counts, so the two
// tile the text without gap or overlap.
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

std::size_t KeptListCost::opening() {
  if (!head_open_) head_open_ = count(head_ + "{\"source_index");
  return *head_open_;
}

std::size_t KeptListCost::empty_list() {
  if (!head_empty_) head_empty_ = count(head_ + "],\"" + next_key_);
  return *head_empty_;
}

std::size_t KeptListCost::entry(std::size_t i, bool last) {
  return entry_index(i) + (last ? entry_last(i) : entry_followed(i));
}

// For kept {0, 3} the sum is opening(), `":0`, entry 0's followed stretch, `":3`, entry 3's last
// stretch and `rest`. Only `rest` is tokenized anew on each call; the others come from the memo
// once counted.
std::size_t KeptListCost::cost(const std::vector<std::size_t>& kept, std::string_view rest) {
  std::size_t total = count(rest);
  if (kept.empty()) return total + empty_list();
  total += opening();
  for (std::size_t k = 0; k < kept.size(); ++k) total += entry(kept[k], k + 1 == kept.size());
  return total;
}

// Writes the same characters that the counted stretches cover, so a change of punctuation or key
// here has to be made in those stretches too, or cost() no longer describes this text.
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

GrowingSelection::GrowingSelection(KeptListCost& list, std::vector<bool> selected)
    : list_(list),
      selected_(std::move(selected)),
      marked_(list.size(), false),
      next_(list.size() + 1),
      next_cost_(list.size()),
      first_cost_(list.size()) {
  const std::size_t n = list_.size();
  if (selected_.size() != n) throw std::invalid_argument("selection does not match the list");
  state_.first = n;
  // Walking down makes the first kept position met the last one, and leaves in state_.first the
  // smallest omitted one. With positions 0 and 2 kept of four, last is 2, kept_sum holds entry 0,
  // omitted_sum holds `,1` and `,3`, first is 1 and next_ becomes {1, 1, 3, 3, 4}.
  for (std::size_t i = n; i-- > 0;) {
    if (selected_[i]) {
      ++state_.kept;
      // The last kept entry is counted as the last only: an item counted
      // both ways would be a huge final message counted twice.
      if (state_.last) {
        state_.kept_sum += list_.entry(i, false);
      } else {
        state_.last = i;
      }
      next_[i] = i + 1;
    } else {
      state_.omitted_sum += omitted_next(i);
      state_.first = i;
      next_[i] = i;
    }
  }
  next_[n] = n;
  // With the candidate equal to the state, accept() before any cost_with() changes nothing.
  candidate_ = state_;
}

std::size_t GrowingSelection::omitted_next(std::size_t i) {
  if (!next_cost_[i]) next_cost_[i] = count("," + std::to_string(i));
  return *next_cost_[i];
}

std::size_t GrowingSelection::omitted_first(std::size_t i) {
  if (!first_cost_[i]) first_cost_[i] = count("\":[" + std::to_string(i));
  return *first_cost_[i];
}

// `i` may equal size(), whose link points to itself and stops the walk. Shortened links stay right
// because a kept position never becomes omitted again.
std::size_t GrowingSelection::next_omitted(std::size_t i) {
  // Path halving: each step links a position past the one it led to, so a
  // run of kept positions is crossed in near-constant time once walked.
  while (next_[i] != i) {
    next_[i] = next_[next_[i]];
    i = next_[i];
  }
  return i;
}

std::size_t GrowingSelection::total(const State& state) {
  const std::size_t n = list_.size();
  std::size_t tokens = 0;
  if (state.kept == 0) {
    tokens += list_.empty_list();
  } else {
    tokens += list_.opening() + state.kept_sum + list_.entry(*state.last, true);
  }
  if (state.first == n) {
    if (!none_) none_ = count("\":[]}");
    tokens += *none_;
  } else {
    if (!close_) close_ = count("]}");
    // omitted_sum counts every omitted index as `,I`, so the first one's share is exchanged for
    // `":[I`. With 1 and 3 omitted this leaves `":[1`, `,3` and `]}`.
    tokens += (state.omitted_sum - omitted_next(state.first)) + omitted_first(state.first) + *close_;
  }
  return tokens;
}

std::size_t GrowingSelection::cost() { return total(state_); }

std::size_t GrowingSelection::cost_with(const std::vector<std::size_t>& indices) {
  // Each candidate starts from the accepted state, so one that was priced but not accepted leaves
  // no trace.
  candidate_ = state_;
  adding_.clear();
  for (const std::size_t i : indices) {
    // marked_ catches a position repeated within `indices`, selected_ one that is already kept; a
    // position outside the list throws from at().
    if (selected_.at(i) || marked_[i]) continue;
    marked_[i] = true;
    adding_.push_back(i);
    ++candidate_.kept;
    if (!candidate_.last || i > *candidate_.last) candidate_.last = i;
    candidate_.omitted_sum -= omitted_next(i);
  }
  // Every entry before the new last one is followed by another.
  for (const std::size_t i : adding_) {
    if (i != *candidate_.last) candidate_.kept_sum += list_.entry(i, false);
  }
  // The old last entry was left out of kept_sum. If 1 was last and {0, 4} is added, 0 and 1 both
  // join the sum as followed entries, while total() adds 4 as the last.
  if (state_.last && *state_.last != *candidate_.last) candidate_.kept_sum += list_.entry(*state_.last, false);
  // The first omitted position skips those this candidate keeps; each of
  // them is stepped over at most once.
  std::size_t first = state_.first;
  while (first < list_.size() && marked_[first]) first = next_omitted(first + 1);
  candidate_.first = first;
  for (const std::size_t i : adding_) marked_[i] = false;
  return total(candidate_);
}

void GrowingSelection::accept() {
  for (const std::size_t i : adding_) {
    selected_[i] = true;
    // An omitted position linked to itself; now that it is kept, its link has to lead onward.
    next_[i] = i + 1;
  }
  adding_.clear();
  state_ = candidate_;
}

}  // namespace brindlecoast::service::optimizer::history_view
