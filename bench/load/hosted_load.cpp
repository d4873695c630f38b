// The hosted service's load driver (bench/load/hosted.sh): keep-alive
// clients on loopback against one or more running `pelmora serve`
// processes, each client a thread of its own with one connection.
//
//   hosted-load setup --port P --admin-key K --tenants N --prefix S --rpm R --keys FILE
//       N tenants S0..S(N-1) (requests_per_minute R, learning on) and one key
//       each with every scope; FILE gets "tenant<TAB>key" lines
//   hosted-load drive --ports P[,P...] --keys FILE --route identity|capabilities
//                     --clients C --seconds S --label L
//       C clients, client i with key i % keys on port i % ports, for S
//       seconds; prints one record:
//       drive LABEL ROUTE PROCESSES CLIENTS REQUESTS DURATION_US P50_US P99_US ERRORS REFUSED
//   hosted-load promotions --port P --keys FILE --clients C --seconds S --promotions N --label L
//       C clients of the first tenant and C of the second call "identity",
//       first S seconds alone, then while N promotions of the first tenant
//       (10,000 bootstrap draws over 299 clusters each) run at once; prints
//       promo LABEL GROUP PHASE REQUESTS DURATION_US P50_US P99_US ERRORS
//       promotions LABEL COUNT PASSED WALL_MS
//
// Percentiles are of every call of the phase, all clients pooled; REFUSED
// counts 429 replies, ERRORS every other status that is not 200 and broken
// connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"
#include "../loopback.hpp"

namespace {

namespace core = brindlecoast::core;
using core::Json;
using Clock = std::chrono::steady_clock;

// One keep-alive HTTP/1.1 connection whose replies carry a content-length.
class Connection {
 public:
  // A failed connect is not reported here: `fd_` stays -1, and `exchange` tries again before its
  // first request.
  explicit Connection(std::uint16_t port) : port_(port) { open(); }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, so a copy would close the same number twice, perhaps after it
  // had been given to another socket.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The status and body of one request; status 0 when the connection broke
  // (it is opened again for the next).
  std::pair<int, std::string> exchange(const std::string& method, const std::string& path, const std::string& headers,
                                       const std::string& body = "") {
    // Reconnecting is lazy: `broken` only drops the socket, and the next call opens a new one
    // here. While the server cannot be reached, each call returns status 0, which `client_loop`
    // counts as an error.
    if (fd_ < 0 && !open()) return {0, ""};
    // `headers` is pasted in as it stands, so it must be empty or end in CRLF. The content-length
    // line goes out even for an empty body, as 0.
    const std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + headers +
                                "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // `send` may take only part of a large body, such as the evidence of a promotion, so the loop
    // moves on by what was taken. MSG_NOSIGNAL turns a write to a closed peer into an error return
    // instead of a SIGPIPE that would end the process.
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return broken();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t end;
    // Reads until the blank line that ends the head. One read may bring part of the head, or the
    // head and some of the body, so everything gathers in `pending_`.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return broken();
    }
    std::string head = pending_.substr(0, end);
    // Header names are case-insensitive, so the head is lowered before it is searched. The digits
    // of the status and the length are unaffected.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    const std::size_t at = head.find("content-length:");
    // 15 is the length of "content-length:", and `strtoul` skips the space after it. Without the
    // header the body is taken as empty.
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    // The 4 is the blank line's CRLF CRLF. With a head of 100 bytes and a body of 20, the reply is
    // complete at 124 bytes.
    while (pending_.size() < end + 4 + length) {
      if (!fill()) return broken();
    }
    std::string reply = pending_.substr(end + 4, length);
    // Removes exactly this reply, so that the next call starts reading at the head of its own.
    pending_.erase(0, end + 4 + length);
    // In "http/1.1 200 ok" the status begins at offset 9, after the version and a space. A head
    // too short to hold one gives 0, the same as a broken connection.
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    // The server will close this socket, so it is dropped now rather than failing the next
    // request. Only the side effect of `broken` matters here: the status and body are already
    // copied out and still returned.
    if (head.find("connection: close") != std::string::npos) broken();
    return {status, std::move(reply)};
  }

