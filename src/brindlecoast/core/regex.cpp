#define PCRE2_CODE_UNIT_WIDTH 8
#include "brindlecoast/core/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core {

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "unknown regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::uint32_t compile_options(const RegexFlags& flags) {
  std::uint32_t options = 0;
  // MATCH_INVALID_UTF: a subject with a stray byte must not make a match
  // fail with an error; such bytes simply match nothing.
  if (flags.unicode) options |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.caseless) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  return options;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct ContextDeleter {
  void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};
using ContextPtr = std::unique_ptr<pcre2_match_context, ContextDeleter>;

// Compiles `pattern`; on failure returns null and fills `error`.
CodePtr compile(std::string_view pattern, std::uint32_t options, std::string* error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                       &code, &offset, nullptr);
  if (compiled == nullptr) {
    if (error != nullptr) *error = error_text(code) + " at offset " + std::to_string(offset);
    return nullptr;
  }
  // A pattern the JIT cannot handle still runs in the interpreter.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  return CodePtr(compiled);
}

// Texts may hold surrogate code points (ED A0..BF xx), which PCRE2 treats as
// invalid UTF-8 that matches nothing, not even "." or a negated class. They
// are swapped for private-use characters of the same byte length
// (U+E000..U+E7FF) so that they count as one ordinary code point each and
// every byte offset stays the same.
std::string without_surrogates(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]);
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF) {
      out[i] = static_cast<char>(0xEE);
      out[i + 1] = static_cast<char>(b1 - 0x20);
      i += 2;
    }
  }
  return out;
}

std::atomic<std::uint64_t>& all_limit_hits() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// Match data for at least `pairs` capture pairs, owned by the calling thread
// and reused by every match it runs (a match copies what it needs out of it
// before the next one starts).
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  thread_local MatchDataPtr data;
  thread_local std::uint32_t capacity = 0;
  if (data == nullptr || capacity < pairs) {
    const std::uint32_t want = std::max<std::uint32_t>(pairs, 16);
    data.reset(pcre2_match_data_create(want, nullptr));
    if (data == nullptr) {
      capacity = 0;
      throw RuntimeFailure("out of memory for regular expression match data");
    }
    capacity = want;
  }
  return data.get();
}

bool is_limit_error(int rc) noexcept {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
}

}  // namespace

std::string_view RegexMatch::str(std::string_view subject, std::size_t group) const noexcept {
  if (group >= groups.size() || !groups[group].matched()) return {};
  const Group& g = groups[group];
  return subject.substr(g.begin, g.end - g.begin);
}

struct Regex::Impl {
  // The three forms of the pattern: as written, anchored at the start
  // position, and anchored at both ends. Anchoring at match time would make
  // PCRE2 skip the JIT, so the anchored forms are compiled on first use.
  enum Form { kSearch = 0, kAnchored = 1, kWhole = 2 };

  std::string pattern;
  RegexFlags flags;
  std::uint32_t options = 0;
  CodePtr code[3];
  std::once_flag once[2];
  ContextPtr context;
  std::uint32_t capture_count = 0;
  std::atomic<std::uint64_t> limit_hits{0};

  const pcre2_code* form(Form f) {
    if (f == kSearch) return code[kSearch].get();
    std::call_once(once[f - 1], [this, f]() noexcept {
      std::uint32_t extra = PCRE2_ANCHORED | (f == kWhole ? PCRE2_ENDANCHORED : 0u);
      try {
        code[f] = compile(pattern, options | extra, nullptr);
      } catch (...) {
        code[f] = nullptr;
      }
    });
    // Compiling the pattern once already succeeded, so the anchored form can
    // only be missing when memory ran out.
    if (code[f] == nullptr) throw RuntimeFailure("regular expression could not be compiled");
    return code[f].get();
  }

  // The subject as PCRE2 should see it: `storage` holds a patched copy when
  // the text has surrogates.
  std::string_view prepare(std::string_view subject, std::string& storage) const {
    if (!flags.unicode || !text::has_surrogate(subject)) return subject;
    storage = without_surrogates(subject);
    return storage;
  }

