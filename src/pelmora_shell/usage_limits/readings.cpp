/*
 * Locates the trace file, parses its lines into JSON rows ordered by time, and reduces those to
 * ticks, the rises in utilization paired with the tokens spent on them. ticks compares each row
 * with the state left by earlier ones, so it depends on the order rows_from establishes. Unusable
 * lines are dropped one at a time, without an error to the caller.
 */
#include <algorithm>
#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/usage_limits.hpp"
#include "pelmora_shell/usage_limits/files.hpp"

namespace pelmora_shell::usage_limits {

namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

// A reading's number: JSON numbers only (true and false are no numbers).
std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_double();
}

// NaN must not reach the sort, because it would break the strict ordering std::stable_sort
// requires; it counts as 0, like a missing time.
double sort_key(const Json& row) {
  const std::optional<double> t = number(row.find("t"));
  return t && !std::isnan(*t) ? *t : 0.0;
}

// Reset windows compare by value: numbers numerically (NaN equal to
// nothing), absent and null equal to each other, anything else as JSON.
struct Window {
  enum class Kind { none, number, other } kind = Kind::none;
  double value = 0;
  Json other;

  static Window of(const Json* reset) {
    if (reset == nullptr || reset->is_null()) return {};
    if (reset->is_number()) return Window{Kind::number, reset->to_double(), Json()};
    return Window{Kind::other, 0, *reset};
  }
  bool operator==(const Window& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::number) return value == o.value;
    if (kind == Kind::other) return other == o.other;
    return true;
  }
};

}  // namespace

// The words 0, off, false and no, in any ASCII case, select the default file just as an unset
// variable does. Only the comparison uses the folded copy; a real path keeps its case.
fs::path trace_path(const fs::path& home, const std::optional<Env>& env_given) {
  const Env env = env_given ? *env_given : process_env();
  const auto found = env.find("PELMORA_LIMIT_TRACE");
  const std::string configured = found == env.end() ? std::string() : found->second;
  if (!configured.empty()) {
    std::string folded = configured;
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (folded != "0" && folded != "off" && folded != "false" && folded != "no") return fs::path(configured);
  }
  return home / "limits.jsonl";
}

std::vector<Json> read_rows(const fs::path& path) {
  // One open and one read of the whole file: a trim renames a new file over
  // the path, so a second open could see another file than the first.
  const std::optional<FileBytes> file = read_regular(path);
  if (!file) return {};
  return rows_from(file->bytes, file->complete);
}

std::vector<Json> rows_from(std::string_view bytes, bool complete) {
  std::vector<Json> rows;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", begin);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = bytes.size();
    const std::string_view line = bytes.substr(begin, end - begin);
    std::size_t next = end + 1;
    // "\r\n" is one line break, while a lone "\r" or "\n" also ends a line.
    if (ended && bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n') ++next;
    begin = ended ? next : bytes.size();
    // A last line cut by the size cap is not taken for a whole one.
    if (!ended && !complete) break;
    if (!core::text::decode_utf8(line)) continue;
    try {
      Json row = core::loads(line);
      if (row.is_object()) rows.push_back(std::move(row));
    } catch (const core::Error&) {
    }
  }
  // Rows with equal times keep their file order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
  return rows;
}

// Tokens of a reading that crosses a step are split in half between the ticks on either side. Take
// readings 0.10, then 0.11 with 4 tokens, 0.11 with 6 and 0.12 with 8: the last closes a tick with
// rise 0.01 and 2 + 6 + 4 = 12 tokens.
std::vector<Tick> ticks(const std::vector<Json>& rows) {
  std::vector<Tick> samples;
  Window window;
  std::optional<double> level;
  // Tokens of readings since the last crossing that left the level unchanged.
  std::array<double, 4> tally{};
  // Half the tokens of the last crossing reading; empty until a crossing is seen after a restart.
  std::optional<std::array<double, 4>> crossing;
  for (const Json& row : rows) {
    const std::optional<double> u = number(row.find("u5h"));
    if (!u) continue;
    std::array<double, 4> counts{};
    bool known = true;
    for (std::size_t c = 0; c < CATEGORIES.size(); ++c) {
      const std::optional<double> count = number(row.find(CATEGORIES[c]));
      if (!count) known = false;
      else counts[c] = *count;
    }
    const Window reset = Window::of(row.find("reset_5h"));
    // A missing count, a new reset window or a fall in utilization makes the running sums
    // meaningless, so this reading becomes the new baseline and its own tokens are not counted.
    if (!level || !known || !(reset == window) || *u < *level) {
      window = reset;
      level = *u;
      tally = {};
      crossing.reset();
      continue;
    }
    if (*u > *level) {
      // The first crossing after a restart yields no tick, since the baseline may lie anywhere
      // within its step.
      if (crossing) {
        Tick tick{*u - *level, {}};
        for (std::size_t c = 0; c < 4; ++c) tick.tokens[c] = tally[c] + (*crossing)[c] + counts[c] / 2;
        samples.push_back(tick);
      }
      level = *u;
      tally = {};
      std::array<double, 4> half{};
      for (std::size_t c = 0; c < 4; ++c) half[c] = counts[c] / 2;
      crossing = half;
      continue;
    }
    for (std::size_t c = 0; c < 4; ++c) tally[c] += counts[c];
  }
  return samples;
}

}  // namespace pelmora_shell::usage_limits
