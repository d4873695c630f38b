// Session sizes from the usage figures a session file holds, the choice of
// the longest sessions and their descriptions. Claude Code lines are never
// parsed as JSON: a line costs two substring searches, and only a line that
// holds both markers a scan of an 800-character window and one search for
// its answer's id.

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/lines.hpp"
#include "pelmora_shell/benchmark/paths.hpp"
#include "pelmora_shell/benchmark/sizing.hpp"
#include "pelmora_shell/benchmark/transcripts.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;

namespace {

constexpr std::string_view kUsage = "\"usage\":";
constexpr std::string_view kAssistant = "\"assistant\"";
constexpr std::string_view kTokenCount = "\"token_count\"";
constexpr std::size_t kWindow = 800;

bool holds(std::string_view line, std::string_view marker) {
  return ::memmem(line.data(), line.size(), marker.data(), marker.size()) != nullptr;
}

std::size_t find_at(std::string_view line, std::string_view marker, std::size_t from) {
  if (from >= line.size()) return std::string_view::npos;
  const void* at = ::memmem(line.data() + from, line.size() - from, marker.data(), marker.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - line.data()) : std::string_view::npos;
}

// Skips white space (Python's \s) from `at` in the text `s`.
void skip_space(std::string_view s, std::size_t& at) {
  while (at < s.size()) {
    std::size_t next = at;
    if (!core::pychars::is_space(core::text::next(s, next))) return;
    at = next;
  }
}

enum class IdSearch { Found, None, NeedsText };

// The first `"id":\s*"(msg_[^"]+)"` of `s`. In bytes that may not be valid
// UTF-8 (`text` false) white space beyond ASCII cannot be told, so the
// search gives up with NeedsText when it meets a byte above ASCII there.
IdSearch find_message_id(std::string_view s, bool text, std::string_view& id) {
  constexpr std::string_view kKey = "\"id\":";
  for (std::size_t at = find_at(s, kKey, 0); at != std::string_view::npos; at = find_at(s, kKey, at + 1)) {
    std::size_t j = at + kKey.size();
    for (;;) {
      if (j >= s.size()) break;
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x80) {
        if (!core::pychars::is_space(c)) break;
        ++j;
        continue;
      }
      if (!text) return IdSearch::NeedsText;
      std::size_t next = j;
      if (!core::pychars::is_space(core::text::next(s, next))) break;
      j = next;
    }
    if (s.substr(j, 5) != "\"msg_") continue;
    const std::size_t begin = j + 1;
    const void* quote = std::memchr(s.data() + begin + 4, '"', s.size() - begin - 4);
    // Without a closing quote no later key can match either: its own
    // quotes would have closed this one.
    if (quote == nullptr) return IdSearch::None;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(quote) - s.data());
    if (end == begin + 4) continue;  // "msg_" alone
    id = s.substr(begin, end - begin);
    return IdSearch::Found;
  }
  return IdSearch::None;
}

}  // namespace

std::int64_t usage_window_context(std::string_view line, std::size_t usage_at) {
  // 800 code points of the line as text begin at the marker; they lie in
  // its next 3,200 bytes, and the marker, being ASCII, decodes the same
  // whatever precedes it.
  std::string scratch;
  const std::string_view text = text_of(line.substr(usage_at, kWindow * 4), scratch);
  const std::string_view window = core::text::slice(text, 0, kWindow);
  static constexpr std::string_view kNames[] = {"input_tokens", "cache_read_input_tokens",
                                                "cache_creation_input_tokens"};
  std::int64_t figures[3] = {0, 0, 0};
  std::size_t at = 0;
  while (at < window.size()) {
    const void* quote = std::memchr(window.data() + at, '"', window.size() - at);
    if (quote == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(quote) - window.data()) + 1;
    for (std::size_t n = 0; n < 3; ++n) {
      const std::string_view name = kNames[n];
      if (window.substr(at, name.size()) != name || window.substr(at + name.size(), 2) != "\":") continue;
      std::size_t j = at + name.size() + 2;
      skip_space(window, j);
      // Nothing once the figure is past int64.
      std::optional<std::int64_t> value = 0;
      bool any = false;
      while (j < window.size()) {
        std::size_t next = j;
        const int digit = core::pychars::decimal_value(core::text::next(window, next));
        if (digit < 0) break;
        any = true;
        if (value) value = core::arith::append_digit(*value, digit);
        j = next;
      }
      if (!any) break;
      // A figure past int64 counts as 0, as a count of JSON does.
      figures[n] = value.value_or(0);
      at = j;
      break;
    }
  }
  // The figures are digits alone, never negative: a sum past int64 stops at its maximum.
  return core::arith::saturating_add(core::arith::saturating_add(figures[0], figures[1]), figures[2]);
}