  // One match attempt on a prepared subject.
  std::optional<RegexMatch> run(Form f, std::string_view subject, std::size_t start, std::uint32_t match_options,
                                bool* limit_hit = nullptr) {
    // As Python's pattern methods do, a start beyond the end means the end.
    if (start > subject.size()) start = subject.size();
    const pcre2_code* compiled = form(f);
    pcre2_match_data* data = thread_match_data(capture_count + 1);
    auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(compiled, subject_ptr, subject.size(), start, match_options, data, context.get());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The JIT's fixed stack is small; the interpreter keeps its
      // backtracking state on the heap.
      rc = pcre2_match(compiled, subject_ptr, subject.size(), start, match_options | PCRE2_NO_JIT, data,
                       context.get());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (is_limit_error(rc)) {
      limit_hits.fetch_add(1, std::memory_order_relaxed);
      all_limit_hits().fetch_add(1, std::memory_order_relaxed);
      if (limit_hit != nullptr) *limit_hit = true;
      return std::nullopt;
    }
    // The subject and the pattern were fine; the matcher itself failed.
    if (rc < 0) throw RuntimeFailure("regular expression match failed: " + error_text(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    RegexMatch match;
    match.groups.resize(capture_count + 1);
    for (std::uint32_t i = 0; i <= capture_count && static_cast<int>(i) < rc; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      match.groups[i].begin = ovector[2 * i];
      match.groups[i].end = ovector[2 * i + 1];
    }
    return match;
  }
};

Regex::Regex(std::string_view pattern, RegexFlags flags, MatchLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  impl_->flags = flags;
  impl_->options = compile_options(flags);
  std::string error;
  impl_->code[Impl::kSearch] = compile(pattern, impl_->options, &error);
  if (impl_->code[Impl::kSearch] == nullptr) throw InvalidValue(error);
  pcre2_pattern_info(impl_->code[Impl::kSearch].get(), PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
  if (limits.match_limit != 0 || limits.depth_limit != 0) {
    impl_->context.reset(pcre2_match_context_create(nullptr));
    if (impl_->context == nullptr) throw RuntimeFailure("out of memory for regular expression context");
    if (limits.match_limit != 0) pcre2_set_match_limit(impl_->context.get(), limits.match_limit);
    if (limits.depth_limit != 0) pcre2_set_depth_limit(impl_->context.get(), limits.depth_limit);
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::string> Regex::compile_error(std::string_view pattern, RegexFlags flags) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       compile_options(flags), &code, &offset, nullptr);
  if (compiled != nullptr) {
    pcre2_code_free(compiled);
    return std::nullopt;
  }
  return error_text(code) + " at offset " + std::to_string(offset);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  std::string storage;
  return impl_->run(Impl::kSearch, impl_->prepare(subject, storage), start, 0);
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t start) const {
  std::string storage;
  return impl_->run(Impl::kAnchored, impl_->prepare(subject, storage), start, 0);
}

bool Regex::full_match(std::string_view subject) const {
  std::string storage;
  return impl_->run(Impl::kWhole, impl_->prepare(subject, storage), 0, 0).has_value();
}

bool Regex::contains(std::string_view subject) const { return search(subject).has_value(); }

std::optional<bool> Regex::contains_within_limits(std::string_view subject) const {
  std::string storage;
  bool limit_hit = false;
  bool found = impl_->run(Impl::kSearch, impl_->prepare(subject, storage), 0, 0, &limit_hit).has_value();
  if (limit_hit) return std::nullopt;
  return found;
}

std::vector<RegexMatch> Regex::find_all(std::string_view original) const {
  std::string storage;
  std::string_view subject = impl_->prepare(original, storage);
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m;
    if (after_empty) {
      // After an empty match a non-empty match may still start at the same
      // position; only when there is none does the search move one code
      // point on.
      m = impl_->run(Impl::kAnchored, subject, pos, PCRE2_NOTEMPTY_ATSTART);
      if (!m) {
        if (pos >= subject.size()) break;
        ++pos;
        if (impl_->flags.unicode) {
          while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        }
        m = impl_->run(Impl::kSearch, subject, pos, 0);
      }
    } else {
      m = impl_->run(Impl::kSearch, subject, pos, 0);
    }
    if (!m) break;
    pos = m->end();
    after_empty = m->begin() == m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::size_t Regex::group_count() const noexcept { return impl_->capture_count; }

std::uint64_t Regex::limit_hits() const noexcept { return impl_->limit_hits.load(std::memory_order_relaxed); }

std::uint64_t regex_limit_hits() noexcept { return all_limit_hits().load(std::memory_order_relaxed); }

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }

std::size_t Regex::memory_size() const noexcept {
  const pcre2_code* code = impl_->code[Impl::kSearch].get();
  std::size_t size = 0;
  std::size_t jit = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size) != 0) size = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit) != 0) jit = 0;
  return impl_->pattern.size() + 3 * (size + jit);
}

}  // namespace brindlecoast::core
