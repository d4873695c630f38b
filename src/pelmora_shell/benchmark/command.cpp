/*
 * Carries one benchmark run from its arguments to its report. The finders give paths per agent,
 * which become one list of agent and path pairs; a single Replay works through that list, and its
 * counters are kept both flat and grouped by agent. Both sets are summarized, merged into one JSON
 * record and rendered as brief, full and JSON text. Progress goes to the error stream and results
 * to the output stream, which gets nothing from a replay until the report file is in place. A
 * request to stop is polled between these steps, and the replay's store is closed before the
 * process ends on it.
 */
#include "pelmora_shell/benchmark/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyformat.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/profiles.hpp"
#include "pelmora_shell/benchmark/paths.hpp"
#include "pelmora_shell/benchmark/replay.hpp"
#include "pelmora_shell/benchmark/report.hpp"
#include "pelmora_shell/benchmark/signals.hpp"
#include "pelmora_shell/benchmark/summary.hpp"
#include "pelmora_shell/benchmark/transcripts.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace pelmora_shell::benchmark {

namespace {

namespace core = brindlecoast::core;
namespace cli = brindlecoast::service::cli;
namespace fs = std::filesystem;
namespace pyformat = brindlecoast::core::pyformat;
using core::Json;
using core::JsonObject;

// Describes the command line. Defaults are given as text, as if typed; `main` dereferences
// "longest" and "agent" without a check, so those two must keep theirs.
cli::ParserSpec parser_spec() {
  using Action = cli::OptionSpec::Action;
  cli::ParserSpec spec;
  spec.prog = "pelmora benchmark";
  spec.description =
      "Replay your longest past Claude Code and Codex sessions through Pelmora and report what it would have saved. "
      "Local only.";
  spec.positionals.push_back(
      {"repo", true, {}, std::nullopt, "only this repository's sessions (default: every project on this machine)"});
  // The returned reference points into `spec.options` and may dangle after the next push, so an
  // option must be finished before another is added.
  auto option = [&](std::vector<std::string> names, Action action, std::string help) -> cli::OptionSpec& {
    cli::OptionSpec o;
    o.names = std::move(names);
    o.action = action;
    o.help = std::move(help);
    spec.options.push_back(std::move(o));
    return spec.options.back();
  };
  option({"-h", "--help"}, Action::Help, "show this help message and exit");
  // `main` looks values up by this name, not by the spelling of the option.
  option({"--all"}, Action::Flag, "every project on this machine (the default without a repository)").dest =
      "everything";
  {
    cli::OptionSpec& o = option({"--longest"}, Action::Store,
                                "replay the N longest sessions per agent (default " + std::to_string(LONGEST) + ")");
    o.integer = true;
    o.metavar = "N";
    o.default_value = std::to_string(LONGEST);
  }
  {
    cli::OptionSpec& o = option({"--sessions"}, Action::Store,
                                "replay the newest N sessions per agent instead of the longest (0 = every session)");
    o.integer = true;
    o.metavar = "N";
  }
  {
    cli::OptionSpec& o = option({"--since"}, Action::Store, "only sessions from the last DAYS days");
    o.integer = true;
    o.metavar = "DAYS";
  }
  {
    cli::OptionSpec& o = option({"--max-requests"}, Action::Store, "per session (default 2000)");
    o.integer = true;
    o.default_value = "2000";
  }
  option({"--json"}, Action::Flag, "print the numbers as JSON");
  option({"--details"}, Action::Flag, "the full report: billing, every count and how to read it");
  {
    cli::OptionSpec& o = option({"--agent"}, Action::Store, "whose sessions to replay (default: both)");
    o.choices = {"all"};
    for (const std::string_view agent : agent_order()) o.choices.emplace_back(agent);
    o.default_value = "all";
  }
  option({"--compare"}, Action::Flag,
         "also replay Pelmora's earlier settings (lossless compression and code elision only) for comparison; "
         "slower");
  option({"--limits"}, Action::Flag,
         "estimate how subscription usage limits count each kind of token, from the usage-limit readings Pelmora "
         "keeps on this machine (no replay)");
  // Left out of the help. The first two replace the folder searched for Claude Code and Codex
  // sessions; `--only` names a file listing the session file names to keep.
  option({"--projects"}, Action::Store, "").hidden = true;
  option({"--codex"}, Action::Store, "").hidden = true;
  option({"--only"}, Action::Store, "").hidden = true;
  spec.example = "pelmora benchmark --longest 3 ~/src/project";
  return spec;
}

// Paths are bytes that need not be valid UTF-8. They pass through here before they enter a message
// or a JSON value, so an odd file name does not end the run.
std::string text_of(const std::string& bytes) { return core::text::decode_utf8_surrogateescape(bytes); }

// The words of a text split at runs of white space, as str.split() does.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  const std::u32string points = core::text::to_code_points(text);
  std::u32string word;
  for (const char32_t cp : points) {
    if (core::pychars::is_space(cp)) {
      if (!word.empty()) words.insert(core::text::from_code_points(word));
      word.clear();
    } else {
      word.push_back(cp);
    }
  }
  if (!word.empty()) words.insert(core::text::from_code_points(word));
  return words;
}

