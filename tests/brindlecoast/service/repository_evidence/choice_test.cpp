// Which listed files a query reads, and what a listing's links do to a call.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "brindlecoast/service/repository_evidence/fixture.hpp"

namespace brindlecoast::service::repository_evidence {
namespace {

using core::Json;
using testing::Tree;
namespace fs = std::filesystem;

std::string number(int i) {
  std::string text = std::to_string(i);
  return std::string(3 - text.size(), '0') + text;
}

// A working tree of several hundred Python files: 320 ordinary modules
// whose paths sort before the library that the queries are about, so that
// a cut of the listing in code-point order never reaches it; the modules'
// own words overlap the queries' (parse, load, copy, string, ...), as in a
// real project. Tracked links stand among them: one to a module, one to a
// file outside the tree, one dangling and one to a folder.
class Project : public Tree {
 public:
  Project() {
    git_init();
    for (int i = 0; i < 320; ++i) {
      const std::string n = number(i);
      write("app/part_" + n + "/handlers_" + n + ".py",
            "import os\n\n"
            "def parse_request_" + n + "(data):\n    \"\"\"Parse the string, load it and copy the tree.\"\"\"\n"
            "    return data.strip().split(',')\n\n"
            "class Store" + n + ":\n    def load(self, path):\n        return open(path).read()\n\n"
            "    def copy(self, other):\n        return dict(other)\n");
    }
    write("lib/json/__init__.py",
          "from .decoder import JSONDecoder\n\ndef loads(s):\n    return JSONDecoder().decode(s)\n");
    write("lib/json/decoder.py",
          "import re\n\ndef scanstring(s, end, strict=True):\n    chunks = []\n    return ''.join(chunks), end\n\n"
          "class JSONDecoder:\n    def decode(self, s):\n        return scanstring(s, 0)\n");
    write("lib/gzip.py",
          "from zlibcore import crc_update\n\ndef compress(data, compresslevel=9):\n    return bytes(data)\n\n"
          "class GzipFile:\n    def read(self):\n        return b''\n");
    write("lib/zlibcore.py", "def crc_update(value, data):\n    \"\"\"Running checksum of the data.\"\"\"\n"
                             "    return value ^ len(data)\n");
    write("lib/shutil.py",
          "import os\n\ndef copytree(src, dst):\n    return dst\n\ndef rmtree(path):\n    os.rmdir(path)\n");
    write("lib/tempfile.py", "def mkstemp(suffix=None):\n    return 3, 'x'\n\ndef gettempdir():\n    return '/tmp'\n");
    write("lib/textwrap.py", "def dedent(text):\n    return text.lstrip()\n\ndef wrap(text, width=70):\n"
                             "    return [text[i:i + width] for i in range(0, len(text), width)]\n");
    write("lib/urllib/parse.py",
          "def urlsplit(url):\n    scheme, _, rest = url.partition(':')\n    return scheme, rest\n\n"
          "def quote(string):\n    return string.replace(' ', '%20')\n");
    write("lib/csvio.py", "from dialects import sniff_dialect\n\ndef reader(f):\n    return sniff_dialect(f)\n");
    write("lib/dialects.py", "def sniff_dialect(sample):\n    \"\"\"Guess the delimiter.\"\"\"\n"
                             "    return ',' if ',' in sample else ';'\n");
    write("lib/heapq.py", "def heappush(heap, item):\n    heap.append(item)\n    heap.sort()\n");
    write("tests/test_heapq.py",
          "from heapq import heappush\n\ndef test_heappush_keeps_order():\n    h = []\n    heappush(h, 2)\n"
          "    heappush(h, 1)\n    assert h == [1, 2]\n");
    write("lib/http/cookies.py", "class Morsel(dict):\n    \"\"\"One cookie: key, value and attributes.\"\"\"\n"
                                 "    def output(self):\n        return str(self)\n");
    fs::create_symlink("../app/part_001/handlers_001.py", root() / "lib/_sysconfigdata__linux.py");
    fs::create_symlink("/etc/hostname", root() / "lib/json/host_json.py");
    fs::create_symlink("missing/nowhere.py", root() / "lib/gzip_dangling.py");
    fs::create_directory_symlink("json", root() / "lib/json_alias.py");
    sh("git add -A && git commit -q -m init");
  }
};

TEST(RepositoryChoice, QueriesFindTheirSymbolWithoutPaths) {
  const Project project;
  struct Case {
    const char* query;
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"json decoder scanstring", "lib/json/decoder.py", "scanstring"},
      {"gzip compress data", "lib/gzip.py", "compress"},
      {"shutil copytree", "lib/shutil.py", "copytree"},
      {"tempfile mkstemp", "lib/tempfile.py", "mkstemp"},
      {"textwrap dedent text", "lib/textwrap.py", "dedent"},
      {"urllib urlsplit", "lib/urllib/parse.py", "urlsplit"},
      // Reached only as an import of the file that the query names.
      {"csvio sniff_dialect", "lib/dialects.py", "sniff_dialect"},
      {"gzip crc_update checksum", "lib/zlibcore.py", "crc_update"},
      // The test of a named module.
      {"heapq test heappush keeps order", "tests/test_heapq.py", "test_heappush_keeps_order"},
      {"http cookies morsel", "lib/http/cookies.py", "Morsel"},
  };
  int first = 0;
  for (const Case& c : cases) {
    const Json bundle = select(project.root_text(), Json(c.query));
    ASSERT_FALSE(bundle.at("chunks").as_array().empty()) << c.query;
    const Json& top = bundle.at("chunks").as_array()[0];
    const bool hit = top.at("path") == Json(c.path) && top.at("name") == Json(c.name);
    EXPECT_TRUE(hit) << c.query << ": " << top.at("path").as_string() << " " << top.at("name").as_string();
    first += hit ? 1 : 0;
    EXPECT_EQ(bundle.at("files_examined"), Json(256)) << c.query;
    // 320 modules, 12 library files, the test and the four links (the
    // folder link's name has a source suffix too).
    const std::int64_t not_examined = bundle.at("files_not_examined").as_int();
    const std::int64_t links = bundle.as_object().contains("left_out_count") ? bundle.at("left_out_count").as_int() : 0;
    EXPECT_EQ(256 + not_examined + links, 320 + 12 + 1 + 4) << c.query;
  }
  EXPECT_GE(first, 7);
}

TEST(RepositoryChoice, ListedLinksAreLeftOutAndNamed) {
  const Project project;
  // Every link has a name the query matches, so each is met and left out;
  // none is followed, and the call answers.
  const Json bundle = select(project.root_text(), Json("sysconfigdata host json gzip dangling alias"));
  ASSERT_TRUE(bundle.as_object().contains("left_out"));
  std::vector<std::string> left;
  for (const Json& entry : bundle.at("left_out").as_array()) {
    EXPECT_EQ(entry.at("reason"), Json("symbolic_link"));
    left.push_back(entry.at("path").as_string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"lib/_sysconfigdata__linux.py", "lib/gzip_dangling.py",
                                            "lib/json/host_json.py", "lib/json_alias.py"}));
  EXPECT_EQ(bundle.at("left_out_count"), Json(4));
  for (const Json& chunk : bundle.at("chunks").as_array()) {
    EXPECT_EQ(std::find(left.begin(), left.end(), chunk.at("path").as_string()), left.end());
  }
  // The new members follow "recovery"; the ones before and after stay.
  std::vector<std::string> keys;
  for (const auto& [k, v] : bundle.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "query", "chunks", "files_examined", "indexed_files",
                                            "symbols_examined", "selection", "complete_repository_context",
                                            "omitted_candidates", "skipped_files", "recovery", "left_out",
                                            "left_out_count", "files_not_examined", "reason", "estimated_tokens"}));

  // A path the caller names through a link is still refused.
  core::JsonArray named;
  named.emplace_back("lib/_sysconfigdata__linux.py");
  EXPECT_THROW(select(project.root_text(), Json("sysconfigdata"), {Json(named)}), core::IoFailure);
}