std::optional<std::string> message_key(std::string_view line) {
  std::string_view id;
  IdSearch found = find_message_id(line, false, id);
  std::string decoded;
  if (found == IdSearch::NeedsText) {
    decoded = core::text::decode_utf8_replace(line);
    found = find_message_id(decoded, true, id);
  }
  if (found != IdSearch::Found) return std::nullopt;
  // Quotes are ASCII: the id's bytes decode alone as they do in the line.
  std::string scratch;
  return std::string(text_of(id, scratch));
}

SessionSize session_size(const std::string& path, const std::string& agent) {
  SessionSize size;
  LineReader reader(path);
  std::string_view line;
  if (reads_claude_code(agent)) {
    std::unordered_set<std::string> seen;
    while (reader.next(line)) {
      const std::size_t usage_at = find_at(line, kUsage, 0);
      if (usage_at == std::string_view::npos || !holds(line, kAssistant)) continue;
      size.largest_context = std::max(size.largest_context, usage_window_context(line, usage_at));
      // A line without an id is a new answer: its key, the count of keys
      // seen so far, was never used.
      std::optional<std::string> key = message_key(line);
      if (!key || seen.insert(*std::move(key)).second) ++size.requests;
    }
    return size;
  }
  while (reader.next(line)) {
    if (!holds(line, kTokenCount)) continue;
    const std::optional<Json> record = object_of(line);
    if (!record) continue;
    const Json* usage = nullptr;
    try {
      const Json* payload = true_member(*record, "payload", Json::Kind::Object);
      const Json* info = payload ? true_member(*payload, "info", Json::Kind::Object) : nullptr;
      usage = info ? true_member(*info, "last_token_usage", Json::Kind::Object) : nullptr;
    } catch (const core::WrongType&) {
      continue;  // read like a line without usage
    }
    if (usage == nullptr) continue;
    ++size.requests;
    size.largest_context = std::max(size.largest_context, count_of(usage->find("input_tokens")));
  }
  return size;
}

std::vector<Chosen> longest(const std::vector<std::string>& paths, const std::string& agent, std::int64_t count) {
  struct Sized {
    Chosen chosen;
    std::int64_t requests;
  };
  std::vector<Sized> sized;
  for (const std::string& path : paths) {
    SessionSize size;
    try {
      size = session_size(path, agent);
    } catch (const core::IoFailure&) {
      continue;  // removed or unreadable since it was found
    }
    if (size.largest_context <= 0) continue;
    sized.push_back({{path, size.largest_context}, size.requests});
  }
  std::sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) {
    if (a.chosen.largest_context != b.chosen.largest_context) {
      return a.chosen.largest_context > b.chosen.largest_context;
    }
    if (a.requests != b.requests) return a.requests > b.requests;
    return a.chosen.path > b.chosen.path;
  });
  // As a slice's end bound: a negative count leaves off that many of the
  // smallest.
  const auto size = static_cast<std::int64_t>(sized.size());
  const std::int64_t keep = count >= 0 ? std::min(count, size) : std::max<std::int64_t>(0, size + count);
  std::vector<Chosen> out;
  for (std::int64_t i = 0; i < keep; ++i) out.push_back(std::move(sized[static_cast<std::size_t>(i)].chosen));
  return out;
}

Description describe_session(const std::string& path, const std::string& agent) {
  const std::optional<std::string> cwd = reads_claude_code(agent) ? _session_cwd(path) : _codex_cwd(path);
  Description out;
  out.project = cwd ? std::string(last_component(*cwd)) : "unknown project";
  if (reads_claude_code(agent) && is_subagent(path)) out.project += " (subagent)";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail_io(std::strerror(errno), path);
  // The time to the microsecond, rounded half to even, as a local date.
  std::time_t seconds = st.st_mtim.tv_sec;
  const long nanos = st.st_mtim.tv_nsec;
  long micros = nanos / 1000;
  const long rest = nanos % 1000;
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
  if (micros == 1000000) ++seconds;
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) throw core::IoFailure("modification time out of range");
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  out.date = date;
  return out;
}

}  // namespace pelmora_shell::benchmark
