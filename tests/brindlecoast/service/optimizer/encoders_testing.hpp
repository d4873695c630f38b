#pragma once
// Helpers shared by the text encoders' tests.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "support/messages.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::optimizer::testing {

// The message of the InvalidValue that `f` raises, or "ok" when it returns.
// Other failure kinds propagate and fail the test.
template <typename F>
std::string message_of(F&& f) {
  return test_support::failure_message(std::forward<F>(f));
}

// For the candidates that answer a refusal with nothing: `offer(&refusal)`
// gives an envelope or nothing and the reason. Returns "ok" for an envelope,
// the reason for nothing, and "raised: " and the message of an InvalidValue
// that it raises (so a refusal that became a failure shows).
template <typename Offer>
std::string refusal_of(Offer&& offer) {
  std::string_view why;
  bool offered = false;
  const std::string raised = test_support::failure_message([&] { offered = offer(&why).has_value(); }, "");
  if (!raised.empty()) return "raised: " + raised;
  return offered ? "ok" : std::string(why);
}

// The envelope such a candidate offers; a refusal fails the test.
inline standalone::codec::Encoded offered(std::optional<standalone::codec::Encoded> packed, std::string_view why) {
  if (!packed) ADD_FAILURE() << "refused: " << why;
  return packed.value_or(standalone::codec::Encoded{});
}

// A pattern written for Python's Unicode-aware re, rewritten for PCRE2 with
// the exact classes Python uses for \d, \s, \S, \w and \b, so that the
// hand-written matchers can be compared with the pattern itself.
inline std::string python_pattern(std::string_view p) {
  auto inner = [](const std::string& bracket) { return bracket.substr(1, bracket.size() - 2); };
  const std::string d = inner(core::pychars::pcre2_decimal_class());
  const std::string s = inner(core::pychars::pcre2_space_class());
  const std::string w = inner(core::pychars::pcre2_word_class());
  const std::string boundary = "(?:(?<=[" + w + "])(?![" + w + "])|(?<![" + w + "])(?=[" + w + "]))";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      const std::string* cls = e == 'd' ? &d : e == 's' ? &s : e == 'w' ? &w : nullptr;
      if (cls != nullptr) {
        out += in_class ? *cls : "[" + *cls + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + s + "]";
      } else if (e == 'b' && !in_class) {
        out += boundary;
      } else {
        out += '\\';
        out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

using test_support::read_file;

// A built accelerator library ("pelmora_native", "pelmora_native_scripted",
// ...) copied into a private folder with mode 0755, so that the loader's
// permission rule holds whatever umask the build ran under.
struct Library {
  std::filesystem::path path;
  std::string sha256;
};

// The private folder of this test process, removed when the process ends.
inline const std::filesystem::path& library_folder() {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pelmora-native-test-" + std::to_string(::getpid()));
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline Library built_library(const std::string& name, const std::string& copy_name = "") {
  const char* binary_dir = std::getenv("PELMORA_BINARY_DIR");
  const std::filesystem::path built =
      std::filesystem::path(binary_dir != nullptr ? binary_dir : "build") / "native_accel" / ("lib" + name + ".so");
  const std::filesystem::path& dir = library_folder();
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / (copy_name.empty() ? "lib" + name + ".so" : copy_name);
  std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return Library{copy, core::sha256_hex(read_file(copy))};
}

}  // namespace brindlecoast::service::optimizer::testing