TEST(RepositoryChoice, OrderOfTheChoice) {
  Tree tree;
  tree.write("a/first.py", "x = 1\n");
  tree.write("a/second.py", "x = 2\n");
  tree.write("pkg/__init__.py", "x = 3\n");
  tree.write("pkg/reader.py", "import pkg\nfrom helpers import tidy\nfrom os import path\n");
  tree.write("pkg/helpers.py", "def tidy():\n    pass\n");
  tree.write("tests/test_reader.py", "x = 4\n");
  tree.write("tests/test_other.py", "x = 5\n");
  tree.write("z/reader_tools.py", "x = 6\n");
  tree.write("real/inner.py", "x = 7\n");
  fs::create_directory_symlink("real", tree.root() / "through");
  const std::vector<std::string> listed = {"a/first.py",          "a/second.py",         "pkg/__init__.py",
                                           "pkg/helpers.py",      "pkg/reader.py",       "real/inner.py",
                                           "tests/test_other.py", "tests/test_reader.py", "through/inner.py",
                                           "z/reader_tools.py"};
  struct Case {
    const char* query;
    std::size_t max_files;
    std::vector<std::string> chosen;
    std::vector<std::string> links;
    std::size_t not_examined;
  };
  const Case cases[] = {
      // Named (two words before one), then the imports of pkg/reader.py
      // (pkg/__init__.py for pkg, pkg/helpers.py), then its test, then the rest.
      {"reader tools",
       20,
       {"z/reader_tools.py", "pkg/reader.py", "tests/test_reader.py", "pkg/__init__.py", "pkg/helpers.py",
        "a/first.py", "a/second.py", "real/inner.py", "tests/test_other.py"},
       {"through/inner.py"},
       0},
      {"reader tools", 3, {"z/reader_tools.py", "pkg/reader.py", "tests/test_reader.py"}, {}, 7},
      // No word names a file: the listing's order, the link met on the way.
      {"nothing here", 9,
       {"a/first.py", "a/second.py", "pkg/__init__.py", "pkg/helpers.py", "pkg/reader.py", "real/inner.py",
        "tests/test_other.py", "tests/test_reader.py", "z/reader_tools.py"},
       {"through/inner.py"},
       0},
      {"inner", 1, {"real/inner.py"}, {}, 9},
      {"inner", 2, {"real/inner.py", "a/first.py"}, {"through/inner.py"}, 7},
  };
  for (const Case& c : cases) {
    const FileChoice choice = choose_files(tree.root_text(), listed, c.query, c.max_files);
    EXPECT_EQ(choice.chosen, c.chosen) << c.query << " " << c.max_files;
    EXPECT_EQ(choice.links, c.links) << c.query << " " << c.max_files;
    EXPECT_EQ(choice.not_examined, c.not_examined) << c.query << " " << c.max_files;
  }
}

}  // namespace
}  // namespace brindlecoast::service::repository_evidence
