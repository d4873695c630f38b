// fixed-upstream: a model provider that answers every request at once with
// the same reply, for the load benchmark (bench/load/run.sh). It must never
// be what limits a measurement, so it is plain epoll on non-blocking
// sockets, one loop per thread on a port shared with SO_REUSEPORT, and
// nothing allocated per request beyond the connection's buffers.
//
//   fixed-upstream [--port N] [--threads N]
//
// Prints "port <N>" once it listens; serves until SIGINT or SIGTERM.
// A request whose body asks for a stream ("stream":true) gets an Anthropic
// event stream, any other a Messages reply in JSON. GET /__stats answers
// {"requests":R,"body_bytes":B}: the requests answered and the body bytes
// they carried, so that a run can tell whether a proxy changed the bodies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kJson =
    R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":3}})";

// The same reply as kJson, cut into events: message_start counts 1 output token and message_delta
// gives the final 3. The blank line after each data line is what ends an event for its reader.
constexpr std::string_view kEvents =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
    R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
    R"("usage":{"output_tokens":3}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

// Requests larger than this (head or body) are answered 413 and the
// connection closed: nothing the benchmark sends comes near it.
constexpr std::size_t kMaxRequest = 8u << 20;

// The length is given for event streams too, which go out whole; the client can thus tell where a
// reply ends and keep the connection open for its next request.
std::string response(std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: ";
  out += type;
  out += "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Built at the first call, which the language makes safe between threads, then shared by the
// workers; a request costs just a copy of these bytes into its output buffer.
const std::string& json_response() {
  static const std::string r = response("application/json", kJson);
  return r;
}
const std::string& events_response() {
  static const std::string r = response("text/event-stream", kEvents);
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 can have, hence
    // the casts.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a JSON body asks for a stream: `"stream"` followed by `:` and
// `true`, blanks allowed between. The benchmark's bodies are its own, so a
// scan is enough; it is linear in the body.
bool wants_stream(std::string_view body) {
  constexpr std::string_view key = "\"stream\"";
  // A match that is not followed by a colon and true does not settle the answer: the search
  // resumes one byte further, so a "stream":false earlier in the body does not hide a later
  // "stream":true.
  for (std::size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
    std::size_t i = at + key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
    if (i >= body.size() || body[i] != ':') continue;
    ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
    // At the very end of the body substr gives an empty view instead of throwing, so a body cut
    // off after the colon simply does not match.
    if (body.substr(i, 4) == "true") return true;
  }
  return false;
}

// One instance in main is shared by the workers, hence the atomics. It has to outlive their
// threads.
struct Totals {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> body_bytes{0};
};

// State kept between wakeups of the loop: in holds bytes not yet taken up by a complete request,
// out the replies not yet fully sent.
struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  // How much of out the socket has accepted; a partial send resumes from here.
  std::size_t out_sent = 0;
  // Set when no further request should follow; the connection is closed once out has been sent in
  // full, so the last reply still arrives.
  bool close_after = false;
};

// NeedMore leaves the input in place to be parsed again from the request's start after the next
// read; Bad leads to a 400 and the end of the connection.
enum class Parsed { NeedMore, Done, Bad };

// A chunked body at the start of `data`: its decoded length and how many
// bytes it takes up, or NeedMore / Bad.
Parsed chunked_length(std::string_view data, std::size_t& used, std::size_t& length) {
  std::size_t at = 0;
  length = 0;
  for (;;) {
    const std::size_t eol = data.find("\r\n", at);
    // A size line is short, so more than 64 bytes without a line end are refused instead of waited
    // on.
    if (eol == std::string_view::npos) return data.size() - at > 64 ? Parsed::Bad : Parsed::NeedMore;
    std::string_view line = data.substr(at, eol - at);
    // Drops a chunk extension; without a semicolon find gives npos and the whole line stays.
    line = line.substr(0, line.find(';'));
    std::size_t size = 0;
    // Fifteen hex digits are at most 60 bits, so the sum below cannot overflow a 64-bit size.
    if (line.empty() || line.size() > 15) return Parsed::Bad;
    for (char c : line) {
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return Parsed::Bad;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    at = eol + 2;
    if (size == 0) {
      // Trailers end at an empty line.
      for (;;) {
        const std::size_t end = data.find("\r\n", at);
        if (end == std::string_view::npos) return Parsed::NeedMore;
        // The line end lies right at the start of the line: "0\r\n\r\n" has no trailers and
        // finishes in the first round.
        const bool empty = end == at;
        at = end + 2;
        if (empty) {
          used = at;
          return Parsed::Done;
        }
      }
    }
    // Testing size by itself first keeps length + size from wrapping round.
    if (size > kMaxRequest || length + size > kMaxRequest) return Parsed::Bad;
    // The 2 is the line end that follows the chunk's data; the next size line starts after it.
    if (data.size() < at + size + 2) return Parsed::NeedMore;
    if (data.substr(at + size, 2) != "\r\n") return Parsed::Bad;
    length += size;
    at += size + 2;
  }
}

// One event loop, run by one thread. The epoll set and the connections belong to that thread, so
// they need no lock; just the totals and the stop event are shared. The two descriptors passed in
// are borrowed, and main closes them after the join.
class Worker {
 public:
  Worker(int listener, int stop_fd, Totals& totals) : listener_(listener), stop_fd_(stop_fd), totals_(totals) {}

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(listener_, EPOLLIN);
    add(stop_fd_, EPOLLIN);
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        // A signal handler or a debugger can interrupt the wait; nothing is lost by waiting again.
        if (errno == EINTR) continue;
        std::perror("fixed-upstream: epoll_wait");
        std::exit(1);
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_fd_) {
          // Stopping closes the connections as they are, without sending replies still pending.
          // The map is left to the destructor.
          for (auto& [cfd, c] : connections_) ::close(cfd);
          ::close(epoll_);
          return;
        }
        if (fd == listener_) {
          accept_all();
          continue;
        }
        auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        Connection& c = *found->second;
        bool alive = true;
        // Hang-ups and errors take the reading path as well, since read then reports the end or
        // the error that makes the connection go.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = on_readable(c);
        if (alive && (events[i].events & EPOLLOUT)) alive = flush(c);
        // drop destroys the Connection behind c, so c must not be used after this.
        if (!alive) drop(fd);
      }
    }
  }

 private:
  void add(int fd, std::uint32_t mask) {
    epoll_event event{};
    event.events = mask;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN is named each time. Output is watched just
  // while a send is held up: a socket with room is always writable, and a level-triggered loop
  // would spin on it.
  void watch_output(const Connection& c, bool on) {
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  }

  void accept_all() {
    // Takes every waiting connection in one wakeup, until accept4 fails.
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection another thread took
      // Without this the kernel may hold back a small reply until earlier data is acknowledged,
      // and that delay would show in the measurements.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      connections_.emplace(fd, std::move(c));
      add(fd, EPOLLIN);
    }
  }

  // Order matters: the descriptor leaves the epoll set while it is still valid, and the map entry
  // goes before a later accept can be given the same number.
  void drop(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  // Reads what is there, answers every complete request in it; false when
  // the connection is to go.
  bool on_readable(Connection& c) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
      if (got > 0) {
        c.in.append(buffer, static_cast<std::size_t>(got));
        // A short read most likely emptied the socket, so the extra read that would end in EAGAIN
        // is saved. Bytes arriving meanwhile are not lost, as level-triggered epoll reports them
        // again.
        if (static_cast<std::size_t>(got) < sizeof buffer) break;
        continue;
      }
      if (got == 0) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    // Offset of the first unanswered byte. Pipelined requests are answered in order while it moves
    // on, and c.in is erased once after the loop instead of being shifted for each request.
    std::size_t consumed = 0;
    for (;;) {
      const Parsed parsed = answer_one(c, consumed);
      if (parsed == Parsed::NeedMore) break;
      if (parsed == Parsed::Bad) {
        c.out += "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        c.close_after = true;
        break;
      }
      if (c.close_after) break;
    }
    c.in.erase(0, consumed);
    // Runs after the answered requests are erased, so a long run of small pipelined requests does
    // not count as one large one.
    if (!c.close_after && c.in.size() > kMaxRequest) {
      c.out += "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      c.close_after = true;
    }
    return flush(c);
  }

  // Answers the request at `consumed` in c.in if it is complete.
  Parsed answer_one(Connection& c, std::size_t& consumed) {
    // A view into c.in, as are those cut from it below; it holds because c.in is not changed until
    // on_readable erases what was consumed.
    const std::string_view data = std::string_view(c.in).substr(consumed);
    const std::size_t head_end = data.find("\r\n\r\n");
    // A head that has not ended after 65,536 bytes is refused instead of being gathered further.
    if (head_end == std::string_view::npos) return data.size() > 65536 ? Parsed::Bad : Parsed::NeedMore;
    const std::string_view head = data.substr(0, head_end);
    const std::size_t first_eol = head.find("\r\n");
    const std::string_view request_line = head.substr(0, first_eol);
    std::size_t content_length = 0;
    bool chunked = false;
    bool close = false;
    // HTTP/1.0 closes after a reply by default, so such a request is treated like one with
    // connection: close.
    const bool http10 = request_line.ends_with("HTTP/1.0");
    // With no line end in the head there is just a request line, and the header scan is skipped.
    if (first_eol != std::string_view::npos) {
      std::string_view rest = head.substr(first_eol + 2);
      while (!rest.empty()) {
        const std::size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length")) {
          // Starts from zero again, so a repeated header replaces the earlier value instead of
          // adding digits to it.
          content_length = 0;
          // Ten digits are at most 9,999,999,999, which a 64-bit size holds, so the range check
          // after the loop sees the true number.
          if (value.empty() || value.size() > 10) return Parsed::Bad;
          for (char ch : value) {
            if (ch < '0' || ch > '9') return Parsed::Bad;
            content_length = content_length * 10 + static_cast<std::size_t>(ch - '0');
          }
          if (content_length > kMaxRequest) return Parsed::Bad;
        } else if (iequals(name, "transfer-encoding")) {
          chunked = iequals(value, "chunked");
        } else if (iequals(name, "connection")) {
          close = iequals(value, "close");
        }
      }
    }
    const std::string_view after = data.substr(head_end + 4);
    // Bytes the body takes up in the input. With chunks this is more than the body's own size,
    // because the framing counts as well.
    std::size_t used = 0;
    std::string decoded;
    std::string_view body;
    // Chunked framing is tested first, so it wins over a content-length sent along with it.
    if (chunked) {
      std::size_t length = 0;
      const Parsed p = chunked_length(after, used, length);
      if (p != Parsed::Done) return p;
      // Decoded only to look for the stream flag; benchmark bodies are sent
      // with a length, so this is the rare path.
      std::size_t at = 0;
      decoded.reserve(length);
      // Relies on chunked_length having returned Done for these same bytes: each size line is
      // known to end and each chunk to be complete, so nothing is checked again. strtoul stops at
      // a semicolon, which skips extensions.
      for (;;) {
        const std::size_t eol = after.find("\r\n", at);
        const std::size_t size = std::strtoul(std::string(after.substr(at, eol - at)).c_str(), nullptr, 16);
        at = eol + 2;
        if (size == 0) break;
        decoded.append(after.substr(at, size));
        at += size + 2;
      }
      // decoded is declared outside this branch because body keeps pointing into it until the
      // reply is chosen.
      body = decoded;
    } else {
      if (after.size() < content_length) return Parsed::NeedMore;
      used = content_length;
      body = after.substr(0, content_length);
    }
    // Moved just here, once the request is complete, so the earlier returns leave it at the
    // request's start. The 4 is the blank line after the head.
    consumed += head_end + 4 + used;
    // The blank after the path makes the match exact. These requests are answered without being
    // counted, so reading the totals does not change them.
    if (request_line.starts_with("GET /__stats ")) {
      const std::string stats = "{\"requests\":" + std::to_string(totals_.requests.load()) +
                                ",\"body_bytes\":" + std::to_string(totals_.body_bytes.load()) + "}";
      c.out += response("application/json", stats);
    } else {
      // Relaxed order is enough: the additions must not be lost, but no other data is published
      // through them.
      totals_.requests.fetch_add(1, std::memory_order_relaxed);
      // Counts the decoded body, so "hello" adds 5 whether it came in chunks or with a length.
      totals_.body_bytes.fetch_add(body.size(), std::memory_order_relaxed);
      c.out += wants_stream(body) ? events_response() : json_response();
    }
    if (close || http10) c.close_after = true;
    return Parsed::Done;
  }

  // Writes what is pending; false when the connection is to go.
  bool flush(Connection& c) {
    while (c.out_sent < c.out.size()) {
      const ssize_t put = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (put > 0) {
        c.out_sent += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket is full: the rest stays in out, and run calls flush again when epoll reports
        // room.
        watch_output(c, true);
        return true;
      }
      return false;
    }
    // Skipped when nothing was pending, which saves a system call. clear generally keeps the
    // buffer's memory for the next reply on this connection.
    if (!c.out.empty()) {
      c.out.clear();
      c.out_sent = 0;
      watch_output(c, false);
    }
    // Reached just when everything is sent, which is what lets a closing reply go out before drop.
    return !c.close_after;
  }

  int listener_;
  int stop_fd_;
  Totals& totals_;
  int epoll_ = -1;
  // Keyed by descriptor, which is what an epoll event carries. The destructor closes no
  // descriptors; drop and the stop branch of run do that.
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

