#pragma once
// The operator command line of the hosted service ("Pelmora service
// operations"): client configurations, compressing one piece of evidence, and
// the store, serve and evaluation commands.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::cli {

// Evidence larger than this many UTF-8 bytes is refused.
inline constexpr std::size_t kMaxEvidenceBytes = 1000000;

// The configuration text that points a client at the service at `url`:
// "codex", "claude-code", "claude-desktop" or "chatgpt". Trailing "/" of
// `url` are dropped. `root` (claude-desktop only; absent or empty for none) is
// resolved against the working directory. Throws InvalidValue "Unknown
// client" for any other client.
std::string client_config(std::string_view client, std::string_view url, std::optional<std::string_view> root);

// A program entry handed to the command line from above: its arguments (the
// program name first), its output and error streams; returns the exit status.
using Entry = std::function<int(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)>;

// Runs the command line. `args` are the process arguments as texts, the
// program name first. `serve` is the proxy's entry, which `serve` runs on the
// words after it; the program brings it, so that this command line knows the
// proxy only through it (none: `serve` is not available). Returns the exit status: 0 on success, 1 when a command
// fails, 2 for a usage error or a command this build does not carry.
// `start` runs once the arguments name a command to carry out (not for help,
// the version or a usage error); a failure there fails the command.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const std::function<void()>& start = {}, const Entry& serve = {});

// The process entry: arguments decoded as the platform delivers them (bytes
// that are not UTF-8 kept as lone surrogates), standard streams; the runtime
// context starts before a command runs.
int main(int argc, char** argv, const Entry& serve);

}  // namespace brindlecoast::service::cli