 private:
  bool open() {
    fd_ = brindlecoast::bench::connect_loopback(port_);
    return fd_ >= 0;
  }
  std::pair<int, std::string> broken() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old socket would otherwise be read as the start of the first reply on
    // the new one.
    pending_.clear();
    return {0, ""};
  }
  bool fill() { return brindlecoast::bench::read_some(fd_, pending_); }
  std::uint16_t port_;
  int fd_ = -1;
  std::string pending_;
};

std::map<std::string, std::string> options_of(int argc, char** argv, int first) {
  std::map<std::string, std::string> out;
  // Options come as name and value pairs: "--port 8080" becomes "port" with "8080". A repeated
  // option keeps its last value.
  for (int i = first; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--")) throw std::runtime_error("expected an option, got " + name);
    out[name.substr(2)] = argv[i + 1];
  }
  return out;
}

// The result refers into `options`, so it is valid only as long as that map lives.
const std::string& need(const std::map<std::string, std::string>& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) throw std::runtime_error("missing --" + name);
  return it->second;
}

std::vector<std::uint16_t> ports_of(const std::string& text) {
  std::vector<std::uint16_t> ports;
  std::stringstream in(text);
  // "8080,8081" gives two ports in that order. An item that is not a number makes `stoi` throw,
  // which `main` reports.
  for (std::string item; std::getline(in, item, ',');) ports.push_back(static_cast<std::uint16_t>(std::stoi(item)));
  return ports;
}

std::vector<std::pair<std::string, std::string>> keys_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    // Splits at the first tab and skips lines without one. File order is kept, and `promotions`
    // relies on it: the first two entries are its two tenants.
    if (tab != std::string::npos) keys.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  // Callers index the list by a remainder of its size, so it must not be empty.
  if (keys.empty()) throw std::runtime_error("no keys in " + path);
  return keys;
}

std::string key_header(const std::string& key) { return "x-pelmora-key: " + key + "\r\n"; }

// What a set of calls came to.
struct Tally {
  // Microseconds of each call, refused and failed ones included. Its size is therefore the request
  // count, and `errors` and `refused` are parts of that count, not additions to it.
  std::vector<double> us;
  long errors = 0;
  long refused = 0;
  void add(const Tally& other) {
    us.insert(us.end(), other.us.begin(), other.us.end());
    errors += other.errors;
    refused += other.refused;
  }
  // Sorts the samples in place, so the order of the calls is lost. The index is size times `p`,
  // rounded down and held to the last element: of 10 samples, 0.99 gives 9.9 and so index 9, the
  // largest.
  double percentile(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(static_cast<double>(us.size()) * p))];
  }
};

// One route's call on `connection`: its status.
int call_route(Connection& connection, const std::string& route, const std::string& key) {
  if (route == "identity") return connection.exchange("POST", "/pelmora/v1/identity", key_header(key), "{}").first;
  if (route == "capabilities") return connection.exchange("GET", "/pelmora/capabilities", key_header(key)).first;
  throw std::runtime_error("unknown route " + route);
}

// Calls `route` with `key` on `port` until `stop`, into `tally`.
void client_loop(std::uint16_t port, const std::string& route, const std::string& key, const std::atomic<bool>& stop,
                 Tally& tally) {
  // The first connect happens before any call is timed. A reconnect after a break falls inside the
  // timed call.
  Connection connection(port);
  // Relaxed order is enough because the flag publishes no other data; the tallies become visible
  // to the main thread through `join`. The flag is read between calls, so a call under way is
  // finished and counted.
  while (!stop.load(std::memory_order_relaxed)) {
    const Clock::time_point start = Clock::now();
    const int status = call_route(connection, route, key);
    tally.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (status == 429) {
      ++tally.refused;
    } else if (status != 200) {
      ++tally.errors;
    }
  }
}

Json json_of(const std::pair<int, std::string>& reply, int want, const std::string& what) {
  // A wrong status throws, which ends the whole command with the start of the reply's body in the
  // message.
  if (reply.first != want) {
    throw std::runtime_error(what + ": status " + std::to_string(reply.first) + " " + reply.second.substr(0, 300));
  }
  return core::loads(reply.second);
}

