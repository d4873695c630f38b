// devtool bench ...: the benchmark's session reader, one operation each,
// printing JSON:
//   bench find|find-codex [--repo R] [--root D] [--limit N] [--since DAYS]
//   bench requests|codex-requests FILE [N]
//   bench size FILE AGENT           -> [largest context, requests]
//   bench longest AGENT COUNT FILE... -> [[path, largest context]...]
//   bench describe FILE AGENT       -> [project, date]
//   bench when STAMP                -> seconds or null
//   bench price MODEL               -> built-in list input price or null
//   bench parse-limits TEXT         -> compactor limits
//   bench profiles                  -> this machine's replay profiles
//   bench shipped-profiles          -> the profiles of a machine with no switches
//   bench settings                  -> [tuning, tables, code switch, profile label]
//   bench future-terms FILE [W]     -> each request's future terms, sorted
//   bench replay [--compare] [--recovery] [--budget-ms N] FILE...
//                                   -> one [counters, encodings] per session

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"
#include "pelmora_shell/benchmark/profiles.hpp"
#include "pelmora_shell/benchmark/replay.hpp"
#include "pelmora_shell/benchmark/signals.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/pricing.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using core::Json;
using core::JsonArray;

// Paths are bytes; the tool prints them as texts.
Json path_json(const std::string& path) { return Json(core::text::decode_utf8_surrogateescape(path)); }

std::int64_t integer(const std::string& text, const char* what) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw devtool::UsageError(std::string(what) + " must be an integer");
  }
  return value;
}

bench::FindOptions find_options(const devtool::Args& args) {
  bench::FindOptions options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw devtool::UsageError(args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--repo") {
      options.repo = value;
    } else if (args[i] == "--root") {
      options.root = value;
    } else if (args[i] == "--limit") {
      options.limit = integer(value, "--limit");
    } else if (args[i] == "--since") {
      options.since_days = static_cast<double>(integer(value, "--since"));
    } else {
      throw devtool::UsageError("unknown option " + args[i]);
    }
  }
  return options;
}

Json paths_json(const std::vector<std::string>& paths) {
  JsonArray out;
  for (const std::string& path : paths) out.push_back(path_json(path));
  return Json(std::move(out));
}

Json run_find(const devtool::Args& args, std::string_view) {
  return paths_json(bench::find_sessions(find_options(args)));
}

Json run_find_codex(const devtool::Args& args, std::string_view) {
  return paths_json(bench::find_codex_sessions(find_options(args)));
}

std::optional<std::int64_t> max_requests(const devtool::Args& args) {
  if (args.empty() || args.size() > 2) throw devtool::UsageError("give FILE and at most a count");
  if (args.size() == 1) return std::nullopt;
  return integer(args[1], "N");
}

Json records_json(const std::vector<bench::Recorded>& records) {
  JsonArray out;
  for (const bench::Recorded& record : records) out.push_back(record.to_json());
  return Json(std::move(out));
}

Json run_requests(const devtool::Args& args, std::string_view) {
  const std::optional<std::int64_t> limit = max_requests(args);
  return records_json(bench::requests_of(args[0], limit));
}

Json run_codex_requests(const devtool::Args& args, std::string_view) {
  const std::optional<std::int64_t> limit = max_requests(args);
  return records_json(bench::codex_requests_of(args[0], limit));
}

Json run_size(const devtool::Args& args, std::string_view) {
  if (args.size() != 2) throw devtool::UsageError("give FILE and AGENT");
  const bench::SessionSize size = bench::session_size(args[0], args[1]);
  return Json::array({size.largest_context, size.requests});
}

Json run_longest(const devtool::Args& args, std::string_view) {
  if (args.size() < 2) throw devtool::UsageError("give AGENT, COUNT and the files");
  const std::vector<std::string> paths(args.begin() + 2, args.end());
  JsonArray out;
  for (const bench::Chosen& chosen : bench::longest(paths, args[0], integer(args[1], "COUNT"))) {
    out.push_back(Json::array({path_json(chosen.path), chosen.largest_context}));
  }
  return Json(std::move(out));
}

Json run_describe(const devtool::Args& args, std::string_view) {
  if (args.size() != 2) throw devtool::UsageError("give FILE and AGENT");
  const bench::Description description = bench::describe_session(args[0], args[1]);
  return Json::array({description.project, description.date});
}

Json run_when(const devtool::Args& args, std::string_view) {
  if (args.size() != 1) throw devtool::UsageError("give one STAMP");
  const std::optional<double> seconds = bench::_when(Json(core::text::decode_utf8_surrogateescape(args[0])));
  return seconds ? Json(*seconds) : Json();
}

Json run_price(const devtool::Args& args, std::string_view) {
  if (args.size() != 1) throw devtool::UsageError("give one MODEL");
  const std::optional<double> price = pelmora_shell::pricing::input_price(args[0]);
  return price ? Json(*price) : Json();
}

// A session file read by the reader its name calls for: Codex rollouts are
// "rollout-*.jsonl", everything else a Claude Code transcript.
std::vector<bench::Recorded> session_requests(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.starts_with("rollout-")) return bench::codex_requests_of(path);
  return bench::requests_of(path);
}

