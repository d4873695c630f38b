// The quiet-jobs server as its clients run it: build/bin/pelmora --jobs-mcp
// and build/service/pelmora-jobs, through the pinned SDK's client and over a
// raw stdio connection where calls must overlap and ends must clean up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "../jobs/jobs_support.hpp"
#include "brindlecoast/core/digest.hpp"
#include "support/mcp_call.hpp"

extern char** environ;

namespace jobs_test {
namespace {

using brindlecoast::core::dumps;
using brindlecoast::core::loads;

std::string pelmora() { return test_support::built_executable("bin/pelmora"); }

// The structured report of a call line, or the error text.
Json report_of(const Json& line) {
  if (const Json* structured = line.find("structuredContent")) return *structured;
  return line.at("content").at(0).at("text");
}

TEST(JobsProgram, RefusesACommandLineWithoutARoot) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{pelmora(), "--jobs-mcp"},
                                               {test_support::built_executable("service/pelmora-jobs")}}) {
    test_support::ProcessResult run = test_support::run_process(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("pelmora-jobs"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--root"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  test_support::ProcessResult missing =
      test_support::run_process({pelmora(), "--jobs-mcp", "--root", "/nonexistent/jobs-root"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

TEST(JobsProgram, ListsFiveToolsWithTheSameHints) {
  TempRoot root;
  test_support::ProcessResult listed =
      test_support::mcp_call({"--", pelmora(), "--jobs-mcp", "--root", root.path().string()}, "{\"list\":true}\n");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json tools = test_support::answers(listed).at(0).at("tools");
  std::vector<std::string> names;
  for (const Json& tool : tools.as_array()) {
    names.push_back(tool.at("name").as_string());
    EXPECT_EQ(dumps(tool.at("annotations")),
              R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start_job", "wait_job", "write_job", "cancel_job", "release_job"}));
  EXPECT_EQ(tools.at(1).at("description").as_string(),
            "Wait locally for new stdout/stderr, exit or the wait ceiling; consume each output byte once.");
  EXPECT_EQ(dumps(tools.at(0).at("inputSchema").at("properties").at("timeout_seconds")),
            R"({"type":"number","default":600})");
}

TEST(JobsProgram, RunsJobsThroughTheSdkClient) {
  TempRoot root;
  const std::string input =
      R"({"call":"start_job","args":{"argv":["sh","-c","sleep 1; head -c 200000 /dev/zero"],"wait_seconds":0}})"
      "\n"
      R"({"sleep":3})"
      "\n"
      R"({"call":"wait_job","args":{"job_id":"$1.job_id"}})"
      "\n"
      R"({"call":"wait_job","args":{"job_id":"$1.job_id"}})"
      "\n"
      R"({"call":"wait_job","args":{"job_id":"$1.job_id"}})"
      "\n"
      R"({"call":"wait_job","args":{"job_id":"$1.job_id"}})"
      "\n"
      R"({"call":"start_job","args":{"argv":["printf","\\377"]}})"
      "\n"
      R"({"call":"start_job","args":{"argv":["sleep","5"],"timeout_seconds":1}})"
      "\n"
      R"({"call":"wait_job","args":{"job_id":"$1.job_id","wait_seconds":51}})"
      "\n"
      R"({"call":"start_job","args":{"argv":["sh","-c","echo quiet"]}})"
      "\n";
  test_support::ProcessResult run =
      test_support::mcp_call({"--", pelmora(), "--jobs-mcp", "--root", root.path().string()}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Json> lines = test_support::answers(run);
  ASSERT_EQ(lines.size(), 9u) << run.out;
  EXPECT_EQ(report_of(lines[0]).at("state").as_string(), "running");
  for (int i = 0; i < 4; ++i) {
    const Json report = report_of(lines[1 + i]);
    EXPECT_EQ(report.at("stdout").as_string().size(), i < 3 ? 65536u : 3392u);
    EXPECT_EQ(report.at("more_output").as_bool(), i < 3);
  }
  const Json binary = report_of(lines[5]);
  EXPECT_TRUE(binary.at("stdout").is_null());
  EXPECT_EQ(binary.at("stdout_base64").as_string(), "/w==");
  const Json late = report_of(lines[6]);
  EXPECT_EQ(late.at("state").as_string(), "deadline");
  EXPECT_EQ(late.at("exit_code"), Json(-9));
  EXPECT_TRUE(lines[7].at("isError").as_bool());
  EXPECT_NE(report_of(lines[7]).as_string().find("wait_seconds must be between 0 and 50"), std::string::npos);
  EXPECT_EQ(report_of(lines[8]).at("stdout").as_string(), "quiet\n");
}

// A raw connection to the server: JSON-RPC lines in, answers out.
class Connection {
 public:
  explicit Connection(const std::vector<std::string>& argv) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    receive(60000);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Connection() {
    end_input();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void call(int id, const std::string& tool, const std::string& arguments) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}");
  }
  // The next answer line, or null after `limit_ms`.
  Json receive(int limit_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
      if (const std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
        Json line = loads(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return Json();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The job report inside a tools/call answer.
  static Json report(const Json& answer) { return answer.at("result").at("structuredContent"); }
  void end_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  pid_t pid() const { return pid_; }
  // Waits for the server's exit; its status, or -1 after `limit_ms`.
  int wait_exit(int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

TEST(JobsProgram, NoJobOutlivesTheServer) {
  // The end of input, and the signals that end a session.
  for (int end : {0, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(end);
    TempRoot root;
    Connection server({test_support::built_executable("service/pelmora-jobs"), "--root", root.path().string()});
    server.call(1, "start_job", R"({"argv":["sh","-c","echo $$; exec sleep 1000"]})");
    const Json answer = server.receive(60000);
    ASSERT_TRUE(answer.is_object());
    const pid_t job = std::stoi(Connection::report(answer).at("stdout").as_string());
    ASSERT_FALSE(gone(job));
    // A wait that is under way when the end comes.
    server.call(2, "wait_job", R"({"job_id":")" + Connection::report(answer).at("job_id").as_string() + R"("})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (end == 0) {
      server.end_input();
    } else {
      ::kill(server.pid(), end);
    }
    bool ended = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !ended && std::chrono::steady_clock::now() < until;) {
      ended = gone(job);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "job " << job << " still runs";
    EXPECT_EQ(server.wait_exit(60000), 0);
  }
}

TEST(JobsProgram, ALongWaitNeverDelaysACancel) {
  TempRoot root;
  Connection server({pelmora(), "--jobs-mcp", "--root", root.path().string()});
  server.call(1, "start_job", R"({"argv":["sleep","1000"],"wait_seconds":0})");
  const Json started = server.receive(60000);
  ASSERT_TRUE(started.is_object());
  const std::string id = Connection::report(started).at("job_id").as_string();
  server.call(2, "wait_job", R"({"job_id":")" + id + R"(","wait_seconds":50})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  server.call(3, "cancel_job", R"({"job_id":")" + id + R"("})");
  // Both answers come well before the wait's 50 s: the cancel ends the job
  // the wait watches.
  std::map<std::int64_t, Json> answers;
  for (int i = 0; i < 2; ++i) {
    Json answer = server.receive(30000);
    ASSERT_TRUE(answer.is_object()) << "no answer within 30 s";
    answers[answer.at("id").as_int()] = answer;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  EXPECT_EQ(Connection::report(answers.at(3)).at("state").as_string(), "cancelled");
  EXPECT_EQ(Connection::report(answers.at(3)).at("exit_code"), Json(-9));
  EXPECT_EQ(Connection::report(answers.at(2)).at("state").as_string(), "cancelled");
}

}  // namespace
}  // namespace jobs_test
