// bench-deps: pelmora_shell_notices pelmora_shell_plans pelmora_store pelmora_storage_modules pelmora_sql
// One notice sweep over 100,000 accounts with a signup address, 1,000 of
// them with an 80 % notice due, mailed to a local mail API that answers each
// mail with 202 after 5 ms. Each iteration sweeps a fresh period, so every
// due notice is claimed and mailed again. Counter: mails per second; the
// wall time of one sweep is the iteration time.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/plans.hpp"
#include "store_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace notices = pelmora_shell::notices;

// Keep ACCOUNTS a multiple of DUE. The fill marks every (ACCOUNTS / DUE)th account, here every
// 100th from 0 to 99900, which gives exactly 1000. With DUE at 3000 the stride would be 33 and
// 3031 accounts would be marked, so the check on "sent" would fail.
constexpr int ACCOUNTS = 100000;
constexpr int DUE = 1000;
constexpr double NOW = 1800000000.0;

// A mail API on loopback: every request on a connection is answered 202
// after 5 ms; one thread per connection.
class SlowMailApi {
 public:
  SlowMailApi() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zeroed, so the port is 0 and bind takes a free one; getsockname then reads back which port
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket already listens and port_ is set; a client that connects
    // before the first accept waits in the backlog.
    acceptor_ = std::thread([this] {
      while (true) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is how the thread ends: the destructor's shutdown makes the blocked accept4 fail.
        if (client < 0) return;
        // Detaching works because serve is static and gets only the descriptor, so it may outlive
        // this object; it ends when its peer closes.
        std::thread(serve, client).detach();
      }
    });
  }
  ~SlowMailApi() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join must follow the shutdown, or it would wait for an accept that never returns.
    acceptor_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int client) {
    std::string data;
    char buffer[16384];
    while (true) {
      // Buffered bytes are looked at before recv, so a request that arrived together with the
      // previous one is answered without waiting for more input.
      const std::size_t head = data.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t length = 0;
        const std::size_t at = data.find("content-length: ");
        // The value starts 16 characters on, after the name, colon and space. A match past the
        // head belongs to the body and is ignored. With head at 100 and a length of 50, the
        // request is complete at 154 bytes.
        if (at != std::string::npos && at < head) length = std::stoul(data.substr(at + 16));
        if (data.size() >= head + 4 + length) {
          data.erase(0, head + 4 + length);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          static constexpr char reply[] = "HTTP/1.1 202 Accepted\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
          // The - 1 leaves out the terminating zero, which would otherwise be read as the start of
          // the next reply. MSG_NOSIGNAL turns a closed peer into an error return instead of a
          // SIGPIPE that ends the process.
          if (::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

void BM_NoticeSweep(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto db = store_bench::Database::open(postgres, "pelmora-notices-bench-");
  if (!db) {
    state.SkipWithError("no PostgreSQL server named");
    return;
  }
  {
    storage::Store store(db->url(), "", true, "", brindlecoast::service::storage_modules());
    pelmora_shell::plans::Plans ledger(store);
    // One transaction holds all 300,000 inserts, three per account, so the fill does not pay for a
    // commit per row.
    store.tx([&](sql::Connection& c) {
      for (int i = 0; i < ACCOUNTS; ++i) {
        const std::string tenant = "t" + std::to_string(i);
        c.execute("INSERT INTO tenants (id, policy, enabled, subscription, created) VALUES (:id, '{}', TRUE, 'active', 1)",
                  {{"id", tenant}});
        c.execute("INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, :t, 'account.signup', :d, 1)",
                  {{"id", "s" + tenant}, {"t", tenant}, {"d", R"({"email": ")" + tenant + R"(@example.com", "via": "google"})"}});
        // 60,000,000 used of 75,000,000 is exactly 80 %; the other accounts, at 1000, are far
        // below it.
        c.execute("INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, updated) "
                  "VALUES (:t, 'pro', :u, 75000000, :used, 0, 0)",
                  {{"t", tenant}, {"u", NOW + 86400 * 10}, {"used", i % (ACCOUNTS / DUE) == 0 ? 60000000 : 1000}});
      }
    });
    // Declared before the sweeper, so it is destroyed after it and outlives the sender that uses
    // its address.
    SlowMailApi api;
    const notices::Notices sweeper(
        store, ledger,
        notices::send_through(notices::ResendSender("re_bench", "Pelmora <hello@example.org>", "help@example.org",
                                                    {api.url(), "", 20})),
        [](std::string_view, const std::string&) {});
    std::int64_t mailed = 0;
    int period = 0;
    for (auto _ : state) {
      state.PauseTiming();
      {
        auto c = store.engine().connect();
        // The period's end moves on by 100 seconds per iteration, to NOW + 864100, then 864200,
        // then 864300, while the sweep's own clock stays at NOW.
        c->execute("UPDATE pelmora_plans SET paid_until = :u", {{"u", NOW + 86400 * 10 + 100 * ++period}});
      }
      state.ResumeTiming();
      const auto counts = sweeper.sweep(NOW);
      mailed += counts.at("sent").as_int();
      // A sweep that mails fewer would look faster, so a wrong count fails the run instead of
      // being reported.
      if (counts.at("sent").as_int() != DUE) state.SkipWithError("a due notice was not mailed");
    }
    state.counters["mails_per_second"] = benchmark::Counter(static_cast<double>(mailed), benchmark::Counter::kIsRate);
  }
}

// Wall time is needed because the sweep mostly waits: 1000 mails at 5 ms are 5 s if sent one at a
// time, and processor time would hide that.
BENCHMARK(BM_NoticeSweep)->Arg(0)->Arg(1)->ArgNames({"postgres"})->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
