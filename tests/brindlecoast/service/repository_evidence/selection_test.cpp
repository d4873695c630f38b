/*
 * Runs select over small repositories written to disk and compares the JSON bundle it returns, or
 * the text of the error it throws. The tests build their own Tree, write source files into it and
 * pass its root with a query and, where needed, paths, a token budget and a file budget. Helpers
 * reduce a bundle to rows of path, name and reason, so the order and cause of selection are
 * compared in one step. One test passes the chunks on to read_ranges, joining both calls through
 * byte ranges and revision. The last test covers terms alone, the splitting of text into words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/repository_evidence/fixture.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::repository_evidence {
namespace {

using core::Json;
using test_support::failure_message;
using testing::Tree;

// Builds the JSON array that select takes as its paths option; repeated entries stay repeated,
// which several tests rely on.
Json paths(std::initializer_list<const char*> entries) {
  core::JsonArray out;
  for (const char* e : entries) out.emplace_back(e);
  return Json(std::move(out));
}

// [path, name, reason] of every chunk.
std::vector<std::vector<std::string>> summary(const Json& bundle) {
  std::vector<std::vector<std::string>> out;
  for (const Json& c : bundle.at("chunks").as_array()) {
    out.push_back({c.at("path").as_string(), c.at("name").as_string(), c.at("reason").as_string()});
  }
  return out;
}

// Keeps the order in which the object iterates its members. The expectations are vectors, so a
// member that moves fails the test just as a missing one does.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.as_object()) out.push_back(k);
  return out;
}

// No paths are given here, so select finds the files itself.
TEST(RepositorySelect, LoadConfigBundleFromTheListing) {
  Tree tree;
  tree.load_config_repo();
  const Json bundle = select(tree.root_text(), Json("load config"));
  // A chunk with an empty name stands for source outside any named symbol. The one in a.py comes
  // along as same_file_import because load_config was chosen from that file, while the test file
  // is reached through its reference to load_config.
  EXPECT_EQ(summary(bundle), (std::vector<std::vector<std::string>>{
                                 {"a.py", "load_config", "query_match"},
                                 {"a.py", "", "same_file_import"},
                                 {"test_a.py", "test_load_config", "referencing_test"},
                                 {"test_a.py", "", "referencing_test"},
                             }));
  EXPECT_EQ(keys(bundle), (std::vector<std::string>{"schema", "query", "chunks", "files_examined", "indexed_files",
                                                    "symbols_examined", "selection", "complete_repository_context",
                                                    "omitted_candidates", "skipped_files", "recovery", "reason",
                                                    "estimated_tokens"}));
  EXPECT_EQ(bundle.at("schema"), Json("pelmora.repository-evidence.v1"));
  // d/c.txt is no source file, so the listing leaves it out.
  EXPECT_EQ(bundle.at("files_examined"), Json(2));
  EXPECT_EQ(bundle.at("indexed_files"), Json(2));
  // Two symbols from each of the two files, and the four chunks above are all of them, which is
  // why omitted_candidates is 0.
  EXPECT_EQ(bundle.at("symbols_examined"), Json(4));
  EXPECT_EQ(bundle.at("skipped_files"), Json(0));
  EXPECT_EQ(bundle.at("omitted_candidates"), Json(0));
  // Stays false even here, where every symbol examined was returned and no file was skipped.
  EXPECT_EQ(bundle.at("complete_repository_context"), Json(false));
  EXPECT_EQ(bundle.at("reason"), Json("selected"));

  const Json& first = bundle.at("chunks").as_array()[0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"path", "name", "kind", "line", "start_byte", "end_byte", "content",
                                                   "revision", "reason"}));
  EXPECT_EQ(first.at("kind"), Json("FunctionDef"));
  EXPECT_EQ(first.at("line"), Json(3));
  // The revision is the hash of the whole file, not of the chunk, so an edit anywhere in the file
  // changes it.
  EXPECT_EQ(first.at("revision"), Json(core::sha256_hex(testing::kLoadConfig)));
  const auto start = static_cast<std::size_t>(first.at("start_byte").as_int());
  const auto end = static_cast<std::size_t>(first.at("end_byte").as_int());
  // Offsets count bytes from the start of the file and end_byte is exclusive, so the length is end
  // - start.
  EXPECT_EQ(first.at("content").as_string(), std::string(testing::kLoadConfig.substr(start, end - start)));

  // The estimate is the count of the bundle without it, plus 16.
  Json without = bundle;
  // Erases from a copy, since bundle must keep its estimate for the comparison. The count is taken
  // over the serialised text, so it depends on every other member.
  without.as_object().erase("estimated_tokens");
  EXPECT_EQ(bundle.at("estimated_tokens").as_int(),
            static_cast<std::int64_t>(standalone::codec::tokens(core::dumps(without)) + 16));

  // Every chunk reads back exactly through its range.
  core::JsonArray requests;
  // The four members copied here are what read_ranges needs for one range; the chunk's own fields
  // can be passed on unchanged.
  for (const Json& c : bundle.at("chunks").as_array()) {
    requests.push_back(Json::object({{"path", c.at("path")},
                                     {"revision", c.at("revision")},
                                     {"start_byte", c.at("start_byte")},
                                     {"end_byte", c.at("end_byte")}}));
  }
  const Json read = read_ranges(tree.root_text(), Json(requests));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Ranges come back in the order of the requests, so index i names the same chunk on both
    // sides.
    EXPECT_EQ(read.at("ranges").as_array()[i].at("text"), bundle.at("chunks").as_array()[i].at("content"));
  }
}

// Most cases break one rule. The case with an empty query and a budget of 1 breaks two, and its
// message shows that the query is checked before the budget.
TEST(RepositorySelect, ArgumentsAreCheckedInOrder) {
  Tree tree;
  tree.write("a.py", testing::kLoadConfig);
  const Json a = paths({"a.py"});
  struct Case {
    const char* what;
    Json query;
    SelectOptions options;
    std::string message;
  };
  // One entry more than the 256 that pass further down with the same default file budget.
  std::vector<Json> too_many(257, Json("a.py"));
  // Options are given in the order paths, token budget, file budget, and those left out keep their
  // defaults. Budgets must be JSON integers: 8000.0 is refused both as number text and as a
  // double, and so are booleans. Paths are judged by their text, so d/../a.py is refused although
  // it would resolve to a file inside the root.
  const Case cases[] = {
      {"query not text", Json(5), {a}, "bounded query required"},
      {"empty query", Json(""), {a}, "bounded query required"},
      {"blank query", Json(" \t\n\u3000"), {a}, "bounded query required"},
      {"4,001 characters", Json(std::string(4001, 'q')), {a}, "bounded query required"},
      {"query before budget", Json(""), {a, Json(1)}, "bounded query required"},
      {"511 tokens", Json("load"), {a, Json(511)}, "invalid token budget"},
      {"32,001 tokens", Json("load"), {a, Json(32'001)}, "invalid token budget"},
      {"8000.0", Json("load"), {a, Json(core::JsonNumber{"8000.0"})}, "invalid token budget"},
      {"a float", Json("load"), {a, Json(8000.0)}, "invalid token budget"},
      {"true", Json("load"), {a, Json(true)}, "invalid token budget"},
      {"no files", Json("load"), {a, Json(8000), Json(0)}, "invalid file budget"},
      {"257 files", Json("load"), {a, Json(8000), Json(257)}, "invalid file budget"},
      {"false", Json("load"), {a, Json(8000), Json(false)}, "invalid file budget"},
      {"a text for paths", Json("load"), {Json("a.py")}, "invalid paths"},
      {"an object for paths", Json("load"), {Json::object({{"a.py", 1}})}, "invalid paths"},
      {"a number among paths", Json("load"), {Json::array({Json("a.py"), Json(1)})}, "invalid paths"},
      {"more paths than files", Json("load"), {Json(too_many)}, "invalid paths"},
      {"more than max_files", Json("load"), {paths({"a.py", "a.py"}), Json(8000), Json(1)}, "invalid paths"},
      {"parent", Json("load"), {paths({"a.py", "../a.py"})}, "path escapes root"},
      {"absolute", Json("load"), {paths({"/tmp/a.py"})}, "path escapes root"},
      {"empty entry", Json("load"), {paths({""})}, "path escapes root"},
      {"single dot", Json("load"), {paths({"."})}, "path escapes root"},
      {"inner parent", Json("load"), {paths({"d/../a.py"})}, "path escapes root"},
  };
  // The label is streamed into the failure output, as several cases share one message and could
  // not be told apart by it.
  for (const Case& c : cases) {
    EXPECT_EQ(failure_message([&] { select(tree.root_text(), c.query, c.options); }), c.message) << c.what;
  }
  // The bounds themselves pass.
  for (const Case& c : std::initializer_list<Case>{
           {"512 tokens", Json("load"), {a, Json(512)}, "ok"},
           {"32,000 tokens", Json("load"), {a, Json(32'000)}, "ok"},
           {"1 file", Json("load"), {a, Json(8000), Json(1)}, "ok"},
           {"4,000 characters", Json(std::string(4000, 'q')), {a, Json(32'000)}, "ok"},
           {"256 paths", Json("load"), {Json(std::vector<Json>(256, Json("a.py")))}, "ok"},
       }) {
    EXPECT_EQ(failure_message([&] { select(tree.root_text(), c.query, c.options); }), c.message) << c.what;
  }
  // A long query leaves no room for any chunk in the smallest budget.
  EXPECT_EQ(failure_message([&] { select(tree.root_text(), Json(std::string(4000, 'q')), {a, Json(512)}); }),
            "output token budget exceeded");
  // A root that does not exist is a failure of the file system, not of an argument, and so has its
  // own exception type.
  EXPECT_THROW(select((tree.outside() / "missing").string(), Json("load"), {a}), core::IoFailure);
}

// Follows thirteen entries through the counters. A repeat of the same text is examined again but
// neither skipped nor indexed twice.
TEST(RepositorySelect, EntriesSkippedCountedAndRepeated) {
  Tree tree;
  tree.write("a.py", testing::kLoadConfig);
  // Here build is the name of a file. The entry build/x.py below has it as a folder and is
  // skipped, so the two show that the folder decides.
  tree.write("src/build.py", "def build_all():\n    return 1\n");
  // This file and the next exist and are read, but one does not parse and the other is not UTF-8.
  // Both end up as skipped instead of failing the call.
  tree.write("broken.py", "def broken(:\n");
  tree.write("notutf8.py", "x = '\xff'\n");
  // None of the skipped entries exists: reading one would fail the call.
  const Json bundle = select(tree.root_text(), Json("load build"),
                             {paths({"a.py", "a.py", "a.py", "./a.py", "README.md", "Makefile", "src/A.PY", ".py",
                                     "node_modules/x/a.js", "build/x.py", "src/build.py", "broken.py", "notutf8.py"})});
  EXPECT_EQ(bundle.at("files_examined"), Json(13));
  // a.py and ./a.py are two files to the selection; the three a.py one.
  EXPECT_EQ(bundle.at("indexed_files"), Json(3));
  // Six entries are turned away by their path: README.md, Makefile, src/A.PY, .py,
  // node_modules/x/a.js and build/x.py. With broken.py and notutf8.py that makes 8. The remaining
  // 5 of the 13 are three times a.py, ./a.py and src/build.py, which gives the 3 indexed files.
  EXPECT_EQ(bundle.at("skipped_files"), Json(8));
  // Two symbols from a.py, the same two again from ./a.py, and build_all: 2 + 2 + 1 = 5.
  EXPECT_EQ(bundle.at("symbols_examined"), Json(5));
  std::vector<std::string> chunk_paths;
  for (const Json& c : bundle.at("chunks").as_array()) chunk_paths.push_back(c.at("path").as_string());
  EXPECT_NE(std::find(chunk_paths.begin(), chunk_paths.end(), "./a.py"), chunk_paths.end());
  EXPECT_NE(std::find(chunk_paths.begin(), chunk_paths.end(), "src/build.py"), chunk_paths.end());

  // A source entry that is missing, or reached through a link, fails the call.
  std::filesystem::create_directory_symlink(tree.root() / "src", tree.root() / "lnk");
  EXPECT_THROW(select(tree.root_text(), Json("load"), {paths({"gone.py"})}), core::IoFailure);
  // The target src/build.py was selected without trouble above, so it is the link in the path that
  // makes this call fail.
  EXPECT_THROW(select(tree.root_text(), Json("load"), {paths({"lnk/build.py"})}), core::IoFailure);
}

TEST(RepositorySelect, ByteAndSymbolBudgets) {
  Tree tree;
  // Files that fail to outline (not UTF-8) still count their bytes.
  const std::string two_mb = "\xff" + std::string(1'999'999, 'a');
  // One byte 0xff and 1,999,999 letters make 2,000,000 bytes a file, so the five together hold
  // exactly 10,000,000.
  for (const char* name : {"f1.py", "f2.py", "f3.py", "f4.py", "f5.py"}) tree.write(name, two_mb);
  // A single byte, enough to take the sum to 10,000,001 and over the limit.
  tree.write("one.py", "\xff");
  const Json at_limit = select(tree.root_text(), Json("zz"), {paths({"f1.py", "f2.py", "f3.py", "f4.py", "f5.py"})});
  // Reaching the limit exactly is accepted. The bytes are counted even though none of these files
  // yields a symbol.
  EXPECT_EQ(at_limit.at("skipped_files"), Json(5));
  EXPECT_EQ(failure_message([&] {
              select(tree.root_text(), Json("zz"), {paths({"f1.py", "f2.py", "f3.py", "f4.py", "f5.py", "one.py"})});
            }),
            "repository byte budget exceeded; narrow paths");

  std::string imports;
  // One symbol per import line, so this file alone uses up the whole symbol budget.
  for (int i = 0; i < 12'000; ++i) imports += "import a\n";
  tree.write("many.py", imports);
  tree.write("more.py", "import b\n");
  const Json full = select(tree.root_text(), Json("zz"), {paths({"many.py"})});
  EXPECT_EQ(full.at("symbols_examined"), Json(12'000));
  // The budget is shared by all files of a call: 12,000 symbols from many.py and one from more.py
  // make 12,001.
  EXPECT_EQ(failure_message([&] { select(tree.root_text(), Json("zz"), {paths({"many.py", "more.py"})}); }),
            "symbol budget exceeded; narrow paths");
}

// Single letters and bare digits yield no words, so nothing can match, yet the query itself is
// valid and the call succeeds with an empty bundle.
TEST(RepositorySelect, NoWordsNoSeeds) {
  Tree tree;
  tree.write("a.py", testing::kLoadConfig);
  for (const char* query : {"a b 1", "123 _ x"}) {
    const Json bundle = select(tree.root_text(), Json(query), {paths({"a.py"})});
    EXPECT_TRUE(bundle.at("chunks").as_array().empty()) << query;
    // A symbol that was no candidate in the first place does not count as omitted.
    EXPECT_EQ(bundle.at("omitted_candidates"), Json(0));
    EXPECT_EQ(bundle.at("reason"), Json("no_match_or_budget"));
    EXPECT_EQ(bundle.at("query"), Json(query));
  }
  // The same reason is given when no file was indexed at all; indexed_files tells the two
  // situations apart.
  const Json none = select(tree.root_text(), Json("load"), {paths({"README.md"})});
  EXPECT_EQ(none.at("reason"), Json("no_match_or_budget"));
  EXPECT_EQ(none.at("indexed_files"), Json(0));
}

TEST(RepositorySelect, TiesReasonsAndTests) {
  Tree tree;
  // The name parse_data holds both query words and clean_data one, which puts parse_data first
  // among the seeds. It also calls clean_data, so that symbol can be reached in two ways.
  tree.write("core.py",
             "def parse_data(x):\n    return clean_data(x)\n\n"
             "def clean_data(x):\n    return x\n");
  // Not a test path (tests, fixtures): only a name beginning test_ makes a test.
  tree.write("tests/fixtures.py",
             "def make():\n    return parse_data(1)\n\n"
             "def test_helper():\n    return parse_data(2)\n");
  // Here the file name makes check a test, although the function's own name does not begin with
  // test_.
  tree.write("test_api.py", "import core\n\ndef check():\n    return parse_data(3)\n");
  const Json bundle =
      select(tree.root_text(), Json("parse data"), {paths({"core.py", "tests/fixtures.py", "test_api.py"})});
  // The first seed offers the symbol it calls and the tests that call it
  // before any later seed is reached; a later seed keeps its first reason.
  EXPECT_EQ(summary(bundle), (std::vector<std::vector<std::string>>{
                                 {"core.py", "parse_data", "query_match"},
                                 {"core.py", "clean_data", "referenced_symbol"},
                                 {"test_api.py", "check", "referencing_test"},
                                 {"tests/fixtures.py", "test_helper", "referencing_test"},
                                 {"test_api.py", "", "same_file_import"},
                                 {"tests/fixtures.py", "make", "query_match"},
                             }));
}

TEST(RepositorySelect, EnclosingChunks) {
  Tree tree;
  std::string filler;
  // Indented by eight spaces, the 300 assignments belong to the body of other. They make that
  // method, and with it the class, too large for the 600 token budget used at the end.
  for (int i = 0; i < 300; ++i) filler += "        value_" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
  tree.write("box.py", "class Box:\n    def fetch(self):\n        return 1\n\n    def other(self):\n" + filler);
  // A method reached after its class is passed over and not counted.
  const Json by_class = select(tree.root_text(), Json("box"), {paths({"box.py"})});
  // The class text already contains both methods, so returning them too would repeat the same
  // bytes.
  EXPECT_EQ(summary(by_class), (std::vector<std::vector<std::string>>{{"box.py", "Box", "query_match"}}));
  EXPECT_EQ(by_class.at("omitted_candidates"), Json(0));
  // A class reached after one of its methods replaces it when it fits ...
  const Json replaced = select(tree.root_text(), Json("fetch"), {paths({"box.py"})});
  EXPECT_EQ(summary(replaced), (std::vector<std::vector<std::string>>{{"box.py", "Box", "query_match"}}));
  // The method that gave way to its class is not counted as omitted, since its text is still in
  // the bundle.
  EXPECT_EQ(replaced.at("omitted_candidates"), Json(0));
  // ... and is omitted when it does not, the method staying (the other
  // method, too large on its own, is omitted as well).
  const Json kept = select(tree.root_text(), Json("fetch"), {paths({"box.py"}), Json(600)});
  EXPECT_EQ(summary(kept), (std::vector<std::vector<std::string>>{{"box.py", "fetch", "query_match"}}));
  // The two are the class Box and the method other.
  EXPECT_EQ(kept.at("omitted_candidates"), Json(2));
}

// The two files differ by one byte in the symbol and share the largest token budget, so the
// differing result comes from the size limit on a chunk.
TEST(RepositorySelect, ChunkSizeLimit) {
  Tree tree;
  // def big_N():\n    return 'the the ...'  sized so that the symbol is
  // exactly 65,536 or 65,537 bytes (words that stay within the budget).
  const auto function = [](const std::string& name, std::size_t bytes) {
    // The opening is 28 bytes for an eight-letter name. For 65,536 the loop stops at 65,532, three
    // x bring it to 65,535 and the closing quote completes it. For 65,537 the loop reaches 65,536
    // and no x is added.
    std::string body = "def " + name + "():\n    return '";
    while (body.size() + 4 < bytes) body += "the ";
    // The loop leaves the size at bytes - 1 or less, so this unsigned subtraction cannot wrap
    // around.
    body.append(bytes - 1 - body.size(), 'x');
    return body + "'";
  };
  tree.write("fits.py", function("big_fits", 65'536) + "\n");
  tree.write("over.py", function("big_over", 65'537) + "\n");
  const Json fits = select(tree.root_text(), Json("big fits"), {paths({"fits.py"}), Json(32'000)});
  ASSERT_EQ(fits.at("chunks").as_array().size(), 1u);
  const Json& chunk = fits.at("chunks").as_array()[0];
  // The newline added after the function lies outside the chunk; with it the length would be
  // 65,537.
  EXPECT_EQ(chunk.at("end_byte").as_int() - chunk.at("start_byte").as_int(), 65'536);
  const Json over = select(tree.root_text(), Json("big over"), {paths({"over.py"}), Json(32'000)});
  EXPECT_TRUE(over.at("chunks").as_array().empty());
  EXPECT_EQ(over.at("omitted_candidates"), Json(1));
}

TEST(RepositoryTerms, WordsOfText) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    const char* text;
    Set words;
  };
  // A word starts with a letter, goes on with ASCII letters or digits and needs two characters or
  // more. A capital starts a new word after a small letter, but not after a digit or another
  // capital: getX splits and loses its single x, while utf8Decode and HTTPServer stay whole.
  const Case cases[] = {
      {"readYAMLFile_utf8", {"read", "yamlfile", "utf8"}},
      {"getX", {"get"}},
      {"utf8Decode", {"utf8decode"}},
      {"tests/test_api.py", {"tests", "test", "api", "py"}},
      {"a b 1 22 _", {}},
      {"9lives x2y", {"lives", "x2y"}},
      {"HTTPServer", {"httpserver"}},
      // Lower-casing is Unicode's: the Kelvin sign becomes an ASCII k.
      {"\u212Aelvin caf\u00e9", {"kelvin", "caf"}},
  };
  // Sets are compared, so neither the order of the words nor their number of occurrences matters.
  for (const Case& c : cases) EXPECT_EQ(terms(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace brindlecoast::service::repository_evidence
