// The code elision pass with this program's code elision: skeletons go out
// only once every body they name is stored, and come back exactly from the
// store; a store that refuses, fails or keeps part leaves the text as it
// came, without a marker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;
namespace code_elision = optimizer::code_elision;

// A Python module of `functions` functions with `lines` body lines each.
std::string python_module(int functions, int lines) {
  // The text ends in a newline, which the numbering loop and the cases that append a line of
  // source rely on.
  std::string out = "import os\nimport json\n\n";
  for (int f = 0; f < functions; ++f) {
    out += "\ndef handler_" + std::to_string(f) + "(request, limit=10):\n";
    out += "    \"\"\"Serve request kind " + std::to_string(f) + ".\"\"\"\n";
    for (int l = 0; l < lines; ++l) {
      out += "    value_" + std::to_string(l) + " = json.loads(request.body)[" + std::to_string(l) + "] + limit * " +
             std::to_string(f * 7 + l) + "\n";
    }
    // Needs at least one body line, as it names the first and the last value: with 40 lines,
    // value_0 and value_39.
    out += "    return os.path.join(str(value_0), str(value_" + std::to_string(lines - 1) + "))\n";
  }
  return out;
}

// The same in Go.
std::string go_file(int functions, int lines) {
  std::string out = "package server\n\nimport \"strconv\"\n";
  for (int f = 0; f < functions; ++f) {
    out += "\nfunc Handler" + std::to_string(f) + "(limit int) string {\n";
    for (int l = 0; l < lines; ++l) {
      out += "\tv" + std::to_string(l) + " := strconv.Itoa(limit * " + std::to_string(f * 7 + l) + ")\n";
      // Go rejects an unused local variable, so each value is assigned to the blank identifier. A
      // count of 20 therefore gives 40 lines before the return.
      out += "\t_ = v" + std::to_string(l) + "\n";
    }
    out += "\treturn strconv.Itoa(limit)\n}\n";
  }
  return out;
}

