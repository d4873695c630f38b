// The parser and the elision services against CPython 3.12's answers on the
// sources of goldens/ (see the README there).

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/optimizer/pyast/dump.hpp"

namespace brindlecoast::service::optimizer::pyast {
namespace {

// Without the variable, paths are taken from the working directory. The golden lists and the
// corpus files they name both hang from this root.
std::string source_root() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  return root != nullptr ? root : ".";
}

// Binary mode keeps carriage returns and other bytes as they are, since line endings and byte
// columns affect the parse. If the file cannot be opened, the failure is recorded and the read
// goes on to give an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads one JSON value per line; blank lines give no row.
std::vector<core::Json> load(const std::string& name) {
  const std::string bytes = read_bytes(source_root() + "/tests/brindlecoast/service/optimizer/pyast/goldens/" + name);
  std::vector<core::Json> rows;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    // Sources may hold lone surrogates, written as their three bytes.
    const std::optional<std::string> line = core::text::decode_utf8(bytes.substr(start, end - start), true);
    // For a last line without a line feed, end was set to the size, so this steps past it and ends
    // the loop.
    start = end + 1;
    if (line && !line->empty()) rows.push_back(core::strict_loads(*line));
  }
  return rows;
}

// Lists definitions and imports breadth first, the order in which Python's ast.walk visits nodes.
// The rows are compared as an ordered array, so a change to the walk or to the order of an entry's
// fields would no longer match the goldens.
core::Json symbols_of(const Module& module) {
  core::JsonArray out;
  std::deque<const Node*> queue{&module};
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    // Children are queued before the kind is tested, so definitions nested in an if, a class or
    // another function are still reached.
    for_each_child(*n, [&](const Node& c) { queue.push_back(&c); });
    if (n->kind != Kind::FunctionDef && n->kind != Kind::AsyncFunctionDef && n->kind != Kind::ClassDef &&
        n->kind != Kind::Import && n->kind != Kind::ImportFrom) {
      continue;
    }
    core::JsonArray entry{core::Json(std::string(kind_name(n->kind))), core::Json(std::string(name_of(*n))),
                          core::Json(n->lineno), core::Json(n->col_offset), core::Json(n->end_lineno),
                          core::Json(n->end_col_offset)};
    if (n->kind == Kind::FunctionDef || n->kind == Kind::AsyncFunctionDef) {
      entry.push_back(core::Json(code_elision::stmt_start(static_cast<const Stmt&>(*n))));
      const std::optional<std::string> doc = code_elision::first_docstring_line(*n);
      // A missing docstring is written as null, which keeps the callee list at the same index.
      entry.push_back(doc ? core::Json(*doc) : core::Json(nullptr));
      core::JsonArray names;
      // The limit is set to the largest value so that the list of callees is not cut short.
      for (std::string_view c : code_elision::callees(*n, std::numeric_limits<std::size_t>::max())) {
        names.push_back(core::Json(std::string(c)));
      }
      entry.push_back(core::Json(std::move(names)));
    }
    out.push_back(core::Json(std::move(entry)));
  }
  return core::Json(std::move(out));
}

// Calls recognise, not parse, so check exercises both entry points on accepted sources. An
// exception outside these three kinds escapes and fails the test.
std::string kind_of_failure(const std::string& source) {
  try {
    recognise(source);
    return "none";
  } catch (const SyntaxError&) {
    return "SyntaxError";
  } catch (const core::InvalidValue&) {
    return "InvalidValue";
  } catch (const core::RecursionExhausted&) {
    return "RecursionExhausted";
  }
}

// A row the golden marks as not ok is compared by its kind of failure alone. An accepted one must
// match in both its tree and its symbols.
void check(const core::Json& row, const std::string& source) {
  if (!row.at("ok").as_bool()) {
    EXPECT_EQ(kind_of_failure(source), row.at("kind").as_string());
    return;
  }
  EXPECT_EQ(kind_of_failure(source), "none");
  const Tree tree = parse(source);
  // The golden holds a digest of the dumped tree, so this shows that a tree differs but not where.
  // The symbols below are compared as text, and a mismatch there can be read directly.
  EXPECT_EQ(core::sha256_hex(core::dumps(dump(tree.module()))), row.at("tree_sha256").as_string());
  EXPECT_EQ(core::dumps(symbols_of(tree.module())), core::dumps(row.at("symbols")));
}

TEST(PyAstGoldens, CorpusFilesAsCPythonParsesThem) {
  const std::vector<core::Json> rows = load("files.jsonl");
  // The floor keeps a truncated or empty list from passing with nothing checked; ASSERT stops the
  // test at once.
  ASSERT_GE(rows.size(), 18u);
  for (const core::Json& row : rows) {
    const std::string& file = row.at("file").as_string();
    SCOPED_TRACE(file);
    check(row, read_bytes(source_root() + "/" + file));
  }
}

TEST(PyAstGoldens, SyntaxProbesOfCPythonsTests) {
  const std::vector<core::Json> rows = load("probes.jsonl");
  ASSERT_GE(rows.size(), 2000u);
  std::size_t rejected = 0;
  for (const core::Json& row : rows) {
    const std::string& source = row.at("source").as_string();
    // The source is cut to 120 bytes so that a long probe does not flood the failure message.
    SCOPED_TRACE(row.at("name").as_string() + ": " + source.substr(0, 120));
    check(row, source);
    // Counts the golden's verdict, not the parser's, so the totals below describe the probe set
    // even when a check fails.
    rejected += row.at("ok").as_bool() ? 0 : 1;
  }
  // Both verdicts are well represented.
  EXPECT_GT(rejected, 500u);
  EXPECT_GT(rows.size() - rejected, 500u);
}

TEST(PyAstGoldens, Traps) {
  for (const core::Json& row : load("traps.jsonl")) {
    const std::string& source = row.at("source").as_string();
    SCOPED_TRACE(source.substr(0, 120));
    check(row, source);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::pyast
