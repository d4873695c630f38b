#include "pelmora_shell/benchmark/evidence.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "pelmora_shell/benchmark/transcripts.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;

namespace {

// A term as the look-ahead keeps the tools' terms: they are only ever
// tested for, and they are most of a session's terms, so each is held as
// its 64-bit hash (a collision, about one in 2^64 per pair, would take an
// agent's term for a tool's).
std::uint64_t term_hash(std::string_view term) { return std::hash<std::string_view>{}(term); }

// The tools' terms of one request: their hashes, sorted, each once.
using Supplied = std::vector<std::uint64_t>;

}  // namespace

struct _Needed::Shared {
  // (produced, supplied) per request, from request `first` on.
  std::deque<std::pair<Terms, Supplied>> per;
  std::size_t first = 0;
  std::size_t span = FUTURE_REQUESTS;
  std::size_t computed = 0;
};

namespace {

// A value as Python's default JSON writer puts it: ", " and ": ", every
// character outside ASCII as \u escapes, NaN written as NaN, members in their
// stored order. The agents' words are read in that form, so their terms are
// the ones a term search over it finds.
std::string default_json(const Json& value) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.allow_nan = true;
  return core::dumps(value, options);
}


const Json* member(const Json& object, std::string_view name) {
  return object.is_object() ? object.as_object().find(name) : nullptr;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// Python's truth of a JSON value.
bool true_value(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) return !value->as_string().empty();
  if (value->is_array()) return !value->as_array().empty();
  if (value->is_object()) return !value->as_object().empty();
  return !value->is_number() || value->to_double() != 0.0;
}

std::string text_or_dumps(const Json& value) { return value.is_string() ? value.as_string() : default_json(value); }

void claude_texts(const Json& item, std::vector<std::string>& produced, std::vector<std::string>& outputs) {
  const Json* content = member(item, "content");
  if (content == nullptr || !content->is_array()) return;
  const bool assistant = is_text(member(item, "role"), "assistant");
  for (const Json& block : content->as_array()) {
    const Json* type = member(block, "type");
    if (assistant && is_text(type, "text")) {
      const Json* text = member(block, "text");
      produced.push_back(true_value(text) && text->is_string() ? text->as_string() : std::string());
    } else if (assistant && is_text(type, "tool_use")) {
      const Json* input = member(block, "input");
      produced.push_back(default_json(input ? *input : Json()));
    } else if (is_text(type, "tool_result")) {
      const Json* output = member(block, "content");
      outputs.push_back(output ? text_or_dumps(*output) : default_json(Json()));
    }
  }
}

void codex_texts(const Json& item, std::vector<std::string>& produced, std::vector<std::string>& outputs) {
  const Json* type = member(item, "type");
  if (is_text(type, "function_call") || is_text(type, "custom_tool_call")) {
    const Json* arguments = member(item, "arguments");
    const Json* input = member(item, "input");
    // Rollouts carry text in both; anything else is written as JSON.
    if (true_value(arguments)) produced.push_back(text_or_dumps(*arguments));
    else if (true_value(input)) produced.push_back(text_or_dumps(*input));
    else produced.emplace_back();
  } else if (is_text(type, "message") && is_text(member(item, "role"), "assistant")) {
    const Json* content = member(item, "content");
    produced.push_back(default_json(content ? *content : Json()));
  } else if (is_text(type, "function_call_output") || is_text(type, "custom_tool_call_output")) {
    const Json* output = member(item, "output");
    outputs.push_back(default_json(output ? *output : Json()));
  }
}

bool same(const std::shared_ptr<const Json>& a, const std::shared_ptr<const Json>& b) {
  return a == b || *a == *b;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> _delta_texts(
    const std::vector<std::shared_ptr<const Json>>& items, std::string_view agent) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& item : items) {
    if (!item || !item->is_object()) continue;
    if (reads_claude_code(agent)) claude_texts(*item, out.first, out.second);
    else codex_texts(*item, out.first, out.second);
  }
  return out;
}

const Terms& _Needed::get() const {
  if (!value_) {
    const Shared& shared = *shared_;
    Terms used;
    const std::size_t from = std::max(index_ + 1, shared.first);
    const std::size_t last = std::min(shared.first + shared.per.size(), index_ + 1 + shared.span);
    for (std::size_t j = from; j < last; ++j) {
      const auto& produced = shared.per[j - shared.first].first;
      used.insert(produced.begin(), produced.end());
    }
    // The tools' terms are looked up where they are rather than gathered
    // into one more set: the agent's own are few, the outputs' many.
    const auto supplied = [&](const std::string& term) {
      const std::uint64_t hash = term_hash(term);
      for (std::size_t j = from; j < last; ++j) {
        const Supplied& terms = shared.per[j - shared.first].second;
        if (std::binary_search(terms.begin(), terms.end(), hash)) return true;
      }
      return false;
    };
    for (auto it = used.begin(); it != used.end();) {
      it = supplied(*it) ? used.erase(it) : std::next(it);
    }
    value_ = std::move(used);
    ++shared_->computed;
  }
  return *value_;
}