// Returns a listening descriptor the caller must close, or -1. Port 0 lets the kernel pick a free
// port.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEPORT has to be set on every socket of the group before its bind, the first included;
  // otherwise the second bind to the same port fails.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Bound to loopback, so just this machine can connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag given last, without a value, fails this test and ends in the usage message.
    if ((arg == "--port" || arg == "--threads") && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) {
        std::fprintf(stderr, "fixed-upstream: bad value for %s\n", arg.data());
        return 2;
      }
      (arg == "--port" ? port : threads) = value;
    } else {
      std::fprintf(stderr, "usage: fixed-upstream [--port N] [--threads N]\n");
      return 2;
    }
  }
  // Values out of range are adjusted, not refused: 0 becomes 1 and 200 becomes 64.
  threads = std::clamp(threads, 1L, 64L);

  // Blocked before a thread exists, so a signal stays pending until sigwait below takes it instead
  // of killing the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the loops inherit the mask

  // The first socket fixes the port (a free one when 0); the others share it.
  std::vector<int> listeners;
  listeners.push_back(listen_on(static_cast<std::uint16_t>(port)));
  if (listeners.back() < 0) {
    std::perror("fixed-upstream: listen");
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listeners.back(), reinterpret_cast<sockaddr*>(&bound), &length);
  // The port actually bound, needed when 0 was asked for: the other sockets must join this one and
  // not each get a port of their own.
  const std::uint16_t actual = ntohs(bound.sin_port);
  for (long i = 1; i < threads; ++i) {
    listeners.push_back(listen_on(actual));
    if (listeners.back() < 0) {
      std::perror("fixed-upstream: listen");
      return 1;
    }
  }

  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Totals totals;
  // Held by pointer, so the address each thread captures stays good while the vector grows.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> running;
  for (int listener : listeners) {
    workers.push_back(std::make_unique<Worker>(listener, stop_fd, totals));
    running.emplace_back([w = workers.back().get()] { w->run(); });
  }
  std::printf("port %u\n", actual);
  // Output to a pipe is buffered, so without the flush a script waiting for the port line would
  // not see it while the server runs.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  const std::uint64_t one = 1;
  // Level-triggered: every loop sees the event and leaves.
  [[maybe_unused]] const ssize_t ignored = ::write(stop_fd, &one, sizeof one);
  // The joins come first: the loops still use the listeners, the stop event and the totals until
  // they return.
  for (auto& t : running) t.join();
  for (int listener : listeners) ::close(listener);
  ::close(stop_fd);
  return 0;
}
