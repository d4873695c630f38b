// Properties over real sources in every language, in every form a tool
// output takes (plain, numbered three ways, CR LF, lone CR, form feeds, no
// final line feed, a planted marker line):
//   - recover(elide(x)) == x, or a refusal that returns nothing;
//   - every skeleton parses again in its language;
//   - every body is named by its handle and holds whole lines;
//   - the same input gives the same bytes on every thread;
//   - editing one function changes only its own handle.
//
// The corpus is the committed sources (corpus/ beside this file, the Python
// samples of bench/data, the agent workspace's sources of
// tests/data/agent_workspace, the JavaScript of the pinned grammars) and, where
// the machine has them, further sources: the system's Python library and
// npm, Go and Rust sources, and the folders in PELMORA_ELISION_CORPUS
// (colon-separated). Each language takes a bounded share.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string language;
  std::string name;
  std::string text;
  bool committed;
};

std::string source_root() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  return root != nullptr ? root : ".";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<std::string> language_of(const fs::path& path) {
  static const std::map<std::string, std::string> kSuffixes = {
      {".py", "python"}, {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
      {".ts", "typescript"}, {".tsx", "tsx"}, {".go", "go"}, {".rs", "rust"}};
  const auto found = kSuffixes.find(path.extension().string());
  if (found == kSuffixes.end()) return std::nullopt;
  return found->second;
}

// Up to `budget` bytes of files per language under `root`, in path order,
// files of at most 120,000 bytes that are UTF-8.
void collect(const fs::path& root, bool committed, std::map<std::string, std::size_t>& budget,
             std::vector<Source>& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && language_of(it->path())) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    const std::string language = *language_of(path);
    const std::size_t size = fs::file_size(path, ec);
    if (ec || size == 0 || size > 120'000 || size > budget[language]) continue;
    std::string text = read_file(path);
    if (!core::text::decode_utf8(text)) continue;
    budget[language] -= size;
    out.push_back({language, path.string(), std::move(text), committed});
  }
}

const std::vector<Source>& corpus() {
  static const std::vector<Source> sources = [] {
    std::vector<Source> out;
    std::map<std::string, std::size_t> unlimited;
    for (const char* l : {"python", "javascript", "typescript", "tsx", "go", "rust"}) unlimited[l] = 1'000'000;
    const fs::path root = source_root();
    collect(root / "tests/brindlecoast/service/optimizer/code_elision/corpus", true, unlimited, out);
    collect(root / "bench/data/python", true, unlimited, out);
    // The sources the recorded agent conversations read.
    collect(root / "tests/data/agent_workspace", true, unlimited, out);
    std::map<std::string, std::size_t> pinned{{"javascript", 400'000}, {"typescript", 100'000}};
    collect(root / "third_party/tree-sitter/node_modules", true, pinned, out);
    std::map<std::string, std::size_t> machine;
    for (const char* l : {"python", "javascript", "typescript", "tsx", "go", "rust"}) machine[l] = 400'000;
    std::vector<fs::path> folders = {"/usr/lib/python3.11/json", "/usr/lib/python3.11/email",
                                     "/usr/lib/node_modules/npm/lib", "/usr/share/doc/git/contrib",
                                     "/usr/lib/go/src/strings", "/usr/lib/rustlib/src/rust/library/core/src/str"};
    if (const char* extra = std::getenv("PELMORA_ELISION_CORPUS")) {
      std::stringstream list(extra);
      for (std::string folder; std::getline(list, folder, ':');) folders.emplace_back(folder);
    }
    for (const fs::path& folder : folders) collect(folder, false, machine, out);
    return out;
  }();
  return sources;
}

// ---- The forms a tool output takes ------------------------------------------

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string numbered(const std::string& text, const char* format, bool arabic = false) {
  std::string out;
  int n = 1;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    char gutter[32];
    std::snprintf(gutter, sizeof gutter, format, n++);
    std::string g = gutter;
    if (arabic) {  // U+0660..U+0669
      std::string digits;
      for (char c : g) digits += (c >= '0' && c <= '9') ? std::string("\xd9") + static_cast<char>(0xa0 + (c - '0')) : std::string(1, c);
      g = digits;
    }
    out += g + text.substr(at, end - at);
    at = end;
  }
  return out;
}