Terms _Needed::operator&(const Terms& other) const {
  const Terms& mine = get();
  Terms out;
  const Terms& small = mine.size() <= other.size() ? mine : other;
  const Terms& large = mine.size() <= other.size() ? other : mine;
  for (const std::string& term : small)
    if (large.contains(term)) out.insert(term);
  return out;
}

std::size_t FutureTerms::computed() const { return shared_ ? shared_->computed : 0; }

namespace {

TermFunction term_function(const TermFunction& terms) {
  if (terms) return terms;
  return [](std::string_view text) { return brindlecoast::service::optimizer::chunk_select::terms(text); };
}

// The terms of what a request appended to the one before (`prev_size`
// items ending with `prev_last`; nothing before the first request): the
// agent's own and the tools'. A history that did not grow from the one
// before appended nothing.
std::pair<Terms, Supplied> appended_terms(const std::vector<std::shared_ptr<const Json>>& items, bool first,
                                          std::size_t prev_size, const std::shared_ptr<const Json>& prev_last,
                                          std::string_view agent, const TermFunction& term_of) {
  std::vector<std::shared_ptr<const Json>> delta;
  if (!first && items.size() >= prev_size && (prev_size == 0 || same(items[prev_size - 1], prev_last))) {
    delta.assign(items.begin() + static_cast<std::ptrdiff_t>(prev_size), items.end());
  }
  auto [produced, outputs] = _delta_texts(delta, agent);
  std::pair<Terms, Supplied> pair;
  for (const std::string& text : produced) pair.first.merge(term_of(text));
  for (const std::string& text : outputs) {
    for (const std::string& term : term_of(text)) pair.second.push_back(term_hash(term));
  }
  std::sort(pair.second.begin(), pair.second.end());
  pair.second.erase(std::unique(pair.second.begin(), pair.second.end()), pair.second.end());
  pair.second.shrink_to_fit();
  return pair;
}

}  // namespace

FutureStream::FutureStream(std::string agent, std::optional<std::size_t> window, const TermFunction& terms)
    : shared_(std::make_shared<_Needed::Shared>()), agent_(std::move(agent)), terms_(term_function(terms)) {
  if (window && *window != 0) shared_->span = *window;
}

void FutureStream::add(const Recorded& request) {
  shared_->per.push_back(appended_terms(request.items, !any_, prev_size_, prev_last_, agent_, terms_));
  any_ = true;
  prev_size_ = request.items.size();
  prev_last_ = request.items.empty() ? nullptr : request.items.back();
  entries_.push_back(_Needed(shared_, first_entry_ + entries_.size()));
}

std::size_t FutureStream::span() const { return shared_->span; }

const _Needed& FutureStream::operator[](std::size_t i) const { return entries_.at(i - first_entry_); }

void FutureStream::forget(std::size_t i) {
  while (!entries_.empty() && first_entry_ <= i) {
    entries_.pop_front();
    ++first_entry_;
  }
  // Entry i + 1 reads the pairs after it.
  while (!shared_->per.empty() && shared_->first <= i + 1) {
    shared_->per.pop_front();
    ++shared_->first;
  }
}

std::size_t FutureStream::computed() const { return shared_->computed; }

FutureTerms future_terms(const std::vector<Recorded>& requests, const TermFunction& terms,
                         std::optional<std::size_t> window) {
  const TermFunction term_of = term_function(terms);
  auto shared = std::make_shared<_Needed::Shared>();
  const std::string agent = requests.empty() ? std::string("claude") : requests.front().agent;
  const Recorded* prev = nullptr;
  for (const Recorded& request : requests) {
    shared->per.push_back(appended_terms(request.items, prev == nullptr, prev ? prev->items.size() : 0,
                                         prev && !prev->items.empty() ? prev->items.back() : nullptr, agent, term_of));
    prev = &request;
  }
  if (window && *window != 0) shared->span = *window;
  FutureTerms out;
  out.shared_ = shared;
  out.entries_.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) out.entries_.push_back(_Needed(shared, i));
  return out;
}

}  // namespace pelmora_shell::benchmark