double wall_seconds() {
  return brindlecoast::core::system_clock().wall();
}

// Days between the earliest and the latest stamp, which are in seconds, and at least 1. Stamps
// 216000 apart give 2.5; a single stamp, or none, gives 1.0, so the result can be divided by.
double span(const std::vector<double>& stamps) {
  if (stamps.empty()) return 1.0;
  const auto [low, high] = std::minmax_element(stamps.begin(), stamps.end());
  return std::max(1.0, (*high - *low) / 86400);
}

// Tokens saved per encoding, added up in the order encodings first appear.
void add_encodings(JsonObject& into, const Counters& more) {
  const Json all = more.to_json();
  for (const auto& [name, tokens] : all.as_object()) {
    Json* have = into.find(name);
    if (have == nullptr) {
      into.set(name, tokens);
    } else if (have->is_int64() && tokens.is_int64()) {
      // Whole numbers stay whole until a sum no longer fits 64 bits; then the entry becomes a
      // double and stays one, since the integer branch needs both sides whole. 3 and 4 give 7,
      // while 3 and 1.5 give 4.5.
      std::int64_t sum = 0;
      *have = __builtin_add_overflow(have->as_int(), tokens.as_int(), &sum) ? Json(have->to_double() + tokens.to_double())
                                                                             : Json(sum);
    } else {
      *have = Json(have->to_double() + tokens.to_double());
    }
  }
}

// What one replayed session leaves behind, held until the loop is over so that each agent can be
// summarized from its own sessions.
struct AgentSession {
  SessionCounts counts;
  Counters encodings;
  std::vector<double> stamps;
};

