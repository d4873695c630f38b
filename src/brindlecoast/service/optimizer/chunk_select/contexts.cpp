// Decision contexts: one walk over a request's conversation that records,
// for every tool output, what was known when it arrived.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/chunk_select/internal.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

// Walks a conversation once and ties the hash of each tool output text to a record of what came
// before it. Calls are kept by id so that an output finds its call's arguments and name, while
// texts feed two append-only stores, the term index and the recent log. A record shares these
// stores and notes how far they had grown, so later additions fall outside its bounds. The Context
// methods read within those bounds and find argument and recent sets from stored text when asked.
// Items must therefore be handled in conversation order.
std::size_t TermIndex::slot_of(std::string_view term) const noexcept {
  // The mask works because the table size is a power of two (64, then doubled). An empty table
  // would wrap here, so callers check for that first; the probe ends because a free slot always
  // remains.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = std::hash<std::string_view>{}(term) & mask;; s = (s + 1) & mask) {
    const std::uint32_t entry = slots_[s];
    if (entry == 0 || this->term(entry - 1) == term) return s;
  }
}

std::size_t TermIndex::add(std::string_view term) {
  if (slots_.empty()) slots_.assign(64, 0);
  std::size_t slot = slot_of(term);
  if (slots_[slot] != 0) return spans_.size();
  // With 64 slots the 33rd term triggers the growth, since 2 * 33 exceeds 64, and the table
  // becomes 128 slots.
  if (2 * (spans_.size() + 1) > slots_.size()) {
    // Half full at most, so that every probe ends soon at a free slot.
    std::vector<std::uint32_t> old(2 * slots_.size(), 0);
    old.swap(slots_);
    for (const std::uint32_t entry : old) {
      if (entry != 0) slots_[slot_of(this->term(entry - 1))] = entry;
    }
    // The slot found earlier belongs to the old table and means nothing in the new one.
    slot = slot_of(term);
  }
  // The offset must be taken before the characters are appended. After this line spans_.size() is
  // the new position plus one, which is the value the slot stores.
  spans_.emplace_back(chars_.size(), term.size());
  chars_.append(term);
  slots_[slot] = static_cast<std::uint32_t>(spans_.size());
  return spans_.size();
}

std::optional<std::size_t> TermIndex::position(std::string_view term) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t entry = slots_[slot_of(term)];
  if (entry == 0) return std::nullopt;
  return entry - 1;
}

// The index goes on growing after a record is made, so presence alone is not enough. With
// seen_bound 3, positions 0 to 2 count as seen and a term at position 3 came later.
bool Context::seen(std::string_view term) const {
  if (!index || seen_bound == 0) return false;
  const std::optional<std::size_t> at = index->position(term);
  return at && *at < seen_bound;
}

namespace {

constexpr std::size_t kRecentWindow = 10;

template <typename Part, typename Find>
Vocabulary window_union(const std::shared_ptr<const RecentLog>& log, std::size_t end, Part part, Find find) {
  Vocabulary out;
  if (!log) return out;
  // The log may hold entries newer than the record, and these must stay out; the clamp also covers
  // a bound beyond the log.
  end = std::min(end, log->size());
  // An end of 14 reads entries 4 to 13; an end of 7 reads 0 to 6.
  for (std::size_t i = end > kRecentWindow ? end - kRecentWindow : 0; i < end; ++i) {
    const RecentEntry& entry = (*log)[i];
    if (const std::shared_ptr<const Vocabulary>& set = part(entry)) {
      out.insert(set->begin(), set->end());
    } else {
      out.merge(find(std::string_view(entry.text)));
    }
  }
  return out;
}

}  // namespace

Vocabulary Context::recent_terms() const {
  return window_union(
      recent, recent_end, [](const RecentEntry& e) -> const auto& { return e.terms; },
      [](std::string_view text) { return terms(text); });
}
Vocabulary Context::recent_words() const {
  return window_union(
      recent, recent_end, [](const RecentEntry& e) -> const auto& { return e.words; },
      [](std::string_view text) { return words(text); });
}

// A given set wins over the arguments text. The text is scanned again on every call, so a caller
// that needs the set repeatedly should keep the result.
Vocabulary Context::argument_terms() const {
  if (arg_terms) return *arg_terms;
  return arguments ? terms(std::string_view(*arguments)) : Vocabulary();
}
Vocabulary Context::argument_words() const {
  if (arg_words) return *arg_words;
  return arguments ? words(std::string_view(*arguments)) : Vocabulary();
}

