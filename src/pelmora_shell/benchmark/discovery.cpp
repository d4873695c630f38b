// Finding the sessions: the roots, the walks, the repository test and the
// readers of a session's recorded working directory and time stamps.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/lines.hpp"
#include "pelmora_shell/benchmark/paths.hpp"
#include "pelmora_shell/home.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;

namespace {

// A root named by a variable: set (even to nothing) means its value as it
// stands, with no "~" expansion; else a folder of the user's home.
std::filesystem::path root_of(const char* variable, const char* home_folder, const char* below) {
  if (const char* set = std::getenv(variable)) return std::filesystem::path(set) / below;
  return home::user_home() / home_folder / below;
}

std::string root_or(const std::optional<std::string>& given, const std::filesystem::path& fallback) {
  return normal_path(given && !given->empty() ? *given : fallback.string(), false);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool transcript_name(std::string_view name) { return name.size() >= 6 && name.ends_with(".jsonl"); }

bool rollout_name(std::string_view name) {
  return name.size() >= 14 && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

// Each character that is not an ASCII letter or digit as "-", one for one.
std::string encoded(std::string_view path) {
  const std::string text = core::text::decode_utf8_surrogateescape(path);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t cp = core::text::next(text, at);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    out += keep ? static_cast<char>(cp) : '-';
  }
  return out;
}

struct Timed {
  std::string path;
  double mtime = 0;
};

// Newest first; equal times keep their walk order.
void newest_first(std::vector<Timed>& files) {
  std::stable_sort(files.begin(), files.end(), [](const Timed& a, const Timed& b) { return a.mtime > b.mtime; });
}

// The first `limit` (a negative one cuts that many off the end, as a slice's
// end bound does; 0 keeps all).
template <typename T>
void cut(std::vector<T>& items, std::int64_t limit) {
  if (limit == 0) return;
  const auto size = static_cast<std::int64_t>(items.size());
  const std::int64_t keep = limit > 0 ? std::min(limit, size) : std::max<std::int64_t>(0, size + limit);
  items.resize(static_cast<std::size_t>(keep));
}

std::optional<double> cutoff_of(const FindOptions& options) {
  if (!options.since_days || *options.since_days == 0) return std::nullopt;
  return core::system_clock().wall() - *options.since_days * 86400;
}

std::string stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() ? std::string(name.substr(0, dot))
                                                                          : std::string(name);
}

// The first non-empty text `cwd` of the first `lines` lines, in the record
// itself or in its payload.
std::optional<std::string> recorded_cwd(const std::string& path, int lines, bool in_payload) {
  try {
    LineReader reader(path);
    std::string_view raw;
    for (int i = 0; i < lines && reader.next(raw); ++i) {
      std::optional<Json> record = object_of(raw);
      if (!record) continue;
      const Json* holder = &*record;
      if (in_payload) {
        try {
          holder = true_member(*record, "payload", Json::Kind::Object);
        } catch (const core::WrongType&) {
          continue;
        }
        if (holder == nullptr) continue;
      }
      const Json* cwd = holder->find("cwd");
      if (cwd != nullptr && cwd->is_string() && !cwd->as_string().empty()) return cwd->as_string();
    }
  } catch (const core::IoFailure&) {
  }
  return std::nullopt;
}

// Digits of `s` from `at`: exactly `n` of them, ASCII.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// "HH:MM" and an optional ":SS" at `at` of `s`; `at` moves past them.
bool clock_of(std::string_view s, std::size_t& at, int& hours, int& minutes, int& seconds) {
  if (!digits(s, at, 2, hours) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, minutes)) {
    return false;
  }
  at += 5;
  seconds = 0;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2, seconds)) return false;
    at += 3;
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::filesystem::path projects_dir() { return root_of("CLAUDE_CONFIG_DIR", ".claude", "projects"); }

std::filesystem::path codex_dir() { return root_of("CODEX_HOME", ".codex", "sessions"); }

bool is_subagent(const std::string& path) {
  for (const std::string_view part : components(path)) {
    if (part == "subagents") return true;
  }
  return false;
}

std::set<std::string> _names(const std::string& repo) {
  std::string absolute = repo;
  if (absolute.empty() || absolute[0] != '/') {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    absolute = join(error ? std::string() : here.string(), repo);
  }
  const std::string given = normal_path(absolute);
  std::set<std::string> names{given};
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, error);
  if (!error) names.insert(normal_path(resolved.string()));
  return names;
}

bool _inside(const std::optional<std::string>& cwd, const std::set<std::string>& names) {
  if (!cwd || cwd->empty()) return false;
  for (const std::string& name : names) {
    if (*cwd == name) return true;
    if (cwd->size() > name.size() && cwd->starts_with(name) && (*cwd)[name.size()] == '/') return true;
  }
  return false;
}

std::optional<std::string> _session_cwd(const std::string& path) { return recorded_cwd(path, 201, false); }

