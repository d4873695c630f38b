#include "brindlecoast/service/patterns.hpp"

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::patterns {

using core::InvalidValue;
using core::Json;
using core::JsonObject;
namespace support = tuning_support;

namespace {

enum class TableKind { Pattern, List, Map };

// The table keys with their kinds, in the member order of conservative().
struct TableKey {
  std::string_view name;
  TableKind kind;
};
constexpr TableKey kTables[] = {
    {"guidance", TableKind::Map},          {"effort_steps", TableKind::Map},
    {"elision_languages", TableKind::Map}, {"row_shape", TableKind::Pattern},
    {"computed_answer", TableKind::Pattern}, {"code", TableKind::Pattern},
    {"prose_constraint", TableKind::Pattern}, {"read_hints", TableKind::List},
    {"edit_hints", TableKind::List},       {"path_keys", TableKind::List},
    {"vision_protected", TableKind::List},
};

const TableKey* find_table(std::string_view name) {
  for (const TableKey& key : kTables) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

constexpr core::RegexFlags kCaseless{.caseless = true};

std::size_t chars(const std::string& s) { return core::text::length(s); }

void check_pattern(const std::string& name, const Json& value) {
  if (!value.is_string()) throw InvalidValue(name + " must be a string");
  if (chars(value.as_string()) > MAX_PATTERN_CHARS) {
    throw InvalidValue(name + " exceeds " + std::to_string(MAX_PATTERN_CHARS) + " characters");
  }
  if (auto error = core::Regex::compile_error(value.as_string(), kCaseless)) {
    throw InvalidValue(name + " is not a valid regular expression: " + *error);
  }
}

void check_list(const std::string& name, const Json& value) {
  if (!value.is_array() || value.size() > MAX_LIST_ITEMS) {
    throw InvalidValue(name + " must be a list of at most " + std::to_string(MAX_LIST_ITEMS) + " items");
  }
  for (const Json& item : value.as_array()) {
    if (!item.is_string() || item.as_string().empty() || chars(item.as_string()) > MAX_ITEM_CHARS) {
      throw InvalidValue(name + " items must be non-empty strings under " + std::to_string(MAX_ITEM_CHARS) +
                         " chars");
    }
  }
}

void check_map(const std::string& name, const Json& value) {
  if (!value.is_object() || value.size() > MAX_LIST_ITEMS) {
    throw InvalidValue(name + " must be an object of at most " + std::to_string(MAX_LIST_ITEMS) + " entries");
  }
  for (const auto& [key, entry] : value.as_object()) {
    if (!entry.is_string()) throw InvalidValue(name + " must map strings to strings");
    if (chars(key) > MAX_ITEM_CHARS || chars(entry.as_string()) > MAX_PATTERN_CHARS) {
      throw InvalidValue(name + " entries are too long");
    }
  }
}

Json strings(std::initializer_list<const char*> items) {
  core::JsonArray out;
  for (const char* item : items) out.emplace_back(item);
  return Json(std::move(out));
}

}  // namespace

const JsonObject& conservative() {
  static const JsonObject tables{
      {"guidance", Json::object({{"1", "Prefer concise answers. Omit restating the request back."}})},
      {"effort_steps", Json::object()},
      {"elision_languages", Json::object({{".py", "python"}})},
      {"row_shape", R"(\b(?:record|records|row|rows|object|objects|entr(?:y|ies))\b)"},
      {"computed_answer", "(?!x)x"},
      {"code",
       R"((?m)^\s*(?:def|class|function|func|fn|import|from|package|use|#include|public|private|const|let|var)\b|[{};]\s*$)"},
      {"prose_constraint",
       R"(\b(?:not|never|unless|except|must|shall|only|no|without|cannot|should|may|required|prohibited)\b|\d|https?://|\[[0-9]+\])"},
      {"read_hints", Json::array()},
      {"edit_hints", Json::array()},
      {"path_keys", strings({"path", "file", "filename", "file_path", "filePath"})},
      {"vision_protected", strings({"ocr", "small_text", "chart", "ui_coordinates", "serial_number", "fine_print",
                                    "diagram", "table", "handwriting", "logo"})},
  };
  return tables;
}

JsonObject validate(const Json& value) {
  if (support::is_empty_value(value)) return {};
  if (!value.is_object()) throw InvalidValue("optimizer_patterns must be an object");
  const JsonObject& given = value.as_object();

  std::vector<std::string_view> known;
  for (const TableKey& key : kTables) known.push_back(key.name);
  const auto unknown = support::unknown_names(given, known);
  if (!unknown.empty()) {
    throw InvalidValue("Unknown optimizer_patterns fields: " + support::bracketed_list(unknown));
  }

  for (const auto& [name, table] : given) {
    switch (find_table(name)->kind) {
      case TableKind::Pattern:
        check_pattern(name, table);
        break;
      case TableKind::List:
        check_list(name, table);
        break;
      case TableKind::Map:
        check_map(name, table);
        break;
    }
  }
  return given;
}

JsonObject resolve(const Json& value) {
  const JsonObject given = validate(value);
  JsonObject tables = conservative();
  for (const auto& [name, table] : given) tables.set(name, table);
  return tables;
}

namespace {

// Least recently used first out; the map's keys view the entries' texts.
class PatternCache {
 public:
  std::shared_ptr<const core::Regex> get(std::string_view pattern) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(pattern); it != index_.end()) {
        ++stats_.hits;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->regex;
      }
      ++stats_.misses;
    }
    // Compiled outside the lock; two threads that miss together may both
    // compile, and the first one stored stays.
    auto regex = build(pattern);
    const std::size_t size = pattern.size() + regex->memory_size();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(pattern); it != index_.end()) return it->second->regex;
    // A pattern larger than the whole budget is used once and not kept.
    if (size > limits_.bytes || limits_.entries == 0) return regex;
    order_.push_front(Entry{std::string(pattern), regex, size});
    index_.emplace(order_.front().text, order_.begin());
    stats_.bytes += size;
    trim();
    return regex;
  }

  void configure(const CacheLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    trim();
  }

  CacheStats stats() {
    std::lock_guard lock(mutex_);
    CacheStats out = stats_;
    out.entries = order_.size();
    return out;
  }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const core::Regex> regex;
    std::size_t size;
  };

  static std::shared_ptr<const core::Regex> build(std::string_view pattern) {
    try {
      return std::make_shared<const core::Regex>(pattern, kCaseless, PATTERN_LIMITS);
    } catch (const InvalidValue&) {
      return std::make_shared<const core::Regex>("(?!)", core::RegexFlags{}, PATTERN_LIMITS);
    }
  }

  void trim() {
    while (!order_.empty() && (order_.size() > limits_.entries || stats_.bytes > limits_.bytes)) {
      stats_.bytes -= order_.back().size;
      index_.erase(order_.back().text);
      order_.pop_back();
      ++stats_.evictions;
    }
  }

  std::mutex mutex_;
  CacheLimits limits_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  CacheStats stats_;
};

PatternCache& cache() {
  static PatternCache instance;
  return instance;
}

}  // namespace

std::shared_ptr<const core::Regex> compiled(std::string_view pattern) { return cache().get(pattern); }

void configure_cache(const CacheLimits& limits) { cache().configure(limits); }

CacheStats cache_stats() { return cache().stats(); }

}  // namespace brindlecoast::service::patterns
