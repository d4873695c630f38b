/*
 * Tests the two evidence tools on two levels. The first tests build the server in process and pass
 * each tool call to it through one helper, which runs the asynchronous call to its end on a
 * short-lived event loop. They compare the answers with what the codec and the JSON functions give
 * directly, so packing and unpacking are checked against a second path. The later tests start the
 * built executable and check its standard output, its exit status and how it reacts to signals.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "support/mcp_call.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
namespace core = brindlecoast::core;
namespace mcp = brindlecoast::service::mcp;
namespace mcp_core = brindlecoast::service::mcp_core;
namespace net = brindlecoast::net;
namespace codec = brindlecoast::standalone::codec;

// Blocks until the tool call has finished, so result is filled when it returns. The coroutine
// reaches params and result through the lambda's captures, and the lambda is a temporary that
// lives to the end of the run statement. Splitting that statement in two would leave the captures
// dangling.
Json call(mcp_core::Server& server, const std::string& tool, Json arguments) {
  net::EventLoop loop(1);
  Json result;
  const Json params = Json::object({{"name", Json(tool)}, {"arguments", std::move(arguments)}});
  loop.run([&]() -> net::Task<void> { result = co_await server.call(params, nullptr); }());
  return result;
}

// A served call gives "(no error)", so a refusal that failed to happen shows up as a plain text
// mismatch.
std::string error_text(const Json& result) {
  return result.at("isError").as_bool() ? result.at("content").at(0).at("text").as_string() : std::string("(no error)");
}

// Read in binary so that the round trip is compared byte for byte. A file that can't be opened
// gives an empty string and no error, hence the check for empty text in the caller.
std::string sample() {
  std::ifstream in(std::string(std::getenv("PELMORA_SOURCE_DIR") ? std::getenv("PELMORA_SOURCE_DIR") : ".") +
                       "/samples/tool_output.txt",
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(EvidenceServer, CompressesWithTheCodecsChoiceAndDecodesBackExactly) {
  auto server = mcp::evidence_server(std::nullopt);
  const std::string text = sample();
  ASSERT_FALSE(text.empty());
  Json packed = call(*server, "compress_evidence", Json::object({{"text", Json(text)}}));
  ASSERT_FALSE(packed.at("isError").as_bool()) << core::dumps(packed);
  const Json& object = packed.at("structuredContent");
  // The codec is asked directly about the same text, and the tool has to report the same encoding,
  // text and token estimates.
  codec::Encoded expected = codec::encode_text(text);
  ASSERT_TRUE(expected.kind.has_value());
  EXPECT_EQ(object.at("encoding").as_string(), *expected.kind);
  EXPECT_EQ(object.at("text").as_string(), expected.text);
  EXPECT_EQ(object.at("input_tokens_estimate").as_int(), static_cast<std::int64_t>(codec::tokens(text)));
  EXPECT_EQ(object.at("output_tokens_estimate").as_int(), static_cast<std::int64_t>(codec::tokens(expected.text)));
  // The text content is the structured object serialised, so a client reading either form gets the
  // same answer.
  EXPECT_EQ(packed.at("content").at(0).at("text").as_string(), core::dumps(object));

  Json decoded = call(*server, "decode_evidence", Json::object({{"envelope", object.at("text")}}));
  EXPECT_EQ(decoded.at("content").at(0).at("text").as_string(), text);

  // A text the codec leaves alone comes back as it is, with no encoding.
  Json plain = call(*server, "compress_evidence", Json::object({{"text", "short"}})).at("structuredContent");
  EXPECT_EQ(core::dumps(plain), R"({"text":"short","encoding":null,"input_tokens_estimate":1,"output_tokens_estimate":1})");
}

TEST(EvidenceServer, DecodesAJsonFormToItsCanonicalText) {
  auto server = mcp::evidence_server(std::nullopt);
  // Indented rows, a number lexeme with a trailing zero and non-ASCII text.
  std::string rows = "[\n";
  // Only the first row goes without the leading comma and newline; the closing bracket is added
  // after the loop.
  for (int i = 0; i < 80; ++i) {
    rows += std::string(i ? ",\n" : "") + "  {\n    \"name\": \"entry " + std::to_string(i) +
            "\",\n    \"size\": 1.50,\n    \"kind\": \"\xc3\xa9\",\n    \"path\": \"/usr/lib/x/" + std::to_string(i) + "\"\n  }";
  }
  rows += "\n]";
  Json packed = call(*server, "compress_evidence", Json::object({{"text", Json(rows)}})).at("structuredContent");
  // If the codec had left the rows alone, the decoding below would not exercise an encoded form.
  ASSERT_FALSE(packed.at("encoding").is_null());
  Json decoded = call(*server, "decode_evidence", Json::object({{"envelope", packed.at("text")}}));
  // The comparison is with the rows parsed and written out again, since the indentation does not
  // survive packing.
  EXPECT_EQ(decoded.at("content").at(0).at("text").as_string(), core::dumps(core::strict_loads(rows)));
}

TEST(EvidenceServer, RefusesWhatTheLimitsAndTheCodecRefuse) {
  auto server = mcp::evidence_server(std::nullopt);
  // The limit counts bytes: a euro sign is three.
  std::string euros_at_limit;
  // 333,333 signs of three bytes make 999,999 bytes, the most that fit under 1,000,000. One more
  // makes 1,000,002 bytes but only 333,334 characters, so a limit that counted characters would
  // let it through.
  for (int i = 0; i < 333333; ++i) euros_at_limit += "\xe2\x82\xac";
  const std::string euros_over = euros_at_limit + "\xe2\x82\xac";
  const struct {
    const char* tool;
    Json arguments;
    const char* error;
  } cases[] = {
      {"compress_evidence", Json::object({{"text", Json(std::string(1000001, 'a'))}}),
       "Error executing tool compress_evidence: Evidence exceeds 1 MB"},
      {"compress_evidence", Json::object({{"text", Json(euros_over)}}),
       "Error executing tool compress_evidence: Evidence exceeds 1 MB"},
      {"decode_evidence", Json::object({{"envelope", Json(std::string(1000001, ' '))}}),
       "Error executing tool decode_evidence: Envelope exceeds 1 MB"},
      {"decode_evidence", Json::object({{"envelope", "[]"}}), "Error executing tool decode_evidence: expected encoding envelope"},
      {"decode_evidence", Json::object({{"envelope", "5"}}), "Error executing tool decode_evidence: expected encoding envelope"},
      {"decode_evidence", Json::object({{"envelope", R"({"a":1,"a":2})"}}),
       "Error executing tool decode_evidence: duplicate JSON key"},
      {"decode_evidence", Json::object({{"envelope", R"({"format":"nope"})"}}),
       "Error executing tool decode_evidence: unknown encoding"},
      {"decode_evidence", Json::object({{"envelope", 5}}),
       "Error executing tool decode_evidence: Invalid argument 'envelope': expected string"},
  };
  // Refusals come back as ordinary results with isError set, and the wording is compared in full,
  // tool name included.
  for (const auto& c : cases) EXPECT_EQ(error_text(call(*server, c.tool, c.arguments)), c.error) << c.tool;
  // At the limit exactly, in bytes: served.
  for (const std::string& text : {std::string(1000000, 'a'), euros_at_limit}) {
    Json served = call(*server, "compress_evidence", Json::object({{"text", Json(text)}}));
    EXPECT_FALSE(served.at("isError").as_bool());
  }
}

// The program through the pinned SDK's client: the listing, a round trip,
// and a root that does not exist.
TEST(EvidenceProgram, ServesTheSdkClientOverStdio) {
  const std::string program = test_support::built_executable("service/pelmora-mcp");
  test_support::ProcessResult listed = test_support::mcp_call({"--", program}, "{\"list\":true}\n");
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<Json> lines = test_support::answers(listed);
  ASSERT_EQ(lines.size(), 1u) << listed.out;
  // This refers into lines, so it must not be used once lines is assigned again for the round trip
  // below.
  const Json& tools = lines[0].at("tools");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools.at(0).at("name").as_string(), "compress_evidence");
  EXPECT_EQ(tools.at(1).at("name").as_string(), "decode_evidence");
  for (const Json& tool : tools.as_array()) {
    EXPECT_EQ(core::dumps(tool.at("annotations")), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  }

  // Three calls, one per line. "$1.text" in the second stands for the text field of the first
  // answer, so the second answer has to be the sample again. The third passes a number as text and
  // must come back as an error result without ending the session.
  const std::string input = core::dumps(Json::object({{"call", "compress_evidence"}, {"args", Json::object({{"text", Json(sample())}})}})) +
                            "\n" R"({"call":"decode_evidence","args":{"envelope":"$1.text"}})" "\n"
                            R"({"call":"compress_evidence","args":{"text":8000}})" "\n";
  // An empty root is accepted, unlike the missing directory tried further down.
  test_support::ProcessResult round = test_support::mcp_call({"--", program, "--root", ""}, input);
  ASSERT_EQ(round.status, 0) << round.err;
  lines = test_support::answers(round);
  ASSERT_EQ(lines.size(), 3u) << round.out;
  EXPECT_EQ(lines[1].at("content").at(0).at("text").as_string(), sample());
  EXPECT_TRUE(lines[2].at("isError").as_bool());

  // A failed start keeps standard output empty, as that channel carries protocol answers; the path
  // is named on standard error instead.
  test_support::ProcessResult missing = test_support::run_process({program, "--root", "/nonexistent/root"}, "");
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("/nonexistent/root"), std::string::npos) << missing.err;
}

// A stop signal ends the session like the end of input: status 0, nothing
// but answers on standard output.
TEST(EvidenceProgram, EndsCleanlyOnAStopSignal) {
  const std::string program = test_support::built_executable("service/pelmora-mcp");
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    test_support::ScratchDir dir("pelmora-mcp-");
    const std::string log = (dir.path() / "log").string();
    // Standard input from /dev/null ends at once; a FIFO held open keeps it.
    const std::string fifo = (dir.path() / "in").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The shell gets the program as $0 and the FIFO as $1. Because of exec the program takes over
    // the shell's process, so pid is the program itself and the signal below reaches it directly.
    const pid_t pid = test_support::start_process({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", program, fifo}, log);
    ASSERT_GT(pid, 0);
    // Opening a FIFO for writing waits for a reader, so this has to come after the process is
    // started. The stream stays open to the end of the iteration, which leaves the signal as the
    // only reason to stop.
    std::ofstream hold(fifo);
    // Once it has answered, it is serving (its signal handling in place).
    hold << R"({"jsonrpc":"2.0","id":1,"method":"ping"})" << "\n" << std::flush;
    const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    // Waits up to about ten seconds in steps of 10 ms. Running out of tries is not reported here;
    // the comparison after the exit catches a missing answer.
    for (int i = 0; i < 1000 && core::read_file(log, 1 << 20) != answer; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A process killed by the signal's default action fails WIFEXITED, so this passes only if the
    // program handled the signal and exited by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal << " status " << status;
    EXPECT_EQ(core::read_file(log, 1 << 20), answer) << signal;
  }
}

}  // namespace