// The same requests one at a time, as the benchmark command reads them.
bench::RequestSource session_source(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.starts_with("rollout-")) return bench::codex_requests(path);
  return bench::claude_requests(path);
}

Json run_future_terms(const devtool::Args& args, std::string_view) {
  if (args.empty() || args.size() > 2) throw devtool::UsageError("give FILE and at most a window");
  std::optional<std::size_t> window;
  if (args.size() == 2) {
    const std::int64_t w = integer(args[1], "W");
    if (w < 0) throw devtool::UsageError("W must not be negative");
    window = static_cast<std::size_t>(w);
  }
  const bench::FutureTerms entries = bench::future_terms(session_requests(args[0]), {}, window);
  JsonArray out;
  for (const auto& entry : entries) {
    std::vector<std::string> sorted(entry.get().begin(), entry.get().end());
    std::sort(sorted.begin(), sorted.end());
    JsonArray terms;
    for (std::string& term : sorted) terms.push_back(Json(std::move(term)));
    out.push_back(Json(std::move(terms)));
  }
  return Json(std::move(out));
}

using bench::StopOnSignal;

Json run_replay(const devtool::Args& args, std::string_view) {
  bool compare = false;
  bool recovery = false;
  double budget_ms = 250;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--compare") {
      compare = true;
    } else if (args[i] == "--recovery") {
      recovery = true;
    } else if (args[i] == "--budget-ms") {
      if (i + 1 >= args.size()) throw devtool::UsageError("--budget-ms needs a value");
      budget_ms = static_cast<double>(integer(args[++i], "--budget-ms"));
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty()) throw devtool::UsageError("give at least one FILE");
  const std::filesystem::path home = pelmora_shell::home::pelmora_home();
  const bench::EngineSettings settings = bench::engine_settings(home);
  const bench::Profiles profiles = bench::default_profiles(home);
  const StopOnSignal signals;
  std::string out;
  {
    bench::Replay replay(settings.tuning, settings.tables, settings.code_on, budget_ms, recovery, compare, profiles);
    try {
      for (const std::string& file : files) {
        auto [counters, encodings] = replay.session_from(session_source(file), [&] { return signals.asked(); });
        // One line per session, written as soon as it is known.
        out += core::dumps(Json::array({counters.to_json(), encodings.to_json()})) + "\n";
      }
    } catch (const bench::Interrupted&) {
      replay.close();
      signals.end();
    }
  }
  if (signals.asked()) signals.end();
  return Json(std::move(out));
}

Json run_parse_limits(const devtool::Args& args, std::string_view) {
  if (args.size() != 1) throw devtool::UsageError("give one TEXT");
  return Json(bench::parse_limits(Json(core::text::decode_utf8_surrogateescape(args[0]))));
}

Json no_arguments(const devtool::Args& args) {
  if (!args.empty()) throw devtool::UsageError("takes no arguments");
  return Json();
}

Json run_profiles(const devtool::Args& args, std::string_view) {
  no_arguments(args);
  return bench::default_profiles().to_json();
}

Json run_shipped_profiles(const devtool::Args& args, std::string_view) {
  no_arguments(args);
  return bench::shipped_profiles().to_json();
}

Json run_settings(const devtool::Args& args, std::string_view) {
  no_arguments(args);
  return bench::engine_settings().to_json();
}

const devtool::Registration find_registration("bench find",
                                              "bench find [--repo R] [--root D] [--limit N] [--since DAYS]", run_find);
const devtool::Registration find_codex_registration(
    "bench find-codex", "bench find-codex [--repo R] [--root D] [--limit N] [--since DAYS]", run_find_codex);
const devtool::Registration requests_registration("bench requests", "bench requests FILE [N]", run_requests);
const devtool::Registration codex_requests_registration("bench codex-requests", "bench codex-requests FILE [N]",
                                                        run_codex_requests);
const devtool::Registration size_registration("bench size", "bench size FILE AGENT", run_size);
const devtool::Registration longest_registration("bench longest", "bench longest AGENT COUNT FILE...", run_longest);
const devtool::Registration describe_registration("bench describe", "bench describe FILE AGENT", run_describe);
const devtool::Registration when_registration("bench when", "bench when STAMP", run_when);
const devtool::Registration price_registration("bench price", "bench price MODEL", run_price);
const devtool::Registration parse_limits_registration("bench parse-limits", "bench parse-limits TEXT",
                                                      run_parse_limits);
const devtool::Registration future_terms_registration("bench future-terms", "bench future-terms FILE [W]",
                                                      run_future_terms);
const devtool::Registration replay_registration("bench replay", "bench replay [--compare] [--recovery] [--budget-ms N] FILE...",
                                                run_replay, true);
const devtool::Registration profiles_registration("bench profiles", "bench profiles", run_profiles);
const devtool::Registration shipped_profiles_registration("bench shipped-profiles", "bench shipped-profiles",
                                                          run_shipped_profiles);
const devtool::Registration settings_registration("bench settings", "bench settings", run_settings);

}  // namespace
