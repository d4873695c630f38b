// A stand-in coding agent for the launcher's tests, installed under the
// names claude, codex, aider and opencode. It records what it was started
// with (argv[0], its arguments, its environment) and the signals it
// receives into the JSON file FAKE_AGENT_RECORD, rewritten whole after each
// event, then does what FAKE_AGENT_DO says:
//   exit:N        exit with status N (the default: exit:0)
//   die:N         end by signal N
//   wait:MS       wait up to MS milliseconds for SIGINT, SIGTERM or SIGHUP;
//                 the first one ends it with status 100 + the signal
//                 number, unless FAKE_AGENT_KEEP=1, which records and
//                 goes on waiting; then exit 0
//   post:PATH     one POST of a small Messages request to
//                 $ANTHROPIC_BASE_URL + PATH; the reply's status and body
//                 are recorded; exit 0 (1 when the request fails)
// "--help" prints a help text naming --mcp-config (FAKE_AGENT_HELP=bare:
// one without it) and exits 0.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Record {
  std::string argv0;
  std::vector<std::string> args;
  std::vector<int> signals;
  std::string reply_status;
  std::string reply_body;
  std::vector<int> ignored;  // of SIGINT, SIGHUP, SIGPIPE: those ignored at start
  std::vector<int> blocked;  // signals blocked at start (1..31)
  std::vector<int> fds;      // open descriptors above 2 at start

  void write() const {
    const char* path = std::getenv("FAKE_AGENT_RECORD");
    if (path == nullptr || *path == '\0') return;
    std::string out = "{\"argv0\":" + json_string(argv0) + ",\"args\":[";
    for (std::size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + json_string(args[i]);
    out += "],\"env\":{";
    bool first = true;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const std::size_t equals = item.find('=');
      if (equals == std::string::npos) continue;
      out += (first ? "" : ",") + json_string(item.substr(0, equals)) + ":" + json_string(item.substr(equals + 1));
      first = false;
    }
    out += "},\"signals\":[";
    for (std::size_t i = 0; i < signals.size(); ++i) out += (i ? "," : "") + std::to_string(signals[i]);
    auto list = [&](const char* name, const std::vector<int>& items) {
      out += std::string("],\"") + name + "\":[";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + std::to_string(items[i]);
    };
    list("ignored", ignored);
    list("blocked", blocked);
    list("fds", fds);
    out += "],\"reply_status\":" + json_string(reply_status) + ",\"reply_body\":" + json_string(reply_body) + "}";
    const std::string temporary = std::string(path) + ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << out;
    std::rename(temporary.c_str(), path);
  }
};

// One HTTP/1.1 POST over plain TCP to base + path; the reply's head status
// and body.
bool post(const std::string& base, const std::string& path, Record& record) {
  // base: http://HOST:PORT[/prefix]
  if (base.rfind("http://", 0) != 0) return false;
  std::string rest = base.substr(7);
  const std::size_t slash = rest.find('/');
  const std::string host_port = rest.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : rest.substr(slash);
  const std::size_t colon = host_port.rfind(':');
  const std::string host = host_port.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::atoi(host_port.c_str() + colon + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const std::string body =
      R"({"model":"claude-sonnet-4-5","max_tokens":16,"stream":false,"messages":[{"role":"user","content":"hi"}]})";
  std::string request = "POST " + prefix + path + " HTTP/1.1\r\nHost: " + host_port +
                        "\r\nContent-Type: application/json\r\nx-api-key: test-key\r\nanthropic-version: 2023-06-01"
                        "\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (const char* headers = std::getenv("ANTHROPIC_CUSTOM_HEADERS")) {
    std::string lines(headers);
    std::size_t start = 0;
    while (start < lines.size()) {
      std::size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      if (end > start) request += lines.substr(start, end - start) + "\r\n";
      start = end + 1;
    }
  }
  request += "\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (reply.size() < 12 || head_end == std::string::npos) return false;
  record.reply_status = reply.substr(9, 3);
  record.reply_body = reply.substr(head_end + 4);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Record record;
  record.argv0 = argv[0];
  for (int i = 1; i < argc; ++i) record.args.emplace_back(argv[i]);
  if (argc > 1 && std::string(argv[1]) == "--help") {
    const char* help = std::getenv("FAKE_AGENT_HELP");
    std::printf("usage: agent [options]\n%s", help != nullptr && std::string(help) == "bare" ? "" : "  --mcp-config <configs...>\n");
    return 0;
  }
  for (int number : {SIGINT, SIGHUP, SIGPIPE}) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) record.ignored.push_back(number);
  }
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int number = 1; number < 32; ++number) {
    if (sigismember(&mask, number) == 1) record.blocked.push_back(number);
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) record.fds.push_back(fd);
  }
  // Signals are taken synchronously, so each one is recorded in order.
  sigset_t watched;
  sigemptyset(&watched);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&watched, number);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  record.write();

  const char* what = std::getenv("FAKE_AGENT_DO");
  const std::string action = what != nullptr ? what : "exit:0";
  const std::size_t colon = action.find(':');
  const std::string verb = action.substr(0, colon);
  const std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
  if (verb == "exit") return std::atoi(value.c_str());
  if (verb == "die") {
    const int number = std::atoi(value.c_str());
    sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    signal(number, SIG_DFL);
    ::raise(number);
    return 1;
  }
  if (verb == "wait") {
    const char* keep = std::getenv("FAKE_AGENT_KEEP");
    long left_ms = std::atol(value.c_str());
    while (left_ms > 0) {
      timespec slice{0, 10 * 1000 * 1000};
      const int number = sigtimedwait(&watched, nullptr, &slice);
      left_ms -= 10;
      if (number <= 0) continue;
      record.signals.push_back(number);
      record.write();
      if (keep == nullptr || std::string(keep) != "1") return 100 + number;
    }
    return 0;
  }
  if (verb == "post") {
    const char* base = std::getenv("ANTHROPIC_BASE_URL");
    const bool ok = base != nullptr && post(base, value, record);
    record.write();
    return ok ? 0 : 1;
  }
  return 2;
}
