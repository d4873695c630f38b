#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::standalone::codec {

namespace {

using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;

constexpr std::string_view kProtectedNameEnding = "decode_evidence";
constexpr std::size_t kMaxShellCommandChars = 4096;
// "filePath" is opencode's read tool's argument.
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file", "filename", "file_path", "filePath"};
constexpr std::array<std::string_view, 3> kShellKeys = {"command", "cmd", "script"};
constexpr std::array<std::string_view, 2> kReaders = {"cat", "bat"};

// The last path component that is neither empty nor ".", then its suffix
// from the last dot, when that dot is neither the first nor the last
// character of the component.
std::string_view path_suffix(std::string_view path) {
  std::string_view name;
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") {
      name = component;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Lower-cases a suffix the way str.lower() does for every character that can
// lower-case into the suffix set: ASCII letters, and the Kelvin sign, whose
// lower case is "k". Other characters stay as they are; no suffix of the set
// holds them.
std::string lower_suffix(std::string_view suffix) {
  std::string out;
  out.reserve(suffix.size());
  std::size_t pos = 0;
  while (pos < suffix.size()) {
    char32_t cp = core::text::next(suffix, pos);
    if (cp >= U'A' && cp <= U'Z') cp += 32;
    if (cp == 0x212A) cp = U'k';
    core::text::append(out, cp);
  }
  return out;
}

bool has_code_suffix(std::string_view path, const std::set<std::string>& suffixes) {
  std::string_view suffix = path_suffix(path);
  return !suffix.empty() && suffixes.count(lower_suffix(suffix)) > 0;
}

// The last piece after every "&&" and ";" (quotes are not considered).
std::string_view last_segment(std::string_view command) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    if (command[i] == '&' && i + 1 < command.size() && command[i + 1] == '&') {
      i += 2;
      start = i;
    } else if (command[i] == ';') {
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  return command.substr(start);
}

// POSIX shell-like word splitting without comments. Nothing on a quoting
// error (an unclosed quote, a trailing backslash).
std::optional<std::vector<std::string>> split_words(std::string_view s) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun, even if it is still empty ('')
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      // The escaped character is one code point, which may be several bytes.
      std::size_t pos = i + 1;
      core::text::next(s, pos);
      word.append(s.substr(i + 1, pos - (i + 1)));
      in_word = true;
      i = pos;
    } else if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - (i + 1)));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) return std::nullopt;
        if (s[j] == '"') break;
        if (s[j] == '\\') {
          if (j + 1 >= s.size()) return std::nullopt;
          if (s[j + 1] == '"' || s[j + 1] == '\\') {
            word.push_back(s[j + 1]);
            j += 2;
            continue;
          }
          // Before any other character the backslash stays, and that
          // character is read as usual.
          word.push_back('\\');
          ++j;
          continue;
        }
        word.push_back(s[j]);
        ++j;
      }
      in_word = true;
      i = j + 1;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const JsonObject& empty_object() {
  static const JsonObject empty;
  return empty;
}

// Arguments as an object: a string is read with the ordinary JSON reader;
// anything unreadable or not an object counts as no arguments at all. Points
// into `raw` when it is an object already, else into `owned`.
const JsonObject& arguments_of(const Json* raw, JsonObject& owned) {
  if (raw == nullptr) return empty_object();
  if (raw->is_object()) return raw->as_object();
  if (!raw->is_string()) return empty_object();
  try {
    Json parsed = core::loads(raw->as_string());
    if (!parsed.is_object()) return empty_object();
    owned = std::move(parsed.as_object());
    return owned;
  } catch (const core::Error&) {
    // Free text (a custom tool's input) or JSON nested past the reader's
    // depth: either way there are no arguments to classify.
    return empty_object();
  }
}

std::optional<std::string> code_path(const JsonObject& arguments) {
  for (std::string_view key : kPathKeys) {
    const Json* value = arguments.find(key);
    if (value != nullptr && value->is_string() && has_code_suffix(value->as_string(), code_suffixes())) {
      return value->as_string();
    }
  }
  for (std::string_view key : kShellKeys) {
    const Json* value = arguments.find(key);
    if (value == nullptr || !value->is_string()) continue;
    if (auto path = shell_source_path(*value, code_suffixes())) return path;
  }
  return std::nullopt;
}

class Classifier {
 public:
  explicit Classifier(const std::set<std::string>& protected_tools) : protected_tools_(protected_tools) {}

  void inspect_call(const Json* id, const Json* name, const Json* raw_arguments) {
    JsonObject owned;
    const JsonObject& arguments = arguments_of(raw_arguments, owned);
    std::optional<std::string> path = code_path(arguments);
    bool named = name != nullptr && name->is_string() &&
                 (protected_tools_.count(name->as_string()) > 0 ||
                  ends_with(name->as_string(), kProtectedNameEnding));
    const Json* flag = arguments.find("verbatim");
    bool flagged = flag != nullptr && flag->is_bool() && flag->as_bool();
    if (named || flagged) {
      if (auto key = call_id_key(id)) result_.protected_ids.insert(std::move(*key));
    } else if (path) {
      if (auto key = call_id_key(id)) result_.source_paths.set(*key, std::move(*path));
    }
  }

