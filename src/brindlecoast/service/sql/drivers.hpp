#pragma once
// The two drivers behind Connection. Used by the engine; tests may open a
// connection directly.

#include <chrono>
#include <memory>
#include <string>

#include "brindlecoast/service/sql/checkpoint.hpp"
#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::sql {

// Opens (creating it when missing) the SQLite database at `path`, or a new
// in-memory database for ":memory:". The connection may be used from any
// thread; the driver waits up to `busy_timeout` for another connection's
// lock. No statement runs and no transaction is opened implicitly. With a
// `checkpointer`, the write-ahead log's checkpoints go to it instead of
// running in the commit that filled the log (see checkpoint.hpp).
std::unique_ptr<Connection> open_sqlite(const std::string& path, std::chrono::milliseconds busy_timeout,
                                        std::shared_ptr<WalCheckpointer> checkpointer = nullptr);

// Copies the main database of the SQLite connection `source`, all pages in
// one step, into the existing SQLite file at `path` (its main database
// replaced), through SQLite's online backup; a step refused while another
// connection holds a lock is tried again for about ten seconds. The
// destination's connection is closed however the copy ends. InvalidValue
// for a connection that is not SQLite's; DatabaseError for the copy's
// failures.
void backup_sqlite(Connection& source, const std::string& path);

// Connects to PostgreSQL with a libpq connection string or URI, with UTF-8
// as the client encoding and a connect time-out of 10 s unless the URI sets
// one. Notices from the server are dropped.
std::unique_ptr<Connection> open_postgres(const std::string& conninfo);

}  // namespace brindlecoast::service::sql
