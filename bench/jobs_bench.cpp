// bench-deps: pelmora_jobs pelmora_jobs_mcp
// Quiet jobs: what a wait costs while nothing happens, how soon new output
// and a deadline end it, and how fast a finished job's output drains, by
// the broker itself and through the stdio server as a client reads it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/jobs.hpp"
#include "brindlecoast/service/jobs_mcp.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::net::Task;
using brindlecoast::service::jobs::Broker;
using Clock = std::chrono::steady_clock;

void with_broker(const std::function<Task<void>(Broker&)>& body) {
  brindlecoast::net::EventLoop loop(1);
  loop.run([&]() -> Task<void> {
    Broker broker(std::filesystem::temp_directory_path().string());
    co_await body(broker);
    co_await broker.close();
  }());
}

// A command line as a value (g++ 12 cannot keep a braced list alive across
// a co_await in one expression).
template <class... Words>
std::vector<std::string> command(Words... words) {
  return std::vector<std::string>{std::string(words)...};
}

std::size_t bytes_of(const Json& report) {
  std::size_t n = 0;
  if (const Json* text = report.as_object().find("stdout"); text != nullptr && text->is_string()) n += text->as_string().size();
  if (const Json* text = report.as_object().find("stdout_base64"); text != nullptr) n += text->as_string().size();
  return n;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// A one-second wait on a silent job: the process's CPU time meanwhile.
void BM_IdleWait(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      Json started = co_await broker.start(command("sleep", "30"), ".", 0);
      const std::string id = started.at("job_id").as_string();
      const double before = cpu_seconds();
      co_await broker.wait(id, 1);
      cpu += cpu_seconds() - before;
      co_await broker.cancel(id);
    });
  }
  state.counters["cpu_ms_per_idle_second"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleWait)->Iterations(3)->Unit(benchmark::kMillisecond);

// A line written to a job that echoes it: from the write to the waiting
// call's return.
void BM_OutputWakesAWait(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      Json started = co_await broker.start(command("cat"), ".", 0);
      const std::string id = started.at("job_id").as_string();
      for (int i = 0; i < 200; ++i) {
        const auto sent = Clock::now();
        co_await broker.write(id, "line\n");
        Json report = co_await broker.wait(id, 10);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        benchmark::DoNotOptimize(report);
      }
      co_await broker.cancel(id);
    });
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_OutputWakesAWait)->Iterations(3)->Unit(benchmark::kMillisecond);

// A 0.2 s time-out on a job that sleeps: how late past 0.2 s the waiting call
// sees "deadline".
void BM_DeadlineFires(benchmark::State& state) {
  std::vector<double> late;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      const auto begin = Clock::now();
      Json report = co_await broker.start(command("sleep", "30"), ".", 10, 0.2);
      while (report.at("state").as_string() == "running") report = co_await broker.wait(report.at("job_id").as_string(), 10);
      late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count() - 200);
    });
  }
  state.counters["p50_late_ms"] = percentile(late, 0.5);
  state.counters["max_late_ms"] = percentile(late, 1.0);
}
BENCHMARK(BM_DeadlineFires)->Iterations(10)->Unit(benchmark::kMillisecond);

