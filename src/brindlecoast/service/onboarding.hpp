#pragma once
// pelmora-setup: registers the stdio relay as the MCP server "pelmora" in an
// MCP client's JSON configuration file, reviewably, atomically and
// reversibly:
// - preview computes the whole new file (and shows the old) and writes
//   nothing;
// - install writes a rollback manifest first, then the new file, each
//   through a private temporary file flushed to disk and renamed into place,
//   and only while the file still has the bytes the preview saw;
// - rollback puts the old bytes back (or removes a file that did not exist)
//   only while the file still has exactly the bytes the install wrote.
// The entry holds no key: the relay reads its key file, or its environment,
// when it starts. The program names itself as the entry's command, and runs
// the relay when its first two arguments are "-m brindlecoast.service.relay".

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::onboarding {

inline constexpr std::size_t kMaxConfig = 1000000;
inline constexpr std::string_view kSchema = "pelmora.install.v1";
inline constexpr std::string_view kScope = "invoked MCP tools only";

// 64 lowercase hexadecimal digits of the SHA-256 of `raw`.
std::string checksum(std::string_view raw);

// The install plan for `path` (members: schema, path, before_sha256,
// before_exists, before, after, scope, secrets_embedded). `command` is the
// entry's executable (by default this program's own); `key_file`, when
// given and not empty, is made absolute with links resolved. Reads the
// file, writes nothing. Refusals are core::InvalidValue with their message.
core::Json preview(const std::filesystem::path& path, std::string_view url,
                   const std::optional<std::string>& command = std::nullopt,
                   const std::optional<std::string>& key_file = std::nullopt);

// Writes the manifest, then the plan's `after`; {"installed", "rollback_manifest", "scope"}.
core::Json install(const core::Json& plan);

// Restores the configuration the manifest names; {"restored"}.
core::Json rollback(const std::filesystem::path& manifest);

// Replaces `path` with `raw` in one rename: a private temporary file beside
// it (created exclusively, mode 0600), written, flushed and synced; the
// folder synced after the rename. The temporary file never outlives a
// failure. The file always ends with mode 0600.
void atomic_write(const std::filesystem::path& path, std::string_view raw);

// The command line; the exit status (1 for a refusal, 2 for a usage error).
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brindlecoast::service::onboarding