// Local time to the second, with the largest unit first, so that report names sort by the time of
// the run. `localtime_r` fills a struct of its own and not the buffer that `localtime` shares
// between threads.
std::string local_stamp() {
  const std::time_t now = static_cast<std::time_t>(brindlecoast::core::system_clock().wall());
  std::tm local {};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

// Writes `content` as the file `path` through a temporary file beside it and
// a rename, so that no reader ever sees half a report. The temporary file is
// gone again when writing fails. It is created exclusively with mode 0644,
// which the kernel takes the umask from: reading the umask would mean
// setting it, for every thread of the process at once.
void write_replacing(const fs::path& path, const std::string& content) {
  std::string temporary;
  core::Descriptor fd;
  // A name that is already taken is tried again with fresh random bytes, up to 100 times. Other
  // errors end the loop at once, since a new name would not cure them, and `errno` then supplies
  // the message.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    // The file has to be in the target's own folder because `rename` cannot move a file across
    // file systems.
    temporary = (path.parent_path() / ("." + path.filename().string() + "." +
                                       core::hex_lower(core::random_bytes(6)))).string();
    fd = core::Descriptor(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + text_of(temporary) + "'");
  try {
    std::size_t done = 0;
    // `write` may take fewer bytes than it was offered, so the loop goes on from `done`; a call
    // that a signal interrupted is simply repeated.
    while (done < content.size()) {
      const ssize_t wrote = ::write(fd.get(), content.data() + done, content.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + text_of(temporary) + "'");
      done += static_cast<std::size_t>(wrote);
    }
    // Closed by hand because a delayed write error may show up only here. `release` gives up
    // ownership first, so the Descriptor does not close the same number again.
    if (::close(fd.release()) != 0) {
      throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + text_of(temporary) + "'");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + text_of(path.string()) + "'");
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// The fences keep the column layout of the two text reports when the file is shown as Markdown.
std::string report_document(const std::string& brief, const std::string& full, const std::string& json) {
  const std::string fence = "```";
  return fence + "\n" + brief + "\n" + fence + "\n\n## Details\n\n" + fence + "\n" + full + "\n" + fence + "\n\n" +
         fence + "json\n" + json + "\n" + fence + "\n";
}

// The parts of a summary that are repeated for each agent. `main` looks each one up with `at`, so
// a name here must also be a key that `summarize` sets.
constexpr const char* PER_AGENT_KEYS[] = {
    "sessions",          "requests",          "span_days",         "new_input_without",
    "new_input_with",    "new_input_change",  "cache_reads_without", "cache_reads_with",
    "input_cost_without_usd", "input_cost_with_usd", "input_cost_change", "input_tokens_sent_change",
    "priced",            "conversations_shortened", "estimated_fetches", "main_sessions"};

}  // namespace

// The character after the home folder must be "/", so with the home "/home/u/" the path
// "/home/u/a" becomes "~/a" while "/home/u2/a" stays as it is. The home folder itself is not
// shortened, and a home that is empty or "/" changes nothing.
std::string tilde(const std::string& path, const std::string& home) {
  std::string root = home;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root == "/") return path;
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return "~" + path.substr(root.size());
  }
  return path;
}

std::string absolute_path(const std::string& path, const std::string& cwd) {
  return normal_path(!path.empty() && path[0] == '/' ? path : join(cwd, path));
}