std::vector<std::string> Context::seen_terms() const {
  std::vector<std::string> out;
  if (!index) return out;
  for (std::size_t i = 0; i < seen_bound && i < index->size(); ++i) out.emplace_back(index->term(i));
  return out;
}

namespace {

using core::Json;
using core::JsonObject;

// Nesting that the walk follows into content and serialises in call inputs.
constexpr std::size_t kMaxDepth = 500;
// Limits, in code points, the text kept for the latest query and for each recent entry. The index
// of seen terms takes texts whole.
constexpr std::size_t kMaxChars = 4000;
// The key of a call without an id; no text and no codec key starts with it.
const std::string kAbsentId = "\xFE";

// Depth 500 still passes and 501 throws, which bounds the recursion of the functions that call
// this at each level.
void check_depth(std::size_t depth) {
  if (depth > kMaxDepth) throw core::RecursionExhausted("content nested too deeply");
}

const Json* member(const Json& object, std::string_view key) { return object.is_object() ? object.find(key) : nullptr; }

// The type of a block, empty when it has none that is a text.
std::string_view type_of(const Json& block) {
  const Json* t = member(block, "type");
  return t != nullptr && t->is_string() ? std::string_view(t->as_string()) : std::string_view();
}

// The result views the given text, so callers copy it before that text is moved or freed.
std::string_view first_chars(std::string_view text) { return core::text::slice(text, 0, kMaxChars); }

// Array elements that are not objects are skipped without a separator, but an object with neither
// text nor content still adds its line feed: texts "a" and "b" around an empty object give "a", an
// empty line and "b".
std::string text_of(const Json& value, std::size_t depth = 0) {
  check_depth(depth);
  if (value.is_string()) return value.as_string();
  if (!value.is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& element : value.as_array()) {
    if (!element.is_object()) continue;
    if (!first) out += '\n';
    first = false;
    const Json* text = element.find("text");
    if (text != nullptr && text->is_string()) {
      out += text->as_string();
    } else if (const Json* content = element.find("content")) {
      out += text_of(*content, depth + 1);
    }
  }
  return out;
}

// The texts of an output, as held in the body (which outlives the walk).
void output_strings(const Json& value, std::vector<const std::string*>& out, std::size_t depth = 0) {
  check_depth(depth);
  if (value.is_string()) {
    out.push_back(&value.as_string());
    return;
  }
  if (!value.is_array()) return;
  for (const Json& element : value.as_array()) {
    if (!element.is_object()) continue;
    const Json* text = element.find("text");
    if (text != nullptr && text->is_string()) {
      out.push_back(&text->as_string());
    } else if (const Json* content = element.find("content"); content != nullptr && !content->is_null()) {
      output_strings(*content, out, depth + 1);
    }
  }
}

// An absent output gives an empty list, for which record() makes no record.
std::vector<const std::string*> output_strings(const Json* value) {
  std::vector<const std::string*> out;
  if (value != nullptr) output_strings(*value, out);
  return out;
}

// The text of a block that must carry one: absent is empty, anything but a
// text fails the walk.
std::string block_text(const Json& block) {
  const Json* text = block.find("text");
  if (text == nullptr) return {};
  if (!text->is_string()) throw core::WrongType("a text block's text must be a text");
  return text->as_string();
}

// The texts of text blocks, joined by line feeds.
std::string joined_texts(const std::vector<const Json*>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    out += block_text(*blocks[i]);
  }
  return out;
}

// A double the way Python shows a float.
std::string float_form(double d) {
  // NaN and the infinities get Python's spellings here, before the general formatter is reached.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return core::format_double(d);
}

