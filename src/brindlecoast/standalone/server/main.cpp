// The proxy's command line: options, configuration overrides, the loopback
// rule, then the application under the HTTP server until a signal stops it.

#include <unistd.h>

#include <iostream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/tokenizer.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "brindlecoast/standalone/server/idle_release.hpp"
#include "brindlecoast/standalone/server/main.hpp"

namespace brindlecoast::standalone::server {

namespace {

using service::cli::OptionSpec;
using service::cli::ParseExit;
using service::cli::ParsedArgs;
using service::cli::Parser;
using service::cli::ParserSpec;

// The event loop's pool, which runs the store's calls and the optimizer's.
constexpr std::size_t kWorkerThreads = 8;
// On a PostgreSQL store a worker spends most of a call waiting for the
// server's replies, so more of them keep more calls in flight: with eight,
// 64 clients queued for a worker, each request's round trips in series
// behind those of the seven before it. The store keeps a pooled connection
// for each (Kernel's pool size). Four processes on one server then hold at
// most about a hundred connections, the server's default limit.
constexpr std::size_t kPostgresWorkerThreads = 24;

constexpr std::string_view kLoopbackRefusal =
    "Configure hosted authentication or PELMORA_PROXY_TOKEN before binding beyond loopback";

ParserSpec proxy_spec(std::string prog) {
  using Action = OptionSpec::Action;
  ParserSpec spec;
  spec.prog = std::move(prog);
  spec.description = "Independent Pelmora gateway";
  spec.options = {
      {{"-h", "--help"}, Action::Help, {}, std::nullopt, "show this help message and exit"},
      {{"--config"}, Action::Store, {}, std::nullopt, "the JSON configuration file (default: none, the built-in settings)"},
      {{"--host"}, Action::Store, {}, "127.0.0.1", "the address to listen on"},
      {{"--port"}, Action::Store, {}, "8825", "the port to listen on"},
      {{"--openai-url"}, Action::Store, {}, std::nullopt,
       "OpenAI's API (default: the configuration's openai_url, https://api.openai.com)"},
      {{"--anthropic-url"}, Action::Store, {}, std::nullopt,
       "Anthropic's API (default: the configuration's anthropic_url, https://api.anthropic.com)"},
      {{"--codex-url"}, Action::Store, {}, std::nullopt,
       "the ChatGPT back end Codex signs in to (default: the configuration's codex_url, "
       "https://chatgpt.com/backend-api/codex)"},
      {{"--passthrough"}, Action::Flag, {}, std::nullopt, "forward every request unoptimized"},
      {{"--max-retries"}, Action::Store, {"0", "1", "2", "3"}, std::nullopt,
       "how often a request the provider answered with a retryable status is tried again (default: the "
       "configuration's max_retries, 0)"},
      {{"--max-inflight"}, Action::Store, {}, std::nullopt,
       "provider calls the whole process makes at once (default: the configuration's max_inflight, 32); each "
       "tenant's policy has a limit of its own, 8 by default"},
  };
  // Under the operator command the proxy's words follow its own: `serve`.
  spec.example = spec.prog == "pelmora" ? "pelmora serve --config service.json --port 8825"
                                        : spec.prog + " --config proxy.json --port 8825";
  return spec;
}

// Python's int() of an option value: optional sign, digits, surrounding
// white space.
std::optional<std::int64_t> integer_of(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string digits = text.substr(begin, end - begin);
  std::size_t start = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
  if (digits.size() == start || digits.size() - start > 18) return std::nullopt;
  for (std::size_t i = start; i < digits.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return std::nullopt;
  }
  return std::stoll(digits);
}

int finish(const ParseExit& exit, std::ostream& out, std::ostream& err) {
  out << exit.out << std::flush;
  err << exit.err << std::flush;
  return exit.status;
}

}  // namespace

std::string describe_store(std::string_view database_url) {
  const std::size_t colon = database_url.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? database_url : database_url.substr(0, colon);
  if (scheme.starts_with("sqlite")) {
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : database_url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (rest.starts_with("/")) rest.remove_prefix(1);
    if (rest.empty() || rest == ":memory:") return "sqlite in memory";
    return "sqlite " + std::string(rest);
  }
  // A server URL: the kind from the scheme (without a driver suffix), the
  // host, port and database name; nothing before the last "@" and nothing
  // after "?".
  std::string kind(scheme.substr(0, scheme.find('+')));
  if (kind.empty()) kind = "database";
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : database_url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string where = std::string(authority) + std::string(path);
  return where.empty() ? kind : kind + " " + where;
}

std::string listening_line(std::string_view host, std::uint16_t port, std::string_view store, bool optimizing,
                           bool durable_state) {
  const bool literal_v6 = host.find(':') != std::string_view::npos;
  std::string address = literal_v6 ? "[" + std::string(host) + "]" : std::string(host);
  return "pelmora: listening on http://" + address + ":" + std::to_string(port) + " (store " + std::string(store) +
         ", " + (optimizing ? "optimizing" : "passthrough") + ", durable state " + (durable_state ? "on" : "off") +
         ")";
}

int main(const std::vector<std::string>& args) { return main(args, std::cout, std::cerr); }

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string prog = args.empty() ? "pelmora-proxy" : args.front();
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  const Parser parser(proxy_spec(prog));
  auto outcome = parser.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return finish(*exit, out, err);
  const ParsedArgs& parsed = std::get<ParsedArgs>(outcome);
  std::optional<std::int64_t> port = integer_of(*parsed.get("port"));
  if (!port) return finish(parser.error("argument --port: invalid int value: '" + *parsed.get("port") + "'"), out, err);
  std::optional<std::int64_t> max_inflight;
  if (const auto& given = parsed.get("max_inflight")) {
    max_inflight = integer_of(*given);
    if (!max_inflight) return finish(parser.error("argument --max-inflight: invalid int value: '" + *given + "'"), out, err);
  }
  if (*port < 0 || *port > 65535) {
    err << prog << ": port must be 0-65535\n";
    return 1;
  }

