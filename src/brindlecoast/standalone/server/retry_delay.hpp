#pragma once
// How long the proxy waits before it sends a request upstream again after an
// attempt it retries: the provider's own "retry-after" hint when it carries a
// usable one, else an exponential backoff, bounded to 0..30 seconds.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlecoast/core/clock.hpp"

namespace brindlecoast::standalone::server {

inline constexpr double kRetryCap = 30.0;
inline constexpr double kRetryBase = 0.25;

// The delay in seconds, always within 0 and 30. `retry_after` is the value of
// the reply's "retry-after" header (looked up case-insensitively by the
// caller; absent counts as empty); `attempt` the index of the attempt that
// failed, from 0. The value is read as a number the way Python's float()
// reads it (core::pychars::to_float; "inf" counts, "nan" does not) or as an RFC 5322 date that names its zone (a name such as GMT or EST, or
// an offset like +0200; "-0000" names none). Anything else, "nan" and a date
// that cannot be represented give the backoff 0.25 × 2^attempt. A date is
// read against `clock`'s wall reading.
double retry_delay(std::optional<std::string_view> retry_after, std::int64_t attempt,
                   const core::Clock& clock = core::system_clock());

// The instant an RFC 5322 date names, in seconds since the epoch; nothing
// when the text is no such date, names no zone (or "-0000"), or the date does
// not exist. Follows the lenient reading of mail software: the day name is
// optional, the RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT" is accepted,
// two-digit years are 1969..2068, and "." may separate the time's parts.
std::optional<double> http_date(std::string_view text);

}  // namespace brindlecoast::standalone::server