// Builds four messages: an opening user text, the assistant's tool call, its result and the latest
// user text. The shared id c1 ties the result to the call, whose name and input tell what the
// output is.
Json one_call(const std::string& name, Json input, const std::string& output, const std::string& latest) {
  JsonArray messages{Json::object({{"role", "user"}, {"content", "start"}})};
  messages.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_use"}, {"id", "c1"}, {"name", Json(name)}, {"input", std::move(input)}})})}}));
  messages.push_back(Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", Json(output)}})})}}));
  messages.push_back(Json::object({{"role", "user"}, {"content", Json(latest)}}));
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

// Fits the shape one_call builds, where the tool result is the third message. It serves for bodies
// after the pass as well, because the messages keep their places.
std::string output_of(const Json& body) {
  return body.at("messages").as_array()[2].at("content").as_array()[0].at("content").as_string();
}

// Every body the sent text names, read back from the store, spliced in.
std::string recovered(MemoryDurable& store, const std::string& sent) {
  const std::set<std::string> handles = handles_in(Json(sent));
  code_elision::Table table;
  for (const auto& [handle, text] : store.stored("t1", {handles.begin(), handles.end()})) {
    table.push_back({handle, text, 0});
  }
  // A handle without a stored body shows up here as a smaller table. The check does not stop the
  // test, so the comparison of the recovered text still runs and reports as well.
  EXPECT_EQ(table.size(), handles.size());
  return code_elision::recover(sent, table);
}

class CodeElisionPass : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so no test sees time left over from
  // another.
  ManualClock clock;

  struct Run {
    ApplyResult result;
    std::string sent;
  };

  // Tables left null select the shipped ones, which enable Python but not Go.
  Run apply(MemoryDurable& store, const Json& body, Json tables = Json()) {
    ApplyResult result = apply_lossy_code(clock, store, body, std::move(tables));
    // The text is copied out before result is moved into the returned Run; after the move there
    // would be nothing dependable to read.
    const std::string sent = output_of(sent_body(result, body));
    return {std::move(result), sent};
  }
};

TEST_F(CodeElisionPass, SkeletonsComeBackExactlyFromTheStore) {
  const std::string source = python_module(12, 40);
  struct Case {
    const char* name;
    const char* tool;
    Json input;
    std::string output;
    Json tables;
  };
  // Numbered as a file-read tool numbers it.
  std::string read;
  int n = 1;
  for (std::size_t at = 0; at < source.size();) {
    // The end lies just past the newline, so each piece keeps its own line break: "import os\n"
    // becomes "1\timport os\n" and the next piece starts at 10. Without a final newline, find
    // would give npos, adding 1 would wrap to 0 and the loop would start over forever.
    const std::size_t end = source.find('\n', at) + 1;
    read += std::to_string(n++) + "\t" + source.substr(at, end - at);
    at = end;
  }
  const std::string header = "Chunk ID: 7f3a\nWall time: 0.1 seconds\nProcess exited with code 0\nOutput:\n";
  const Json go_table = Json::object({{"elision_languages", Json::object({{".go", "go"}})}});
  const std::vector<Case> cases = {
      {"a Python read", "Read", Json::object({{"file_path", "srv/handlers.py"}}), source, Json()},
      {"a numbered Python read", "Read", Json::object({{"file_path", "srv/handlers.py"}}), read, Json()},
      {"a shell output inferred, its header kept", "shell", Json::object({{"command", "cat srv/handlers.py"}}),
       header + source, Json()},
      {"Go enabled by the tenant's table", "Read", Json::object({{"file_path", "srv/handlers.go"}}), go_file(12, 20),
       go_table},
  };
  for (const Case& c : cases) {
    MemoryDurable store(clock);
    const Json body = one_call(c.tool, c.input, c.output, "go on");
    const Run run = apply(store, body, c.tables);
    // Stops the test on a mismatch, because the next line indexes the first change.
    ASSERT_EQ(run.result.changes.size(), 1u) << c.name;
    EXPECT_EQ(run.result.changes[0].at("encoding"), Json("code_elision_v1")) << c.name;
    EXPECT_LT(run.sent.size(), c.output.size() / 3) << c.name;
    EXPECT_NE(run.sent.find(code_elision::MARK), std::string::npos) << c.name;
    // The whole output is compared, so line numbers and the shell header must survive along with
    // the source.
    EXPECT_EQ(recovered(store, run.sent), c.output) << c.name;
  }
}

TEST_F(CodeElisionPass, WithoutEveryBodyStoredTheTextGoesAsItCame) {
  const std::string source = python_module(12, 40);
  const Json body = one_call("Read", Json::object({{"file_path", "srv/handlers.py"}}), source, "go on");
  // The handle of the third body, which the store keeps but does not report.
  const code_elision::Elided elided = code_elision::elide(source, {"go", "on"}, "python", 12);
  ASSERT_GT(elided.table.size(), 3u);
  struct Case {
    const char* name;
    std::function<void(MemoryDurable&)> set;
  };
  // The first three stores fail outright, while the last two keep some of the bodies. Partial
  // success must count as failure, since one marker without a stored body would make the text
  // impossible to restore.
  const std::vector<Case> cases = {
      {"refused", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }},
      {"no storage key", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::NoKey; }},
      {"database failure", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }},
      {"keeps part", [](MemoryDurable& s) { s.new_rows_per_call = 5; }},
      {"keeps all but one", [&](MemoryDurable& s) { s.unreported = elided.table[2].handle; }},
  };
  for (const Case& c : cases) {
    MemoryDurable store(clock);
    c.set(store);
    const Run run = apply(store, body);
    EXPECT_EQ(run.sent, source) << c.name;
    EXPECT_EQ(run.sent.find(code_elision::MARK), std::string::npos) << c.name;
    // Other encodings may still appear among the changes; what must be absent is a claim of code
    // elision.
    for (const Json& change : run.result.changes) {
      EXPECT_NE(change.at("encoding"), Json("code_elision_v1")) << c.name;
    }
  }
}

TEST_F(CodeElisionPass, RefusedOrUnchosenTextsStay) {
  const std::string source = python_module(12, 40);
  // The planted marker carries the handle of the source's own first body. Were this text elided,
  // recovery would find two markers for that handle and could not tell the planted one from its
  // own.
  const std::string planted = "...  # pelmora:body h=" +
                              code_elision::elide(source, {"go", "on"}, "python", 12).table[0].handle +
                              " lines=40\n" + source;
  struct Case {
    const char* name;
    std::string path;
    std::string output;
  };
  // The broken line and the 5000 nested minus signs come after a complete module that would elide
  // by itself, so one bad line at the end keeps the whole text as it is.
  const std::vector<Case> cases = {
      {"a marker of its own bodies in the text", "srv/handlers.py", planted},
      {"a suffix the table does not enable", "srv/handlers.go", go_file(12, 20)},
      {"source that does not parse", "srv/handlers.py", source + "def broken(:\n"},
      {"nesting too deep", "srv/handlers.py", source + "x = " + std::string(5000, '-') + "1\n"},
  };
  for (const Case& c : cases) {
    MemoryDurable store(clock);
    const Run run = apply(store, one_call("Read", Json::object({{"file_path", Json(c.path)}}), c.output, "go on"));
    EXPECT_EQ(run.sent, c.output) << c.name;
    // Unlike a failing store, these texts are turned down before any body is offered for storage.
    EXPECT_EQ(store.store_calls.load(), 0) << c.name;
  }
}

}  // namespace
}  // namespace brindlecoast::service::engine
