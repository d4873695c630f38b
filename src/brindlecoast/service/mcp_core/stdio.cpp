#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <deque>
#include <list>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace brindlecoast::service::mcp_core {

using core::Json;

std::vector<LineReader::Item> LineReader::feed(std::string_view bytes) {
  std::vector<Item> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find('\n', pos);
    const std::string_view piece = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!skipping_) {
      if (piece.size() > limit_ - partial_.size()) {
        // Over the limit: what was kept goes, and the rest of the line is
        // passed over as it comes.
        skipping_ = true;
        std::string().swap(partial_);
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (skipping_) {
      out.push_back(Item{{}, true});
      skipping_ = false;
    } else {
      std::string line;
      line.swap(partial_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(Item{std::move(line), false});
    }
    pos = end + 1;
  }
  return out;
}

std::optional<LineReader::Item> LineReader::finish() {
  if (skipping_) {
    skipping_ = false;
    return Item{{}, true};
  }
  if (partial_.empty()) return std::nullopt;
  std::string line;
  line.swap(partial_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Item{std::move(line), false};
}

namespace {

// An answer that carries a job's output slice runs to a few hundred
// kilobytes, four times a pipe's usual 64 KiB: in a pipe that holds it
// whole, the line goes out in one write and the client takes it without
// waking the writer between pieces. Best effort: a pipe the system will
// not grow, a file or a terminal stays as it is.
constexpr int kPipeBytes = 1 << 20;
// The answer buffer kept between answers, at most.
constexpr std::size_t kKeptLineBytes = 4 << 20;

void widen_pipe(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeBytes) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// One stdio session: the reader thread hands complete lines to the loop,
// which answers them in order; tool calls that may wait run as tasks of
// their own, each bound to a cancel source.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, const StdioOptions& options, net::Executor executor)
      : server_(server), options_(options), executor_(executor), wake_(executor), idle_(executor) {}

  net::Task<void> run();

 private:
  struct Call {
    Json id;
    net::CancelSource source;
  };

  void read_input(int stop_fd);
  void deliver(std::vector<LineReader::Item> items, bool ended);
  net::Task<void> process(LineReader::Item item);
  void write(const Json& message);
  void start_call(Json message, Json id);
  void forget(const std::shared_ptr<Call>& call);

  Server& server_;
  StdioOptions options_;
  net::Executor executor_;
  // Loop thread only, apart from deliver()'s posted handlers.
  std::deque<LineReader::Item> inbox_;
  bool input_ended_ = false;
  bool stopping_ = false;
  bool output_broken_ = false;
  net::Event wake_;
  net::Event idle_;
  std::string line_;  // the answer being written
  std::list<std::shared_ptr<Call>> calls_;
  // The bytes of the lines read and not yet taken by the loop: the reader
  // waits while they are over the inbox limit, so a client that writes
  // faster than it is answered holds no more than that in memory.
  std::mutex room_lock_;
  std::condition_variable room_;
  std::size_t queued_bytes_ = 0;
  bool reader_stop_ = false;
};

void Session::deliver(std::vector<LineReader::Item> items, bool ended) {
  std::size_t bytes = 0;
  for (const LineReader::Item& item : items) bytes += item.line.size();
  {
    std::unique_lock guard(room_lock_);
    room_.wait(guard, [&] { return reader_stop_ || queued_bytes_ < options_.inbox_bytes; });
    if (reader_stop_) return;
    queued_bytes_ += bytes;
  }
  boost::asio::post(executor_, [self = shared_from_this(), items = std::move(items), ended]() mutable {
    for (LineReader::Item& item : items) self->inbox_.push_back(std::move(item));
    if (ended) self->input_ended_ = true;
    self->wake_.notify();
  });
}

// The reader thread: waits on the input and on the stop pipe, so that the
// session can end it while no input comes.
void Session::read_input(int stop_fd) {
  LineReader reader(options_.line_limit);
  std::string buffer(64 * 1024, '\0');
  while (true) {
    pollfd fds[2] = {{options_.input, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(options_.input, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::vector<LineReader::Item> items = reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!items.empty()) deliver(std::move(items), false);
  }
  std::vector<LineReader::Item> last;
  if (auto item = reader.finish()) last.push_back(std::move(*item));
  deliver(std::move(last), true);
}

void Session::write(const Json& message) {
  if (output_broken_) return;
  // One buffer for every answer: written into memory already in use, a
  // large answer costs no fresh pages each time. A buffer grown past the
  // usual answers is let go after its write.
  std::string& line = line_;
  line.clear();
  core::dumps_to(line, message);
  line.push_back('\n');
  struct Release {
    std::string& buffer;
    ~Release() {
      if (buffer.capacity() > kKeptLineBytes) std::string().swap(buffer);
    }
  } release{line};
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(options_.output, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nobody reads our answers any more: the session is over.
      output_broken_ = true;
      stopping_ = true;
      wake_.notify();
      idle_.notify();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Session::forget(const std::shared_ptr<Call>& call) {
  calls_.remove(call);
  idle_.notify();
}

void Session::start_call(Json message, Json id) {
  auto call = std::make_shared<Call>();
  call->id = std::move(id);
  calls_.push_back(call);
  auto self = shared_from_this();
  net::spawn(
      executor_,
      [self, call, message = std::move(message)]() mutable -> net::Task<void> {
        // Cancelled before it began: nothing to run or answer.
        if (call->source.cancelled()) {
          self->forget(call);
          co_return;
        }
        std::optional<Json> answer;
        bool failed = false;
        auto body = [&]() -> net::Task<void> { answer = co_await self->server_.handle(std::move(message)); };
        try {
          co_await call->source.run(body());
        } catch (...) {
          failed = true;
        }
        if (!call->source.cancelled()) {
          if (answer) {
            self->write(*answer);
          } else if (failed) {
            self->write(error_reply(call->id, -32603, "Internal error"));
          }
        }
        self->forget(call);
      },
      [self, call](std::exception_ptr) { self->forget(call); });
}

net::Task<void> Session::process(LineReader::Item item) {
  if (item.oversized) {
    write(error_reply(nullptr, kParseError, "Parse error: message line exceeds 16 MiB"));
    co_return;
  }
  if (blank(item.line)) co_return;
  Parsed parsed = parse_message(item.line);
  if (parsed.error_reply) {
    write(*parsed.error_reply);
    co_return;
  }
  Json& message = *parsed.message;
  if (auto id = cancelled_id(message)) {
    for (const std::shared_ptr<Call>& call : calls_) {
      if (call->id == *id) call->source.cancel();
    }
    co_return;
  }
  if (auto request = request_of(message); request && server_.has_method(request->second)) {
    start_call(std::move(message), std::move(request->first));
    co_return;
  }
  if (auto id = call_id(message)) {
    const Json* params = message.find("params");
    const Json* name = params != nullptr && params->is_object() ? params->find("name") : nullptr;
    const Tool* tool = name != nullptr && name->is_string() ? server_.find(name->as_string()) : nullptr;
    if (tool != nullptr && !tool->on_loop) {
      start_call(std::move(message), std::move(*id));
      co_return;
    }
  }
  std::optional<Json> answer = co_await server_.handle(std::move(message));
  if (answer) write(*answer);
}

net::Task<void> Session::run() {
  co_await server_.start();
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  core::Descriptor stop_read(stop_pipe[0]);
  core::Descriptor stop_write(stop_pipe[1]);
  std::thread reader([self = shared_from_this(), fd = stop_read.get()] { self->read_input(fd); });

  std::optional<boost::asio::signal_set> signals;
  if (options_.handle_signals) {
    signals.emplace(executor_, SIGTERM, SIGHUP, SIGINT);
    signals->async_wait([self = shared_from_this()](const boost::system::error_code& error, int) {
      if (error) return;
      self->stopping_ = true;
      self->wake_.notify();
      self->idle_.notify();
    });
  }

  std::exception_ptr failure;
  try {
    while (true) {
      while (inbox_.empty() && !input_ended_ && !stopping_) co_await wake_.wait();
      if (stopping_ || inbox_.empty()) break;
      LineReader::Item item = std::move(inbox_.front());
      inbox_.pop_front();
      {
        std::lock_guard guard(room_lock_);
        queued_bytes_ -= item.line.size();
      }
      room_.notify_one();
      co_await process(std::move(item));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // At the end of input a relay answers what it has taken on first; a stop
  // signal or a broken output ends that wait.
  if (!failure && options_.finish_calls_at_end) {
    while (!calls_.empty() && !stopping_) co_await idle_.wait();
  }
  // The end: every running call is cancelled (and so never answered), and
  // the session waits for each to wind down.
  for (const std::shared_ptr<Call>& call : calls_) call->source.cancel();
  while (!calls_.empty()) co_await idle_.wait();
  if (signals) signals->cancel();
  {
    std::lock_guard guard(room_lock_);
    reader_stop_ = true;
  }
  room_.notify_all();
  const char byte = 1;
  while (::write(stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  reader.join();
  if (failure) std::rethrow_exception(failure);
  co_await server_.stop();
}

}  // namespace

int serve_stdio(Server& server, const StdioOptions& options) {
  // A client that closes its end while an answer is on the way must end the
  // session, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  widen_pipe(options.output);
  net::EventLoop loop(options.workers);
  {
    auto session = std::make_shared<Session>(server, options, loop.executor());
    loop.run(session->run());
  }
  return 0;
}

}  // namespace brindlecoast::service::mcp_core