std::string report_name(const std::string* repo) {
  if (repo == nullptr) return "all-projects";
  const std::string last(last_component(*repo));
  if (last.empty()) return "repo";
  std::string name;
  // Walks code points and not bytes, so a letter that takes two bytes in UTF-8 becomes one "-". A
  // last component "my repo" gives "my-repo".
  for (const char32_t cp : core::text::to_code_points(text_of(last))) {
    const bool kept = (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') ||
                      cp == U'.' || cp == U'_' || cp == U'-';
    name += kept ? static_cast<char>(cp) : '-';
  }
  return name;
}

// Returns the parser's status for help or wrong arguments, 1 when no session is found and 0 once a
// report is written. An unreadable session is skipped; other errors leave as exceptions.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const Sources& sources) {
  const cli::Parser parser(parser_spec());
  const auto parsed_or_exit = parser.parse(argv);
  if (const auto* exit = std::get_if<cli::ParseExit>(&parsed_or_exit)) {
    out << exit->out << std::flush;
    err << exit->err << std::flush;
    return exit->status;
  }
  const cli::ParsedArgs& args = std::get<cli::ParsedArgs>(parsed_or_exit);
  auto flag = [&](const char* dest) { return args.get(dest).has_value(); };
  // `stoll` throws on text that is not a number, so this is meant for options that `parser_spec`
  // marks as integers.
  auto integer = [&](const char* dest) -> std::optional<std::int64_t> {
    const auto& value = args.get(dest);
    if (!value) return std::nullopt;
    return std::stoll(*value);
  };
  const fs::path home = pelmora_shell::home::pelmora_home();
  // Answered before any session is looked for, with the status of `limits_main`.
  if (flag("limits")) return usage_limits::limits_main(home, flag("json"), out);

  std::optional<std::string> repo;
  // `--all` wins over a repository given beside it. An empty `repo` means all projects from here
  // on.
  if (!flag("everything") && args.get("repo")) {
    std::error_code ignored;
    // The form with an error code does not throw when the current folder is gone; an absolute
    // argument does not need that folder.
    repo = absolute_path(*args.get("repo"), fs::current_path(ignored).string());
  }
  const std::optional<std::int64_t> newest = integer("sessions");
  // Tests that the option was given, not its value, because `--sessions 0` is a valid request for
  // every session.
  const bool by_newest = newest.has_value();
  // Zero or a negative count is raised to 1.
  const std::int64_t longest_count = std::max<std::int64_t>(1, *integer("longest"));
  // Without a value nothing is filtered, whereas an empty list file gives an empty set and so
  // removes every session.
  std::optional<std::set<std::string>> only;
  if (const auto& path = args.get("only"); path && !path->empty()) {
    only = words_of(core::text::decode_utf8_strict(core::read_file(*path)));
  }

  std::vector<std::pair<std::string, std::string>> sessions;
  JsonObject picked;
  const std::string agent_choice = *args.get("agent");
  for (const std::string_view name : agent_order()) {
    const std::string agent(name);
    if (agent_choice != "all" && agent_choice != agent) continue;
    const bool claude = reads_claude_code(agent);
    FindOptions find;
    find.repo = repo;
    find.root = args.get(claude ? "projects" : "codex");
    // 0 sets no limit: the longest sessions can be picked only after all candidates are known.
    find.limit = by_newest ? *newest : 0;
    if (const auto since = integer("since")) find.since_days = static_cast<double>(*since);
    std::vector<std::string> paths = claude ? find_sessions(find) : find_codex_sessions(find);
    if (only) {
      // Works on what the finder returned, so a limit from `--sessions` has been applied before
      // this filter.
      std::erase_if(paths, [&](const std::string& path) { return only->count(text_of(std::string(last_component(path)))) == 0; });
    }
    if (by_newest) {
      for (std::string& path : paths) sessions.emplace_back(agent, std::move(path));
      continue;
    }
    // Only this way of choosing fills `picked`; for the newest sessions it stays empty and the
    // listing below prints nothing.
    for (const Chosen& chosen : longest(paths, agent, longest_count)) {
      sessions.emplace_back(agent, chosen.path);
      const Description described = describe_session(chosen.path, agent);
      Json* rows = picked.find(agent);
      // The pointer refers to an entry inside `picked`, so it is looked up afresh for each chosen
      // session and not kept.
      if (rows == nullptr) rows = &picked.set(agent, Json(core::JsonArray{}));
      rows->as_array().push_back(Json::object({{"project", Json(described.project)},
                                               {"date", Json(described.date)},
                                               {"largest_context", Json(chosen.largest_context)}}));
    }
  }

  if (sessions.empty()) {
    out << "No Claude Code or Codex sessions found " << (repo ? "for " + *repo : std::string("on this machine"))
        << ".\nRun a few sessions here with your coding agent (with or without Pelmora), then try again.\n"
        << std::flush;
    return 1;
  }

  const std::string total = std::to_string(sessions.size());
  err << "Replaying "
      << (by_newest ? total + " past conversations" : "your " + std::to_string(longest_count) + " longest sessions per agent")
      << " on this machine (" << total
      << " in all; no model calls, nothing uploaded). This usually takes a few minutes.\n";
  for (const auto& [agent, rows] : picked) {
    for (const Json& row : rows.as_array()) {
      err << "  " << pyformat::ljust(agent_name(agent), 12) << " " << row.at("date").as_string() << "  "
          << row.at("project").as_string() << "  (largest context "
          << pyformat::fixed(static_cast<double>(row.at("largest_context").as_int()) / 1000,
                             pyformat::Fixed{0, false, true})
          << "k tokens)\n";
    }
  }
  err.flush();

  // Declared before the Replay, so it outlives it. From here on a signal is noted and polled with
  // `asked`; the process ends in `end`, once the cleanup is done.
  const StopOnSignal signals;
  const EngineSettings settings = engine_settings(home);
  const Profiles profiles = default_profiles(home);
  std::vector<SessionCounts> per_session;
  std::vector<std::pair<std::string, std::vector<AgentSession>>> per_agent_sessions;
  JsonObject encodings;
  std::vector<double> times;
  const std::optional<std::int64_t> max_requests = integer("max_requests");
  const double started = wall_seconds();
  {
    // One Replay serves all sessions, and the block ends its life before the summaries are built.
    Replay replay(settings.tuning, settings.tables, settings.code_on, 250, false, flag("compare"), profiles);
    try {
      std::size_t i = 0;
      for (const auto& [agent, path] : sessions) {
        err << "  replaying " << ++i << "/" << total << " ...\r" << std::flush;
        // Asked before each session; the callback given to `session_from` asks again during the
        // replay, so a long session can be stopped too.
        if (signals.asked()) throw Interrupted();
        // The session is read as it is replayed, so no more of it is held
        // than the replay keeps.
        RequestSource next;
        // The lambda below refers to `given` and `at`, so both must live until this session's
        // replay is over.
        std::vector<Recorded> given;
        std::size_t at = 0;
        try {
          if (sources.requests) {
            given = sources.requests(agent, path, max_requests);
            // Hands the requests out one by one, moving each, so that the replay sees the same
            // kind of source as with the session readers.
            next = [&]() -> std::optional<Recorded> {
              if (at == given.size()) return std::nullopt;
              return std::move(given[at++]);
            };
          } else if (reads_codex(agent)) {
            next = codex_requests(path, max_requests);
          } else {
            next = claude_requests(path, max_requests);
          }
        } catch (const core::IoFailure& failure) {
          // Pruned or unreadable since it was chosen: a session without
          // requests, said so, rather than the end of a long run.
          err << "pelmora: skipped " << text_of(path) << ": " << failure.what() << "\n" << std::flush;
          continue;
        }
        std::vector<double> stamps;
        // Notes the times as the replay draws requests, so those it does not ask for add none. A
        // missing or zero time is left out: a zero would stretch the span back to the start of the
        // epoch.
        const RequestSource timed = [&]() {
          std::optional<Recorded> request = next();
          if (request && request->t && *request->t != 0) stamps.push_back(*request->t);
          return request;
        };
        std::pair<Counters, Counters> replayed;
        try {
          replayed = replay.session_from(timed, [&] { return signals.asked(); });
        } catch (const core::IoFailure& failure) {
          // A session that fails halfway is dropped whole. Its stamps and counters join the totals
          // only further down, so nothing of it remains in them.
          err << "pelmora: skipped " << text_of(path) << ": " << failure.what() << "\n" << std::flush;
          continue;
        }
        given.clear();
        auto& [counters, session_encodings] = replayed;
        // `Counters::get` answers an unknown name with a whole 0, so a session that counted
        // nothing also ends here. The `std::get` relies on "requests" being counted in whole
        // numbers.
        if (std::get<std::int64_t>(counters.get("requests")) == 0) continue;
        times.insert(times.end(), stamps.begin(), stamps.end());
        SessionCounts counts{path, std::move(counters), agent};
        // Copied, because the same counts are moved into the agent's entry below.
        per_session.push_back(counts);
        const auto& name = agent;  // clang 14 captures no structured binding
        // A linear search in a vector keeps the agents in the order in which they first gave a
        // replayed session.
        auto slot = std::find_if(per_agent_sessions.begin(), per_agent_sessions.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        if (slot == per_agent_sessions.end()) {
          per_agent_sessions.emplace_back(agent, std::vector<AgentSession>{});
          slot = per_agent_sessions.end() - 1;
        }
        // Must come before the next line, which moves the encodings away.
        add_encodings(encodings, session_encodings);
        slot->second.push_back(AgentSession{std::move(counts), std::move(session_encodings), std::move(stamps)});
      }
    } catch (const Interrupted&) {
      // `end` ends the process, so destructors cannot be relied on after it; closing first is what
      // removes the store.
      replay.close();
      signals.end();
    } catch (...) {
      // Other errors close the store as well and then go on to the caller.
      replay.close();
      throw;
    }
    replay.close();
  }
  // Catches a request that came after the last poll, before any time goes into the summary.
  if (signals.asked()) signals.end();
  // The progress line ends in a carriage return without a newline, so blanks are written over it.
  err << std::string(60, ' ') << "\r" << std::flush;

  JsonObject summary = summarize(per_session, encodings, span(times), "USD");
  JsonObject per_agent;
  for (const auto& [agent, entries] : per_agent_sessions) {
    std::vector<SessionCounts> agent_sessions;
    JsonObject agent_encodings;
    std::vector<double> agent_stamps;
    for (const AgentSession& entry : entries) {
      agent_sessions.push_back(entry.counts);
      add_encodings(agent_encodings, entry.encodings);
      agent_stamps.insert(agent_stamps.end(), entry.stamps.begin(), entry.stamps.end());
    }
    // Summarized again from the agent's own sessions, because the span in days and the relative
    // changes cannot be read off the overall figures. An agent that ran on two days keeps its 2
    // even if all sessions together span 30.
    const JsonObject whole = summarize(agent_sessions, agent_encodings, span(agent_stamps), "USD");
    JsonObject record;
    for (const char* key : PER_AGENT_KEYS) record.set(key, whole.at(key));
    record.set("settings", (reads_codex(agent) ? profiles.codex : profiles.claude).to_json());
    per_agent.set(agent, Json(std::move(record)));
  }
  summary.set("per_agent", Json(std::move(per_agent)));
  // Null when the newest sessions were replayed, as the count then played no part.
  summary.set("longest", by_newest ? Json() : Json(longest_count));
  summary.set("picked", Json(std::move(picked)));
  summary.set("optimization", Json(default_profiles(home) == shipped_profiles() ? "default" : "custom"));
  // Covers the time since just before the Replay was built, including the summaries above, to one
  // decimal.
  summary.set("replay_seconds", Json(pyformat::round_half_even(wall_seconds() - started, 1)));
  summary.set("repo", Json(repo ? text_of(*repo) : std::string("all projects")));
  std::vector<std::string> agents;
  for (const auto& [agent, count] : summary.at("agents").as_object()) agents.push_back(agent);
  summary.set("billing", usage_limits::billing_mode(agents));
  const Json record(std::move(summary));
  // The verdict is worked out from the record without it and then added to a copy, so that the
  // renderers below all receive it.
  const std::string verdict_line = verdict(record);
  Json completed = record;
  completed.as_object().set("verdict", Json(verdict_line));

  // All three texts are built before the file is touched, so an error while rendering leaves no
  // report behind.
  const std::string full = render(completed, repo, settings.label, !repo);
  const std::string brief = render_brief(completed, repo, !repo);
  const std::string json = summary_json(completed);

  const fs::path folder = home / "benchmarks";
  fs::create_directories(folder);
  const fs::path report = folder / (local_stamp() + "-" + report_name(repo ? &*repo : nullptr) + ".md");
  // A stop noticed here prevents the file; one that arrives during the write is noticed just after
  // it, and the finished report is removed again. Standard output is first written after both
  // checks.
  if (signals.asked()) signals.end();
  write_replacing(report, report_document(brief, full, json));
  if (signals.asked()) {
    ::unlink(report.c_str());
    signals.end();
  }

  const bool details = flag("details");
  // Takes precedence over `--details`; the report file exists by now in either case.
  if (flag("json")) {
    out << json << "\n" << std::flush;
    return 0;
  }
  out << (details ? full : brief) << "\n";
  out << "\n  " << (details ? "Report" : "Full report") << ": "
      << tilde(report.string(), pelmora_shell::home::user_home().string())
      << (details ? "" : "   ·   pelmora benchmark --details") << "\n"
      << std::flush;
  return 0;
}

}  // namespace pelmora_shell::benchmark
