/*
 * Runs the line-based server over real pipes, with the test acting as the client. The line
 * splitter is checked alone first; then a helper serves a session on its own thread while the test
 * writes requests and reads answers. End of input is what normally ends a session: the helper
 * closes the write end, joins the thread and only then reads the status. Other cases check that
 * large answers, cancelled calls, a small inbox and a broken output leave no answer lost and
 * nothing running.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::service::mcp_core;
namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
using namespace std::chrono_literals;

TEST(McpLineReader, SplitsLinesAcrossChunksAndSkipsOversizedOnes) {
  // The limit of 8 does not count the line end, and a carriage return before the line feed is
  // dropped. An oversized line gives one "!" however many chunks it spans: in the fourth row
  // everything up to the line feed is skipped, then "next" is read normally.
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // "!" marks an oversized line
  } cases[] = {
      {{"ab", "c\nde", "f\r\n", "\n"}, {"abc", "def", ""}},
      {{"12345678\n"}, {"12345678"}},      // exactly the limit
      {{"123456789\nok\n"}, {"!", "ok"}},  // one over
      {{"1234", "5678", "9", "xxxxxxxxxxxx", "\nnext"}, {"!", "next"}},
      {{"tail"}, {"tail"}},
      {{"123456789"}, {"!"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    LineReader reader(8);
    std::vector<std::string> lines;
    auto take = [&](const LineReader::Item& item) { lines.push_back(item.oversized ? "!" : item.line); };
    for (const std::string& chunk : c.chunks) {
      for (const LineReader::Item& item : reader.feed(chunk)) take(item);
    }
    // Text after the last line feed comes out only here. With nothing left over, finish() gives no
    // item, as the row without chunks shows.
    if (auto last = reader.finish()) take(*last);
    EXPECT_EQ(lines, c.lines) << (c.chunks.empty() ? "" : c.chunks[0]);
  }
}

// The descriptor that opendir holds is counted too. It is there in every count, so two counts can
// still be compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// Linux lists one entry per thread of the process here; the names starting with a dot are the
// directory's own.
std::size_t threads() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The server on pipes in a thread of its own: lines go in, answer lines
// come out.
class Stdio {
 public:
  // The server is held by reference and used on the other thread, so it must outlive this object.
  explicit Stdio(Server& server, std::size_t line_limit = kMaxStdioLine, std::size_t inbox_bytes = 32 << 20) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    // Signal handling is off because the session shares its process with the test runner.
    StdioOptions options{
        .input = in[0], .output = out[1], .line_limit = line_limit, .inbox_bytes = inbox_bytes, .handle_signals = false};
    thread_ = std::thread([&server, options, in_read = in[0], out_write = out[1], this] {
      // Written on the session thread without a lock; wait() reads it only after the join, which
      // orders the two. The thread then closes the server's pipe ends, and closing the output is
      // what lets line() see the end.
      status_ = serve_stdio(server, options);
      ::close(in_read);
      ::close(out_write);
      done_ = true;
    });
  }
  ~Stdio() {
    // The input must be closed before the join, because a session still waiting for input would
    // never return.
    close_input();
    if (thread_.joinable()) thread_.join();
    ::close(from_server_);
  }
  void send(const std::string& bytes) {
    // A pipe may take only part of a large write, so the rest is sent in further rounds. The call
    // blocks while the pipe is full.
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(to_server_, bytes.data() + sent, bytes.size() - sent);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    // The descriptor is set to -1 after closing, so that wait() and the destructor can both call
    // this without closing it twice.
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }
  // The next answer line.
  std::string line() {
    // One read may bring several answers or part of one. What follows the first line feed stays in
    // pending_ for the next call, and "(end)" is given only when no whole line is left and the
    // pipe has ended.
    while (true) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string out = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return out;
      }
      char buffer[65536];
      const ssize_t n = ::read(from_server_, buffer, sizeof buffer);
      if (n <= 0) return "(end)";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The capacity of the pipe the answers come through.
  int answer_pipe_bytes() const { return ::fcntl(from_server_, F_GETPIPE_SZ); }
  int wait() {
    close_input();
    // To be called once: the thread is no longer joinable afterwards, which the destructor checks
    // for.
    thread_.join();
    return status_;
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
  std::thread thread_;
  int status_ = -1;
  std::atomic<bool> done_ = false;
};

std::shared_ptr<Server> fixture(std::atomic<int>* started, std::atomic<int>* stopped, std::atomic<int>* waiting) {
  auto server = std::make_shared<Server>("Fixture");
  // The counters belong to the test and must outlive the session; they show that start and stop
  // each ran once.
  server->set_lifespan(Lifespan{.start = [started]() -> net::Task<void> {
                                  ++*started;
                                  co_return;
                                },
                                .stop = [stopped]() -> net::Task<void> {
                                  ++*stopped;
                                  co_return;
                                }});
  server->add(sync_tool("echo", "Echo.", {Param::required("text", Kind::String)}, {},
                        [](const core::JsonObject& args, const CallContext&) -> ToolResult { return args.at("text"); }));
  server->add(Tool{"wait", "Waits until cancelled.", {}, {},
                   [waiting](const core::JsonObject&, const CallContext&) -> net::Task<ToolResult> {
                     // Counted before the sleep, so the test can tell that a call really began
                     // before it was cancelled.
                     ++*waiting;
                     co_await net::sleep_for(1h);
                     co_return Json("late");
                   }});
  server->add(Tool{"work", "Blocks a worker briefly.", {}, {},
                   [](const core::JsonObject&, const CallContext&) -> net::Task<ToolResult> {
                     // The sleep runs through run_blocking, which covers an answer that comes back
                     // from a worker.
                     co_return co_await net::run_blocking([] {
                       std::this_thread::sleep_for(10ms);
                       return Json("worked");
                     });
                   }});
  return server;
}

// The line feed at the end completes the message, so calls can be joined into one batch.
std::string call(int id, const std::string& tool, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

TEST(McpStdioConcurrent, AnswersOneLinePerMessageAndEndsAtEndOfInput) {
  std::atomic<int> started = 0, stopped = 0, waiting = 0;
  auto server = fixture(&started, &stopped, &waiting);
  Stdio stdio(*server, 1024);
  stdio.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
  EXPECT_NE(stdio.line().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  // Neither the blank line nor the notification is answered; otherwise the next line read would
  // not be the reply to id 2.
  stdio.send("\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  stdio.send(call(2, "echo", R"({"text":"hi"})"));
  EXPECT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})");
  // 2000 bytes exceed this session's limit of 1024. The line is answered with id null, since it is
  // never parsed, and the session reads on.
  stdio.send(std::string(2000, 'x') + "\n");
  EXPECT_EQ(stdio.line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: message line exceeds 16 MiB"}})");
  stdio.send("not json\r\n");
  EXPECT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  stdio.send(call(3, "work"));
  EXPECT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"worked"}],"isError":false}})");
  // A last line without its line feed is still read.
  stdio.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  stdio.close_input();
  EXPECT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(stdio.line(), "(end)");
  EXPECT_EQ(stdio.wait(), 0);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(stopped.load(), 1);
}

// Answers of some hundred kilobytes (a job's output slice, escaped) fit
// the answer pipe whole once the session has widened it. Answers share one
// buffer: each comes through exactly, whatever came before it, a large one
// (whose buffer is let go) and a small one after it included.
TEST(McpStdioConcurrent, WidensTheAnswerPipe) {
  std::atomic<int> started = 0, stopped = 0, waiting = 0;
  auto server = fixture(&started, &stopped, &waiting);
  Stdio stdio(*server);
  const auto answer = [](int id, const std::string& text) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" +
           text + R"("}],"isError":false}})";
  };
  int id = 0;
  for (const std::size_t size : {300'000, 20, 5'000'000, 7}) {
    // The letter changes with each round (a, b, c, d), so bytes left over from an earlier answer
    // would show up in the comparison.
    const std::string text(size, static_cast<char>('a' + id));
    // Sending 5,000,000 bytes before reading cannot block both sides, because the echo is answered
    // only after its whole line has been read.
    stdio.send(call(++id, "echo", R"({"text":")" + text + R"("})"));
    EXPECT_EQ(stdio.line(), answer(id, text)) << size;
  }
  // The expected size is the smaller of 1 MiB and the system's own limit for pipes.
  int most = 1 << 20;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    int value = 0;
    if (std::fscanf(limit, "%d", &value) == 1 && value < most) most = value;
    std::fclose(limit);
  }
  EXPECT_GE(stdio.answer_pipe_bytes(), most);
  EXPECT_EQ(stdio.wait(), 0);
}

// Calls cancelled by their client, and the rest by the end of input: none
// is answered, and nothing the session started outlives it.
TEST(McpStdioConcurrent, CancelledCallsLeaveNoTaskThreadOrDescriptor) {
  // A sanitizer runtime starts a helper thread of its own with the process's
  // first thread: let that happen before counting, and let the thread that
  // set it off leave the task list, which it does a moment after its join.
  pid_t first = 0;
  std::thread([&first] { first = ::gettid(); }).join();
  const std::string first_task = "/proc/self/task/" + std::to_string(first);
  // Waits at most 1000 times 10 ms, about ten seconds, and then goes on regardless.
  for (int i = 0; i < 1000 && ::access(first_task.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both counts are taken before the server and its session exist, so whatever these leave behind
  // shows as a difference.
  const std::size_t descriptors_before = open_descriptors();
  const std::size_t threads_before = threads();
  std::atomic<int> started = 0, stopped = 0, waiting = 0;
  auto server = fixture(&started, &stopped, &waiting);
  {
    Stdio stdio(*server);
    std::string batch;
    for (int id = 1; id <= 100; ++id) batch += call(id, "wait");
    stdio.send(batch);
    stdio.send(R"({"jsonrpc":"2.0","id":1000,"method":"ping"})" "\n");
    // The ping was sent after a hundred waiting calls, yet its reply is the first line out:
    // waiting calls do not hold up later messages.
    EXPECT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":1000,"result":{}})");
    std::string cancels;
    for (int id = 1; id <= 50; ++id) {
      cancels += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) + "}}\n";
    }
    stdio.send(cancels);
    stdio.send(R"({"jsonrpc":"2.0","id":1001,"method":"ping"})" "\n");
    // This ping follows the fifty cancels, so an answer to any of those calls written before it
    // would be read here instead.
    EXPECT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":1001,"result":{}})");
    EXPECT_EQ(stdio.wait(), 0);
    // Closing the input ended calls 51 to 100. Anything written for them would still be in the
    // pipe after the join, so reading the end at once proves that none was answered.
    EXPECT_EQ(stdio.line(), "(end)");
  }
  // All hundred calls had started, so the cancels met running calls and not ones still queued.
  EXPECT_EQ(waiting.load(), 100);
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(open_descriptors(), descriptors_before);
  // A joined thread leaves the task list a moment after its join returns.
  for (int i = 0; i < 200 && threads() != threads_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threads(), threads_before);
}

// A client that writes far more than the inbox holds, while it reads the
// answers: reading pauses and resumes, and every message is answered.
TEST(McpStdioConcurrent, AFullInboxHoldsReadingBackWithoutLosingAMessage) {
  std::atomic<int> started = 0, stopped = 0, waiting = 0;
  auto server = fixture(&started, &stopped, &waiting);
  // A ping line takes 41 to 44 bytes here, so 256 bytes hold about five or six of the 2000
  // messages.
  Stdio stdio(*server, kMaxStdioLine, 256);
  // The batch is about 87 kB. A thread of its own writes it, so that this one can read answers
  // while the writer is held back.
  std::thread writer([&stdio] {
    std::string batch;
    for (int id = 1; id <= 2000; ++id) batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
    stdio.send(batch);
  });
  for (int id = 1; id <= 2000; ++id) {
    // The answers must also come in the order of the requests, so a lost, repeated or swapped one
    // shows at its id.
    ASSERT_EQ(stdio.line(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  }
  writer.join();
  EXPECT_EQ(stdio.wait(), 0);
}

TEST(McpStdioConcurrent, ABrokenOutputEndsTheSession) {
  std::atomic<int> started = 0, stopped = 0, waiting = 0;
  auto server = fixture(&started, &stopped, &waiting);
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  // The message is small enough for the empty pipe to hold, so the write finishes although nobody
  // is reading yet.
  std::thread client([fd = in[1]] {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    (void)!::write(fd, ping.data(), ping.size());
  });
  client.join();
  // The input stays open: only the failed write can end the session.
  EXPECT_EQ(serve_stdio(*server, StdioOptions{.input = in[0], .output = out[1], .handle_signals = false}), 0);
  // A broken output still ends the session in order: the status is 0 and the stop hook runs.
  EXPECT_EQ(stopped.load(), 1);
  // serve_stdio leaves its descriptors to the caller. The read end of the output was closed above
  // and is not in this list.
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
}

}  // namespace
