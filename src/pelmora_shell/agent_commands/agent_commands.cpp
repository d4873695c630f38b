/*
 * Carries out the agent commands on top of the adapter registry. The commands that take a name
 * first turn it into an adapter through resolve_agent, which throws for an unknown one, then word
 * their report from the JSON record the adapter returns. Connecting runs its checks in a fixed
 * order (key file, key present, scheme, health probe) and calls the adapter last, so a refused
 * check leaves the agent's configuration as it was. Adapters marked as editors in the agent table
 * take a shorter path without these checks.
 */
#include "pelmora_shell/agent_commands.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/account.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/agents/settings.hpp"
#include "pelmora_shell/connect.hpp"

namespace pelmora_shell::agent_commands {
namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;
using agents::Json;
using connect::CommandRefusal;

namespace {

// Shared by the connect and status probes, so both judge a gateway by the same limit.
constexpr double PROBE_TIMEOUT = 2;

// An address that cannot be split counts as not https, so agent_connect refuses with its own
// message instead of letting InvalidValue escape.
bool https_gateway(std::string_view url) {
  try {
    return core::url::split(url).scheme == "https";
  } catch (const core::InvalidValue&) {
    return false;
  }
}

// The key file's text without surrounding white space; nothing when there
// is no file. A key file that cannot be read as text refuses: a connect
// must not go on as if there were no key, nor end in an unhandled failure.
std::optional<std::string> read_key(std::string_view name) {
  const std::filesystem::path path = connect::key_path();
  try {
    std::optional<std::string> text = agents::read_config(path);
    if (!text) return std::nullopt;
    // A file with nothing but white space gives an empty string, not nullopt; agent_connect treats
    // both as having no key.
    return std::string(core::pychars::strip(*text));
  } catch (const core::Error& error) {
    throw CommandRefusal("Cannot read the tenant key at " + path.string() + " (" + error.what() + "); " +
                         std::string(name) + " left untouched.");
  }
}

// An absent status prints as "None", so a refusal can read "is not healthy (None)", where a 503
// would read "(503)".
std::string status_text(const std::optional<int>& status) { return status ? std::to_string(*status) : "None"; }

// A member shown as text: a text as it is, anything else in its JSON form,
// null or missing as "None".
std::string shown(const Json* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->as_string();
  return core::dumps(*value);
}

bool is_true(const Json& record, std::string_view member) {
  const Json* value = record.find(member);
  return value != nullptr && core::truthy(*value);
}

// Gives nothing for a missing, null or empty member, so callers can leave out the whole line. Null
// has to be tested before shown(), which would turn it into the printable text "None".
std::optional<std::string> nonempty_text(const Json& record, std::string_view member) {
  const Json* value = record.find(member);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::string text = shown(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// Text already at or over the width comes back uncut, so a long name shifts its row but is never
// lost. "opencode" padded to 10 gets two spaces.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = core::text::length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

void connect_editors(const agents::Adapter& adapter, std::ostream& out) {
  // The adapter gets empty arguments here: no gateway, key, session or headers.
  const Json summary = adapter.connect({});
  std::vector<std::string> editors;
  if (const Json* list = summary.find("editors"); list && list->is_array()) {
    for (const Json& label : list->as_array()) editors.push_back(shown(&label));
  }
  if (!editors.empty()) {
    std::string joined;
    for (const std::string& label : editors) joined += (joined.empty() ? "" : ", ") + label;
    out << "Connected: " << joined
        << ". New Claude Code sessions in those editors run through Pelmora; reload the window to apply.\n";
  }
  std::size_t manual = 0;
  if (const Json* list = summary.find("manual"); list && list->is_array()) {
    for (const Json& line : list->as_array()) {
      out << "Not changed automatically (comments in settings.json) \u2014 " << shown(&line) << "\n";
      ++manual;
    }
  }
  // Settings listed for a manual change count as found, so this line needs both lists to be empty
  // or missing. A run can also print both of the reports above.
  if (editors.empty() && manual == 0) out << "No VS Code, Cursor or Windsurf settings found on this machine.\n";
}

}  // namespace

const agents::Adapter& resolve_agent(std::string_view name) {
  const auto registry = agents::agents();
  std::string known;
  for (const auto& [key, adapter] : registry) {
    // The registry list is local to this function, but the reference stays valid because it points
    // at the adapter, which lives outside the list. Names passed on the way are gathered, so a
    // failed search ends with the full list for the message.
    if (key == name) return *adapter;
    known += (known.empty() ? "" : ", ") + key;
  }
  throw CommandRefusal("Unknown agent '" + std::string(name) + "'. Known agents: " + known);
}

void agent_connect(std::string_view name, std::string_view url, std::ostream& out) {
  const agents::Adapter& adapter = resolve_agent(name);
  // Without trailing slashes, adding "/health" below gives one slash, and the adapter receives the
  // form that ConnectArgs asks for.
  const std::string gateway = agents::trim_slashes(url);
  if (const agent_table::Row* row = agent_table::find(name); row != nullptr && row->editors) {
    connect_editors(adapter, out);
    return;
  }
  const bool local = agents::settings::is_local(gateway);
  // The key is optional for a local gateway, yet the file is read in both cases: an unreadable key
  // file refuses a local connect too.
  const std::optional<std::string> key = read_key(name);
  const bool has_key = key && !key->empty();
  if (!local && !has_key) {
    throw CommandRefusal("No tenant key at " + connect::key_path().string() + ". Get one first.");
  }
  // The key travels in a header of every request the agent sends: never in
  // the clear to a gateway off this machine.
  if (has_key && !local && !https_gateway(gateway)) {
    throw CommandRefusal("Gateway " + gateway + " must use https; " + std::string(name) + " left untouched.");
  }
  // Probed after the key and scheme checks, so those refusals need no request. Any status but 200
  // refuses, an absent one included.
  const account::Reply probe = account::fetch(gateway + "/health", std::nullopt, PROBE_TIMEOUT);
  if (probe.status != 200) {
    throw CommandRefusal("Gateway " + gateway + " is not healthy (" + status_text(probe.status) + "); " +
                         std::string(name) + " left untouched.");
  }
  agents::HeaderList headers;
  if (has_key) headers.emplace_back("x-pelmora-key", *key);
  std::optional<std::string> session;
  // Only a local gateway gets the session header. With a key file present as well, the agent sends
  // both, key first.
  if (local) {
    session = connect::session_id();
    headers.emplace_back("x-pelmora-session", *session);
  }
  // The key goes in as read: a blank key file reaches the adapter as an empty string, while the
  // header list has no key entry at all.
  const Json summary = adapter.connect({gateway, key, session, headers});
  out << "Connected. New " << name << " sessions route through " << gateway << "\n";
  if (auto config = nonempty_text(summary, "config")) out << "config: " << *config << "\n";
  if (auto backup = nonempty_text(summary, "backup")) out << "backup: " << *backup << "\n";
}

void agent_disconnect(std::string_view name, std::ostream& out) {
  const Json summary = resolve_agent(name).disconnect();
  // A record without the "changed" member reads as false and gives the "Nothing to remove" report.
  if (is_true(summary, "changed")) {
    out << "Pelmora disconnected; new " << name << " sessions use their direct API route.\n";
  } else {
    out << "Nothing to remove; " << name << " is using its direct API route.\n";
  }
}

void agent_status(std::string_view name, std::ostream& out) {
  const Json status = resolve_agent(name).status();
  const bool routed = is_true(status, "connected");
  // This points into the status record, which must stay alive until the probe below has used it.
  const Json* url = status.find("url");
  if (routed) {
    out << name << ": via " << shown(url) << "\n";
  } else {
    out << name << ": direct API (not connected)\n";
  }
  if (auto note = nonempty_text(status, "note")) out << "note: " << *note << "\n";
  // An agent on its direct route has no gateway to ask, so the probe is made only when the adapter
  // reports a connection. A bad answer is a report line here, not a refusal.
  if (routed) {
    const account::Reply probe =
        account::fetch((url && url->is_string() ? url->as_string() : shown(url)) + "/health", std::nullopt, PROBE_TIMEOUT);
    if (probe.status == 200) {
      out << "proxy: healthy\n";
    } else {
      out << "proxy: UNREACHABLE (" << status_text(probe.status) << ")\n";
    }
  }
}

void list_agents(std::ostream& out) {
  // The widths 10 and 9 must match those used for the rows below, or the columns no longer line
  // up.
  out << padded("agent", 10) << " " << padded("detected", 9) << " status\n";
  for (const auto& [name, adapter] : agents::agents()) {
    const Json status = adapter->status();
    const bool detected = adapter->detect();
    std::string text;
    // The first match wins: a connected agent shows its address and its note is left out of the
    // table, while an unconnected one shows the note in place of "not connected".
    if (is_true(status, "connected")) {
      text = "connected via " + shown(status.find("url"));
    } else if (auto note = nonempty_text(status, "note")) {
      text = *note;
    } else {
      text = "not connected";
    }
    out << padded(name, 10) << " " << padded(detected ? "yes" : "no", 9) << " " << text << "\n";
  }
}

}  // namespace pelmora_shell::agent_commands
