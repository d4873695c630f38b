#pragma once
// The agent adapters: one per coding agent other than a `pelmora run`
// session, each able to tell whether its agent is installed, to report how it
// is routed, and to connect or disconnect it by editing the agent's own
// configuration, with a time-stamped backup of the user's file it rewrites
// and a sidecar record, per file edited, of what it changed, so that
// disconnect is an exact inverse.
//
// The records an adapter gives are JSON objects; the keys callers read:
// connect: `config`, `backup` (the editors' adapter: `editors`, `manual`);
// disconnect: `changed`; status: `connected`, `url`, `note`.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/connect.hpp"

namespace pelmora_shell::agents {

namespace agent_table = brindlecoast::service::agent_table;

using brindlecoast::core::Json;

// Request headers in the order the agent is to send them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ConnectArgs {
  std::string url;  // trailing "/" already removed by the caller
  std::optional<std::string> key;
  std::optional<std::string> session;
  std::optional<HeaderList> headers;
};

// An adapter that will not connect its agent: the command ends with the
// message on standard error and exit status 1. Nothing has been written.
using Refusal = connect::CommandRefusal;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string_view name() const = 0;
  virtual bool detect() const = 0;
  virtual Json connect(const ConnectArgs& args) const = 0;
  virtual Json disconnect() const = 0;
  // disconnect, with the progress lines it would print on standard output
  // written to `out` instead (a caller that words its own report gives a
  // sink that drops them). An adapter that prints nothing needs no override.
  virtual Json disconnect_to(std::ostream& out) const {
    (void)out;
    return disconnect();
  }
  virtual Json status() const = 0;
};

// The registry: every adapter, in the agent table's order (claude, vscode,
// codex, opencode, aider, gemini), keyed by its name. A fresh list on every call;
// the adapters themselves are made once per process and hold no state.
std::vector<std::pair<std::string, const Adapter*>> agents();

}  // namespace pelmora_shell::agents
