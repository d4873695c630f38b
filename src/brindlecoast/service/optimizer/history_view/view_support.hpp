#pragma once
// What the evidence views share: the checks of their integer arguments and
// of texts that a digest or a byte limit encodes, and the token cost of a
// view record.
//
// The token cost of a view record while its budget loop grows the kept set,
// without rendering and counting the whole record for every candidate.
//
// The views' records have one shape: a head, then a list of kept entries
// `{"source_index":I,"<member>":<item>}` in ascending position, then the
// rest of the record, which begins with one more key:
//
//   HEAD [{"source_index":0,"message":{...}},{"source_index":3,...}],"omitted_indices":[1,2]}
//
// The text is cut where the tokenizer's pieces must end whatever came
// before (between an ASCII letter or digit and a following ASCII character
// that is none of a letter, a digit and an apostrophe; see
// tokenizer/split_block.hpp): after each `source_index`, after each index's
// digits and after the key that follows the list. The tokens of the whole
// text are then the sum of the tokens of the stretches between cuts, each
// counted as a text of its own. Every stretch that belongs to one entry is
// counted once per call and remembered, so a candidate costs its entries'
// sums and the count of the changed tail: equal, token for token, to
// counting the whole record.
//
// One object serves one call on one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::history_view {

// Whether `value` is an integer (never a truth value, never a number with a
// fraction or exponent, even one that equals a whole number) within
// [low, high].
bool integer_within(const core::Json& value, std::int64_t low, std::int64_t high) noexcept;

// The UTF-8 size of `text`; DecodeError "surrogates not allowed" when it
// holds a lone surrogate, which has no UTF-8 form to count or digest.
std::size_t utf8_size(std::string_view text);

// SHA-256 of the UTF-8 bytes of `text` in lower-case hexadecimal, refusing a
// lone surrogate as utf8_size does.
std::string utf8_sha256(std::string_view text);

// The dumps text of each of `items`, in order, and in `whole` that of the
// array they make: what each view digests and what its costs are built on.
std::vector<std::string> item_texts(const core::JsonArray& items, std::string& whole);

class KeptListCost {
 public:
  // `head`: the record's text up to and including the list's "["; `member`:
  // the entry's second key ("message", "evidence"); `items`: the dumps text
  // of every item that can be kept, by position; `next_key`: the key that
  // follows the list ("omitted_indices", "omitted").
  KeptListCost(std::string head, std::string_view member, std::vector<std::string> items, std::string_view next_key);

  // Tokens of the whole record for the kept positions (ascending, no
  // repeats) when the text after `next_key` is `rest` (from its closing
  // quotation mark to the end of the record).
  std::size_t cost(const std::vector<std::size_t>& kept, std::string_view rest);

  // The record's text for the same arguments: what cost() counts.
  std::string render(const std::vector<std::size_t>& kept, std::string_view rest) const;

  // The stretches cost() sums, for a caller that keeps a growing list's sum
  // itself: the head up to the first entry's index; the head of an empty
  // list up to `next_key`; and entry `i` from its index on, followed by
  // another entry or, when `last`, by the list's end and `next_key`.
  std::size_t opening();
  std::size_t empty_list();
  std::size_t entry(std::size_t i, bool last);

  std::size_t size() const noexcept { return items_.size(); }

 private:
  struct Entry {
    std::optional<std::size_t> index;      // `":I`
    std::optional<std::size_t> followed;   // `,"member":ITEM},{"source_index`
    std::optional<std::size_t> last;       // `,"member":ITEM}],"next_key`
  };
  std::size_t entry_index(std::size_t i);
  std::size_t entry_followed(std::size_t i);
  std::size_t entry_last(std::size_t i);

  std::string head_;
  std::string member_;
  std::vector<std::string> items_;
  std::string next_key_;
  std::optional<std::size_t> head_open_;   // HEAD{"source_index
  std::optional<std::size_t> head_empty_;  // HEAD],"next_key
  std::vector<Entry> entries_;
};

// The history record's cost while its budget loop grows the kept set a
// group at a time, in time proportional to the group rather than to the
// whole record: the sums of the kept list's entries and of the omitted
// list's indices are kept up to date, so a candidate adds the stretches of
// the entries it keeps and takes theirs out of the omitted list.
//
// The rest of the record, `":[I,J,K]}` after "omitted_indices", is cut after
// each index's digits (a digit before a comma or a bracket: a cut of the
// kind KeptListCost uses), so its tokens are those of `":[I` for the first
// index, of `,J` for each further one and of `]}`; each stretch is counted
// once per call and remembered. Like KeptListCost, one object serves one
// call on one thread.
class GrowingSelection {
 public:
  // `selected`, by position over `list`'s items: what is kept from the
  // start. `list` must outlive this object, which adds to its memo.
  GrowingSelection(KeptListCost& list, std::vector<bool> selected);

  // Tokens of the whole record for the kept set.
  std::size_t cost();

  // Tokens of the whole record if `indices` (positions, in any order; any
  // already kept count once) were kept as well; accept() then keeps them.
  std::size_t cost_with(const std::vector<std::size_t>& indices);
  void accept();

  const std::vector<bool>& selected() const noexcept { return selected_; }

 private:
  struct State {
    std::size_t kept = 0;         // how many entries are kept
    std::size_t kept_sum = 0;     // entry(i, false) over the kept but the last
    std::optional<std::size_t> last;  // the last kept position
    std::size_t omitted_sum = 0;  // `,I` over the omitted
    std::size_t first = 0;        // the first omitted position; size() when none
  };
  std::size_t omitted_next(std::size_t i);
  std::size_t omitted_first(std::size_t i);
  std::size_t total(const State& state);
  // The first omitted position at or after `i` (size() when none).
  std::size_t next_omitted(std::size_t i);

  KeptListCost& list_;
  std::vector<bool> selected_;
  State state_;
  State candidate_;
  std::vector<std::size_t> adding_;
  std::vector<bool> marked_;
  // Each position's link towards the next omitted one (its own when it is
  // omitted); size() ends the chain.
  std::vector<std::size_t> next_;
  std::vector<std::optional<std::size_t>> next_cost_;
  std::vector<std::optional<std::size_t>> first_cost_;
  std::optional<std::size_t> close_;  // `]}`
  std::optional<std::size_t> none_;   // `":[]}`
};

}  // namespace brindlecoast::service::optimizer::history_view
