#pragma once
// A thin wrapper over PCRE2 (8-bit code units, UTF + UCP, JIT when available).
// Subjects are texts (generalized UTF-8); positions are byte offsets. A
// surrogate code point in a subject is one character of category Co, as a
// private-use character would be (PCRE2 cannot hold surrogates, so such a subject is
// copied once per call: scan a large text with find_all rather than a loop of
// search). A byte that is not UTF-8 at all matches nothing.
//
// Rules that spell out a character class or a white-space set must be written
// out explicitly in the pattern: PCRE2's \s, \w and \d under UCP are not the
// same sets as core/pychars.hpp defines (Python's). Patterns that run on untrusted text either cannot
// backtrack badly by construction or carry a match limit (MatchLimits), in
// which case hitting the limit counts as no match.
//
// A Regex is immutable after construction (but for its counter of limit hits)
// and safe to use from many threads at once; match data belongs to the
// calling thread and is reused by its next match. A match that hits a limit
// counts as no match and is counted; a failure of the matcher itself is a
// RuntimeFailure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::core {

struct RegexFlags {
  bool caseless = false;
  bool multiline = false;   // ^ and $ at line boundaries
  bool dotall = false;      // . matches a line feed
  bool unicode = true;      // UTF + UCP; false: bytes, ASCII-only classes
};

struct MatchLimits {
  // PCRE2 match limit (backtracking steps) and depth limit; 0 = PCRE2 default.
  std::uint32_t match_limit = 0;
  std::uint32_t depth_limit = 0;
};

// One match: group 0 is the whole match. An unset group has begin == npos.
struct RegexMatch {
  struct Group {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    bool matched() const noexcept { return begin != std::string_view::npos; }
  };
  std::vector<Group> groups;
  std::size_t begin() const noexcept { return groups[0].begin; }
  std::size_t end() const noexcept { return groups[0].end; }
  std::string_view str(std::string_view subject, std::size_t group = 0) const noexcept;
};

class Regex {
 public:
  // Throws InvalidValue with PCRE2's error text (and offset) when the pattern
  // does not compile.
  explicit Regex(std::string_view pattern, RegexFlags flags = {}, MatchLimits limits = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The compiler's error text for `pattern`, or nothing when it compiles.
  static std::optional<std::string> compile_error(std::string_view pattern, RegexFlags flags = {});

  // First match starting at or after byte `start`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // Match anchored at byte `start` (like Python's re.match at a position).
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start = 0) const;
  // Whole-subject match (like Python's re.fullmatch).
  bool full_match(std::string_view subject) const;
  // True when search() finds anything.
  bool contains(std::string_view subject) const;
  // contains(), telling a limit hit apart: nothing when the attempt ended at
  // a limit, for callers that must not read that as "no match".
  std::optional<bool> contains_within_limits(std::string_view subject) const;
  // Every non-overlapping match, left to right (empty matches advance by one
  // code point, as Python's finditer does).
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  std::size_t group_count() const noexcept;
  // Match attempts of this expression that ended at a limit.
  std::uint64_t limit_hits() const noexcept;
  const std::string& pattern() const noexcept;
  // Bytes of compiled and JIT code, counting the anchored forms as if they
  // were compiled (they are on first use), for caches that bound memory.
  std::size_t memory_size() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Match attempts of every expression of the process that ended at a limit.
std::uint64_t regex_limit_hits() noexcept;

}  // namespace brindlecoast::core
