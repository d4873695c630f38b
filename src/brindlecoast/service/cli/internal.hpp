#pragma once
// Helpers shared by the files of the operator command line.

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cli_parser.hpp"

namespace brindlecoast::service::cli {

// The indented form of printed records: two spaces per level, non-ASCII
// escaped, members in insertion order.
std::string indented_json(const core::Json& value);

// A text as bytes for the operating system and the terminal: lone surrogates
// U+DC80..U+DCFF (bytes that arrived undecodable) become those bytes again;
// other lone surrogates become U+FFFD.
std::string to_os_bytes(std::string_view text);

// The commands that open the tenant store: init-db, doctor, prune,
// tenant-create, key-create, key-revoke, rls-install, and the maintenance
// commands rotate-key, erase-tenant, audit-export, backup.
bool is_store_command(std::string_view command);

// Loads the configuration, opens the store (creating its schema for init-db
// and for an in-memory database outside hosted mode), runs the command and
// prints its record, closing the store however it ends. rotate-key reads the
// new key from `in`. Failures propagate.
void run_store_command(const ParsedArgs& parsed, std::istream& in, std::ostream& out);

// audit-verify: reads an exported audit chain from the file (or `in` for
// "-") and prints true, or fails with the first fault.
void audit_verify(const ParsedArgs& parsed, std::istream& in, std::ostream& out);

}  // namespace brindlecoast::service::cli