  std::unique_ptr<Application> app;
  const std::string host = *parsed.get("host");
  try {
    config::Config config = config::Config::load(parsed.get("config").value_or(""));
    if (const auto& url = parsed.get("openai_url")) config.openai_url = *url;
    if (const auto& url = parsed.get("anthropic_url")) config.anthropic_url = *url;
    if (const auto& url = parsed.get("codex_url")) config.codex_url = *url;
    if (const auto& retries = parsed.get("max_retries")) config.max_retries = std::stoll(*retries);
    if (max_inflight) config.max_inflight = *max_inflight;
    if (parsed.get("passthrough")) config.optimize = false;
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    const bool protected_by_token = config.proxy_token.is_string() && !config.proxy_token.as_string().empty();
    if (!loopback && !(config.hosted.is_bool() && config.hosted.as_bool()) && !protected_by_token) {
      return finish(parser.error(std::string(kLoopbackRefusal)), out, err);
    }
    config.validate();
    app = create_app(config);
  } catch (const std::exception& failure) {
    err << prog << ": " << failure.what() << "\n" << std::flush;
    return 1;
  }

  Application* application = app.get();
  storage::Store* database = &application->context().store();
  const std::size_t workers =
      database != nullptr && database->engine().dialect() == service::sql::Dialect::PostgreSQL ? kPostgresWorkerThreads
                                                                                                : kWorkerThreads;
  net::EventLoop loop(workers);
  net::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(*port);
  options.graceful_timeout = std::chrono::seconds(30);
  options.startup = [application]() { return application->startup(); };
  options.shutdown = [application]() { return application->shutdown(); };
  // Fallen idle, the proxy gives back what the load made it hold: the
  // store's connections (an SQLite store's writer and the readers beside
  // it, a PostgreSQL store's pool, opened again by the next requests) and
  // the allocator's free memory, its worker threads' heaps included.
  IdleRelease::Options release_options;
  release_options.workers = workers;
  release_options.long_workers = net::kLongWorkers;
  release_options.release_store = [application] {
    storage::Store* db = &application->context().store();
    if (db != nullptr) db->release_connections();
  };
  // Each worker's tokenizer tables: 4.6 MB on every worker that has counted
  // a long body, refilled by the next requests.
  release_options.release_thread = [] { service::tokenizer::release_thread_tables(); };
  IdleRelease idle_release(loop.executor(), std::move(release_options));
  options.on_drain = [application, &idle_release] {
    idle_release.stop();
    application->drain();
  };
  options.on_idle = [&idle_release] { idle_release.start(); };
  options.log = &err;
  // The two lines a person starting the proxy by hand sees: where it
  // listens and with what, and that a stop has finished draining.
  const std::string store = describe_store(application->context().settings().database_url.reveal());
  const bool optimizing = application->context().settings().optimize;
  const bool durable_state = application->context().settings().durable_state_enabled;
  options.on_listening = [&err, host, store, optimizing, durable_state](std::uint16_t bound) {
    err << listening_line(host, bound, store, optimizing, durable_state) << "\n" << std::flush;
  };
  net::Server server(loop, application->handler(), options);
  try {
    const int status = server.run();
    if (status == 0) err << "pelmora: drained and stopped\n" << std::flush;
    return status;
  } catch (const std::exception& failure) {
    err << "ERROR:    " << failure.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace brindlecoast::standalone::server