int setup(const std::map<std::string, std::string>& o) {
  Connection admin(static_cast<std::uint16_t>(std::stoi(need(o, "port"))));
  const std::string header = "x-pelmora-admin-key: " + need(o, "admin-key") + "\r\ncontent-type: application/json\r\n";
  const int tenants = std::stoi(need(o, "tenants"));
  const long long rpm = std::stoll(need(o, "rpm"));
  std::ofstream out(need(o, "keys"));
  for (int i = 0; i < tenants; ++i) {
    const std::string tenant = need(o, "prefix") + std::to_string(i);
    // The token and in-flight limits are set high, leaving `rpm` as the limit the caller varies.
    const Json policy = Json::object({{"requests_per_minute", rpm},
                                      {"tokens_per_minute", 1000000000000LL},
                                      {"max_inflight", 1000},
                                      {"learning_enabled", true}});
    json_of(admin.exchange("POST", "/admin/tenants", header,
                           core::dumps(Json::object({{"id", tenant}, {"policy", policy}}))),
            201, "tenant " + tenant);
    const Json key = json_of(
        admin.exchange("POST", "/admin/tenants/" + tenant + "/keys", header,
                       R"({"scopes":["proxy","tools","memory","usage","feedback","manage"]})"),
        201, "key of " + tenant);
    // The tab-separated form `keys_of` reads back. A line is written only once both the tenant and
    // its key were created.
    out << tenant << '\t' << key.at("key").as_string() << '\n';
  }
  return 0;
}

int drive(const std::map<std::string, std::string>& o) {
  const std::vector<std::uint16_t> ports = ports_of(need(o, "ports"));
  const auto keys = keys_of(need(o, "keys"));
  const std::string route = need(o, "route");
  const int clients = std::stoi(need(o, "clients"));
  const double seconds = std::stod(need(o, "seconds"));
  // One slot for each client, sized before a thread starts. The vector never moves while threads
  // hold references into it, and no two threads write the same slot, so no lock is needed.
  std::vector<Tally> tallies(static_cast<std::size_t>(clients));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // With 2 ports and 3 keys, client 4 takes port index 0 and key index 1.
      client_loop(ports[static_cast<std::size_t>(i) % ports.size()], route,
                  keys[static_cast<std::size_t>(i) % keys.size()].second, stop, tallies[static_cast<std::size_t>(i)]);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  // Taken after the joins, so the duration covers the calls that were still under way when `stop`
  // was set, as the request count does.
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  Tally all;
  for (const Tally& t : tallies) all.add(t);
  std::printf("drive\t%s\t%s\t%zu\t%d\t%zu\t%lld\t%.0f\t%.0f\t%ld\t%ld\n", need(o, "label").c_str(), route.c_str(),
              ports.size(), clients, all.us.size(), static_cast<long long>(duration), all.percentile(0.5),
              all.percentile(0.99), all.errors, all.refused);
  return 0;
}

// The component action `action` of the tenant with `key`: its result.
Json action(Connection& connection, const std::string& key, const std::string& name, const Json& body) {
  return json_of(connection.exchange("POST", "/pelmora/v1/" + name, key_header(key), core::dumps(body)), 200, name);
}

