/*
 * Probes an optimizer's /health endpoint over a non-blocking socket, and starts a session's
 * optimizer with failures turned into text. healthy fixes one deadline, then connects, sends and
 * reads against it, handing all bytes gathered so far to judge_health_reply after each read. That
 * function parses the reply from its beginning each time and answers yes, no or not yet, so no
 * parser state is kept between reads. start_optimizer reports a failure as a string in its result,
 * which start_failure_note can lay out for the terminal.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cxxabi.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "pelmora_shell/launch.hpp"

namespace pelmora_shell::launch {

namespace core = brindlecoast::core;
using Clock = std::chrono::steady_clock;

namespace {

// A health reply is a short JSON object; a longer one is not ours.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Turns the deadline into a time-out for poll. A passed deadline gives 0, since a negative
// time-out would make poll wait forever, and the cap of 2^30 ms, about 12 days, keeps the value
// within int. Fractions are cut, so 0.9 ms left already counts as expired.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = milliseconds_left(deadline);
    if (left == 0) return false;
    pollfd item{fd, events, 0};
    const int ready = ::poll(&item, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// A TCP connection to host:port made before the deadline, or -1. Literal
// addresses need no lookup; a name is looked up once (numeric port).
int connect_before(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  in6_addr literal6{};
  in_addr literal4{};
  if (::inet_pton(AF_INET, host.c_str(), &literal4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &literal6) == 1) {
    hints.ai_flags |= AI_NUMERICHOST;
  }
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int connected = -1;
  // Tries the addresses in order until one connects. All share the one deadline, so a candidate
  // that hangs until then leaves the later ones no time to wait.
  for (addrinfo* candidate = found; candidate != nullptr && connected < 0; candidate = candidate->ai_next) {
    const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            candidate->ai_protocol);
    if (fd < 0) continue;
    int result = ::connect(fd, candidate->ai_addr, candidate->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
      // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded. A
      // refused connection shows up here as a non-zero error.
      int error = 0;
      socklen_t size = sizeof error;
      result = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
    if (result == 0) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

// Sends the whole text or returns false. A non-blocking send may take only a part, so the sent
// prefix is dropped and the loop goes on with the rest.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
    // launcher.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// HTTP's optional white space around a field value; the bytes of a foreign
// server's reply need not be text at all.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads a number only when it fills the whole trimmed text: " 42 " gives 42, while "42x", "-1", an
// empty text and a value too large for size_t give nothing. Base 16 takes bare digits, so "1f" is
// 31 and "0x1f" is refused.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = trim_ows(text);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The body of a complete HTTP/1.1 reply in `reply`, if it is complete; sets
// `bad` when it can never be.
std::optional<std::string> complete_body(std::string_view reply, bool at_end, bool& bad, int& status) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    bad = at_end;
    return std::nullopt;
  }
  const std::string_view head(reply.data(), head_end);
  const std::size_t first_line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ') {
    bad = true;
    return std::nullopt;
  }
  const auto code = parse_size(status_line.substr(9, 3), 10);
  if (!code) {
    bad = true;
    return std::nullopt;
  }
  status = static_cast<int>(*code);
  std::optional<std::size_t> length;
  bool chunked = false;
  std::size_t pos = first_line_end == std::string_view::npos ? head.size() : first_line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 1);
      if (core::ascii::iequals(name, "content-length")) length = parse_size(value, 10);
      if (core::ascii::iequals(name, "transfer-encoding") &&
          core::ascii::lower(trim_ows(value)).find("chunked") != std::string::npos) {
        chunked = true;
      }
    }
    pos = end + 2;
  }
  const std::string_view rest = reply.substr(head_end + 4);
  // Chunked framing wins over Content-Length when both are given. In "4\r\nabcd\r\n0\r\n" the
  // first size line ends at 1, the chunk needs 1 + 2 + 4 + 2 = 9 bytes, and the next size line
  // starts at 9; its 0 returns "abcd".
  if (chunked) {
    std::string body;
    std::size_t at = 0;
    for (;;) {
      const std::size_t line_end = rest.find("\r\n", at);
      if (line_end == std::string_view::npos) break;
      std::string_view size_text = rest.substr(at, line_end - at);
      size_text = size_text.substr(0, size_text.find(';'));
      const auto size = parse_size(size_text, 16);
      if (!size) {
        bad = true;
        return std::nullopt;
      }
      if (*size == 0) return body;
      if (rest.size() < line_end + 2 + *size + 2) break;
      body.append(rest.substr(line_end + 2, *size));
      at = line_end + 2 + *size + 2;
    }
    bad = at_end;
    return std::nullopt;
  }
  if (length) {
    if (rest.size() >= *length) return std::string(rest.substr(0, *length));
    bad = at_end;
    return std::nullopt;
  }
  // With neither framing the body runs until the peer closes, so it is complete only at the end.
  if (at_end) return std::string(rest);
  return std::nullopt;
}

bool is_our_health(int status, const std::string& body) {
  // The strict reader refuses bytes that are not UTF-8 by throwing.
  if (status < 200 || status > 299 || !core::text::is_valid(body)) return false;
  const auto value = core::try_strict_loads(body);
  if (!value || !value->is_object()) return false;
  const core::Json* product = value->find("product");
  return product != nullptr && product->is_string() && product->as_string() == "Pelmora";
}

}  // namespace

// Gives true or false once the bytes settle the matter, and no value while more are needed. With
// at_end set the answer is never left open: a body still incomplete then counts as unhealthy. The
// size cap covers head and body together.
std::optional<bool> judge_health_reply(std::string_view reply, bool at_end) {
  if (reply.size() > kMaxReplyBytes) return false;
  bool bad = false;
  int status = 0;
  if (auto body = complete_body(reply, at_end, bad, status)) return is_our_health(status, *body);
  if (bad || at_end) return false;
  return std::nullopt;
}

bool healthy(std::string_view url, std::chrono::milliseconds timeout) {
  // Fixed before any work, so connecting, sending and reading draw on one time budget instead of
  // getting the full time-out each.
  const Clock::time_point deadline = Clock::now() + timeout;
  try {
    std::string_view base = url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const core::url::SplitUrl parts = core::url::split(std::string(base) + "/health");
    // The optimizer serves plain HTTP on the loopback interface; no proxy
    // and no redirect is ever followed.
    if (parts.scheme != "http" || parts.hostname.empty()) return false;
    std::string port = "80";
    const std::size_t at = parts.netloc.rfind('@');
    const std::string_view host_port = std::string_view(parts.netloc).substr(at == std::string::npos ? 0 : at + 1);
    const std::size_t bracket = host_port.rfind(']');
    const std::size_t colon = host_port.rfind(':');
    // In a bracketed IPv6 host the colons inside the brackets belong to the address, so only one
    // after the closing bracket starts a port. Without one, port 80 stays.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      port = std::string(host_port.substr(colon + 1));
      if (!parse_size(port, 10) || port.empty()) return false;
    }
    std::string target = parts.path.empty() ? "/health" : parts.path;
    if (!parts.query.empty()) target += "?" + parts.query;

    const core::Descriptor socket(connect_before(parts.hostname, port, deadline));
    if (socket.get() < 0) return false;
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // "Connection: close" asks the server to close after its reply, which also marks the end of a
    // body sent without a length.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + std::string(host_port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    if (!send_all(socket.get(), request, deadline)) return false;

    std::string reply;
    for (;;) {
      // Judged before each wait, so a complete reply is answered at once even if the server keeps
      // the connection open.
      if (const auto judged = judge_health_reply(reply, false)) return *judged;
      if (!wait_for(socket.get(), POLLIN, deadline)) return false;
      char buffer[4096];
      const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return false;
      if (got == 0) return judge_health_reply(reply, true).value_or(false);
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (...) {
    return false;
  }
}

// Builds the text that run shows in place of the first line of plan's note. A missing or blank
// error is replaced by a fixed sentence. Blank lines are dropped, so "a\n\nb" adds two indented
// lines, one for a and one for b.
std::string start_failure_note(const std::optional<std::string>& error, std::string_view command) {
  std::string_view detail = error && !core::pychars::is_blank(*error) ? std::string_view(*error)
                                                                        : std::string_view("the optimizer did not start");
  detail = core::pychars::strip(detail);
  std::string note = "pelmora: optimizer did not start; starting " + std::string(command) + " on the direct API";
  core::pychars::for_each_line(detail, [&](std::string_view line, std::size_t) {
    const std::string_view bare = core::pychars::strip(line);
    if (!bare.empty()) note += "\npelmora:   " + std::string(bare);
  });
  return note;
}

StartResult start_optimizer(const SessionFactory& factory, const std::optional<std::filesystem::path>& home) {
  StartResult result;
  auto reason = [](const std::exception& failure) {
    const std::string message = failure.what();
    if (!message.empty()) return message;
    int status = 0;
    // An exception with an empty message is named by its type. __cxa_demangle allocates the name
    // with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(failure).name());
  };
  try {
    // The session is stored before start is called, so that one whose start throws can still be
    // stopped below.
    result.session = factory(home);
    result.url = result.session->start();
    return result;
  } catch (const std::exception& failure) {
    result.error = reason(failure);
  } catch (...) {
    result.error = "the optimizer did not start";
  }
  if (result.session) {
    try {
      result.session->stop();
    } catch (...) {
      // A half-started optimizer is already being ended; nothing more to do.
    }
  }
  result.session.reset();
  result.url.reset();
  return result;
}

}  // namespace pelmora_shell::launch
