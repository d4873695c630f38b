// The engine-apply test driver, run as a program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/file.hpp"
#include "engine_testing.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// One finished run of the tool. Entry i of lines is the parsed form of entry i of raw: raw serves
// byte comparisons, lines serves access to members, and err is shown when a status check fails.
struct ToolRun {
  int status;
  std::vector<Json> lines;
  std::vector<std::string> raw;
  std::string err;
};

// Each call starts a new process, so nothing an engine holds in memory passes from one call to the
// next. What two calls share has to come from a store file named in the arguments.
ToolRun engine_apply(const Json& body, const std::vector<std::string>& arguments) {
  test_support::ScratchDir scratch("pelmora-engine-apply-");
  test_support::write_file(scratch / "body.json", core::dumps(body));
  std::vector<std::string> argv = {test_support::built_executable("tests/engine-apply"), (scratch / "body.json").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const test_support::ProcessResult result = test_support::run_process(argv);
  ToolRun run{result.status, {}, {}, result.err};
  std::size_t start = 0;
  // Output "a\nb\n" gives "a" and "b" with no empty third entry, because start then equals the
  // size. No output, as with status 2, leaves both vectors empty, so tests check the size before
  // indexing.
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    // Without a final newline end is npos; npos minus start is still at least the remaining
    // length, and substr stops at the end of the text.
    run.raw.push_back(result.out.substr(start, end - start));
    run.lines.push_back(core::strict_loads(run.raw.back()));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return run;
}

const Json& records_body() {
  static const Json body = messages_body({records_text(48)});
  return body;
}

// The driver checks just that fidelity is a text, so these two values get past read_options. The
// refusal has its own code, which main prints instead of the general invalid_request.
TEST(EngineApplyTool, RefusesContractsThatDifferInCaseOrAreEmpty) {
  for (const char* fidelity : {"Verbatim", ""}) {
    const ToolRun run = engine_apply(records_body(), {"1", R"({"fidelity":")" + std::string(fidelity) + R"("})"});
    EXPECT_EQ(run.status, 1) << fidelity;
    ASSERT_EQ(run.raw.size(), 1U) << fidelity;
    EXPECT_EQ(run.raw[0], R"({"error":{"type":"invalid_fidelity_contract","status":400}})") << fidelity;
  }
}

TEST(EngineApplyTool, VerbatimPrintsTheInputItself) {
  const ToolRun run = engine_apply(records_body(), {"2", R"({"fidelity":"verbatim"})"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.raw.size(), 2U);
  // Both turns must match the same text, so the second one also reports 0 hits although it repeats
  // the first.
  for (const std::string& line : run.raw) {
    EXPECT_EQ(line, R"({"body":)" + core::dumps(records_body()) + R"(,"changes":[],"hits":0})");
  }
}

TEST(EngineApplyTool, RecordsChangeOnTheFirstTurnAndComeBackFromMemoryOnTheSecond) {
  const ToolRun run = engine_apply(records_body(), {"2", R"({"budget_ms":60000,"scope":"conversation-1"})"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 2U);
  const JsonArray& changes = run.lines[0].at("changes").as_array();
  ASSERT_EQ(changes.size(), 1U);
  for (const Json& record : changes) {
    const JsonObject& members = record.as_object();
    // The version must be the last member of the record, not merely present, so appending a member
    // after it fails here as well.
    EXPECT_EQ(members.item(members.size() - 1).first, "optimizer_version");
    EXPECT_EQ(members.item(members.size() - 1).second, Json("pelmora.router.v13"));
  }
  // Shows that the text itself was changed, not just that a change was recorded.
  EXPECT_NE(tool_texts(run.lines[0].at("body"))[0], records_text(48));
  // The same body bytes, every message from memory.
  const std::size_t body_end = run.raw[0].find(R"(,"changes":)");
  // Compares the raw text up to the changes member, since changes and hits may differ between
  // turns. The search cannot stop inside a text of the body, where quotes are written with a
  // backslash before them.
  EXPECT_EQ(run.raw[1].substr(0, run.raw[1].find(R"(,"changes":)")), run.raw[0].substr(0, body_end));
  // A lower bound: there must be at least one hit for each message, and more are accepted.
  EXPECT_GE(run.lines[1].at("hits").as_int(), static_cast<std::int64_t>(records_body().at("messages").size()));
}

TEST(EngineApplyTool, RecordsAskAndByteExactKeepRecordsInTheirShape) {
  // The same records as in the other tests, but with a question that asks for the rows themselves.
  const Json rows = messages_body({records_text(48)}, "list the rows of failed jobs");
  const ToolRun asked = engine_apply(rows, {"1", R"({"budget_ms":60000})"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  // The whole output line is searched, so neither name may appear in the body or in the change
  // records.
  EXPECT_EQ(asked.raw[0].find("pelmora.rows."), std::string::npos);
  EXPECT_EQ(asked.raw[0].find("pelmora.structured."), std::string::npos);

  const ToolRun exact = engine_apply(messages_body({records_text(48), log_text(120)}),
                                 {"1", R"({"budget_ms":60000,"fidelity":"byte_exact"})"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  // Needed before the loop, which would pass without checking anything if there were no changes.
  EXPECT_FALSE(exact.lines[0].at("changes").as_array().empty());
  for (const Json& record : exact.lines[0].at("changes").as_array()) {
    EXPECT_FALSE(record.at("encoding").as_string().starts_with("json_"));
  }
}

TEST(EngineApplyTool, BadInputAndArguments) {
  // The option name is misspelt on purpose; it must be refused, not skipped.
  const ToolRun unknown = engine_apply(records_body(), {"1", R"({"fidelty":"verbatim"})"});
  EXPECT_EQ(unknown.status, 1);
  ASSERT_EQ(unknown.raw.size(), 1U);
  EXPECT_EQ(unknown.raw[0], R"({"error":{"type":"invalid_request","status":400}})");
  // "0" and "x" are refused by the TURNS check in run. The third list makes five entries with the
  // program and the body file, which main refuses before reading the file.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{"0"}, {"x"}, {"1", "{}", "extra"}}) {
    EXPECT_EQ(engine_apply(records_body(), arguments).status, 2) << arguments[0];
  }
}

// With a store on an SQLite file: a body that reads one file twice.
class EngineApplyStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so tests do not share a database, while several
  // runs within one test do.
  test_support::ScratchDir scratch{"pelmora-engine-apply-store-"};
  // Set in this process's environment for the tool to inherit. It stays the same for a whole test,
  // so a later run can open what an earlier one sealed.
  test_support::ScopedEnv key{"PELMORA_ENCRYPTION_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
  // The opening word is searched for in the database files later, and the line breaks help to tell
  // this text from a one-line marker.
  const std::string first_read = "SENTINEL_FIRST_READ loader v1\n" + log_text(20);

  Json body() const {
    const auto read = [](const std::string& id) {
      return Json::object(
          {{"role", "assistant"},
           {"content", Json::array({Json::object({{"type", "tool_use"},
                                                  {"id", Json(id)},
                                                  {"name", "Read"},
                                                  {"input", Json::object({{"file_path", "conf/loader.txt"}})}})})}});
    };
    const auto result = [](const std::string& id, const std::string& text) {
      return Json::object(
          {{"role", "user"},
           {"content", Json::array({Json::object(
                           {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}})})}});
    };
    // The messages are 0 the request, 1 and 2 the first read and its result, 3 and 4 the second
    // read and its result, 5 the closing request. Both reads name the same path but return
    // different texts, which makes the result at 2 outdated.
    return Json::object({{"model", "claude-x"},
                         {"messages", Json::array({Json::object({{"role", "user"}, {"content", "fix the loader"}}),
                                                   read("r1"), result("r1", first_read), read("r2"),
                                                   result("r2", "loader v2\n" + log_text(20)),
                                                   Json::object({{"role", "user"}, {"content", "go on"}})})}});
  }

  // The request side is fixed here, with stale_reads on, so tests using the same body differ just
  // in the tenant's policy. The path follows three slashes, so an absolute one such as /tmp/a
  // gives four.
  std::string options(const Json& policy) const {
    return core::dumps(Json::object(
        {{"fidelity", "lossy_code"},
         {"stale_reads", true},
         {"budget_ms", 60000},
         {"store", Json::object({{"url", Json("sqlite:///" + (scratch / "local.sqlite").string())},
                                 {"tenant", "local"},
                                 {"policy", policy}})}}));
  }

  // Message 2 holds the result of the first read, either as its original text or as the marker
  // that replaced it.
  std::string first_slot(const Json& line) const {
    return line.at("body").at("messages").as_array()[2].at("content").as_array()[0].at("content").as_string();
  }
};

TEST_F(EngineApplyStore, AStaleReadIsAMarkerThatExpandsToTheExactOriginal) {
  const std::string opts = options(Json::object({{"read_lifecycle_enabled", true}}));
  const ToolRun run = engine_apply(body(), {"1", opts});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string marker = first_slot(run.lines.at(0));
  ASSERT_TRUE(marker.starts_with("[pelmora:stale-read h=")) << marker;
  EXPECT_EQ(marker.find('\n'), std::string::npos);
  // The prefix checked above is 22 characters long, so the handle is the 12 characters that follow
  // it.
  const std::string handle = marker.substr(22, 12);

  const test_support::ProcessResult expanded = test_support::run_process(
      {test_support::built_executable("tests/engine-apply"), "--expand", opts, handle, "000000000000"});
  ASSERT_EQ(expanded.status, 0) << expanded.err;
  // Comparing the whole object also proves that the second handle, which was not stored, is left
  // out instead of being given as null.
  EXPECT_EQ(core::strict_loads(expanded.out), Json::object({{handle, Json(first_read)}}));

  // The original is stored sealed: no database file holds its text.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    // Matching by prefix includes files SQLite may keep beside the database, such as a write-ahead
    // log, where the text could otherwise remain unnoticed.
    if (entry.path().filename().string().starts_with("local.sqlite")) {
      EXPECT_EQ(core::read_file(entry.path().string()).find("SENTINEL_FIRST_READ"), std::string::npos)
          << entry.path();
    }
  }
}

// The options still ask for stale reads; the policy lacks read_lifecycle_enabled, and that alone
// keeps the first read in place.
TEST_F(EngineApplyStore, APolicyWithoutElisionFlagsSendsTheBodyWithoutMarkers) {
  const ToolRun run = engine_apply(body(), {"1", options(Json::object())});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(first_slot(run.lines.at(0)), first_read);
  EXPECT_EQ(run.raw.at(0).find("pelmora:stale-read"), std::string::npos);
}

TEST_F(EngineApplyStore, TheSharedCacheAnswersAFreshProcess) {
  const Json logs = messages_body({records_text(48), log_text(120)});
  const std::string opts = options(Json::object({{"shared_cache_enabled", true}}));
  const ToolRun first = engine_apply(logs, {"1", opts});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::size_t changed = first.lines.at(0).at("changes").as_array().size();
  // Without this the comparison of hits below would hold trivially, as any count is at least 0.
  ASSERT_GE(changed, 1u);
  const ToolRun second = engine_apply(logs, {"1", opts});
  ASSERT_EQ(second.status, 0) << second.err;
  // The second process starts with an empty memory, so these hits have to come from the store that
  // the first one filled.
  EXPECT_GE(second.lines.at(0).at("hits").as_int(), static_cast<std::int64_t>(changed));
  EXPECT_EQ(second.lines.at(0).at("body"), first.lines.at(0).at("body"));
}

TEST_F(EngineApplyStore, ExpandNeedsAStoreAndAStorageKey) {
  EXPECT_EQ(test_support::run_process({test_support::built_executable("tests/engine-apply"), "--expand", "{}", "ab"})
                .status,
            2);
  // Removes the fixture's key for the rest of this test. The options below do name a store, so the
  // missing key is what causes the refusal.
  test_support::ScopedEnv no_key("PELMORA_ENCRYPTION_KEY", std::nullopt);
  const test_support::ProcessResult refused = test_support::run_process(
      {test_support::built_executable("tests/engine-apply"), "--expand",
       options(Json::object({{"read_lifecycle_enabled", true}})), "abc"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(core::strict_loads(refused.out).at("error").at("type"), Json("encrypted_storage_not_configured"));
}

}  // namespace
}  // namespace brindlecoast::service::engine
