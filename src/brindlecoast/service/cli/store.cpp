// The store commands of the operator command line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iterator>
#include <ostream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cli/internal.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/rls.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/service/version.hpp"

namespace brindlecoast::service::cli {

namespace {

// Compared as exact text, both to decide on schema creation and for doctor's database_ephemeral
// member.
constexpr std::string_view kEphemeralDatabase = "sqlite:///:memory:";

// Whether the other context-optimisation product's package sits where this
// program loads its own pieces from: beside the executable or in its lib
// folder.
bool tallowby_installed() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  // For /opt/p/bin/pelmora this looks in /opt/p/bin and /opt/p/lib. The error-code form of exists
  // turns a failed lookup into "not found" instead of an exception, so it cannot stop doctor from
  // printing its record.
  for (const std::filesystem::path& folder : {self.parent_path(), self.parent_path().parent_path() / "lib"}) {
    for (const char* name : {"tallowby", "libtallowby.so"}) {
      if (std::filesystem::exists(folder / name, error)) return true;
    }
  }
  return false;
}

// The path is turned back into its original bytes to open the file, while the error message keeps
// the text form, which run converts when it prints the failure.
core::Json read_policy(const std::string& path) {
  std::optional<std::string> text = core::text::decode_utf8(core::read_file(to_os_bytes(path)));
  if (!text) throw core::InvalidValue("cannot read " + path + ": not valid UTF-8");
  return core::loads(*text);
}

void print(std::ostream& out, const core::JsonObject& record) {
  out << to_os_bytes(indented_json(core::Json(record))) << "\n";
}

// The new storage key: the first line of standard input, without its line
// end and surrounding blanks; never taken from the command line, where other
// users of the machine could read it. A key is 44 characters, so a few
// hundred bytes are plenty.
std::string read_key(std::istream& in) {
  // One byte more than the limit is requested, so that oversized input shows up as 513 bytes. The
  // limit covers everything read, not just the first line: a short key followed by 600 bytes of
  // other lines is refused too.
  constexpr std::size_t kMaxKeyBytes = 512;
  std::string key(kMaxKeyBytes + 1, '\0');
  in.read(key.data(), static_cast<std::streamsize>(key.size()));
  // Input shorter than the buffer sets the fail and end flags as a matter of course, so only bad()
  // marks a real read error; gcount() then gives the true length.
  if (in.bad()) throw core::IoFailure("cannot read standard input");
  key.resize(static_cast<std::size_t>(in.gcount()));
  if (key.size() > kMaxKeyBytes) throw core::InvalidValue("Invalid key rotation");
  // For " abc \r\nxyz" the cut leaves " abc ", first is 1 and last is 3, and the result is "abc".
  // A blank first line gives an empty key, which is passed on to rotate_key.
  const std::size_t end = key.find_first_of("\r\n");
  if (end != std::string::npos) key.resize(end);
  const std::size_t first = key.find_first_not_of(" \t");
  const std::size_t last = key.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
}

}  // namespace

// An export of millions of events fits; a file past this is no export.
constexpr std::size_t kMaxExportBytes = std::size_t{1} << 34;

void audit_verify(const ParsedArgs& parsed, std::istream& in, std::ostream& out) {
  const std::string file = parsed.get("file").value_or("-");
  std::string bytes;
  if (file == "-") {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw core::IoFailure("cannot read standard input");
  } else {
    bytes = core::read_file(to_os_bytes(file), kMaxExportBytes);
  }
  // Decoding comes before parsing, so bad bytes are reported as an encoding problem that names the
  // input, not as a JSON error.
  std::optional<std::string> text = core::text::decode_utf8(bytes);
  if (!text) throw core::InvalidValue("cannot read " + file + ": not valid UTF-8");
  const bool verified = operations::verify_audit(core::loads(*text));
  out << (verified ? "true" : "false") << "\n";
}

