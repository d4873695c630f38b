// The durable-originals test driver, run as a program on an SQLite file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "durable_testing.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;

// Runs the built tests/durable-originals program as a child process and checks its exit status and
// printed JSON. A test writes input files into a scratch directory, passes arguments through run()
// and reads the answer back. Since each run() starts a new process, handles and read counts carry
// over from call to call through the SQLite file. Status 0 is success, 1 a refusal printed as
// JSON, and 2 a bad command line.
class OriginalsTool : public ::testing::Test {
 protected:
  struct Run {
    int status;
    std::string out;
    Json json;
  };

  Run run(const std::string& owner, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {test_support::built_executable("tests/durable-originals"), url_, "t", owner};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const test_support::ProcessResult result = test_support::run_process(argv);
    Run out{result.status, result.out, Json()};
    // With status 2 the output is not parsed, so json keeps its default value.
    if (result.status != 2) out.json = core::strict_loads(result.out);
    return out;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    test_support::write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  static Json error(const char* type, int status) {
    return Json::object({{"error", Json::object({{"type", type}, {"status", status}})}});
  }

  // dir_ has to be declared above url_: members are initialized in declaration order, and url_ is
  // built from dir_.
  test_support::ScratchDir dir_{"pelmora-durable-originals-"};
  test_support::ScopedEnv key_{"PELMORA_ENCRYPTION_KEY", std::string(testing::kKey)};
  std::string url_ = "sqlite:///" + (dir_ / "db.sqlite").string();
};

TEST_F(OriginalsTool, SavesReadsAndRefusesAsTheStateDoes) {
  // Six bytes in three lines, "a\r\n", "b\f" and "c": CR LF is one break and the form feed
  // another.
  const Run saved = run("alice", {"save", file("six", "a\r\nb\fc")});
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_EQ(saved.json.at("bytes"), Json(6));
  EXPECT_EQ(saved.json.at("contract"), Json("byte_exact"));
  const std::string handle = saved.json.at("handle").as_string();

  const Run lines = run("alice", {"read", handle, "--mode", "lines"});
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.json.at("end"), Json(3));
  EXPECT_EQ(lines.json.at("total_lines"), Json(3));
  EXPECT_EQ(lines.json.at("next_start"), Json());
  EXPECT_EQ(lines.json.at("returned_bytes"), Json(6));
  EXPECT_EQ(lines.json.at("remaining_calls"), Json(63));
  EXPECT_EQ(run("bob", {"read", handle, "--mode", "lines"}).out,
            core::dumps(error("original_not_found", 404)) + "\n");

  const std::string document = run("alice", {"save", file("doc", R"({"x":1})")}).json.at("handle").as_string();
  // In a JSON pointer "~" must be followed by 0 or 1, yet "/x~2" gets the 422 answer; the 400 is
  // for a pointer without its leading slash.
  const std::vector<std::pair<std::string, Json>> pointers = {
      {"/x~2", error("json_pointer_unavailable", 422)},
      {"x", error("invalid_json_pointer", 400)},
  };
  for (const auto& [pointer, answer] : pointers) {
    const Run refused = run("alice", {"read", document, "--mode", "json_pointer", "--pointer", pointer});
    EXPECT_EQ(refused.status, 1) << pointer;
    EXPECT_EQ(refused.json, answer) << pointer;
  }
  EXPECT_EQ(run("alice", {"read", document, "--mode", "json_pointer", "--pointer", "/x"}).json.at("json"), Json("1"));

  // Values of --ttl, --start and --end reach the checks as JSON.
  EXPECT_EQ(run("alice", {"save", file("x", "x"), "--ttl", "3600.0"}).json, error("invalid_ttl", 400));
  EXPECT_EQ(run("alice", {"save", file("x", "x"), "--ttl", "\"60\""}).json, error("invalid_ttl", 400));
  EXPECT_EQ(run("alice", {"read", handle, "--start", "true"}).json, error("invalid_start", 400));
  // Offsets count bytes and the end is exclusive: bytes 2 and 3 are "\n" and "b", which is CmI= in
  // base64.
  EXPECT_EQ(run("alice", {"read", handle, "--start", "2", "--end", "4"}).json.at("data_base64"), Json("CmI="));

  // Up to the 64th read; the 65th is refused.
  for (int i = 3; i <= 64; ++i) ASSERT_EQ(run("alice", {"read", handle}).status, 0) << i;
  // Spent so far: the lines read, the byte range and 62 reads in the loop, 64 in all. Bob's
  // refused read and the bad --start cost nothing.
  EXPECT_EQ(run("alice", {"read", handle}).json, error("retrieval_budget_exceeded", 429));

  EXPECT_EQ(run("alice", {"delete", handle}).out, "true\n");
  EXPECT_EQ(run("alice", {"delete", handle}).json, error("original_not_found", 404));
}

TEST_F(OriginalsTool, BadArgumentsEndWithStatusTwo) {
  // The handle "h" was never saved, so status 2 instead of 1 shows that options are checked before
  // the lookup.
  const std::vector<std::vector<std::string>> bad = {
      {"save"},
      {"copy", "x"},
      {"save", (dir_ / "missing").string()},
      {"save", file("x", "x"), "--mode", "bytes"},
      {"read", "h", "--ttl", "5"},
      {"read", "h", "--start"},
  };
  for (const auto& arguments : bad) {
    EXPECT_EQ(run("alice", arguments).status, 2) << arguments[0];
  }
}

}  // namespace
}  // namespace brindlecoast::service::durable
