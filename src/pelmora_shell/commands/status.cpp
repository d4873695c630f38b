// `pelmora status`: a few lines from local state only (the supervisor's
// summary and session records, Claude Code's settings, the adapters' view of
// their agents), and the digest of the prompt-cache prefix trace. No network
// request, no file written.

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/agents.hpp"
#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::commands {
namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;
using core::Json;

namespace {

constexpr double kWeek = 604800;

double wall_now() {
  return brindlecoast::core::system_clock().wall();
}

std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_double();
}

bool is_true(const Json* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// The leftover loopback route in Claude Code's settings, or nothing; a
// settings file that cannot be read as settings is a warning of its own.
std::optional<std::string> leftover_route() {
  const std::filesystem::path path = connect::settings_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // Every failure of the reader names the file, so the warning tells the
  // user which one to mend.
  const core::JsonObject settings = connect::load_settings(path);
  const Json* env = settings.find("env");
  if (env == nullptr) return std::nullopt;
  if (!env->is_object()) throw core::InvalidValue(path.string() + ": \"env\" must be a JSON object");
  const Json* url = env->find("ANTHROPIC_BASE_URL");
  const std::string base = url != nullptr && url->is_string() ? url->as_string() : std::string();
  if (connect::_legacy_local(base)) {
    return "WARNING: Claude Code's settings still route to " + base +
           ", which nothing serves; `pelmora disconnect` removes it";
  }
  return std::nullopt;
}

}  // namespace

std::string optimization_line(const supervisor::Summary& state) {
  std::string line = state.optimization.empty() || state.optimization == "default"
                         ? "on, Pelmora's default settings for Claude Code and Codex"
                         : "on, with your own settings (`pelmora code|recovery|compaction on|off`)";
  // Signed out, sessions are optimized all the same (the local policy needs
  // no account); only the account's figures wait for the sign-in.
  if (!state.signed_in) {
    line += "; not signed in, so sessions use the signed-out defaults and their savings stay on this machine until "
            "you sign in";
  }
  return line;
}

void show_status(std::ostream& out) {
  const auto session = supervisor::Supervisor::create({.home = connect::pelmora_home()});
  const supervisor::Summary state = session->summary();
  if (state.unlinked) {
    out << "account: " << supervisor::UNLINKED << '\n';
  } else if (state.signed_in) {
    out << "account: " << (state.tenant && !state.tenant->empty() ? *state.tenant : std::string("unknown")) << '\n';
  } else {
    out << "account: not signed in (`pelmora login`)\n";
  }
  const std::vector<core::JsonObject> records = session->sessions();
  std::string lines = "sessions: " + std::to_string(records.size()) + " running `pelmora run`";
  for (const core::JsonObject& record : records) {
    lines += "\n  optimizer on 127.0.0.1:" + core::dumps(record.at("port")) + " (pid " + core::dumps(record.at("pid")) +
             ")";
  }
  out << lines << '\n';
  out << "optimization: " << optimization_line(state) << '\n';
  out << "today: " << state.requests << " requests, " << core::pyrepr::grouped(state.saved_tokens)
      << " tokens saved\n"
      << std::flush;
  // A settings file that is not what it should be is said and passed over:
  // the rest of the status is still worth showing.
  try {
    if (const auto warning = leftover_route()) out << *warning << '\n';
  } catch (const std::exception& error) {
    out << "WARNING: " << error.what() << '\n';
  }
  for (const auto& [name, adapter] : agents::agents()) {
    // Its settings were read for the leftover route above.
    if (const agent_table::Row* row = agent_table::find(name); row != nullptr && row->connect_settings) continue;
    try {
      const Json status = adapter->status();
      const Json* connected = status.is_object() ? status.find("connected") : nullptr;
      if (!core::truthy(connected)) continue;
      const Json* url = status.find("url");
      out << name << ": via " << (url != nullptr && url->is_string() ? url->as_string() : core::dumps(*url)) << '\n';
    } catch (const std::exception& error) {
      out << "WARNING: " << name << ": " << error.what() << '\n';
    }
  }
  out << std::flush;
}

std::string prefix_summary(const std::filesystem::path& path, std::optional<double> since) {
  const double from = since ? *since : wall_now() - kWeek;
  static constexpr char kNoTrace[] = "prompt-cache history changes: no trace yet";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return kNoTrace;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kNoTrace;
  std::int64_t follow_ups = 0;
  std::int64_t by_client = 0;
  std::int64_t by_optimizer = 0;
  std::vector<std::pair<std::string, std::int64_t>> reasons;
  std::string line;
  while (std::getline(in, line)) {
    Json record;
    try {
      record = core::loads_bytes(line);
    } catch (const core::Error&) {
      continue;  // a line being written, or no JSON at all
    }
    if (!record.is_object()) continue;
    const Json* t = record.find("t");
    if (t != nullptr && !t->is_number()) continue;
    if ((t == nullptr ? 0.0 : t->to_double()) < from) continue;
    const Json* prev = record.find("prev_messages");
    if (prev == nullptr) continue;
    ++follow_ups;
    if (const Json* cold = record.find("cold"); cold != nullptr && cold->is_string() && !cold->as_string().empty()) {
      auto found = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == cold->as_string(); });
      if (found == reasons.end()) {
        reasons.emplace_back(cold->as_string(), 1);
      } else {
        ++found->second;
      }
    }
    const std::optional<double> previous = number(prev);
    auto before = [&](const char* key) {
      const std::optional<double> at = number(record.find(key));
      return at && previous && *at < *previous;
    };
    if (is_true(record.find("client_head_changed")) || before("client_changed_at")) {
      ++by_client;
    } else if (is_true(record.find("pelmora_head_changed")) || before("pelmora_changed_at")) {
      ++by_optimizer;
    }
  }
  if (in.bad()) return kNoTrace;
  std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [reason, count] : reasons) text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(count);
  if (text.empty()) text = "none";
  return "prompt-cache history changes (7 days, " + std::to_string(follow_ups) + " follow-up requests): " +
         std::to_string(by_client) + " by the client, " + std::to_string(by_optimizer) +
         " by Pelmora; predicted cold: " + text;
}

}  // namespace pelmora_shell::commands