std::optional<std::string> _codex_cwd(const std::string& path) { return recorded_cwd(path, 51, true); }

std::optional<double> _when(const Json& stamp) {
  if (!stamp.is_string()) return std::nullopt;
  // The UTC designator as an explicit offset, wherever it stands.
  std::string s;
  for (const char c : stamp.as_string()) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s += c;
    }
  }
  int year = 0, month = 0, day = 0;
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0, micro = 0;
  std::size_t at = 10;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != ' ') return std::nullopt;
    ++at;
    const std::size_t clock = at;
    if (!clock_of(s, at, hour, minute, second)) return std::nullopt;
    if (at == clock + 8 && at < s.size() && s[at] == '.') {
      ++at;
      const std::size_t first = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        // Microseconds are kept; further digits are read and dropped.
        if (at - first < 6) micro = micro * 10 + (s[at] - '0');
        ++at;
      }
      if (at == first) return std::nullopt;
      for (std::size_t n = at - first; n < 6; ++n) micro *= 10;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  std::optional<std::int64_t> offset;
  if (at < s.size()) {
    if (s[at] != '+' && s[at] != '-') return std::nullopt;
    const int sign = s[at] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    ++at;
    if (!clock_of(s, at, oh, om, os) || at != s.size() || oh > 23 || om > 59 || os > 59) return std::nullopt;
    offset = sign * (static_cast<std::int64_t>(oh) * 3600 + om * 60 + os);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  if (offset) {
    const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&tm)) - *offset;
    return static_cast<double>(seconds * 1000000 + micro) / 1e6;
  }
  tm.tm_isdst = -1;  // whether daylight saving time applies is for the zone's rules to say
  // Every four-digit year lies inside time_t's range: mktime cannot fail.
  const std::time_t local = std::mktime(&tm);
  return static_cast<double>(local) + micro / 1e6;
}

std::vector<std::string> find_sessions(const FindOptions& options) {
  const std::string root = root_or(options.root, projects_dir());
  if (!is_folder(root)) return {};
  std::vector<std::string> prefixes;
  std::set<std::string> names;
  if (options.repo) {
    names = _names(*options.repo);
    for (const std::string& name : names) prefixes.push_back(encoded(name));
  }
  // Project folders in the listing's order; the root's own files are never
  // transcripts, and a linked folder is not entered.
  std::vector<std::string> candidates;
  {
    std::vector<std::string> projects;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(root.c_str()), ::closedir);
    if (!listing) fail_io(std::strerror(errno), root);
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const std::string path = join(root, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (options.repo && std::none_of(prefixes.begin(), prefixes.end(),
                                       [&](const std::string& prefix) { return name.starts_with(prefix); })) {
        continue;
      }
      projects.push_back(path);
    }
    for (const std::string& project : projects) {
      for (std::string& file : walk(project, transcript_name)) candidates.push_back(std::move(file));
    }
  }
  const std::optional<double> cutoff = cutoff_of(options);
  std::vector<Timed> mains;
  std::vector<std::string> subagents;
  for (std::string& file : candidates) {
    double mtime = 0;
    if (!mtime_of(file, mtime)) continue;  // gone since the walk
    // The time test first: transcripts older than the cutoff are never opened.
    if (cutoff && mtime < *cutoff) continue;
    if (options.repo && !_inside(_session_cwd(file), names)) continue;
    if (is_subagent(file)) {
      subagents.push_back(std::move(file));
    } else {
      mains.push_back({std::move(file), mtime});
    }
  }
  newest_first(mains);
  cut(mains, options.limit);
  std::set<std::string> kept;
  std::vector<std::string> out;
  for (Timed& main : mains) {
    kept.insert(stem(last_component(main.path)));
    out.push_back(std::move(main.path));
  }
  for (std::string& file : subagents) {
    const std::vector<std::string_view> parts = components(file);
    const std::string session = parts.size() >= 3 ? std::string(parts[parts.size() - 3]) : std::string();
    if (kept.contains(session)) out.push_back(std::move(file));
  }
  return out;
}

std::vector<std::string> find_codex_sessions(const FindOptions& options) {
  const std::string root = root_or(options.root, codex_dir());
  std::set<std::string> names;
  if (options.repo) names = _names(*options.repo);
  if (!is_folder(root)) return {};
  const std::optional<double> cutoff = cutoff_of(options);
  std::vector<Timed> kept;
  for (std::string& file : walk(root, rollout_name)) {
    double mtime = 0;
    if (!mtime_of(file, mtime)) continue;
    // The time test first: rollouts older than the cutoff are never opened.
    if (cutoff && mtime < *cutoff) continue;
    if (options.repo && !_inside(_codex_cwd(file), names)) continue;
    kept.push_back({std::move(file), mtime});
  }
  newest_first(kept);
  cut(kept, options.limit);
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (Timed& file : kept) out.push_back(std::move(file.path));
  return out;
}

}  // namespace pelmora_shell::benchmark