// 10 MB printed by a job, read to the end through waits.
void BM_Drain10MB(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      Json report = co_await broker.start(command("head", "-c", "10000000", "/dev/zero"), ".", 0);
      const std::string id = report.at("job_id").as_string();
      while (true) {
        bytes += bytes_of(report);
        if (!report.at("more_output").as_bool() && report.at("state").as_string() != "running") break;
        report = co_await broker.wait(id, 10);
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10000000);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Drain10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The job of the drains through the server: 10 MB of compiler warnings,
// whose quotation marks and line ends JSON escapes.
const std::string kWarnings =
    "yes 'src/brindlecoast/service/jobs/job.cpp:128:7: warning: unused variable \"n\" [-Wunused-variable]' "
    "| head -c 10000000";

Json tool_call(std::int64_t id, const std::string& tool, Json arguments) {
  return Json::object({{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", Json::object({{"name", Json(tool)}, {"arguments", std::move(arguments)}})}});
}

// A client of the stdio server on two pipes: one request line out, one
// answer line back, read 64 KiB at a time and parsed whole.
class StdioClient {
 public:
  explicit StdioClient(brindlecoast::service::mcp_core::Server& server) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    serving_ = std::thread([this, &server] {
      brindlecoast::service::mcp_core::serve_stdio(
          server, brindlecoast::service::mcp_core::StdioOptions{.input = in_[0], .output = out_[1],
                                                               .handle_signals = false});
    });
  }
  ~StdioClient() {
    ::close(in_[1]);
    serving_.join();
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // The structured result of one tool call.
  Json call(const std::string& tool, Json arguments) {
    const std::string line = brindlecoast::core::dumps(tool_call(++id_, tool, std::move(arguments))) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(in_[1], line.data() + sent, line.size() - sent);
      if (n <= 0) throw std::runtime_error("write");
      sent += static_cast<std::size_t>(n);
    }
    const auto asked = Clock::now();
    std::size_t end;
    while ((end = pending_.find('\n', scanned_)) == std::string::npos) {
      scanned_ = pending_.size();
      char buffer[1 << 16];
      const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("read");
      if (pending_.empty()) first_byte_us += std::chrono::duration<double, std::micro>(Clock::now() - asked).count();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    Json answer = brindlecoast::core::strict_loads(std::string_view(pending_).substr(0, end));
    answer_bytes += end + 1;
    pending_.erase(0, end + 1);
    scanned_ = 0;
    return answer.at("result").at("structuredContent");
  }

  double first_byte_us = 0;  // from each request written to its answer's first bytes
  std::size_t answer_bytes = 0;

 private:
  int in_[2];
  int out_[2];
  std::thread serving_;
  std::string pending_;
  std::size_t scanned_ = 0;
  std::int64_t id_ = 0;
};

// The 10 MB drained by wait_job calls through the stdio server, each answer
// read and parsed as a client does: the rate an agent sees.
void BM_Drain10MB_Stdio(benchmark::State& state) {
  auto server = brindlecoast::service::jobs_mcp::build_server(std::filesystem::temp_directory_path().string());
  StdioClient client(*server);
  std::size_t bytes = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    Json report = client.call(
        "start_job", Json::object({{"argv", Json::array({"sh", "-c", Json(kWarnings)})}, {"wait_seconds", 0}}));
    const std::string id = report.at("job_id").as_string();
    while (true) {
      bytes += bytes_of(report);
      if (!report.at("more_output").as_bool() && report.at("state").as_string() != "running") break;
      report = client.call("wait_job", Json::object({{"job_id", Json(id)}, {"wait_seconds", 10}}));
      ++calls;
    }
    client.call("release_job", Json::object({{"job_id", Json(id)}}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const auto per_call = [&](double total) { return total / static_cast<double>(std::max<std::size_t>(calls, 1)); };
  state.counters["first_byte_us"] = per_call(client.first_byte_us);
  state.counters["answer_kb"] = per_call(static_cast<double>(client.answer_bytes) / 1000);
}
BENCHMARK(BM_Drain10MB_Stdio)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server's own work for the same drain, without the transport: each
// wait_job message handled on the loop and its answer written to a line.
void BM_Drain10MB_Handle(benchmark::State& state) {
  auto server = brindlecoast::service::jobs_mcp::build_server(std::filesystem::temp_directory_path().string());
  double handle_us = 0;
  double line_us = 0;
  std::size_t calls = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    brindlecoast::net::EventLoop loop(1);
    loop.run([&]() -> Task<void> {
      co_await server->start();
      Json argv = Json::array({Json("sh"), Json("-c"), Json(kWarnings)});
      Json start = tool_call(1, "start_job", Json::object({{"argv", std::move(argv)}, {"wait_seconds", 0}}));
      std::optional<Json> answer = co_await server->handle(std::move(start));
      Json report = answer->at("result").at("structuredContent");
      const std::string id = report.at("job_id").as_string();
      while (true) {
        bytes += bytes_of(report);
        if (!report.at("more_output").as_bool() && report.at("state").as_string() != "running") break;
        Json wait = tool_call(2, "wait_job", Json::object({{"job_id", Json(id)}, {"wait_seconds", 10}}));
        const auto begin = Clock::now();
        answer = co_await server->handle(std::move(wait));
        const auto handled = Clock::now();
        std::string line = brindlecoast::core::dumps(*answer);
        benchmark::DoNotOptimize(line);
        handle_us += std::chrono::duration<double, std::micro>(handled - begin).count();
        line_us += std::chrono::duration<double, std::micro>(Clock::now() - handled).count();
        ++calls;
        report = answer->at("result").at("structuredContent");
      }
      co_await server->stop();
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["handle_us"] = handle_us / static_cast<double>(std::max<std::size_t>(calls, 1));
  state.counters["line_us"] = line_us / static_cast<double>(std::max<std::size_t>(calls, 1));
}
BENCHMARK(BM_Drain10MB_Handle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
