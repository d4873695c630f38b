#pragma once
// The evidence an agent relied on: for each recorded request, the
// identifier-shaped terms the agent itself wrote in the following requests
// that no tool output in that window also supplied. When the replay has hidden
// a tool output behind a handle, a fetch is charged only if the hidden text
// holds one of those terms: the agent must have got it from somewhere.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"

namespace pelmora_shell::benchmark {

using Terms = std::unordered_set<std::string>;
using TermFunction = std::function<Terms(std::string_view)>;

inline constexpr std::size_t FUTURE_REQUESTS = 30;

// What the agent produced and what tools returned in the items a request
// appended: (produced texts, tool outputs), in item order.
std::pair<std::vector<std::string>, std::vector<std::string>> _delta_texts(
    const std::vector<std::shared_ptr<const brindlecoast::core::Json>>& items, std::string_view agent);

class FutureTerms;
class FutureStream;

// One request's future terms, computed at its first use and kept.
class _Needed {
 public:
  struct Shared;  // the session's term pairs and window, shared by its entries
  const Terms& get() const;
  explicit operator bool() const { return !get().empty(); }
  // The terms of `other` that are in this entry.
  Terms operator&(const Terms& other) const;
  std::size_t size() const { return get().size(); }

 private:
  friend FutureTerms future_terms(const std::vector<Recorded>&, const TermFunction&, std::optional<std::size_t>);
  friend class FutureStream;
  _Needed(std::shared_ptr<Shared> shared, std::size_t index) : shared_(std::move(shared)), index_(index) {}
  std::shared_ptr<Shared> shared_;
  std::size_t index_;
  mutable std::optional<Terms> value_;
};

// Every request's entry; the term pairs are computed up front, no entry is.
class FutureTerms {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const _Needed& operator[](std::size_t i) const { return entries_.at(i); }
  std::vector<_Needed>::const_iterator begin() const { return entries_.begin(); }
  std::vector<_Needed>::const_iterator end() const { return entries_.end(); }
  // How many entries have been computed so far.
  std::size_t computed() const;

 private:
  friend FutureTerms future_terms(const std::vector<Recorded>&, const TermFunction&, std::optional<std::size_t>);
  std::shared_ptr<_Needed::Shared> shared_;
  std::vector<_Needed> entries_;
};

// The same entries for a session whose requests arrive one at a time, so
// that no more than the look-ahead of requests is ever held: each request
// is added as it is read; the entry of request i is asked for once `span()`
// more requests were added or the session ended, and forget(i) drops what
// only entries up to i could need.
class FutureStream {
 public:
  // `agent`: the session's (the first request's); `window` and `terms` as
  // for future_terms.
  explicit FutureStream(std::string agent, std::optional<std::size_t> window = std::nullopt,
                        const TermFunction& terms = {});
  void add(const Recorded& request);
  std::size_t span() const;
  const _Needed& operator[](std::size_t i) const;
  void forget(std::size_t i);
  std::size_t computed() const;

 private:
  std::shared_ptr<_Needed::Shared> shared_;
  std::string agent_;
  TermFunction terms_;
  std::deque<_Needed> entries_;
  std::size_t first_entry_ = 0;
  std::size_t prev_size_ = 0;
  std::shared_ptr<const brindlecoast::core::Json> prev_last_;
  bool any_ = false;
};

// `window` nothing or 0: FUTURE_REQUESTS following requests. `terms`
// nothing: the chunk selection's identifier-shaped terms.
FutureTerms future_terms(const std::vector<Recorded>& requests, const TermFunction& terms = {},
                         std::optional<std::size_t> window = std::nullopt);

}  // namespace pelmora_shell::benchmark