// Keep this list in step with the branches of run_store_command. A name listed here without a
// branch there would open the store, print nothing and still exit with 0; a branch without its
// name here is never reached, because run reports the command as not available. audit-verify is
// left out because it needs no store.
bool is_store_command(std::string_view command) {
  static constexpr std::string_view kCommands[] = {
      "init-db",     "doctor",     "prune",        "tenant-create", "key-create", "key-revoke",
      "rls-install", "rotate-key", "erase-tenant", "audit-export",  "backup"};
  return std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

void run_store_command(const ParsedArgs& parsed, std::istream& in, std::ostream& out) {
  const config::Settings settings =
      config::Config::load(to_os_bytes(parsed.get("config").value_or(""))).settings();
  const std::string& database_url = settings.database_url.reveal();
  const std::string& command = parsed.command;
  // An in-memory SQLite database starts out empty in every process, so without this no command
  // could find its tables. In hosted mode, and for other databases, only init-db asks for the
  // schema.
  const bool initialize = command == "init-db" || (!settings.hosted && database_url == kEphemeralDatabase);
  storage::Store store(database_url, settings.encryption_key.reveal(), initialize, "",
                       brindlecoast::service::storage_modules());
  // The store of the commands runs as the login role; the service's runs
  // its tenant transactions under the configured tenant role, which must
  // then be installed before the database is ready for it.
  const auto readiness = [&](std::string_view member) {
    const bool ready = store.ready();
    const std::optional<std::string> step = store.missing_step(settings.postgres_tenant_role);
    // Both conditions must hold: a store that reports ready but still lacks a step yields false,
    // with the step added as missing_step. The caller picks the member name, so that init-db and
    // doctor share one check.
    core::JsonObject record{{std::string(member), ready && !step}};
    if (step) record.set("missing_step", *step);
    return record;
  };
  if (command == "init-db") {
    print(out, readiness("schema_ready"));
  } else if (command == "tenant-create") {
    // Stays a default-constructed Json when --policy is not given; create_tenant then receives
    // that.
    core::Json policy;
    if (const auto& path = parsed.get("policy")) policy = read_policy(*path);
    // The subscription can be dereferenced without a check because operator_spec gives it the
    // default "active"; the label of key-create likewise defaults to "client".
    print(out, store.create_tenant(*parsed.get("tenant"), policy, *parsed.get("subscription")));
  } else if (command == "key-create") {
    print(out, store.create_key(*parsed.get("tenant"), core::Json(*parsed.get("label"))).to_json());
  } else if (command == "key-revoke") {
    print(out, core::JsonObject{{"revoked", store.revoke_key(*parsed.get("tenant"), *parsed.get("digest"))}});
  } else if (command == "prune") {
    std::int64_t purged = store.purge(static_cast<double>(settings.retention_days.count()));
    // Four times the timeout, but no less than 3600: a timeout of 600 gives 2400 and is raised to
    // 3600, while 1200 gives 4800. The floor keeps a short timeout from releasing recent
    // reservations.
    std::int64_t released = store.stale_requests(std::max(4 * settings.timeout.count(), 3600.0));
    print(out, core::JsonObject{{"usage_records_purged", purged}, {"stale_reservations_released", released}});
  } else if (command == "rls-install") {
    print(out, rls::install(store, core::Json(*parsed.get("role"))));
  } else if (command == "rotate-key") {
    // The flag carries no value to examine; being present is what makes it true.
    const bool maintenance = parsed.get("maintenance").has_value();
    // Refused before the key is read: nothing waits on standard input.
    if (!maintenance) operations::rotate_key(store, "", false);
    print(out, operations::rotate_key(store, read_key(in), true).as_object());
  } else if (command == "erase-tenant") {
    // The flag's presence is handed on as a boolean rather than judged here, so the decision about
    // a missing --maintenance belongs to erase_tenant_content.
    print(out, operations::erase_tenant_content(store, *parsed.get("tenant"), parsed.get("maintenance").has_value())
                   .as_object());
  } else if (command == "audit-export") {
    const std::optional<std::string>& tenant = parsed.get("tenant");
    // An absent --tenant must stay absent: it means the events of all tenants, which an empty name
    // would not express. The view points into tenant, which outlives the call.
    print(out, operations::audit_export(store, tenant ? std::optional<std::string_view>(*tenant) : std::nullopt)
                   .as_object());
  } else if (command == "backup") {
    print(out, operations::backup_sqlite(store, to_os_bytes(*parsed.get("path"))).as_object());
  } else if (command == "doctor") {
    // Computed first because its two members end up in different places: the flag near the top of
    // the record, the missing step at its end.
    const core::JsonObject ready = readiness("database_ready");
    // Secrets are reported only as set or not set; neither the encryption key nor the webhook
    // secret is itself put into this printed record. The same goes for the issuer and the price
    // table, which appear as a flag and a count.
    core::JsonObject record{
        {"version", std::string(VERSION)},
        {"database_ready", ready.at("database_ready")},
        {"hosted", settings.hosted},
        {"database_ephemeral", database_url == kEphemeralDatabase},
        {"durable_state_enabled", settings.durable_state_enabled},
        {"postgresql", !store.sqlite()},
        {"memory_encryption_configured", !settings.encryption_key.empty()},
        {"oidc_configured", !settings.oidc_issuer.text.empty()},
        {"subscription_webhooks_configured", !settings.stripe_webhook_secret.empty()},
        {"mcp_enabled", settings.mcp_enabled},
        {"configured_price_models", static_cast<long long>(settings.prices.size())},
        {"tallowby_installed", tallowby_installed()},
    };
    // Members print in insertion order, so this one comes last, and it is left out entirely when
    // no step is missing.
    if (const core::Json* step = ready.find("missing_step")) record.set("missing_step", *step);
    print(out, record);
  }
}

}  // namespace brindlecoast::service::cli