  void visit(const Json& item) {
    if (!item.is_object()) return;
    const JsonObject& object = item.as_object();

    const Json* type = object.find("type");
    if (type != nullptr && type->is_string() &&
        (type->as_string() == "function_call" || type->as_string() == "custom_tool_call")) {
      const Json* arguments = object.find("arguments");
      if (arguments == nullptr) arguments = object.find("input");
      inspect_call(object.find("call_id"), object.find("name"), arguments);
    }

    const Json* tool_calls = object.find("tool_calls");
    if (tool_calls != nullptr && tool_calls->is_array()) {
      for (const Json& call : tool_calls->as_array()) {
        if (!call.is_object()) throw InvalidValue("tool call is not an object");
        const Json* function = call.as_object().find("function");
        if (function != nullptr && !function->is_object()) {
          throw InvalidValue("tool call function is not an object");
        }
        const JsonObject& fn = function != nullptr ? function->as_object() : empty_object();
        inspect_call(call.as_object().find("id"), fn.find("name"), fn.find("arguments"));
      }
    }

    const Json* content = object.find("content");
    if (content != nullptr && content->is_array()) {
      for (const Json& block : content->as_array()) {
        if (!block.is_object()) continue;
        const Json* block_type = block.as_object().find("type");
        if (block_type == nullptr || !block_type->is_string() || block_type->as_string() != "tool_use") continue;
        inspect_call(block.as_object().find("id"), block.as_object().find("name"), block.as_object().find("input"));
      }
    }
  }

  ProtectedCalls take() { return std::move(result_); }

 private:
  const std::set<std::string>& protected_tools_;
  ProtectedCalls result_;
};

}  // namespace

const std::set<std::string>& code_suffixes() {
  static const std::set<std::string> suffixes = {".c",  ".cpp", ".cs", ".go", ".h",  ".java", ".js",    ".jsx", ".kt",
                                                 ".py", ".rb",  ".rs", ".sh", ".sql", ".swift", ".ts", ".tsx"};
  return suffixes;
}

std::optional<std::string> call_id_key(const Json* id) {
  if (id == nullptr || id->is_null()) return std::nullopt;
  // 0xFF never occurs in (generalized) UTF-8, so these keys never equal a text.
  const std::string tag = "\xFF";
  switch (id->kind()) {
    case Json::Kind::String:
      return id->as_string();
    case Json::Kind::Bool:
      return tag + (id->as_bool() ? "true" : "false");
    case Json::Kind::Int:
      return tag + "n" + std::to_string(id->as_int());
    case Json::Kind::BigInt:
      return tag + "n" + id->as_bigint().decimal();
    case Json::Kind::Double: {
      // An integral double equals the integer of the same value.
      double d = id->as_double();
      if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
        return tag + "n" + std::to_string(static_cast<std::int64_t>(d));
      }
      if (std::isnan(d)) return tag + "nan";
      if (std::isinf(d)) return tag + (d > 0 ? "inf" : "-inf");
      return tag + "d" + core::format_double(d);
    }
    case Json::Kind::Number:
      return tag + "x" + id->as_json_number().text;
    default:
      throw InvalidValue("call identifier must not be a list or an object");
  }
}

void SourceMap::set(const std::string& key, std::string path) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    entries_[found->second].second = std::move(path);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(path));
}

const std::string* SourceMap::find(std::string_view key) const {
  auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

std::optional<std::string> shell_source_path(const Json& command, const std::set<std::string>& suffixes) {
  if (!command.is_string()) return std::nullopt;
  std::string_view text = command.as_string();
  if (core::text::length(text) > kMaxShellCommandChars) return std::nullopt;
  if (text.find_first_of("|><") != std::string_view::npos) return std::nullopt;
  auto words = split_words(core::pychars::strip(last_segment(text)));
  if (!words || words->empty()) return std::nullopt;
  if (std::find(kReaders.begin(), kReaders.end(), (*words)[0]) == kReaders.end()) return std::nullopt;
  std::optional<std::string> found;
  for (std::size_t i = 1; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    if (!word.empty() && word[0] == '-') return std::nullopt;
  }
  for (std::size_t i = 1; i < words->size(); ++i) {
    std::string& word = (*words)[i];
    if (!has_code_suffix(word, suffixes)) continue;
    if (found) return std::nullopt;  // two code files are two grammars
    found = std::move(word);
  }
  return found;
}

ProtectedCalls protected_call_ids_split(const JsonArray& messages, const std::set<std::string>& protected_tools) {
  Classifier classifier(protected_tools);
  for (const Json& item : messages) classifier.visit(item);
  return classifier.take();
}

std::set<std::string> protected_call_ids(const JsonArray& messages, const std::set<std::string>& protected_tools) {
  ProtectedCalls calls = protected_call_ids_split(messages, protected_tools);
  std::set<std::string> all = std::move(calls.protected_ids);
  for (const auto& entry : calls.source_paths.entries()) all.insert(entry.first);
  return all;
}

}  // namespace brindlecoast::standalone::codec
