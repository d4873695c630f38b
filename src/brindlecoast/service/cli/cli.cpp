#include "brindlecoast/service/cli.hpp"

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <variant>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cli/internal.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/relay.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/service/version.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::cli {

namespace {

// Standard input is read only this far: one character more than could ever
// fit in the byte limit, so a longer input is refused without reading it all.
constexpr std::size_t kMaxEvidenceChars = kMaxEvidenceBytes + 1;
// A file is read only this far: a file's carriage return-line feed pairs
// become one line feed each, so 2,000,000 bytes can still make 1,000,000,
// and one byte more never can.
constexpr std::size_t kMaxEvidenceFileBytes = 2 * kMaxEvidenceBytes + 1;

ParserSpec operator_spec(std::string prog) {
  using Action = OptionSpec::Action;
  OptionSpec help{{"-h", "--help"}, Action::Help, {}, std::nullopt, "show this help message and exit"};
  ParserSpec spec;
  spec.prog = std::move(prog);
  spec.description = "Pelmora service operations";
  spec.version = std::string(VERSION);
  spec.options = {help,
                  {{"--version"}, Action::Version, {}, std::nullopt, "show program's version number and exit"},
                  {{"--config"}, Action::Store, {}, std::nullopt,
                   "the service's JSON configuration file (default: none, the built-in settings)"}};
  spec.example = "pelmora --config service.json doctor";
  spec.commands = {
      {"init-db", "", {help}, {}, "pelmora --config service.json init-db"},
      {"doctor", "", {help}, {}, "pelmora --config service.json doctor"},
      {"prune", "", {help}, {}, "pelmora --config service.json prune"},
      {"tenant-create",
       "",
       {help,
        {{"--policy"}, Action::Store, {}, std::nullopt, "JSON policy file"},
        {{"--subscription"}, Action::Store, {"active", "trialing", "incomplete"}, "active",
         "the tenant's subscription status"}},
       {{"tenant", false, {}, std::nullopt, ""}},
       "pelmora --config service.json tenant-create --policy policy.json acme"},
      {"key-create",
       "",
       {help, {{"--label"}, Action::Store, {}, "client", "a name for the key, kept beside its digest"}},
       {{"tenant", false, {}, std::nullopt, ""}},
       "pelmora --config service.json key-create --label laptop acme"},
      {"key-revoke", "", {help}, {{"tenant", false, {}, std::nullopt, ""}, {"digest", false, {}, std::nullopt, ""}},
       "pelmora --config service.json key-revoke acme 3f2a…"},
      {"rls-install", "install row-level security for a PostgreSQL tenant role", {help},
       {{"role", false, {}, std::nullopt, "tenant role name, pelmora_ followed by lower-case letters, digits or _"}},
       "pelmora --config service.json rls-install pelmora_tenant"},
      {"client-config",
       "",
       {help,
        {{"--url"}, Action::Store, {}, "http://127.0.0.1:8825", "the proxy or hosted service the client goes through"},
        {{"--root"}, Action::Store, {}, std::nullopt,
         "for claude-desktop: the folder its MCP server may read (default: none, no file tools)"}},
       {{"client", false, {"codex", "claude-code", "claude-desktop", "chatgpt"}, std::nullopt, ""}},
       "pelmora client-config --url http://127.0.0.1:8825 codex"},
      {"compress", "", {help}, {{"file", true, {}, "-", ""}}, "pelmora compress build.log"},
      {"rotate-key", "re-seal every stored row under the new storage key read from standard input",
       {help, {{"--maintenance"}, Action::Flag, {}, std::nullopt, "all gateway workers are stopped"}},
       {},
       "pelmora --config service.json rotate-key --maintenance < new.key"},
      {"erase-tenant", "delete a tenant's stored content and disable it",
       {help, {{"--maintenance"}, Action::Flag, {}, std::nullopt, "the tenant's traffic is stopped"}},
       {{"tenant", false, {}, std::nullopt, ""}},
       "pelmora --config service.json erase-tenant --maintenance acme"},
      {"audit-export", "print the audit trail as a hash chain",
       {help, {{"--tenant"}, Action::Store, {}, std::nullopt, "only this tenant's events"}},
       {},
       "pelmora --config service.json audit-export --tenant acme > audit.jsonl"},
      {"audit-verify", "check an exported audit chain", {help},
       {{"file", true, {}, "-", "the export, - for standard input"}},
       "pelmora audit-verify audit.jsonl"},
      {"backup", "copy the SQLite database into a new file", {help}, {{"path", false, {}, std::nullopt, ""}},
       "pelmora --config service.json backup pelmora-backup.sqlite"},
  };
  return spec;
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "pelmora";
  const std::string& name = args.front();
  std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

int write_exit(const ParseExit& exit, std::ostream& out, std::ostream& err) {
  out << to_os_bytes(exit.out);
  err << to_os_bytes(exit.err);
  return exit.status;
}

int not_available(std::ostream& err, const std::string& prog, const std::string& what) {
  err << to_os_bytes(prog) << ": " << what << " is not available in this build\n";
  return 2;
}

// At most kMaxEvidenceChars characters of standard input, as raw bytes.
// Reports whether the limit was reached before the input ended.
std::string read_input(std::istream& in, bool& limit_reached) {
  std::string bytes;
  std::size_t chars = 0;
  limit_reached = false;
  while (chars < kMaxEvidenceChars) {
    // Each byte holds at most one character, so this never reads past the
    // limit by more than the rest of the last character.
    std::size_t want = kMaxEvidenceChars - chars;
    std::size_t old = bytes.size();
    bytes.resize(old + want);
    in.read(bytes.data() + old, static_cast<std::streamsize>(want));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    bytes.resize(old + got);
    for (std::size_t i = old; i < bytes.size(); ++i) {
      if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) ++chars;
    }
    // A failed read is not the end of the input: a directory or a closed
    // descriptor on standard input is an error, never an empty text.
    if (in.bad()) throw core::IoFailure("cannot read standard input");
    if (got < want) return bytes;
  }
  limit_reached = true;
  return bytes;
}

// A file read as text: carriage return-line feed pairs and lone carriage
// returns become line feeds.
std::string translate_newlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

int compress(const ParsedArgs& parsed, const Parser& parser, std::istream& in, std::ostream& out,
             std::ostream& err) {
  const std::string file = parsed.get("file").value_or("-");
  std::string text;
  if (file == "-") {
    bool limit_reached = false;
    std::string bytes = read_input(in, limit_reached);
    // Whatever the bytes, a thousand thousand and one characters never fit.
    if (limit_reached) return write_exit(parser.error("Evidence exceeds 1 MB"), out, err);
    auto decoded = core::text::decode_utf8(bytes);
    if (!decoded) throw core::InvalidValue("standard input is not valid UTF-8");
    text = std::move(*decoded);
  } else {
    const std::string path = to_os_bytes(file);
    // A regular file too large to pass is refused as oversized evidence;
    // anything else past the bound (a device, a FIFO) cannot be read.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(path, ignored) &&
        std::filesystem::file_size(path, ignored) > kMaxEvidenceFileBytes) {
      return write_exit(parser.error("Evidence exceeds 1 MB"), out, err);
    }
    auto decoded = core::text::decode_utf8(core::read_file(path, kMaxEvidenceFileBytes));
    if (!decoded) throw core::InvalidValue("cannot read " + file + ": not valid UTF-8");
    text = translate_newlines(*decoded);
  }
  if (text.size() > kMaxEvidenceBytes) return write_exit(parser.error("Evidence exceeds 1 MB"), out, err);
  standalone::codec::Encoded encoded = standalone::codec::encode_text(text);
  out << to_os_bytes(encoded.text);
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const std::function<void()>& start, const Entry& serve) {
  const std::string prog = program_name(args);
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());

  // These words are seen before any option parsing, and only first.
  if (!rest.empty() && rest[0] == "eval-gate") {
    return eval_gate::main(prog, std::vector<std::string>(rest.begin() + 1, rest.end()), out, err);
  }
  // serve: the proxy's own command line on what follows the word.
  if (!rest.empty() && rest[0] == "serve") {
    if (!serve) return not_available(err, prog, "serve");
    std::vector<std::string> proxy_args{to_os_bytes(args.empty() ? "pelmora" : args.front())};
    for (std::size_t i = 1; i < rest.size(); ++i) proxy_args.push_back(to_os_bytes(rest[i]));
    out.flush();
    err.flush();
    return serve(proxy_args, out, err);
  }
  // The claude-desktop configuration starts this program as its MCP server.
  if (rest.size() >= 2 && rest[0] == "-m" && rest[1] == "brindlecoast.service.mcp") {
    if (start) start();
    out.flush();
    err.flush();
    return mcp::main("pelmora-mcp", std::vector<std::string>(rest.begin() + 2, rest.end()), out, err);
  }
  // The MCP client entry that pelmora-setup installs starts the relay.
  if (rest.size() >= 2 && rest[0] == "-m" && rest[1] == "brindlecoast.service.relay") {
    out.flush();
    err.flush();
    return relay::main("pelmora-relay", std::vector<std::string>(rest.begin() + 2, rest.end()),
                       std::getenv("PELMORA_API_KEY"), out, err);
  }

  Parser parser(operator_spec(prog));
  auto outcome = parser.parse(rest);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return write_exit(*exit, out, err);
  const ParsedArgs& parsed = std::get<ParsedArgs>(outcome);

  try {
    if (start) start();
    if (parsed.command == "client-config") {
      out << to_os_bytes(client_config(*parsed.get("client"), *parsed.get("url"), parsed.get("root")));
      return 0;
    }
    if (parsed.command == "compress") return compress(parsed, parser, in, out, err);
    if (parsed.command == "audit-verify") {
      audit_verify(parsed, in, out);
      return 0;
    }
    if (is_store_command(parsed.command)) {
      run_store_command(parsed, in, out);
      return 0;
    }
    return not_available(err, prog, parsed.command);
  } catch (const std::exception& failure) {
    err << to_os_bytes(prog) << ": " << to_os_bytes(failure.what()) << "\n";
    return 1;
  }
}

int main(int argc, char** argv, const Entry& serve) {
  // Unsynchronised, standard input reports a failed read (a directory, a
  // closed descriptor) as an error instead of an early end.
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(core::text::decode_utf8_surrogateescape(argv[i]));
  // Help and the version need no tokenizer, so the runtime starts only
  // once a command is to run.
  int status = run(args, std::cin, std::cout, std::cerr, [] { optimizer::runtime::Runtime::start(); }, serve);
  std::cout.flush();
  return status;
}

}  // namespace brindlecoast::service::cli
