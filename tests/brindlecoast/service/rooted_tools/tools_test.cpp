/*
 * Tests the tools that install adds to an MCP server for one root, from their listing to their
 * answers and error results. Most tests call the server in process: arguments go in as JSON, the
 * call runs on an event loop, and the result carries either structuredContent or an error text.
 * One test puts a counting git first on the search path to measure how many repository calls
 * overlap. The last starts the built program and sends similar requests through a client over
 * standard input and output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/mcp_core.hpp"
#include "brindlecoast/service/repository_evidence/fixture.hpp"
#include "brindlecoast/service/rooted_tools.hpp"
#include "support/environment.hpp"
#include "support/mcp_call.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::rooted_tools {
namespace {

namespace fs = std::filesystem;
using core::Json;
using repository_evidence::testing::Tree;

// Runs one tool call to its end on a loop of its own, so tests can treat the asynchronous server
// as a plain function.
Json call(mcp_core::Server& server, const std::string& tool, Json arguments) {
  net::EventLoop loop(2);
  Json result;
  const Json params = Json::object({{"name", Json(tool)}, {"arguments", std::move(arguments)}});
  // The lambda lives until the end of this statement, and so until run returns. The references it
  // captures therefore stay valid while the task is suspended.
  loop.run([&]() -> net::Task<void> { result = co_await server.call(params, nullptr); }());
  return result;
}

// When the call did not fail, the whole result is returned behind a marker, so a failed comparison
// shows what came back instead.
std::string error_text(const Json& result) {
  const Json* failed = result.find("isError");
  return failed != nullptr && failed->as_bool() ? result.at("content").at(0).at("text").as_string()
                                                : "(no error) " + core::dumps(result);
}

class RootTools : public ::testing::Test {
 protected:
  RootTools() {
    tree_.load_config_repo();
    root_ = fs::canonical(tree_.root()).string();
    // The files are in place before the tools are installed, and the tools receive the resolved
    // root.
    install(server_, root_);
  }
  Tree tree_;
  std::string root_;
  // Declared after tree_, so it is destroyed first, while the folder its tools point to still
  // exists.
  mcp_core::Server server_{"Pelmora"};
};

TEST_F(RootTools, ListedInOrderWithTheirSchemas) {
  const Json tools = server_.list().at("tools");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools.at(0).at("name"), Json("repository_evidence"));
  EXPECT_EQ(tools.at(1).at("name"), Json("read_repository_ranges"));
  EXPECT_EQ(tools.at(2).at("name"), Json("read_evidence"));
  for (const Json& tool : tools.as_array()) {
    // All three tools only read below the root, and the hints say so to the client.
    EXPECT_EQ(core::dumps(tool.at("annotations")), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  }
  const Json& evidence = tools.at(0).at("inputSchema");
  EXPECT_EQ(evidence.at("properties").at("max_tokens").at("default"), Json(8000));
  EXPECT_TRUE(evidence.at("properties").at("paths").at("default").is_null());
  // Of the arguments only query must be given; the others have defaults such as those checked
  // above.
  EXPECT_EQ(core::dumps(evidence.at("required")), R"(["query"])");
  EXPECT_EQ(tools.at(2).at("inputSchema").at("properties").at("verbatim").at("default"), Json(false));
}

TEST_F(RootTools, RepositoryEvidenceAndRangesRoundTrip) {
  const Json bundle = call(server_, "repository_evidence", Json::object({{"query", "load config"}}));
  ASSERT_FALSE(bundle.at("isError").as_bool()) << core::dumps(bundle);
  const Json& object = bundle.at("structuredContent");
  std::vector<std::string> rows;
  for (const Json& c : object.at("chunks").as_array()) rows.push_back(core::dumps(Json::array({c.at("path"), c.at("name"), c.at("reason")})));
  EXPECT_EQ(rows, (std::vector<std::string>{R"(["a.py","load_config","query_match"])", R"(["a.py","","same_file_import"])",
                                            R"(["test_a.py","test_load_config","referencing_test"])",
                                            R"(["test_a.py","","referencing_test"])"}));
  // The text content repeats the structured object as JSON, for clients that read text alone.
  EXPECT_EQ(bundle.at("content").at(0).at("text").as_string(), core::dumps(object));

  const std::string revision = core::sha256_hex(repository_evidence::testing::kLoadConfig);
  // The members are deliberately in another order than elsewhere: the answer keeps the order of
  // the request and appends text and sha256.
  const Json request = Json::object({{"end_byte", 3}, {"start_byte", 0}, {"revision", revision}, {"path", "a.py"}});
  const Json ranges = call(server_, "read_repository_ranges", Json::object({{"requests", Json::array({request})}}));
  ASSERT_FALSE(ranges.at("isError").as_bool()) << core::dumps(ranges);
  // The sha256 member covers the three bytes returned, while revision covers the whole file.
  EXPECT_EQ(core::dumps(ranges.at("structuredContent")),
            R"({"ranges":[{"end_byte":3,"start_byte":0,"revision":")" + revision +
                R"(","path":"a.py","text":"imp","sha256":")" + core::sha256_hex("imp") + R"("}],"bytes":3})");

  // The edit is at the end of the file and leaves bytes 0 to 3 as they were. The range is refused
  // all the same, because the revision belongs to the whole file.
  tree_.write("a.py", std::string(repository_evidence::testing::kLoadConfig) + "# edited\n");
  EXPECT_EQ(error_text(call(server_, "read_repository_ranges", Json::object({{"requests", Json::array({request})}}))),
            "Error executing tool read_repository_ranges: source revision changed");
}

// An exception inside a tool reaches the caller as a normal result marked isError, with its
// message behind a prefix naming the tool. These arguments have the right JSON types and fail in
// the tool's own checks.
TEST_F(RootTools, RefusalsBecomeErrorResults) {
  const struct {
    const char* tool;
    Json arguments;
    const char* error;
  } cases[] = {
      {"repository_evidence", Json::object({{"query", "load"}, {"max_tokens", 100}}),
       "Error executing tool repository_evidence: invalid token budget"},
      {"repository_evidence", Json::object({{"query", "  "}}),
       "Error executing tool repository_evidence: bounded query required"},
      {"repository_evidence", Json::object({{"query", "load"}, {"paths", Json::array({"../a.py"})}}),
       "Error executing tool repository_evidence: path escapes root"},
      {"read_repository_ranges", Json::object({{"requests", Json::array()}}),
       "Error executing tool read_repository_ranges: 1-32 ranges required"},
      {"read_evidence", Json::object({{"path", "../x"}}),
       "Error executing tool read_evidence: Expected a relative path inside configured root"},
      {"read_evidence", Json::object({{"path", "d"}}),
       "Error executing tool read_evidence: Expected regular file at most 1 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call(server_, c.tool, c.arguments)), c.error) << c.tool;
  // The binder names the argument before the tool runs.
  for (const auto& [tool, arguments, name] : std::initializer_list<std::tuple<const char*, Json, const char*>>{
           {"repository_evidence", Json::object({{"query", "load"}, {"max_tokens", "8000"}}), "max_tokens"},
           {"repository_evidence", Json::object({{"query", "load"}, {"max_tokens", 8000.0}}), "max_tokens"},
           {"read_evidence", Json::object({{"path", "a.py"}, {"verbatim", 1}}), "verbatim"},
           {"read_repository_ranges", Json::object({{"requests", Json::array({1})}}), "requests"},
       }) {
    // Only the argument's name is looked for, not the full wording. No conversion takes place: the
    // text "8000", the float 8000.0 and 1 in place of a boolean are refused.
    const std::string text = error_text(call(server_, tool, arguments));
    EXPECT_NE(text.find(name), std::string::npos) << text;
  }
}

TEST_F(RootTools, ReadEvidenceNormalisesThePath) {
  const Json read = call(server_, "read_evidence", Json::object({{"path", "d//./c.txt/"}, {"verbatim", true}}));
  // The doubled slash, the dot and the closing slash are gone from path. The encoding member is
  // present as null, not left out.
  EXPECT_EQ(core::dumps(read.at("structuredContent")),
            R"({"text":"plain text\n","encoding":null,"path":"d/c.txt","original_available":true})");
}

TEST_F(RootTools, ConcurrentRepositoryCallsAreLimited) {
  // A git that notes how many of it run at once, then does the real work.
  test_support::ScratchDir bin("pelmora-countgit-");
  const fs::path running = bin / "running";
  fs::create_directories(running);
  // Each run puts a file named after its process id into running, appends the number of files
  // there to counts, waits 0.3 seconds so that others can overlap, and removes its file. It then
  // becomes the real git, called by full path so that the script does not find itself.
  test_support::write_file(bin / "git", "#!/bin/sh\ntouch '" + running.string() + "/'$$\nls '" + running.string() +
                                            "' | wc -l >> '" + (bin / "counts").string() + "'\nsleep 0.3\nrm '" +
                                            running.string() + "/'$$\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The script's folder comes first so that its git is found, followed by the system folders for
  // touch, ls and the other commands it uses.
  const test_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  net::EventLoop loop(8);
  int answered = 0;
  loop.run([&]() -> net::Task<void> {
    const net::Executor executor = co_await net::current_executor();
    for (int i = 0; i < 8; ++i) {
      // The calls are started without waiting for one another. The handler drops exceptions, so a
      // call that threw shows up as a missing answer in the count.
      net::spawn(
          executor,
          [&]() -> net::Task<void> {
            const Json params =
                Json::object({{"name", "repository_evidence"}, {"arguments", Json::object({{"query", "load config"}})}});
            const Json result = co_await server_.call(params, nullptr);
            if (!result.at("isError").as_bool()) ++answered;
          },
          [](std::exception_ptr) {});
    }
    co_return;
  }());
  // Relies on run returning after the spawned calls have finished, not when the task that started
  // them ends. All eight succeed, so calls over the limit wait instead of being refused.
  EXPECT_EQ(answered, 8);
  std::ifstream counts(bin / "counts");
  int most = 0;
  // Reads one number per git run until the file ends and keeps the largest.
  for (int n = 0; counts >> n;) most = std::max(most, n);
  EXPECT_LE(most, static_cast<int>(kRepositoryCalls));
  // Calls running strictly one after another would satisfy the upper bound too, so some overlap
  // has to be shown.
  EXPECT_GE(most, 2) << "the calls never overlapped";
}

// The program through the pinned SDK's client, started with a root.
TEST_F(RootTools, ProgramWithARootOverStdio) {
  const std::string program = test_support::built_executable("service/pelmora-mcp");
  // A pipe inside the root without a writer: a read that opened it and waited would hold up the
  // whole program.
  ASSERT_EQ(::mkfifo((tree_.root() / "pipe").c_str(), 0600), 0);
  const std::string revision = core::sha256_hex(repository_evidence::testing::kLoadConfig);
  // One request per line; the answers are later matched to them by position.
  const std::string input =
      R"({"list":true})" "\n"
      R"({"call":"read_evidence","args":{"path":"../x"}})" "\n"
      R"({"call":"read_evidence","args":{"path":"pipe"}})" "\n"
      R"({"call":"read_evidence","args":{"path":"d//./c.txt/"}})" "\n"
      R"({"call":"repository_evidence","args":{"query":"load config"}})" "\n"
      R"({"call":"read_repository_ranges","args":{"requests":[{"end_byte":3,"start_byte":0,"revision":")" +
      revision + R"(","path":"a.py"}]}})" "\n";
  const auto started = std::chrono::steady_clock::now();
  test_support::ProcessResult run = test_support::mcp_call({"--", program, "--root", tree_.root_text()}, input);
  // A loose bound for the whole session, start of the program included, which turns a long wait on
  // the pipe into a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Json> lines = test_support::answers(run);
  // Stops here on a missing answer, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  std::vector<std::string> names;
  for (const Json& tool : lines[0].at("tools").as_array()) names.push_back(tool.at("name").as_string());
  // The program lists two tools of its own before the three that come with a root.
  EXPECT_EQ(names, (std::vector<std::string>{"compress_evidence", "decode_evidence", "repository_evidence",
                                             "read_repository_ranges", "read_evidence"}));
  EXPECT_EQ(error_text(lines[1]), "Error executing tool read_evidence: Expected a relative path inside configured root");
  EXPECT_EQ(error_text(lines[2]), "Error executing tool read_evidence: Expected regular file at most 1 MB");
  EXPECT_EQ(lines[3].at("structuredContent").at("path"), Json("d/c.txt"));
  // The same query gave four chunks in process.
  EXPECT_EQ(lines[4].at("structuredContent").at("chunks").size(), 4u);
  EXPECT_EQ(core::dumps(lines[5].at("structuredContent").at("ranges").at(0)),
            R"({"end_byte":3,"start_byte":0,"revision":")" + revision + R"(","path":"a.py","text":"imp","sha256":")" +
                core::sha256_hex("imp") + R"("})");
}

}  // namespace
}  // namespace brindlecoast::service::rooted_tools
