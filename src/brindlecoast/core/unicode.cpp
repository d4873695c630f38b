/*
 * Answers questions about characters and maps texts through ICU, which works on UTF-16 while the
 * texts here are generalized UTF-8. The class tests settle ASCII by range checks and ask ICU about
 * the rest. The mappings take a short path for ASCII and otherwise hand map_runs() a small ICU
 * callback; it converts each run between surrogates to UTF-16, maps it and converts it back. Name
 * lookup asks ICU first and then searches a sorted alias table.
 */
#include "brindlecoast/core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode_aliases.hpp"

namespace brindlecoast::core::unicode {
namespace {

using Units = std::vector<UChar>;

// The run must hold no surrogate code points: a high one beside a low one would read as a pair in
// UTF-16 and come back as a single code point.
void append_units(Units& out, std::string_view run) {
  std::size_t pos = 0;
  while (pos < run.size()) {
    const char32_t cp = text::next(run, pos);
    if (cp >= 0x10000) {
      // 0xD7C0 is 0xD800 - 0x40, which takes off the 0x10000 offset in the same addition. U+1F600
      // gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
      out.push_back(static_cast<UChar>(0xD7C0 + (cp >> 10)));
      out.push_back(static_cast<UChar>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<UChar>(cp));
    }
  }
}

// The UTF-16 from ICU holds no lone surrogate: its input had none, and the
// mappings never create one.
void append_text(std::string& out, const UChar* units, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = units[i];
    if (text::is_high_surrogate(cp) && i + 1 < n && text::is_low_surrogate(units[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    text::append(out, cp);
  }
}

// Runs `map` (source units -> destination units, ICU's preflighting
// convention) over every stretch of `s` between surrogate code points; the
// surrogates themselves are copied unchanged.
template <typename Map>
std::string map_runs(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  Units src;
  Units dst;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end == start) return;
    src.clear();
    append_units(src, s.substr(start, end - start));
    // A first guess that spares most runs a second call. NFKC can exceed it: U+FDFA alone gets 11
    // units of room but expands to 18, so the overflow branch runs.
    dst.resize(src.size() * 3 + 8);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), static_cast<int32_t>(src.size()), err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      dst.resize(static_cast<std::size_t>(n));
      // ICU functions return at once when entered with a failing code, so it must be cleared
      // before the retry; n already holds the length needed.
      err = U_ZERO_ERROR;
      n = map(dst.data(), n, src.data(), static_cast<int32_t>(src.size()), err);
    }
    // An exactly filled buffer leaves only a "not terminated" warning, which U_FAILURE does not
    // count; the length comes from n, not from a terminator.
    if (U_FAILURE(err)) throw RuntimeFailure(std::string("Unicode mapping failed: ") + u_errorName(err));
    append_text(out, dst.data(), static_cast<std::size_t>(n));
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::next(s, pos);
    if (text::is_surrogate(cp)) {
      // The pending run has to be written before the surrogate, or the output order would change.
      flush(at);
      out.append(s.substr(at, pos - at));
      start = pos;
    }
  }
  flush(s.size());
  return out;
}

// The instance is a singleton owned by ICU, so callers must not close it.
const UNormalizer2* nfkc_instance() {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err)) throw RuntimeFailure(std::string("NFKC data unavailable: ") + u_errorName(err));
  return n;
}

}  // namespace

bool is_xid_start(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START) != 0;
}

bool is_xid_continue(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE) != 0;
}

bool is_word(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  const auto c = static_cast<UChar32>(cp);
  // Letters are tested first; the numeric type then admits characters such as U+00BD (one half),
  // which is_digit() refuses.
  if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_digit(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const std::int32_t type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_identifier(std::string_view s) noexcept {
  if (s.empty()) return false;
  std::size_t pos = 0;
  // "_" is not XID_Start, hence its own test below. The text must be well-formed, because an
  // exception from next() cannot leave a noexcept function.
  const char32_t first = text::next(s, pos);
  if (first != '_' && !is_xid_start(first)) return false;
  while (pos < s.size()) {
    if (!is_xid_continue(text::next(s, pos))) return false;
  }
  return true;
}

std::string nfkc(std::string_view s) {
  if (text::is_ascii(s)) return std::string(s);
  const UNormalizer2* norm = nfkc_instance();
  return map_runs(s, [norm](UChar* dst, int32_t cap, const UChar* src, int32_t n, UErrorCode& err) {
    return unorm2_normalize(norm, src, n, dst, cap, &err);
  });
}

std::string lower(std::string_view s) {
  if (text::is_ascii(s)) return ascii::lower(s);
  return map_runs(s, [](UChar* dst, int32_t cap, const UChar* src, int32_t n, UErrorCode& err) {
    return u_strToLower(dst, cap, src, n, "", &err);
  });
}

std::string upper(std::string_view s) {
  if (text::is_ascii(s)) return ascii::upper(s);
  return map_runs(s, [](UChar* dst, int32_t cap, const UChar* src, int32_t n, UErrorCode& err) {
    return u_strToUpper(dst, cap, src, n, "", &err);
  });
}

std::string casefold(std::string_view s) {
  // For ASCII, folding and lower-casing give the same result.
  if (text::is_ascii(s)) return lower(s);
  return map_runs(s, [](UChar* dst, int32_t cap, const UChar* src, int32_t n, UErrorCode& err) {
    return u_strFoldCase(dst, cap, src, n, U_FOLD_CASE_DEFAULT, &err);
  });
}

std::optional<char32_t> lookup_name(std::string_view name) {
  // Character names are short ASCII; anything else names nothing.
  if (name.empty() || name.size() > 256 || !text::is_ascii(name)) return std::nullopt;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // ICU names the Tangut ideographs algorithmically; Python's tables do not.
  if (upper.starts_with("TANGUT IDEOGRAPH-")) return std::nullopt;
  for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    // Starts afresh for each choice, since a failed name lookup would otherwise make the alias
    // lookup fail too.
    UErrorCode err = U_ZERO_ERROR;
    const UChar32 cp = u_charFromName(choice, upper.c_str(), &err);
    if (U_SUCCESS(err) && cp >= 0) return static_cast<char32_t>(cp);
  }
  const detail::NameAlias* first = detail::kNameAliases;
  const detail::NameAlias* last = first + detail::kNameAliasCount;
  // The binary search needs kNameAliases sorted by strcmp() order with upper-case names; an entry
  // out of place may not be found.
  const detail::NameAlias* it = std::lower_bound(
      first, last, upper, [](const detail::NameAlias& a, const std::string& key) { return std::strcmp(a.name, key.c_str()) < 0; });
  // lower_bound() yields the first entry not less than the key, which may be a different name, so
  // equality is still checked.
  if (it != last && upper == it->name) return it->cp;
  return std::nullopt;
}

std::string version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  return std::to_string(v[0]) + "." + std::to_string(v[1]);
}

}  // namespace brindlecoast::core::unicode