int promotions(const std::map<std::string, std::string>& o) {
  const auto port = static_cast<std::uint16_t>(std::stoi(need(o, "port")));
  const auto keys = keys_of(need(o, "keys"));
  if (keys.size() < 2) throw std::runtime_error("promotions need two tenants");
  const int clients = std::stoi(need(o, "clients"));
  const double seconds = std::stod(need(o, "seconds"));
  const int count = std::stoi(need(o, "promotions"));
  const std::string label = need(o, "label");
  const std::string& promoter = keys[0].second;

  // Versions in shadow, all of the same settings, so that one evidence
  // serves every promotion.
  Connection setup(port);
  // The clock's count goes into the version names, keeping them apart from those an earlier run
  // left on the same tenant.
  const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  std::vector<std::string> versions;
  std::string sha256;
  const Json settings = Json::object({{"max_inflight", 100000}});
  for (int i = 0; i < count; ++i) {
    const std::string name = "v" + run + "-" + std::to_string(i);
    const Json proposed = action(setup, promoter, "policy-propose", Json::object({{"key", name}, {"settings", settings}}));
    sha256 = proposed.at("value").at("sha256").as_string();
    // The promotion sends `expected` 2 for the same key, so this step must have succeeded first.
    // All of it happens before `measure` and counts in neither phase.
    action(setup, promoter, "policy-transition", Json::object({{"key", name}, {"expected", 1}, {"target", "shadow"}}));
    versions.push_back(name);
  }
  brindlecoast::testing::eval_evidence::Options options;
  options.version = 2;
  options.clusters = 299;
  options.minimum_clusters = 299;
  options.draws = 10000;
  options.policy_sha256 = sha256;
  const auto e = brindlecoast::testing::eval_evidence::make(options);
  const Json evidence = Json::object({{"protocol", e.protocol},
                                      {"manifest", e.manifest},
                                      {"observations", e.observations},
                                      {"policy_sha256", sha256}});

  const char* groups[] = {"same", "other"};
  // Runs both client groups for as long as `during` takes on the calling thread, then stops them
  // and prints one line for each group.
  auto measure = [&](const char* phase, const std::function<void(std::atomic<bool>&)>& during) {
    std::vector<Tally> tallies(static_cast<std::size_t>(2 * clients));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 2 * clients; ++i) {
      threads.emplace_back([&, i] {
        // With 4 clients, threads 0 to 3 divide to key 0, the promoting tenant, and threads 4 to 7
        // to key 1. The printing loop below splits the tallies the same way.
        client_loop(port, "identity", keys[static_cast<std::size_t>(i / clients)].second, stop,
                    tallies[static_cast<std::size_t>(i)]);
      });
    }
    during(stop);
    stop = true;
    for (std::thread& t : threads) t.join();
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    for (int g = 0; g < 2; ++g) {
      Tally all;
      for (int i = g * clients; i < (g + 1) * clients; ++i) all.add(tallies[static_cast<std::size_t>(i)]);
      // This record has no column for refusals, so 429 replies are added to the errors.
      std::printf("promo\t%s\t%s\t%s\t%zu\t%lld\t%.0f\t%.0f\t%ld\n", label.c_str(), groups[g], phase, all.us.size(),
                  static_cast<long long>(duration), all.percentile(0.5), all.percentile(0.99),
                  all.errors + all.refused);
    }
  };
  measure("idle", [&](std::atomic<bool>&) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  std::atomic<int> passed{0};
  double wall_ms = 0;
  measure("promotions", [&](std::atomic<bool>&) {
    // The evidence is serialized once, before the wall clock starts. The object is left open so
    // that each mover can append its own key and the closing brace.
    const std::string body_head = R"({"expected":2,"target":"canary","consent":true,"evidence":)" + core::dumps(evidence);
    std::vector<std::thread> movers;
    const Clock::time_point start = Clock::now();
    for (const std::string& version : versions) {
      movers.emplace_back([&, version] {
        // Each promotion has its own connection; on a shared one they would have to wait for each
        // other's replies.
        Connection connection(port);
        const std::string body = body_head + R"(,"key":")" + version + "\"}";
        const auto reply = connection.exchange("POST", "/pelmora/v1/policy-transition", key_header(promoter), body);
        if (reply.first == 200) {
          ++passed;
        } else {
          std::fprintf(stderr, "promotion: status %d %s\n", reply.first, reply.second.substr(0, 200).c_str());
        }
      });
    }
    // Returning from here ends the phase, so the clients keep calling until the last promotion has
    // been answered.
    for (std::thread& t : movers) t.join();
    wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  });
  std::printf("promotions\t%s\t%d\t%d\t%.0f\n", label.c_str(), count, passed.load(), wall_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: hosted-load setup|drive|promotions --option value ...\n";
    return 2;
  }
  // Exit status 2 means wrong usage and 1 a failure reported by exception, such as a missing
  // option or an unexpected status during setup.
  try {
    const std::string mode = argv[1];
    const auto options = options_of(argc, argv, 2);
    if (mode == "setup") return setup(options);
    if (mode == "drive") return drive(options);
    if (mode == "promotions") return promotions(options);
    std::cerr << "hosted-load: unknown mode " << mode << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "hosted-load: " << error.what() << "\n";
    return 1;
  }
}
