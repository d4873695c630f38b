/*
 * Checks on processes, loopback ports and the optimizer's health endpoint. probe_health drives a
 * non-blocking socket under a single deadline and hands the bytes received so far to
 * read_health_reply, which uses body_of to tell whether the reply is whole and then judges it. An
 * empty optional from either of those means that more bytes are needed, so the probe can finish
 * before the peer closes. The process checks accept any number and treat one outside the pid range
 * as no process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/file.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// kill() gives 0 and negative numbers a meaning for process groups, and a value above INT_MAX
// would change when cast to pid_t.
bool valid_pid(std::int64_t pid) noexcept { return pid >= 1 && pid <= INT_MAX; }

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so that a wait never ends before its deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, which makes poll look once without waiting; a negative value would
  // make it wait forever.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// After a signal the wait resumes with the time that is left, not the full timeout. True can also
// mean an error or hang-up on the socket, which the caller's next socket call reports.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The reply's body once the whole reply is in `reply`: by Content-Length, by
// chunks, or (with neither) everything after the head. Nothing while more
// bytes are needed.
std::optional<std::string> body_of(const std::string& reply, bool closed) {
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // Lower-cased once so that header names match in any case; the names passed to `header` must
  // therefore be lower case.
  const std::string head = core::ascii::lower(reply.substr(0, end));
  const std::string body = reply.substr(end + 4);
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    // The leading line break ties the match to the start of a header line, so a name inside
    // another header's value or at the end of a longer name is not taken.
    const std::string key = "\r\n" + std::string(name) + ":";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + key.size();
    // The last header has no line break after it in `head`; find then gives npos, and the huge
    // count makes substr run to the end.
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
  };
  if (const auto length = header("content-length")) {
    std::size_t want = 0;
    for (char c : *length) {
      // The size test runs before each digit is added, which keeps `want` far from overflow
      // however long the number is. Once the peer has closed, a reply that cannot be completed
      // yields an empty body, which later fails to parse as JSON.
      if (c < '0' || c > '9' || want > (1u << 20)) return closed ? std::optional<std::string>("") : std::nullopt;
      want = want * 10 + static_cast<std::size_t>(c - '0');
    }
    if (body.size() >= want) return body.substr(0, want);
    return closed ? std::optional<std::string>("") : std::nullopt;
  }
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1 and the chunk needs 1 + 2 + 5 + 2
  // = 10 bytes. `at` becomes 10, the next size is 0, and "hello" is returned.
  if (const auto coding = header("transfer-encoding"); coding && coding->find("chunked") != std::string::npos) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
      const std::size_t line = body.find("\r\n", at);
      if (line == std::string::npos) return closed ? std::optional<std::string>("") : std::nullopt;
      std::size_t size = 0;
      std::size_t i = at;
      // Stops at the first character that is not a hex digit, such as the ";" of a chunk
      // extension. The limit keeps `size` below 16 MiB, so the sums below cannot overflow.
      for (; i < line && std::isxdigit(static_cast<unsigned char>(body[i])) && size < (1u << 20); ++i) {
        const char c = core::ascii::lower(body[i]);
        size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      if (size == 0) return out;
      if (body.size() < line + 2 + size + 2) return closed ? std::optional<std::string>("") : std::nullopt;
      out.append(body, line + 2, size);
      at = line + 2 + size + 2;
    }
  }
  // With neither header, the end of the connection is the one sign that the body is complete.
  if (closed) return body;
  return std::nullopt;
}

}  // namespace

bool alive(std::int64_t pid) {
  if (!valid_pid(pid)) return false;
  // Signal 0 delivers nothing and just tests the pid. EPERM below means that the process exists
  // but belongs to someone else, so it counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  throw core::IoFailure(std::strerror(errno));
}

bool alive_windows(ProcessTable& table, std::int64_t pid) {
  const ProcessTable::Opened opened = table.open(pid);
  // Being denied access shows that the process exists; other failures to open it count as gone.
  if (!opened.ok) return opened.error == ProcessTable::ERROR_ACCESS_DENIED;
  struct Closer {
    ProcessTable& table;
    std::uintptr_t handle;
    ~Closer() { table.close(handle); }
  } closer{table, opened.handle};
  const std::optional<std::uint32_t> code = table.exit_code(opened.handle);
  // When the exit code cannot be read the process is taken to be alive, so a live one is not
  // written off by mistake.
  return !code || *code == ProcessTable::STILL_ACTIVE;
}

std::vector<std::string> command_line(std::int64_t pid) {
  if (!valid_pid(pid)) return {};
  std::string bytes;
  try {
    bytes = core::read_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  } catch (...) {
    return {};
  }
  std::vector<std::string> arguments;
  std::size_t at = 0;
  // Each argument ends in a NUL, so "a\0b\0" gives "a" and "b", and an empty argument in between
  // is kept. Text without a final NUL still yields its last piece.
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\0', at);
    arguments.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return arguments;
}

int free_port() {
  core::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw core::IoFailure(std::strerror(errno));
  // Binding port 0 lets the kernel choose a free port; getsockname then tells which one it was.
  sockaddr_in address = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw core::IoFailure(std::strerror(errno));
  }
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw core::IoFailure(std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

bool port_free(int port) noexcept {
  if (port < 1 || port > 65535) return false;
  core::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // SO_REUSEADDR lets the bind succeed while old connections of the port are still in TIME_WAIT. A
  // socket listening on that port still makes it fail.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The output is lower-cased before the search, so the fragments in BIND_ERRORS have to be lower
// case to match.
bool bind_failed(std::string_view output) {
  const std::string lower = core::ascii::lower(output);
  if (lower.find("error while attempting to bind") != std::string::npos) return true;
  for (std::string_view fragment : BIND_ERRORS) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// `refused` covers a bad port, no socket or a failed connection; a timeout or an unsuitable reply
// is `not_ready`. The deadline is set once, so a peer that sends a byte at a time cannot stretch
// the probe.
Health probe_health(int port, std::chrono::milliseconds timeout) noexcept {
  try {
    if (port < 1 || port > 65535) return Health::refused;
    const Clock::time_point deadline = Clock::now() + timeout;
    core::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Health::refused;
    sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) return Health::refused;
      if (!wait_for(fd.get(), POLLOUT, deadline)) return Health::not_ready;
      int error = 0;
      socklen_t size = sizeof error;
      // A non-blocking connect turns writable on success and on failure alike; SO_ERROR tells
      // which it was.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return Health::refused;
    }
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE could
      // end the whole process.
      const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Health::not_ready;
        if (!wait_for(fd.get(), POLLOUT, deadline)) return Health::not_ready;
        continue;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A health reply is a few dozen bytes; anything past 64 KiB is not one.
    constexpr std::size_t kMaxReply = 64 * 1024;
    std::string reply;
    char buffer[4096];
    for (;;) {
      if (!wait_for(fd.get(), POLLIN, deadline)) return Health::not_ready;
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Health::not_ready;
      }
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.size() > kMaxReply) return Health::not_ready;
      // A read of 0 bytes means that the peer closed. read_health_reply then gives a verdict in
      // every case, so the loop ends.
      if (const std::optional<Health> verdict = read_health_reply(reply, n == 0)) return *verdict;
    }
  } catch (...) {
    return Health::not_ready;
  }
}

std::optional<Health> read_health_reply(std::string_view reply_text, bool closed) noexcept {
  try {
    const std::string reply(reply_text);
    const std::optional<std::string> body = body_of(reply, closed);
    if (!body) return closed ? std::optional<Health>(Health::not_ready) : std::nullopt;
    // This prefix check comes first because the comparisons at offset 9 need a reply of at least 9
    // characters.
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return Health::not_ready;
    if (reply.compare(9, 4, "200 ") != 0 && reply.compare(9, 5, "200\r\n") != 0) return Health::not_ready;
    const std::optional<core::Json> parsed = core::try_strict_loads(*body);
    if (!parsed || !parsed->is_object()) return Health::not_ready;
    // The product name is checked so that another server answering 200 on the same port does not
    // pass as ready.
    const core::Json* product = parsed->as_object().find("product");
    return product != nullptr && product->is_string() && product->as_string() == "Pelmora" ? Health::ready
                                                                                           : Health::not_ready;
  } catch (...) {
    return Health::not_ready;
  }
}

bool health_ok(int port, std::chrono::milliseconds timeout) noexcept {
  return probe_health(port, timeout) == Health::ready;
}

}  // namespace pelmora_shell::supervisor
