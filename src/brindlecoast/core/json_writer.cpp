// The JSON writers: the canonical wire form and the general writer with
// Python json.dumps options, and the shortest round-trip form of doubles.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/json_internal.hpp"
#include "brindlecoast/core/json_string.hpp"

namespace brindlecoast::core {
namespace {

// The string's JSON form (json_string::put_string) through a small buffer
// that is appended to `out` whenever it fills, so an escape costs a table
// copy instead of two appends.
template <bool Ascii>
void write_string_as(std::string& out, std::string_view s) {
  constexpr std::size_t kFlushAt = 2048;
  // A long string takes at least its bytes and quotes: room for them at
  // once, rather than a regrowth (a copy of all written so far) every time
  // the buffer's appends double the output. Growth stays geometric, so
  // strings written one after another into one output cost no more.
  if (s.size() > kFlushAt) {
    const std::size_t need = out.size() + s.size() + 2;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  }
  // The lambda below lets a step begin at buf + 2047 at the latest, and one step writes less than
  // kStepRoom bytes, so the extra room past kFlushAt keeps that last step inside the array.
  char buf[kFlushAt + json_string::kStepRoom];
  char* const end = json_string::put_string<Ascii>(buf, s, [&](char* d) {
    if (d < buf + kFlushAt) return d;
    out.append(buf, static_cast<std::size_t>(d - buf));
    return static_cast<char*>(buf);
  });
  // Whatever was written since the last flush, closing quote included. If put_string throws on
  // malformed text, blocks flushed earlier stay in `out`.
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void write_string(std::string& out, std::string_view s, bool ascii) {
  if (ascii) {
    write_string_as<true>(out, s);
  } else {
    write_string_as<false>(out, s);
  }
}

void write_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_lexeme(std::string& out, const JsonNumber& n) {
  // Checked before anything is appended, because the text goes out verbatim and a bad lexeme would
  // break the document around it.
  if (!json_internal::is_number_lexeme(n.text)) throw InvalidValue("invalid JSON numeric lexeme");
  out.append(n.text);
}

[[noreturn]] void throw_nonfinite(double d) {
  throw InvalidValue(std::string("Out of range float values are not JSON compliant: ") +
                     (std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"));
}

// `d` must be finite: the parsing below expects digits and an exponent, which "inf" and "nan"
// lack, so callers test first. For example, 1234.5 arrives as "1.2345e+03", is split into digits
// 12345 and exponent 3, and leaves as "1234.5".
void append_double(std::string& out, double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Shortest round-trip digits as "[-]d[.ddd]e[+-]xx"; lay them out as format_double documents.
  const char* p = buf;
  const char* const end = r.ptr;
  if (*p == '-') out.push_back(*p++);
  // The shortest round-trip form of a double needs at most 17 significant digits.
  char digits[20];
  std::size_t n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  // to_chars writes the exponent's sign even when it is a plus, so one character is skipped either
  // way.
  ++p;
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;

  // Positional notation covers exponents -4 to 15: 0.0001 and 1000000000000000.0 are written out,
  // while 1e-05 and 1e+16 keep the exponent.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      // No digits are left for a fraction: 100.0 has the single digit 1 and exponent 2, so two
      // zeros pad it to three places. The ".0" keeps the value recognisable as a double; zero
      // comes out as "0.0".
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out.append(".0", 2);
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out.append("0.", 2);
      // 0.00123 has exponent -3, so two zeros go between the point and the digits 123.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exp_negative ? '-' : '+');
  const int magnitude = exp_negative ? -exponent : exponent;
  // The exponent has at least two digits, as in 1e-07; three-digit ones such as 1e+100 pass
  // unchanged.
  if (magnitude < 10) out.push_back('0');
  write_int(out, magnitude);
}

[[noreturn]] void too_deep() {
  throw RecursionExhausted("JSON nesting deeper than " + std::to_string(kMaxJsonDepth));
}

// The wire form: recursion is bounded by kMaxJsonDepth.
void write_wire(std::string& out, const Json& v, std::size_t depth) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out.append("null", 4);
      return;
    case Json::Kind::Bool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Json::Kind::Int:
      write_int(out, v.as_int());
      return;
    case Json::Kind::BigInt:
      out.append(v.as_bigint().decimal());
      return;
    case Json::Kind::Number:
      write_lexeme(out, v.as_json_number());
      return;
    case Json::Kind::Double: {
      const double d = v.as_double();
      if (!std::isfinite(d)) throw_nonfinite(d);
      append_double(out, d);
      return;
    }
    case Json::Kind::String:
      write_string(out, v.as_string(), false);
      return;
    case Json::Kind::Array: {
      // `depth` counts the containers around this one, starting at 0, so kMaxJsonDepth nested
      // levels pass and one more throws, even if it is empty. Scalars at the limit are still
      // written.
      if (depth >= kMaxJsonDepth) too_deep();
      out.push_back('[');
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_wire(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      if (depth >= kMaxJsonDepth) too_deep();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key, false);
        out.push_back(':');
        write_wire(out, value, depth + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

// Handles the kinds whose output depends on the options and hands the rest to write_wire. It keeps
// references only, so the output string and the options must outlive it.
class GeneralWriter {
 public:
  GeneralWriter(std::string& out, const DumpOptions& options) : out_(out), o_(options) {}

  void write(const Json& v, std::size_t depth) {
    switch (v.kind()) {
      case Json::Kind::Double: {
        const double d = v.as_double();
        if (std::isfinite(d)) {
          append_double(out_, d);
        } else if (!o_.allow_nan) {
          throw_nonfinite(d);
        } else {
          out_.append(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
        }
        return;
      }
      case Json::Kind::String:
        write_string(out_, v.as_string(), o_.ensure_ascii);
        return;
      case Json::Kind::Array: {
        const JsonArray& items = v.as_array();
        if (depth >= kMaxJsonDepth) too_deep();
        // Returning before any newline keeps an empty array as "[]" even when indenting.
        if (items.empty()) {
          out_.append("[]", 2);
          return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
          // The separator is written as given and the line break follows it, so a trailing space
          // in it ends up at the end of the line when indenting.
          if (i != 0) out_.append(o_.item_separator);
          newline(depth + 1);
          write(items[i], depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
      case Json::Kind::Object: {
        const JsonObject& members = v.as_object();
        if (depth >= kMaxJsonDepth) too_deep();
        if (members.empty()) {
          out_.append("{}", 2);
          return;
        }
        out_.push_back('{');
        if (o_.sort_keys) {
          // Pointers avoid copying members, and they stay valid because the object is not changed
          // while it is written. Keys are compared unescaped, so ensure_ascii does not affect the
          // order.
          std::vector<const JsonObject::value_type*> sorted;
          sorted.reserve(members.size());
          for (const auto& m : members) sorted.push_back(&m);
          // Byte order of (generalized) UTF-8 is code point order.
          std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
          for (std::size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0, depth);
        } else {
          std::size_t i = 0;
          for (const auto& m : members) member(m, i++ == 0, depth);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
      // Only scalars without options get here. Arrays and objects must keep their own cases above,
      // since write_wire would write everything nested in them without the options.
      default:
        write_wire(out_, v, depth);
        return;
    }
  }

 private:
  void member(const JsonObject::value_type& m, bool first, std::size_t depth) {
    if (!first) out_.append(o_.item_separator);
    newline(depth + 1);
    write_string(out_, m.first, o_.ensure_ascii);
    out_.append(o_.key_separator);
    write(m.second, depth + 1);
  }

  void newline(std::size_t level) {
    // A negative indent keeps everything on one line; an indent of 0 still breaks lines, but adds
    // no spaces.
    if (o_.indent < 0) return;
    out_.push_back('\n');
    out_.append(level * static_cast<std::size_t>(o_.indent), ' ');
  }

  std::string& out_;
  const DumpOptions& o_;
};

}  // namespace

// Appends after what `out` already holds. If a nested value is refused, the exception leaves the
// part written so far in place.
void dumps_to(std::string& out, const Json& value) { write_wire(out, value, 0); }

void dumps_string_to(std::string& out, std::string_view text) { write_string(out, text, false); }

std::string dumps(const Json& value) {
  std::string out;
  write_wire(out, value, 0);
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  GeneralWriter(out, options).write(value, 0);
  return out;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) throw_nonfinite(d);
  std::string out;
  append_double(out, d);
  return out;
}

}  // namespace brindlecoast::core
