#pragma once
// behaviour-dump: a digest of everything the proxy and its engine show the
// outside world, over the recorded agent conversations (tests/data/agents/)
// and the benchmarks' agent bodies (bench/agent_bodies.hpp). A change of the
// code's shape that keeps every behaviour keeps the dump byte for byte; see
// docs/behaviour-dump.md for what it covers and what it leaves out.
//
// The work is cut into units (one engine over one conversation under one
// fidelity, one proxy over one conversation in one mode, the plain routes);
// units run on several threads, each gives its observations in a fixed
// order, and the program prints the units in a fixed order, so the output
// does not depend on which unit finished first. Test-only: built with the
// tests, never installed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/service/sql/value.hpp"

namespace behaviour_dump {

// One observed output: a name ("engine/corpus/claude/cat_json/byte_exact/001/body")
// and its canonical bytes. Names are paths of printable ASCII without spaces;
// no name is a folder of another.
struct Entry {
  std::string name;
  std::string bytes;
};

// A unit's observations, in the order the unit made them.
class Observations {
 public:
  explicit Observations(std::string prefix) : prefix_(std::move(prefix)) {}
  // `name` is relative to the unit's prefix.
  void add(std::string_view name, std::string bytes);
  // A failure of the run itself, not a behaviour (a request that never
  // settled, a corpus that does not load): recorded as "<name>/failure",
  // and the program ends with status 1.
  void fail(std::string_view name, std::string message);
  bool failed() const noexcept { return failed_; }
  std::vector<Entry>& entries() { return entries_; }

 private:
  std::string prefix_;
  std::vector<Entry> entries_;
  bool failed_ = false;
};

struct Unit {
  std::string prefix;  // every name of the unit starts with it
  std::function<void(Observations&)> run;
};

// The units of each part, in their fixed order.
std::vector<Unit> engine_units();
std::vector<Unit> proxy_units();
std::vector<Unit> route_units();

// "001", "002", ...: the position of a request in its conversation.
std::string ordinal(std::size_t n);

// ---- Stable forms of values that differ from run to run -----------------------

// Texts to replace wherever they occur (request ids, the ports of this run)
// by names that do not depend on the run. Longer texts are replaced first,
// so that no replacement cuts another apart.
class Stable {
 public:
  void map(std::string text, std::string stable);
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> replacements_;
};

// A status counter that is seconds spent, by its name in the status route
// ("optimizer_seconds") or in the metrics text ("pelmora_optimizer_seconds").
bool is_time_counter(std::string_view name) noexcept;

// A random UUID in its 36-character form (8-4-4-4-12 hexadecimal digits).
bool is_uuid(std::string_view text) noexcept;

// Header lines "name: value\n" in their order, through `stable`; the Date
// header (the second the reply was made) is left out.
std::string header_lines(const std::vector<std::pair<std::string, std::string>>& headers, const Stable& stable);

// The rows of one table as text: one line per row, the rows sorted (the order
// the database hands them out in is no behaviour), each row a JSON object of
// its columns by name. Left out or replaced, because they differ from run to
// run:
//   - floating values: by the schema's conventions every DOUBLE column is a
//     time (seconds since the epoch) or a duration;
//   - bytes: sealed records carry a fresh random nonce; their length (which
//     follows the length of what was sealed) stays, as "<N sealed bytes>";
//   - texts go through `stable`, and a text that is still a UUID (a record id
//     drawn at random) becomes "<uuid>".
std::string rows_text(const std::vector<brindlecoast::service::sql::Row>& rows, const Stable& stable);

// ---- Output ----------------------------------------------------------------------

// "<name>\t<sha256 of bytes>\n".
std::string line_of(const Entry& entry);

// Writes each entry's bytes to `folder`/<name>, for reading what a differing
// digest stood for.
void write_raw(const std::string& folder, const std::vector<Entry>& entries);

}  // namespace behaviour_dump
