// The developer tool's chunk commands end to end, as a person runs them.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
namespace cs = brindlecoast::service::optimizer::chunk_select;

// Runs the built tool with the input on its standard input. The status is handed back unchecked,
// so that tests of refused arguments can look at it.
test_support::ProcessResult run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, input);
}

// The order of the members matters: dir_ comes first because home_ takes its path while being
// constructed, and it is destroyed last. HOME points into the scratch directory and the model
// variable is unset, so a model of the person running the tests cannot change the results.
class ChunkDevtool : public ::testing::Test {
 protected:
  ChunkDevtool() : home_("HOME", dir_.path().string()), model_("PELMORA_CHUNK_MODEL", std::nullopt) {
    for (int i = 0; i < 300; ++i) text_ += "alpha beta gamma delta epsilon\n";
  }

  // EXPECT is used because ASSERT cannot return from a function with a value; after a failure the
  // output is still handed back.
  std::string select(const std::vector<std::string>& args, const std::string& input) {
    const test_support::ProcessResult r = run(args, input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }

  // The temporary stream closes at the end of its statement, so the file is complete before the
  // tool opens it.
  std::string model_file(const std::string& name, const Json& spec) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path) << brindlecoast::core::dumps(spec);
    return path;
  }

  void expect_whole_wire(const std::string& out) {
    const Json pair = brindlecoast::core::strict_loads(out);
    const std::string wire = pair.at("wire").as_string();
    // The wire is compared in two pieces around the token estimate, which stays unchecked. The 300
    // line feeds make 301 lines, the last of them empty.
    EXPECT_EQ(wire.substr(0, wire.find("(~")),
              "[pelmora:tool h=201d2ad77df31a14237ae05d lines 1-300 of 301 hidden ");
    EXPECT_EQ(wire.substr(wire.find(" tokens)")), " tokens); exact text via pelmora_expand_code]\n");
    ASSERT_EQ(pair.at("table").size(), 1u);
    // The stored run lacks the final line feed, which stays in the wire after the marker.
    EXPECT_EQ(pair.at("table").at("201d2ad77df31a14237ae05d").as_string(), text_.substr(0, text_.size() - 1));
  }

  test_support::ScratchDir dir_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv model_;
  std::string text_;
};

TEST_F(ChunkDevtool, SelectRestoreAndRefusal) {
  const std::string out = select({"chunk-select", "--tau", "0.6"}, text_);
  expect_whole_wire(out);
  // chunk-restore reads exactly what chunk-select printed, the wire together with its table.
  const test_support::ProcessResult back = run({"chunk-restore"}, out);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, text_);
  // A refusal prints null and still exits with 0; only the unknown option below ends with status
  // 2.
  EXPECT_EQ(select({"chunk-select", "--tau", "0.6"}, "pelmora:recovered\n" + text_), "null\n");
  EXPECT_EQ(run({"chunk-select", "--bogus"}, text_).status, 2);
}

TEST_F(ChunkDevtool, ModelFilesAndTheirFaults) {
  Json names = Json::array();
  for (std::string_view name : cs::feature_names()) names.as_array().emplace_back(std::string(name));
  const Json half = Json::object({{"kind", "gbdt"}, {"features", names}, {"base", 0}, {"trees", Json::array()}});
  {
    const test_support::ScopedEnv use("PELMORA_CHUNK_MODEL", model_file("half.json", half));
    // With base 0 and no trees each chunk scores 0.5, which is not below 0.45, so nothing is
    // hidden.
    EXPECT_EQ(select({"chunk-select", "--tau", "0.45"}, text_), "null\n");
  }
  Json low = half;
  low.as_object().set("base", -100);
  {
    const test_support::ScopedEnv use("PELMORA_CHUNK_MODEL", model_file("low.json", low));
    // Base -100 pushes the score to nearly 0, so the same tau now hides everything. Together with
    // the case above this shows that the named file is really used.
    expect_whole_wire(select({"chunk-select", "--tau", "0.45"}, text_));
  }
  brindlecoast::core::JsonArray ones(43, Json(1)), sd(43, Json(1));
  sd[3] = Json(0);
  const Json zero_sd = Json::object({{"kind", "lr"}, {"features", names}, {"w", Json(ones)}, {"mu", Json(ones)}, {"sd", Json(sd)}});
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A model with a zero deviation, a pipe without a writer and an endless device are all unusable.
  // The command must neither hang nor fail on them, and still hides the text.
  for (const std::string& path : {model_file("zero.json", zero_sd), fifo, std::string("/dev/zero")}) {
    const test_support::ScopedEnv use("PELMORA_CHUNK_MODEL", path);
    expect_whole_wire(select({"chunk-select", "--tau", "0.45"}, text_));
  }
}

TEST_F(ChunkDevtool, ContextsOfAConversation) {
  const std::string body = R"({"messages":[{"role":"user","content":"fix parser_v2.py"},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"src/a_b.py"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}]})";
  const test_support::ProcessResult r = run({"contexts"}, body);
  ASSERT_EQ(r.status, 0) << r.out;
  // The record is filed under the SHA-256 of the output's text, "ok".
  const Json record = brindlecoast::core::strict_loads(r.out).at(
      "2689367b205c16ce32ed4200942b8b8b1e262dfc70d9bc9fbc77c49699a4f1df");
  EXPECT_EQ(record.at("q_terms"), Json::array({"parser_v2.py"}));
  EXPECT_EQ(record.at("arg_terms"), Json::array({"file_path", "src/a_b.py"}));
  EXPECT_EQ(record.at("tool"), Json("Read"));
  // A context given on the command line keeps the chunks it names.
  const std::string ctx = R"({"q_terms":["needle_term_x"]})";
  std::string hay = text_ + "here is needle_term_x again\n" + text_;
  const Json pair = brindlecoast::core::strict_loads(select({"chunk-select", "--context", ctx}, hay));
  // The printed pair also shows that something was hidden, since otherwise the output would be
  // null.
  EXPECT_NE(pair.at("wire").as_string().find("needle_term_x"), std::string::npos);
}

}  // namespace
