// The behaviour dump's stable forms, the fake provider's responder it plays
// the provider with, and the tool itself: the same output on every run and
// for any number of threads, and raw bytes that match their digests.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "behaviour_dump/dump.hpp"
#include "brindlecoast/core/digest.hpp"
#include "proxy_support.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace behaviour_dump {
namespace {

namespace sql = brindlecoast::service::sql;

TEST(BehaviourDumpStable, ReplacesEveryOccurrenceLongestTextFirst) {
  Stable stable;
  stable.map("127.0.0.1:4000", "127.0.0.1:<proxy>");
  stable.map("127.0.0.1:40001", "127.0.0.1:<provider>");
  stable.map("", "<never>");
  EXPECT_EQ(stable.apply("to 127.0.0.1:40001 and 127.0.0.1:4000, again 127.0.0.1:40001/x"),
            "to 127.0.0.1:<provider> and 127.0.0.1:<proxy>, again 127.0.0.1:<provider>/x");
  EXPECT_EQ(stable.apply("nothing of this run"), "nothing of this run");
  EXPECT_EQ(stable.apply(""), "");
}

TEST(BehaviourDumpStable, TellsRandomIdsFromOtherTexts) {
  const std::map<std::string, bool> cases = {
      {"3f2b8c1e-0d4a-4b6e-9f11-2a7c5e8d9b00", true},
      {"3F2B8C1E-0D4A-4B6E-9F11-2A7C5E8D9B00", true},
      {"3f2b8c1e0d4a4b6e9f112a7c5e8d9b00", false},     // no dashes
      {"3f2b8c1e-0d4a-4b6e-9f11-2a7c5e8d9b0", false},  // one digit short
      {"3f2b8c1e-0d4a-4b6e-9f11-2a7c5e8d9b00x", false},
      {"3f2b8c1g-0d4a-4b6e-9f11-2a7c5e8d9b00", false},  // not hexadecimal
      {"3f2b8c1e-0d4a-4b6e-9f11_2a7c5e8d9b00", false},
      {"local", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_uuid(text), expected) << text;
}

TEST(BehaviourDumpStable, HeaderLinesKeepTheOrderAndLeaveTheDateOut) {
  Stable stable;
  stable.map("req-7f3a", "<request 001>");
  const std::string lines = header_lines({{"Content-Type", "application/json"},
                                          {"Date", "Fri, 19 Dec 2025 12:00:00 GMT"},
                                          {"x-pelmora-request-id", "req-7f3a"},
                                          {"date", "again"},
                                          {"x-a", "1"},
                                          {"x-a", "2"}},
                                         stable);
  EXPECT_EQ(lines, "Content-Type: application/json\nx-pelmora-request-id: <request 001>\nx-a: 1\nx-a: 2\n");
}

sql::Row row(const std::vector<std::string>& names, std::vector<sql::Value> values) {
  return sql::Row(std::make_shared<const std::vector<std::string>>(names), std::move(values));
}

TEST(BehaviourDumpRows, LeaveOutWhatDiffersFromRunToRun) {
  Stable stable;
  stable.map("9b0c7d2e-4f1a-4c3b-8d5e-6a7b8c9d0e1f", "<request 001>");
  const std::vector<std::string> names = {"tenant", "id", "request", "started", "ciphertext", "tokens", "done", "note"};
  const std::string text =
      rows_text({row(names, {"local", "11111111-2222-4333-8444-555555555555", "9b0c7d2e-4f1a-4c3b-8d5e-6a7b8c9d0e1f",
                             1765000000.25, sql::Bytes{std::string(40, '\x01')}, 42, true, nullptr})},
                stable);
  EXPECT_EQ(text,
            "{\"ciphertext\":\"<40 sealed bytes>\",\"done\":true,\"id\":\"<uuid>\",\"note\":null,"
            "\"request\":\"<request 001>\",\"started\":\"<left out>\",\"tenant\":\"local\",\"tokens\":42}\n");
}

TEST(BehaviourDumpRows, DoNotDependOnTheOrderTheDatabaseGivesThem) {
  const std::vector<std::string> names = {"scope", "revision"};
  const Stable stable;
  const std::string one = rows_text({row(names, {"b", 2}), row(names, {"a", 1}), row(names, {"c", 3})}, stable);
  const std::string other = rows_text({row(names, {"c", 3}), row(names, {"b", 2}), row(names, {"a", 1})}, stable);
  EXPECT_EQ(one, other);
  // Columns in another order are the same row.
  EXPECT_EQ(rows_text({row({"revision", "scope"}, {1, "a"})}, stable), rows_text({row(names, {"a", 1})}, stable));
  // A real difference stays one.
  EXPECT_NE(one, rows_text({row(names, {"b", 2}), row(names, {"a", 1}), row(names, {"c", 4})}, stable));
}

// ---- The fake provider's responder ------------------------------------------------

proxy_test::Reply post(test_support::FakeProvider& fake, const std::string& body) {
  proxy_test::Client client(fake.port());
  client.send(proxy_test::request_text("POST", "/v1/messages", "content-type: application/json\r\n", body));
  return client.read();
}

TEST(FakeProviderResponder, AnswersFromTheRequestAfterTheQueueAndBeforeTheCannedReplies) {
  test_support::FakeProvider fake;
  std::vector<std::string> seen;
  fake.respond([&seen](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
    seen.push_back(request.body);
    if (request.body.find("\"mine\"") == std::string::npos) return std::nullopt;
    return test_support::FakeReply::json(201, brindlecoast::core::Json::object({{"echo", request.body}}));
  });
  fake.script(test_support::FakeReply::json(202, brindlecoast::core::Json::object({{"queued", true}})));
  const std::string mine = R"({"model":"mine"})";
  const proxy_test::Reply queued = post(fake, mine);
  EXPECT_EQ(queued.status, 202);
  EXPECT_TRUE(seen.empty()) << "a queued reply answers without the responder";
  const proxy_test::Reply answered = post(fake, mine);
  EXPECT_EQ(answered.status, 201);
  EXPECT_EQ(answered.body, brindlecoast::core::dumps(brindlecoast::core::Json::object({{"echo", mine}})));
  const proxy_test::Reply canned = post(fake, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(canned.status, 200);
  EXPECT_NE(canned.body.find("msg_fake"), std::string::npos) << canned.body;
  EXPECT_EQ(seen.size(), 2U);
  EXPECT_EQ(fake.requests().size(), 3U);
}

// ---- The tool ---------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> lines_of(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    lines.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  return lines;
}

// A part of each kind of unit: an engine over a conversation under every
// contract, a proxy over one in every mode, the plain routes.
const std::vector<std::string> kSample = {"--only", "engine/corpus/codex/read_edit_read",
                                          "--only", "proxy/lossy_code_cache/claude/read_edit_read",
                                          "--only", "proxy/lossy_code_session/opencode/read_edit_read",
                                          "--only", "proxy/passthrough/codex/cat_json",
                                          "--only", "routes"};

TEST(BehaviourDumpTool, GivesTheSameDumpOnEveryRunAndForAnyNumberOfThreads) {
  const std::string tool = test_support::built_executable("tests/behaviour-dump");
  test_support::ScratchDir raw("pelmora-behaviour-dump-");
  std::vector<std::string> serial = {tool, "--jobs", "1", "--raw", raw.path().string()};
  serial.insert(serial.end(), kSample.begin(), kSample.end());
  std::vector<std::string> parallel = {tool, "--jobs", "8"};
  parallel.insert(parallel.end(), kSample.begin(), kSample.end());
  const test_support::ProcessResult first = test_support::run_process(serial);
  const test_support::ProcessResult second = test_support::run_process(parallel);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.out, second.out);

  const auto lines = lines_of(first.out);
  std::set<std::string> names;
  std::set<std::string> parts;
  for (const auto& [name, digest] : lines) {
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    EXPECT_EQ(digest.size(), 64U) << name;
    parts.insert(name.substr(0, name.find('/', name.find('/') + 1)));
    // The raw bytes are the bytes the digest was taken of.
    const std::string bytes = test_support::read_file(raw.path() / name);
    EXPECT_EQ(brindlecoast::core::sha256_hex(bytes), digest) << name;
  }
  EXPECT_EQ(parts, (std::set<std::string>{"engine/corpus", "proxy/lossy_code_cache", "proxy/lossy_code_session",
                                          "proxy/passthrough", "routes/local", "routes/hosted", "routes/store.schema"}));
}

TEST(BehaviourDumpTool, RefusesAWrongCommandLine) {
  const std::string tool = test_support::built_executable("tests/behaviour-dump");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--jobs", "0"},
                                                std::vector<std::string>{"--only"},
                                                std::vector<std::string>{"--only", "no/such/unit"},
                                                std::vector<std::string>{"--frobnicate"}}) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    const test_support::ProcessResult result = test_support::run_process(argv);
    EXPECT_EQ(result.status, 2) << args.back();
    EXPECT_TRUE(result.out.empty()) << args.back();
  }
}

}  // namespace
}  // namespace behaviour_dump
