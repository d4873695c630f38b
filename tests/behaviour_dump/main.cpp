// behaviour-dump [--only PREFIX]... [--jobs N] [--raw FOLDER] [--list]
//
// Prints one line per observed output, "<name>\t<sha256 of its canonical
// bytes>", in a fixed order (dump.hpp): the engine's part, the proxy's, the
// plain routes. --only runs the units whose names start with one of the
// prefixes; --jobs runs that many units at once (default 8; the output is the
// same for any number); --raw also writes each output's bytes to
// FOLDER/<name>; --list prints the units' names and runs nothing.
//
// The recorded corpus and the benchmarks' samples are read from the source
// tree: PELMORA_SOURCE_DIR, else the working folder. Ends with status 1 when
// the run itself failed (see Observations::fail; the dump is printed all the
// same), 2 for a wrong command line.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "behaviour_dump/dump.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"

namespace {

using behaviour_dump::Entry;
using behaviour_dump::Observations;
using behaviour_dump::Unit;

int usage(const std::string& problem) {
  std::cerr << "behaviour-dump: " << problem
            << "\nusage: behaviour-dump [--only PREFIX]... [--jobs N] [--raw FOLDER] [--list]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  std::size_t jobs = 8;
  std::string raw;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--only" && has_value) {
      only.emplace_back(argv[++i]);
    } else if (arg == "--jobs" && has_value) {
      const long n = std::strtol(argv[++i], nullptr, 10);
      if (n < 1 || n > 64) return usage("--jobs takes a number from 1 to 64");
      jobs = static_cast<std::size_t>(n);
    } else if (arg == "--raw" && has_value) {
      raw = argv[++i];
    } else if (arg == "--list") {
      list = true;
    } else {
      return usage("unknown argument " + arg);
    }
  }

  std::vector<Unit> units;
  try {
    for (auto part : {behaviour_dump::engine_units, behaviour_dump::proxy_units, behaviour_dump::route_units}) {
      for (Unit& unit : part()) {
        bool wanted = only.empty();
        for (const std::string& prefix : only) wanted = wanted || unit.prefix.starts_with(prefix);
        if (wanted) units.push_back(std::move(unit));
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "behaviour-dump: " << error.what() << "\n";
    return 1;
  }
  if (list) {
    for (const Unit& unit : units) std::cout << unit.prefix << "\n";
    return 0;
  }
  if (units.empty()) return usage("no unit matches");

  brindlecoast::service::optimizer::runtime::Runtime::start();
  std::vector<Observations> results;
  results.reserve(units.size());
  for (const Unit& unit : units) results.emplace_back(unit.prefix);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < units.size(); i = next++) {
      try {
        units[i].run(results[i]);
      } catch (const std::exception& error) {
        results[i].fail("unit", error.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(jobs, units.size()); ++t) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();

  bool failed = false;
  for (Observations& result : results) {
    for (const Entry& entry : result.entries()) std::cout << behaviour_dump::line_of(entry);
    if (result.failed()) {
      failed = true;
      for (const Entry& entry : result.entries()) {
        if (entry.name.ends_with("/failure")) std::cerr << "behaviour-dump: " << entry.name << ": " << entry.bytes << "\n";
      }
    }
    if (!raw.empty()) behaviour_dump::write_raw(raw, result.entries());
  }
  std::cout << std::flush;
  return failed ? 1 : 0;
}