// Python's str() of a JSON value as json.loads gives it; repr() inside
// containers.
void display(const Json& value, std::string& out, bool top, std::size_t depth) {
  check_depth(depth);
  switch (value.kind()) {
    case Json::Kind::Null:
      out += "None";
      return;
    case Json::Kind::Bool:
      out += value.as_bool() ? "True" : "False";
      return;
    case Json::Kind::Int:
      out += std::to_string(value.as_int());
      return;
    case Json::Kind::BigInt:
      out += value.as_bigint().decimal();
      return;
    case Json::Kind::Number:
    case Json::Kind::Double:
      out += float_form(value.to_double());
      return;
    case Json::Kind::String:
      // Only the outermost text is shown bare; one inside a list or object is quoted, as str() of
      // a Python container does.
      if (top) {
        out += value.as_string();
      } else {
        core::pyrepr::append_quoted(out, value.as_string());
      }
      return;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        display(element, out, false, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        core::pyrepr::append_quoted(out, key);
        out += ": ";
        display(element, out, false, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

// The arguments text of a call: a text as it is, any other non-empty value
// shown as Python shows it, an empty value (or none) as the empty text.
std::string arguments_text(const Json* value) {
  if (!core::truthy(value)) return {};
  if (value->is_string()) return value->as_string();
  std::string out;
  display(*value, out, true, 0);
  return out;
}

// Numbers as json.loads reads them (lexemes with a fraction or exponent as
// floats), for a serialisation that matches json.dumps.
Json as_loaded(const Json& value, std::size_t depth) {
  check_depth(depth);
  switch (value.kind()) {
    case Json::Kind::Number:
      // A lexeme such as 1.50 becomes the double 1.5, so it is serialised by value and not as it
      // was spelled.
      return Json(value.to_double());
    case Json::Kind::Array: {
      core::JsonArray out;
      out.reserve(value.size());
      for (const Json& element : value.as_array()) out.push_back(as_loaded(element, depth + 1));
      return Json(std::move(out));
    }
    case Json::Kind::Object: {
      JsonObject out;
      out.reserve(value.size());
      for (const auto& [key, element] : value.as_object()) out.insert(key, as_loaded(element, depth + 1));
      return Json(std::move(out));
    }
    default:
      return value;
  }
}

// Whether a value holds a number lexeme that json.loads reads as a float.
bool has_lexeme(const Json& value, std::size_t depth) {
  check_depth(depth);
  switch (value.kind()) {
    case Json::Kind::Number:
      return true;
    case Json::Kind::Array:
      for (const Json& element : value.as_array()) {
        if (has_lexeme(element, depth + 1)) return true;
      }
      return false;
    case Json::Kind::Object:
      for (const auto& [key, element] : value.as_object()) {
        if (has_lexeme(element, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

// json.dumps(input, sort_keys=True): ", " and ": ", ASCII only.
std::string input_text(const Json* input) {
  // An absent input reads as json.dumps(None) would give it, so the call still has an arguments
  // text.
  if (input == nullptr) return "null";
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.sort_keys = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.allow_nan = true;
  // Most inputs hold only texts and whole numbers: they need no copy.
  if (!has_lexeme(*input, 0)) return core::dumps(*input, options);
  return core::dumps(as_loaded(*input, 0), options);
}

// Calls without a usable id share one key, so an output without one is paired with the latest such
// call.
std::string id_key(const Json* id) {
  std::optional<std::string> key = standalone::codec::call_id_key(id);
  return key ? *std::move(key) : kAbsentId;
}

using Set = std::shared_ptr<const Vocabulary>;

// Most sets of a conversation are empty; they share one.
Set share(Vocabulary v) {
  static const Set empty = std::make_shared<const Vocabulary>();
  if (v.empty()) return empty;
  return std::make_shared<const Vocabulary>(std::move(v));
}

// Holds the state of one pass. The index, the recent log and the records have shared ownership
// because the returned contexts go on using them after the walk is gone.
class Walk {
 public:
  Contexts run(const core::JsonArray& items) {
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      step(item.as_object());
    }
    // Moves the map out, so a Walk serves a single run.
    return std::move(map_);
  }

 private:
  struct Call {
    std::shared_ptr<const std::string> arguments;
    std::optional<std::string> name;
  };

  void step(const JsonObject& item) {
    // The three members every item is asked for, in one pass over it.
    const Json* type = nullptr;
    const Json* role = nullptr;
    const Json* content = nullptr;
    for (const auto& [key, value] : item) {
      if (type == nullptr && key == "type") {
        type = &value;
      } else if (role == nullptr && key == "role") {
        role = &value;
      } else if (content == nullptr && key == "content") {
        content = &value;
      }
    }
    const auto type_is = [&](std::string_view t) { return type != nullptr && type->is_string() && type->as_string() == t; };
    const auto role_is = [&](std::string_view r) { return role != nullptr && role->is_string() && role->as_string() == r; };
    // The type is tested before the role, so an item that has both a known call type and a role is
    // handled by its type.
    if (type_is("function_call") || type_is("custom_tool_call")) {
      const Json* arguments = item.find("arguments");
      // The input member is read when arguments is missing or empty.
      std::string text = core::truthy(arguments) ? arguments_text(arguments) : arguments_text(item.find("input"));
      register_call(item.find("call_id"), item.find("name"), std::move(text));
    } else if (type_is("function_call_output") || type_is("custom_tool_call_output")) {
      record(item.find("call_id"), output_strings(item.find("output")));
    } else if (role_is("tool")) {
      record(item.find("tool_call_id"), output_strings(content));
    } else if (role_is("assistant")) {
      assistant(item, content);
    } else if (role_is("user")) {
      user(content);
    } else if (role_is("system") || role_is("developer")) {
      // Instructions count as seen terms, but they become neither the query nor recent activity.
      add_seen(content != nullptr ? text_of(*content) : std::string());
    }
  }

  void assistant(const JsonObject& item, const Json* content) {
    const Json* calls = item.find("tool_calls");
    if (core::truthy(calls)) {
      // A non-zero number or true fails the walk; other non-empty values that are not lists, such
      // as a text, are passed over.
      if (calls->is_number() || calls->is_bool()) throw core::WrongType("tool_calls must be a list");
      if (calls->is_array()) {
        for (const Json& entry : calls->as_array()) {
          const Json* function = member(entry, "function");
          // An entry that is not an object gives a null function too, so entry.find() below is
          // reached for objects only.
          if (function == nullptr || !function->is_object()) continue;
          register_call(entry.find("id"), function->find("name"), arguments_text(function->find("arguments")));
        }
      }
    }
    const bool blocks = content != nullptr && content->is_array();
    std::vector<const Json*> texts;
    if (blocks) {
      // One look at each block's type; its calls are registered before any
      // text block is read.
      for (const Json& block : content->as_array()) {
        const std::string_view type = type_of(block);
        if (type == "tool_use") {
          // Inputs are serialised with sorted keys, so two inputs that differ only in key order
          // give the same arguments text.
          register_call(block.find("id"), block.find("name"), input_text(block.find("input")));
        } else if (type == "text" || type == "output_text") {
          texts.push_back(&block);
        }
      }
    }
    std::string text;
    if (blocks) {
      text = joined_texts(texts);
    } else if (content != nullptr) {
      text = text_of(*content);
    }
    // An empty text must not enter the recent log, where it would use up one of the ten places in
    // the window. Calls differ: register_call() adds an entry even for empty arguments.
    if (!text.empty()) {
      add_seen(text);
      push_recent(first_chars(text));
    }
  }

  void user(const Json* content) {
    const bool blocks = content != nullptr && content->is_array();
    std::vector<const Json*> texts;
    if (blocks) {
      for (const Json& block : content->as_array()) {
        const std::string_view type = type_of(block);
        if (type == "tool_result") {
          // Recorded at once, before this message's own text is read: a result therefore sees the
          // previous query, even when a text block stands ahead of it in the same message.
          record(block.find("tool_use_id"), output_strings(block.find("content")));
        } else if (type == "text" || type == "input_text") {
          texts.push_back(&block);
        }
      }
    }
    std::string text;
    if (content != nullptr && content->is_string()) {
      text = content->as_string();
    } else if (blocks) {
      text = joined_texts(texts);
    }
    if (!core::pychars::is_blank(text)) {
      const std::string_view stripped_left = left_trimmed(text);
      // A text that opens with '<' after any white space leaves the earlier query in force, though
      // its terms still count as seen.
      if (stripped_left.empty() || stripped_left.front() != '<') {
        query_ = std::string(first_chars(text));
        // Both sets belong to the old query and are reset together, because record() tests
        // q_terms_ alone before it rebuilds the pair.
        q_terms_.reset();
        q_words_.reset();
      }
    }
    add_seen(text);
  }

  static std::string_view left_trimmed(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      // next() moves this offset past one code point; pos follows only when that was white space,
      // so the cut never falls inside a character.
      std::size_t next = pos;
      if (!core::pychars::is_space(core::text::next(text, next))) break;
      pos = next;
    }
    return text.substr(pos);
  }

  void register_call(const Json* id, const Json* name, std::string arguments) {
    const std::string key = id_key(id);
    Call call;
    call.name = name != nullptr && name->is_string() ? std::optional<std::string>(name->as_string()) : std::nullopt;
    // The terms and the recent entry are taken here because the text is moved away below.
    add_seen(arguments);
    push_recent(first_chars(arguments));
    call.arguments = std::make_shared<const std::string>(std::move(arguments));
    // A repeated id replaces the earlier call. Records already made are unaffected, as they hold
    // their own share of the arguments and a copy of the name.
    calls_[key] = std::move(call);
  }

  // Only the text is stored; its sets are found when a context asks for its recent terms or words.
  void push_recent(std::string_view text) { recent_->push_back({nullptr, nullptr, std::string(text)}); }

  void add_seen(const std::string& text) {
    detail::for_each_term(text, [this](std::string_view term) { index_->add(term); });
  }

  void record(const Json* id, const std::vector<const std::string*>& strings) {
    if (strings.empty()) return;
    // The pointer stays valid as more records come, since appending to a deque does not move its
    // elements.
    Context* ctx = &records_->emplace_back();
    ctx->index = index_;
    // Taken before the output's own terms are added at the end. If the index holds 120 terms, the
    // bound is 120, and terms this output introduces at position 120 onwards are new to it but
    // seen by the next output.
    ctx->seen_bound = index_->size();
    // The sets are built at the first output after a query change and shared by the outputs that
    // follow until the next one.
    if (!q_terms_) {
      q_terms_ = share(terms(std::string_view(query_)));
      q_words_ = share(words(std::string_view(query_)));
    }
    ctx->q_terms = q_terms_;
    ctx->q_words = q_words_;
    const auto call = calls_.find(id_key(id));
    if (call != calls_.end()) {
      ctx->arguments = call->second.arguments;
      ctx->tool = call->second.name;
    }
    ctx->recent = recent_;
    // A call registered before its output is among these entries, so its arguments can count as
    // recent activity as well.
    ctx->recent_end = recent_->size();
    // Shares the ownership of every record of the walk.
    const std::shared_ptr<const Context> shared(records_, ctx);
    // The first record of a text wins: when the same output text arrives again later, its key
    // keeps the earlier context.
    for (const std::string* text : strings) {
      // The key of the text's bytes as held, an unpaired surrogate included:
      // the key the engine looks the text up by.
      map_.try_emplace(core::sha256_hex(*text), shared);
    }
    // Kept as a separate, last step so that the terms of an output do not count as seen before it.
    for (const std::string* text : strings) add_seen(*text);
  }

  std::shared_ptr<TermIndex> index_ = std::make_shared<TermIndex>();
  std::string query_;
  Set q_terms_, q_words_;
  std::shared_ptr<RecentLog> recent_ = std::make_shared<RecentLog>();
  std::unordered_map<std::string, Call> calls_;
  // The records, in one block list: a map entry keeps them all alive, so
  // they are neither made nor freed one by one.
  std::shared_ptr<std::deque<Context>> records_ = std::make_shared<std::deque<Context>>();
  Contexts map_;
};

core::Json sorted_list(const std::shared_ptr<const Vocabulary>& set) {
  std::vector<std::string> items;
  // A missing set gives an empty list. Sorting gives a stable result, since the set's own order is
  // unspecified.
  if (set) items.assign(set->begin(), set->end());
  std::sort(items.begin(), items.end());
  core::JsonArray out;
  for (std::string& item : items) out.emplace_back(std::move(item));
  return Json(std::move(out));
}

}  // namespace

Contexts contexts(const core::Json& body) {
  if (!body.is_object()) return {};
  const Json* items = body.find("input");
  // An "input" that is a list is used even when empty; "messages" is tried only when "input" is
  // absent or not a list.
  if (items == nullptr || !items->is_array()) items = body.find("messages");
  if (items == nullptr || !items->is_array()) return {};
  return Walk().run(items->as_array());
}

core::Json context_json(const Context& context) {
  JsonObject out;
  std::vector<std::string> seen = context.seen_terms();
  // Sorted for output, so the order in which the terms appeared is not kept here.
  std::sort(seen.begin(), seen.end());
  core::JsonArray seen_list;
  for (std::string& term : seen) seen_list.emplace_back(std::move(term));
  out.set("seen", Json(std::move(seen_list)));
  out.set("q_terms", sorted_list(context.q_terms));
  out.set("q_words", sorted_list(context.q_words));
  // The argument and recent sets go through the accessors, because a record from the walk holds
  // the text and not the sets.
  out.set("arg_terms", sorted_list(std::make_shared<const Vocabulary>(context.argument_terms())));
  out.set("arg_words", sorted_list(std::make_shared<const Vocabulary>(context.argument_words())));
  out.set("recent_terms", sorted_list(std::make_shared<const Vocabulary>(context.recent_terms())));
  out.set("recent_words", sorted_list(std::make_shared<const Vocabulary>(context.recent_words())));
  if (context.tool) out.set("tool", Json(*context.tool));
  return Json(std::move(out));
}

}  // namespace brindlecoast::service::optimizer::chunk_select