struct Form {
  const char* name;
  std::string text;
  bool may_refuse;  // a form whose exactness guard may refuse it
};

std::vector<Form> forms(const Source& s, const Elided& plain) {
  std::vector<Form> out;
  out.push_back({"plain", s.text, false});
  // A one-line text numbered is no rendering: it is parsed with its number.
  const bool one_line = s.text.find('\n') + 1 >= s.text.size();
  out.push_back({"numbered", numbered(s.text, "%6d\t"), one_line});
  out.push_back({"unpadded", numbered(s.text, "%d\t"), one_line});
  out.push_back({"arabic digits", numbered(s.text, "%d\t", true), true});
  out.push_back({"CR LF", replace_all(s.text, "\n", "\r\n"), false});
  // Only Python ends lines at a lone carriage return; in the brace languages
  // the text becomes one line, which may read differently (a line comment
  // runs to its end).
  out.push_back({"lone CR", replace_all(s.text, "\n", "\r"), s.language != "python"});
  out.push_back({"form feeds", replace_all(s.text, "\n\n", "\n\x0c\n"), false});
  std::string unterminated = s.text;
  while (!unterminated.empty() && unterminated.back() == '\n') unterminated.pop_back();
  out.push_back({"no final line feed", unterminated, false});
  if (!plain.table.empty()) {
    // The first marker line, planted at the top as the file's own text.
    const std::size_t at = plain.skeleton.find(MARK);
    const std::size_t begin = plain.skeleton.rfind('\n', at) + 1;
    std::string marker = plain.skeleton.substr(begin, plain.skeleton.find('\n', at) + 1 - begin);
    marker = marker.substr(marker.find_first_not_of(" \t"));
    out.push_back({"planted marker", marker + s.text, true});
  }
  return out;
}

// ---- Checks -------------------------------------------------------------------

std::string count_lines_check(const std::string& language, const std::string& body) {
  std::int64_t breaks = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++breaks;
    } else if (body[i] == '\r' && language == "python" && (i + 1 == body.size() || body[i + 1] != '\n')) {
      ++breaks;
    }
  }
  return std::to_string(breaks);
}

