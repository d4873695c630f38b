#pragma once
// The running counts that admission and preflight read instead of counting
// request rows.
//
// Every request row weighs on admission through a handful of numbers: its
// pending flag, its accounted tokens in the rate window and, in each budget
// period, its spend and whether that spend is unknown. Those numbers are
// kept summed per tenant (pending rows) and per tenant and bucket of time
// (16-second, one-second, 1/32-second and 1/1024-second buckets with their
// rows and accounted tokens; hour and day buckets with their rows,
// unknown-spend rows and spend; the second and hour buckets also with the
// rows' saved tokens) by triggers on the requests table. A trigger runs
// inside the statement that changes the row, so every writer (admission,
// settlement, reconciliation, release, the purge, an operator's own SQL)
// keeps the tallies true in its own transaction, on SQLite and PostgreSQL
// alike, and they commit or roll back with the rows.
//
// Reading them:
// - pending rows: tenant_tallies.pending;
// - the rate window (started > now - 60): the 16-second buckets after the
//   one that holds now - 60, and that bucket's part after now - 60, from its
//   one-second buckets after the one that holds now - 60 or from the whole
//   bucket less those before it, whichever are fewer; and so on down through
//   the 1/32- and 1/1024-second buckets to the rows of the last one after
//   now - 60, counted one by one. About forty buckets and the rows of a
//   millisecond, however fast requests come (the rows of a whole second, at
//   a thousand requests a second, made admission's cost grow with the rate,
//   and the sixty one-second buckets with each a half of their thirty-two
//   smaller ones a minute into a steady load cost it some tens of
//   microseconds);
// - a budget period (started >= its start, a multiple of the bucket's
//   length): the hour buckets (hourly) or day buckets (daily, monthly: a
//   month starts at midnight) from its start on;
// - the saved tokens since a moment (today's savings, from local midnight,
//   which need not fall on a UTC hour: +05:30, +05:45): the hour buckets
//   after the hour that holds it, that hour's second buckets from the
//   moment on, and the rows of a fraction of a second before them counted
//   one by one (saved_since below).
// Pruning: the rate window's buckets (16 seconds and shorter) of a tenant
// that lie wholly before its window are dropped as it goes on admitting,
// once every 16 seconds, in the admission's transaction (SQLite) or a short
// one of its own after it (PostgreSQL): prune() below. tenant_tallies.pruned
// records the 16-second boundary below which they may be missing (NULL:
// none dropped yet), read in the same snapshot as the buckets; a window that
// reaches below it (the clock set back) counts its rows one by one instead.
// The hour and day buckets stay, and so do the second buckets of the hour
// after local midnight, which today's savings read. A later change of a row
// below the boundary may leave a partial bucket there again, read by no
// window, and dropped by the next pruning.
//
// A bucket's start is the largest multiple of its length at or below
// floor(started), or floor(started * n) for 1/n second (a product by a
// power of two, exact in floating point), so every selection is exactly
// the rows' own.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::tallies {

inline constexpr std::string_view TENANT_TALLIES = "tenant_tallies";
inline constexpr std::string_view REQUEST_TALLIES = "request_tallies";
// Which process admitted each pending request, and the leases of those
// processes (see Store::hold_lease).
inline constexpr std::string_view OWNERS = "request_owners";
inline constexpr std::string_view INSTANCES = "instances";

// Bucket lengths in seconds, as the span column holds them; a negative
// span -n is a bucket of 1/n second, whose start is floor(started * n).
inline constexpr std::int64_t kSixteenSeconds = 16;
inline constexpr std::int64_t kSecond = 1;
inline constexpr std::int64_t kThirtySecond = -32;
inline constexpr std::int64_t kMillisecond = -1024;
inline constexpr std::int64_t kHour = 3600;
inline constexpr std::int64_t kDay = 86400;

// Adds the tally and owner tables to `meta`.
void declare(sql::MetaData& meta);

// Creates the instances table when it is missing, and the triggers that
// keep the tallies, replacing those of an older code (idempotent).
void install(sql::Connection& c);

// Recomputes both tables from the request rows, inside the caller's
// transaction (which must keep other writers out: the migration's).
void rebuild(sql::Connection& c);

// Adds the 16-second buckets, summed from the one-second ones, to tallies
// kept before the rate window read them, inside the caller's transaction
// (the migration's).
void add_sixteen_seconds(sql::Connection& c);

// On PostgreSQL, gives the tables of the tallies and owners the grants and
// row policies that the requests table has, for a tenant role installed
// before they existed (transactions under it write them through the
// triggers). Nothing on SQLite.
void share_policies(sql::Connection& c);

// The exact sum of a tally column over the selected buckets, as a BIGINT;
// an error, as the sum of the rows would be, when it leaves 64 bits.
std::string sum(sql::Dialect dialect, std::string_view column);

// floor(x) as an integer, for a finite x within 64 bits.
std::int64_t floor_second(double x);

// The start of the bucket of `span` seconds (span > 0) that holds `second`:
// the largest multiple of `span` at or below it.
std::int64_t span_start(std::int64_t second, std::int64_t span);

// The start of the bucket of 1/n second that holds x (n = -span of a
// negative span): floor(x * n).
std::int64_t floor_fraction(double x, std::int64_t span);

// The lowest second a rate window that starts (exclusively) at `since`
// reads buckets from: the start of the 16-second bucket that holds it. The
// buckets are whole for the window while tenant_tallies.pruned is at or
// below it.
std::int64_t window_floor(double since);

// The boundary up to which prune() at `now` drops buckets: a 16-second
// boundary 16 seconds before the floor of the window at `now`, so that a
// clock a little behind still finds its buckets.
std::int64_t prune_horizon(double now);

// Drops the tenant's rate buckets before prune_horizon(now), but for the
// second buckets of the hour after local midnight (of the day 16 seconds
// before `now`), and records the boundary, inside the caller's transaction.
// One 16-second run of buckets at a time under a steady load.
void prune(sql::Connection& c, std::string_view tenant, double now);

// The store module version from which the second and hour buckets hold
// the saved tokens.
inline constexpr int SAVED_VERSION = 6;

// A query of the rows and the saved tokens of tenant ?1 that started at or
// after ?2, from the buckets (?3 the end of the hour that holds ?2, as
// hour_end() gives it; ?4 the end of its second, second_end()) and the
// rows of that second. SQLite's form, as the desktop reads its database.
// Its columns: COUNT(*) and COALESCE(SUM(local_saved_tokens), 0) of those
// rows, the saved tokens exact as long as no sum leaves 64 bits, and the
// store module's version; below SAVED_VERSION the first two mean nothing.
std::string saved_since();
double hour_end(double since);
double second_end(double since);

// The SQL of one row's contributions; `row` is "NEW", "OLD" or "" for the
// bare columns.
std::string accounted_tokens(sql::Dialect dialect, std::string_view row);

}  // namespace brindlecoast::service::storage::tallies
