#pragma once
// Trusted first-party optimizer process. JSON only; never loads client
// plugins.
//
// A long-lived child of the worker pool that runs the router for it over its
// standard input and output: one JSON object per line each way, strictly one
// request at a time. It caps its own address space, optionally loads the
// native accelerator, warms the tokenizer, announces itself with the ready
// frame and then answers every request frame with exactly one reply frame
// (or the error reply) until its input ends.
//
// Frames (both directions): one JSON object on one line, all ASCII (every
// character outside space..tilde as a \u escape with lower-case hex, pairs
// above U+FFFF; the short escapes for quote, backslash, \n \r \t \b \f), no
// spaces, terminated by a single line feed, at most MAX_FRAME bytes including
// the line feed. Non-finite numbers are written as NaN/Infinity and read back.
//   ready:   {"ready":true}
//   request: {"text":...,"options":{...}}  (options: at most the six names)
//   reply:   {"packed":...,"kind":...|null,"decision":{...}}
//   error:   {"error":"optimization_failed"}

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::worker {

inline constexpr std::size_t MAX_FRAME = 8'000'000;
// Largest request text, in UTF-8 bytes.
inline constexpr std::size_t INPUT_LIMIT = 1'000'000;
inline constexpr std::string_view READY_FRAME = "{\"ready\":true}\n";
inline constexpr std::string_view ERROR_FRAME = "{\"error\":\"optimization_failed\"}\n";
inline constexpr std::int64_t DEFAULT_MEMORY_MB = 1024;
inline constexpr std::int64_t MIN_MEMORY_MB = 256;
inline constexpr std::int64_t MAX_MEMORY_MB = 8192;

// The option names a request may carry, and nothing else.
inline constexpr std::string_view OPTION_NAMES[] = {"fidelity",  "budget_ms", "protected_values",
                                                    "disabled",  "max_bytes", "tuning"};

// A value in the frame form, followed by the line feed.
std::string frame(const core::Json& value);

// Lowers RLIMIT_AS (soft and hard alike, so it can never be raised again) to
// memory_mb MiB, or to the current hard limit when that is lower. Throws
// InvalidValue "invalid worker memory budget" unless memory_mb is an integer
// (not a boolean) from 256 to 8192; IoFailure when the limit cannot be set.
// In an AddressSanitizer or ThreadSanitizer build the address space the
// sanitizer has already reserved for its shadow memory (terabytes, never
// backed) is added to the budget, since no allocation could succeed under a
// cap below it.
bool configure_memory_limit(const core::Json& memory_mb);

// The limit configure_memory_limit sets: the budget, or the hard limit when
// that is lower (RLIM_INFINITY counts as no limit).
std::uint64_t address_space_limit(std::uint64_t budget_bytes, std::uint64_t hard_limit);

// The reply frame for one request line (its line feed, if any, included):
// the reply, or the error reply for input the worker refuses and for
// refusals of the router. Failures of other kinds (memory exhaustion, a
// broken invariant) propagate; the worker then ends without a reply.
std::string respond(std::string_view line);

// The worker's entry. `arguments` are the options after the mode switch:
// --memory-mb N, --native-library PATH, --native-sha256 HEX (each also as
// --name=value). Reads standard input until it ends (result 0) or a line
// exceeds MAX_FRAME (result 2, nothing more is read or written). A malformed
// command line gives a usage line on standard error and 2; a refused memory
// budget or a native library that does not load gives a message and 1,
// before the ready frame.
int main(const std::vector<std::string>& arguments);

}  // namespace brindlecoast::service::optimizer::worker