bool parses(const std::string& language, std::string_view text) {
  if (language == "python") {
    try {
      pyast::recognise(text);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  const grammars::TreePtr tree = grammars::parse(ts_parser(language), text);
  return tree && !ts_node_has_error(ts_tree_root_node(tree.get()));
}

// Checks one elision of `text`; false for a refusal.
bool check_one(const Source& s, const Form& form, std::int64_t min_body_lines, std::size_t* elided) {
  Elided e;
  try {
    e = elide(form.text, {}, s.language, min_body_lines);
  } catch (const core::InvalidValue& error) {
    EXPECT_TRUE(form.may_refuse || !s.committed) << s.name << " (" << form.name << "): " << error.what();
    return false;
  } catch (const core::RecursionExhausted&) {
    return false;
  }
  const std::string where = s.name + " (" + form.name + ", min " + std::to_string(min_body_lines) + ")";
  if (e.table.empty()) {
    EXPECT_EQ(e.skeleton, form.text) << where;
    return true;
  }
  *elided += e.table.size();
  EXPECT_EQ(recover(e.skeleton, e.table), form.text) << where;
  const std::optional<Gutter> gutter = split_gutter(e.skeleton, false);
  std::string_view skeleton = e.skeleton;
  if (gutter) skeleton = gutter->source;
  if (split_gutter(form.text)) {
    EXPECT_TRUE(gutter) << where;
  }
  EXPECT_TRUE(parses(s.language, skeleton)) << where;
  for (const Elision& body : e.table) {
    EXPECT_EQ(body.handle, core::sha256_hex(body.original).substr(0, 12)) << where;
    EXPECT_NE(e.skeleton.find("pelmora:body h=" + body.handle + " lines=" + std::to_string(body.lines)),
              std::string::npos)
        << where;
    // Whole lines: every body but one that ends the text ends with a break.
    if (!body.original.empty() && !form.text.ends_with(body.original)) {
      EXPECT_TRUE(body.original.back() == '\n' || body.original.back() == '\r') << where;
    }
    if (!gutter) {
      const std::string breaks = count_lines_check(s.language, body.original);
      const bool last = !body.original.empty() && body.original.back() != '\n' && body.original.back() != '\r';
      EXPECT_EQ(std::to_string(body.lines), last ? std::to_string(std::stoll(breaks) + 1) : breaks) << where;
    }
  }
  return true;
}

TEST(ElisionCorpus, RecoversExactlyInEveryForm) {
  std::map<std::string, std::size_t> files, elided, refused;
  for (const Source& s : corpus()) {
    ++files[s.language];
    Elided plain;
    try {
      plain = elide(s.text, {}, s.language);
    } catch (const core::Rejected&) {
    }
    for (const Form& form : forms(s, plain)) {
      for (std::int64_t min : {4, 12}) {
        if (!check_one(s, form, min, &elided[s.language])) ++refused[s.language];
      }
    }
  }
  for (const char* language : {"python", "javascript", "typescript", "tsx", "go", "rust"}) {
    // Every language has committed sources that elide.
    EXPECT_GT(elided[language], 0u) << language;
    std::printf("%-10s %4zu files, %6zu bodies elided, %4zu refusals\n", language, files[language], elided[language],
                refused[language]);
  }
}

TEST(ElisionCorpus, EditingOneFunctionChangesOnlyItsHandle) {
  for (const Source& s : corpus()) {
    if (!s.committed || s.name.find("code_elision/corpus/") == std::string::npos) continue;
    const Elided before = elide(s.text, {}, s.language);
    ASSERT_GE(before.table.size(), 2u) << s.name;
    // A blank line into the last body, after its first line.
    const Elision& edited = before.table.back();
    const std::size_t at = s.text.rfind(edited.original);
    std::string text = s.text;
    text.insert(at + edited.original.find('\n') + 1, "\n");
    const Elided after = elide(text, {}, s.language);
    ASSERT_EQ(after.table.size(), before.table.size()) << s.name;
    for (std::size_t i = 0; i + 1 < before.table.size(); ++i) EXPECT_EQ(after.table[i], before.table[i]) << s.name;
    EXPECT_NE(after.table.back().handle, before.table.back().handle) << s.name;
    // The skeletons differ in that body's marker line alone.
    const auto lines = [](const std::string& skeleton) {
      std::vector<std::string> out;
      std::stringstream in(skeleton);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
    };
    const std::vector<std::string> a = lines(before.skeleton);
    const std::vector<std::string> b = lines(after.skeleton);
    ASSERT_EQ(a.size(), b.size()) << s.name;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      ++differing;
      EXPECT_NE(b[i].find("h=" + after.table.back().handle), std::string::npos) << s.name;
    }
    EXPECT_EQ(differing, 1u) << s.name;
  }
}

TEST(ElisionConcurrent, IdenticalBytesOnThirtyTwoThreads) {
  std::vector<const Source*> sample;
  std::map<std::string, int> taken;
  for (const Source& s : corpus()) {
    if (s.committed && s.text.size() < 40'000 && taken[s.language]++ < 2) sample.push_back(&s);
  }
  const core::Json every = core::Json::object({{".py", "python"}, {".js", "javascript"}, {".ts", "typescript"},
                                              {".tsx", "tsx"}, {".go", "go"}, {".rs", "rust"}});
  std::vector<Elided> expected;
  std::vector<std::optional<std::string>> inferred;
  for (const Source* s : sample) {
    expected.push_back(elide(numbered(s->text, "%6d\t"), {}, s->language));
    inferred.push_back(infer_language(s->text, every));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < sample.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(t)) % sample.size();
        const Elided got = elide(numbered(sample[i]->text, "%6d\t"), {}, sample[i]->language);
        if (got.skeleton != expected[i].skeleton || got.table != expected[i].table) ++mismatches;
        if (recover(got.skeleton, got.table) != numbered(sample[i]->text, "%6d\t")) ++mismatches;
        if (infer_language(sample[i]->text, every) != inferred[i]) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
