// The PostgreSQL driver over libpq: statements with parameters are prepared
// once per connection (a bounded cache), values travel as exact text (bytes
// as binary), results come back as text and are converted by column type.
// A prepared statement whose result columns are all of the plain types below
// (booleans, integers, doubles, texts, bytes) is described once and from
// then on answers in the binary format: a sealed record of megabytes then
// crosses as its own bytes instead of twice as many hexadecimal digits, which
// the server would spend most of a read on.
#include <poll.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <list>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/sql/libpq.hpp"

namespace brindlecoast::service::sql {

namespace {

constexpr std::size_t kStatementCache = 128;

// Type OIDs of the built-in types (pg_type.h).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kVarchar = 1043, kNumeric = 1700;

// Column types whose binary form convert_binary() reads; a result with any
// other column (numeric, float4, timestamps, ...) comes back as text.
bool binary_type(Oid type) {
  return type == kBool || type == kBytea || type == kInt2 || type == kInt4 || type == kInt8 || type == kFloat8 ||
         type == kText || type == kVarchar;
}

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { libpq::api().PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;


std::string shortest(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

double parse_double(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    throw DatabaseError("unreadable floating-point value from PostgreSQL: " + std::string(text));
  }
  return d;
}

std::int64_t parse_int(std::string_view text) {
  std::int64_t i = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    throw DatabaseError("integer value out of range: " + std::string(text), "22003");
  }
  return i;
}

// A NUMERIC: an integer when it has no fraction (an error beyond 64 bits,
// so a sum never wraps), else the nearest double.
Value parse_numeric(std::string_view text) {
  if (text.find_first_of(".eEN") == std::string_view::npos) return Value(static_cast<long long>(parse_int(text)));
  return Value(parse_double(text));
}

// Hexadecimal digit values, -1 for every other byte.
constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return table;
}();

// Sealed records of megabytes come back this way: one table lookup per
// digit into a buffer sized once.
std::string decode_bytea(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    throw DatabaseError("unreadable bytea value from PostgreSQL");
  }
  std::string out((text.size() - 2) / 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data()) + 2;
  int bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexValues[in[2 * i]];
    const int lo = kHexValues[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<char>(((hi & 0x0F) << 4) | (lo & 0x0F));
  }
  if (bad < 0) throw DatabaseError("unreadable bytea value from PostgreSQL");
  return out;
}

Value convert(Oid type, std::string_view text) {
  switch (type) {
    case kBool: return Value(text == "t");
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: return Value(static_cast<long long>(parse_int(text)));
    case kFloat4:
    case kFloat8: return Value(parse_double(text));
    case kNumeric: return parse_numeric(text);
    case kBytea: return Value(Bytes{decode_bytea(text)});
    default: return Value(std::string(text));
  }
}

// A big-endian integer of `bytes.size()` bytes.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t out = 0;
  for (unsigned char b : bytes) out = (out << 8) | b;
  return out;
}

Value convert_binary(Oid type, std::string_view bytes) {
  const auto need = [&](std::size_t n) {
    if (bytes.size() != n) throw DatabaseError("unreadable binary value from PostgreSQL");
  };
  switch (type) {
    case kBool: need(1); return Value(bytes[0] != 0);
    case kInt2: need(2); return Value(static_cast<long long>(static_cast<std::int16_t>(big_endian(bytes))));
    case kInt4: need(4); return Value(static_cast<long long>(static_cast<std::int32_t>(big_endian(bytes))));
    case kInt8: need(8); return Value(static_cast<long long>(static_cast<std::int64_t>(big_endian(bytes))));
    case kFloat8: need(8); return Value(std::bit_cast<double>(big_endian(bytes)));
    case kBytea: return Value(Bytes{std::string(bytes)});
    default: return Value(std::string(bytes));  // text, varchar: the client encoding's bytes
  }
}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(const std::string& conninfo) {
    // Keywords are applied in order: the URI (dbname, expanded) may override
    // the connect time-out; the client encoding always stays UTF-8.
    const char* keywords[] = {"connect_timeout", "dbname", "client_encoding", nullptr};
    const char* values[] = {"10", conninfo.c_str(), "UTF8", nullptr};
    conn_ = pq_.PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr) throw DatabaseError("out of memory while connecting to PostgreSQL");
    if (pq_.PQstatus(conn_) != CONNECTION_OK) {
      std::string message = pq_.PQerrorMessage(conn_);
      pq_.PQfinish(conn_);
      conn_ = nullptr;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      throw DatabaseError("cannot connect to PostgreSQL: " + message, "08001");
    }
    pq_.PQsetNoticeReceiver(conn_, &PostgresConnection::notice, this);
    // Shortest-exact doubles and hexadecimal bytea, whatever the server's
    // defaults.
    execute_script("SET extra_float_digits = 3; SET bytea_output = 'hex'");
  }

  ~PostgresConnection() override { pq_.PQfinish(conn_); }

  Dialect dialect() const noexcept override { return Dialect::PostgreSQL; }

  bool alive() noexcept override {
    // An idle connection has nothing to read. Something readable is the
    // server's goodbye (a FATAL error, then the end of the stream) or a stray
    // notice: read until nothing is left and look again.
    for (int round = 0; round < 8; ++round) {
      if (broken_ || pq_.PQstatus(conn_) != CONNECTION_OK) return false;
      pollfd fd{pq_.PQsocket(conn_), POLLIN, 0};
      if (fd.fd < 0) return false;
      int ready = poll(&fd, 1, 0);
      if (ready < 0 || (ready > 0 && (fd.revents & (POLLERR | POLLNVAL)) != 0)) return false;
      if (ready == 0) return true;
      if (pq_.PQconsumeInput(conn_) == 0) return false;
      // Parses what arrived, which hands a FATAL error to notice().
      pq_.PQisBusy(conn_);
    }
    return !broken_ && pq_.PQstatus(conn_) == CONNECTION_OK;
  }

  Result execute(std::string_view sql, const Params& params) override {
    if (!deferred_.empty()) return execute_pipelined(sql, params);
    flush_deallocations();
    Cached& entry = lookup(sql);
    const CompiledStatement& compiled = entry.compiled;
    Encoded encoded(gather(compiled, params));

    ResultPtr result;
    if (encoded.values.empty()) {
      result.reset(pq_.PQexecParams(conn_, compiled.text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    } else {
      auto [name, fresh] = prepared_name(entry, encoded.signature);
      if (fresh) {
        ResultPtr prepared(pq_.PQprepare(conn_, name.c_str(), compiled.text.c_str(),
                                         static_cast<int>(encoded.types.size()), encoded.types.data()));
        if (!prepared || pq_.PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
          entry.prepared.erase(encoded.signature);
          fail(prepared.get());
        }
      }
      if (!entry.result_formats.contains(encoded.signature)) {
        ResultPtr described(pq_.PQdescribePrepared(conn_, name.c_str()));
        record_format(entry, encoded.signature, described.get());
      }
      result.reset(pq_.PQexecPrepared(conn_, name.c_str(), static_cast<int>(encoded.values.size()),
                                      encoded.values.data(), encoded.lengths.data(), encoded.formats.data(),
                                      result_format(entry, encoded.signature)));
    }
    ExecStatusType status = result ? pq_.PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
    return read(result.get());
  }

  void defer(std::string_view sql, const Params& params, Result* into) override {
    if (deferred_.empty() && sql.starts_with("BEGIN")) begin_unsent_ = true;
    deferred_.push_back(Deferred{std::string(sql), params, into});
  }

  void execute_script(std::string_view sql) override {
    if (!deferred_.empty()) execute_pipelined("SELECT 1", Params());
    ResultPtr result(pq_.PQexec(conn_, std::string(sql).c_str()));
    ExecStatusType status = result ? pq_.PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
  }

 protected:
  bool discard_deferred() override {
    bool unsent = begin_unsent_;
    deferred_.clear();
    begin_unsent_ = false;
    return unsent;
  }

 private:
  struct Deferred {
    std::string sql;
    Params params;
    Result* into;
  };

  // Parameters as libpq takes them: text for numbers and booleans (doubles
  // in their shortest exact form), binary for bytes, untyped texts.
  struct Encoded {
    explicit Encoded(const std::vector<const Value*>& bound)
        : texts(bound.size()), values(bound.size()), lengths(bound.size()), formats(bound.size()), types(bound.size()) {
      for (std::size_t i = 0; i < bound.size(); ++i) {
        const Value& v = *bound[i];
        switch (v.kind()) {
          case Value::Kind::Null:
            values[i] = nullptr;
            signature.push_back('n');
            continue;
          case Value::Kind::Int:
            texts[i] = std::to_string(v.as_int());
            types[i] = kInt8;
            signature.push_back('i');
            break;
          case Value::Kind::Double:
            texts[i] = shortest(v.as_double());
            types[i] = kFloat8;
            signature.push_back('d');
            break;
          case Value::Kind::Bool:
            texts[i] = v.as_bool() ? "true" : "false";
            types[i] = kBool;
            signature.push_back('b');
            break;
          case Value::Kind::Text:
            // libpq reads a text parameter up to its first NUL whatever its
            // length, and the server's texts cannot hold one: "t1\0x" would
            // quietly name the row "t1". Such a text is refused instead.
            if (v.as_text().find('\0') != std::string::npos) {
              throw core::InvalidValue("a text holds a NUL character, which the database cannot store");
            }
            // Left untyped, so the server takes the type the context asks
            // for (text, varchar, name).
            values[i] = v.as_text().c_str();
            lengths[i] = static_cast<int>(v.as_text().size());
            signature.push_back('t');
            continue;
          case Value::Kind::Bytes:
            values[i] = v.as_bytes().data();
            lengths[i] = static_cast<int>(v.as_bytes().size());
            formats[i] = 1;
            types[i] = kBytea;
            signature.push_back('x');
            continue;
        }
        values[i] = texts[i].c_str();
        lengths[i] = static_cast<int>(texts[i].size());
      }
    }
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<Oid> types;
    std::string signature;
  };

  // The queued statements and then this one, in one round trip (pipeline
  // mode). Statements with parameters are prepared (and described) once, as
  // execute() does, so the server neither parses nor plans them again while
  // earlier ones of the batch may hold locks. The first failure among them
  // is this call's.
  Result execute_pipelined(std::string_view sql, const Params& params) {
    std::vector<Deferred> queued;
    queued.swap(deferred_);
    begin_unsent_ = false;
    queued.push_back(Deferred{std::string(sql), params, nullptr});
    struct Command {
      Cached* entry;
      std::unique_ptr<Encoded> encoded;
      std::string prepared;  // empty: sent unnamed
      bool fresh = false;    // prepared in this batch
      bool prepared_ok = false;
    };
    std::vector<Command> commands;
    commands.reserve(queued.size());
    // Looked up first, all of them: the cache keeps the entries it has just
    // handed out (it holds far more than one batch).
    for (const Deferred& d : queued) {
      Cached& entry = lookup(d.sql);
      commands.push_back(
          Command{&entry, std::make_unique<Encoded>(gather(entry.compiled, d.params)), {}, false, false});
    }
    // What each result answers, in the order sent.
    enum class Step : std::uint8_t { Prepare, Describe, Execute };
    std::vector<std::pair<std::size_t, Step>> steps;
    if (pq_.PQenterPipelineMode(conn_) != 1) fail(nullptr);
    bool sent = true;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      Command& command = commands[i];
      const Encoded& e = *command.encoded;
      Cached& entry = *command.entry;
      if (e.values.empty()) {
        sent = sent &&
               pq_.PQsendQueryParams(conn_, entry.compiled.text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
      } else {
        std::tie(command.prepared, command.fresh) = prepared_name(entry, e.signature);
        if (command.fresh) {
          sent = sent && pq_.PQsendPrepare(conn_, command.prepared.c_str(), entry.compiled.text.c_str(),
                                           static_cast<int>(e.types.size()), e.types.data()) == 1;
          steps.emplace_back(i, Step::Prepare);
        }
        // The format a description finds serves the statement's next run
        // (this one has already chosen).
        if (!entry.result_formats.contains(e.signature)) {
          sent = sent && pq_.PQsendDescribePrepared(conn_, command.prepared.c_str()) == 1;
          steps.emplace_back(i, Step::Describe);
        }
        sent = sent && pq_.PQsendQueryPrepared(conn_, command.prepared.c_str(), static_cast<int>(e.values.size()),
                                               e.values.data(), e.lengths.data(), e.formats.data(),
                                               result_format(entry, e.signature)) == 1;
      }
      steps.emplace_back(i, Step::Execute);
    }
    sent = sent && pq_.PQpipelineSync(conn_) == 1;
    ResultPtr failure;
    std::vector<ResultPtr> results(commands.size());
    if (sent) {
      // Each command yields its result and then nothing; the sync closes.
      for (const auto& [i, step] : steps) {
        ResultPtr result(pq_.PQgetResult(conn_));
        if (!result) break;
        ExecStatusType status = pq_.PQresultStatus(result.get());
        while (PGresult* extra = pq_.PQgetResult(conn_)) pq_.PQclear(extra);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok && !failure) failure = std::move(result);
        if (!ok) continue;
        switch (step) {
          case Step::Prepare:
            commands[i].prepared_ok = true;
            break;
          case Step::Describe:
            record_format(*commands[i].entry, commands[i].encoded->signature, result.get());
            break;
          case Step::Execute:
            results[i] = std::move(result);
            break;
        }
      }
      ResultPtr sync(pq_.PQgetResult(conn_));
      if (!sync || pq_.PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) sent = false;
    }
    pq_.PQexitPipelineMode(conn_);
    if (!sent || failure || !results.back()) {
      // A failure skips what follows it up to the sync, preparations
      // included: those are prepared afresh next time.
      for (Command& command : commands) {
        if (command.fresh && !command.prepared_ok) {
          command.entry->prepared.erase(command.encoded->signature);
          command.entry->result_formats.erase(command.encoded->signature);
        }
      }
      if (!sent) broken_ = true;
      // An aborted command only says an earlier one failed; the earlier one
      // carries the reason.
      fail(failure ? failure.get() : nullptr);
    }
    for (std::size_t i = 0; i + 1 < queued.size(); ++i) {
      if (queued[i].into != nullptr && results[i]) *queued[i].into = read(results[i].get());
    }
    return read(results.back().get());
  }

  struct Cached {
    std::string sql;
    CompiledStatement compiled;
    // Server-side statement names by parameter type signature.
    std::unordered_map<std::string, std::string> prepared;
    // The result format of each described statement: 1 (binary) when every
    // result column has a binary_type(), else 0.
    std::unordered_map<std::string, int> result_formats;
  };

  // Keeps the format a description calls for; a failed one (the statement
  // runs as text meanwhile) is asked again next time.
  void record_format(Cached& entry, const std::string& signature, const PGresult* described) {
    if (described == nullptr || pq_.PQresultStatus(described) != PGRES_COMMAND_OK) return;
    int format = pq_.PQnfields(described) > 0 ? 1 : 0;
    for (int c = 0; c < pq_.PQnfields(described); ++c) {
      if (!binary_type(pq_.PQftype(described, c))) format = 0;
    }
    entry.result_formats[signature] = format;
  }

  static int result_format(const Cached& entry, const std::string& signature) {
    auto found = entry.result_formats.find(signature);
    return found == entry.result_formats.end() ? 0 : found->second;
  }

  // Notices are dropped; a FATAL one, which an idle connection receives when
  // the server ends its session, marks the connection broken.
  static void notice(void* self, const PGresult* result) {
    auto* connection = static_cast<PostgresConnection*>(self);
    const char* severity = connection->pq_.PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
      connection->broken_ = true;
    }
  }

  Cached& lookup(std::string_view sql) {
    if (auto found = index_.find(std::string(sql)); found != index_.end()) {
      cache_.splice(cache_.begin(), cache_, found->second);
      return cache_.front();
    }
    if (cache_.size() >= kStatementCache) {
      // DEALLOCATE cannot run inside a failed transaction; it waits for the
      // next statement outside one.
      for (auto& [signature, name] : cache_.back().prepared) stale_.push_back(name);
      index_.erase(cache_.back().sql);
      cache_.pop_back();
    }
    cache_.push_front(Cached{std::string(sql), compile(sql, Dialect::PostgreSQL), {}});
    index_.emplace(cache_.front().sql, cache_.begin());
    return cache_.front();
  }

  std::pair<std::string, bool> prepared_name(Cached& entry, const std::string& signature) {
    auto [it, fresh] = entry.prepared.try_emplace(signature);
    if (fresh) it->second = "pelmora_s" + std::to_string(++statements_);
    return {it->second, fresh};
  }

  void flush_deallocations() {
    if (stale_.empty() || !deferred_.empty() || pq_.PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    std::string script;
    for (const std::string& name : stale_) script += "DEALLOCATE " + name + ";";
    stale_.clear();
    ResultPtr result(pq_.PQexec(conn_, script.c_str()));
  }

  static std::vector<const Value*> gather(const CompiledStatement& compiled, const Params& params) {
    std::vector<const Value*> bound;
    bound.reserve(compiled.parameters);
    if (compiled.parameters > 0 && compiled.positional != params.is_positional() &&
        !(params.named().empty() && params.values().empty())) {
      throw core::InvalidValue("SQL parameters do not match the statement's markers");
    }
    for (std::size_t i = 0; i < compiled.parameters; ++i) {
      if (compiled.positional) {
        if (i >= params.values().size()) throw core::InvalidValue("missing SQL parameter " + std::to_string(i + 1));
        bound.push_back(&params.values()[i]);
      } else {
        const Value* value = params.find(compiled.names[i]);
        if (value == nullptr) throw core::InvalidValue("missing SQL parameter :" + compiled.names[i]);
        bound.push_back(value);
      }
    }
    return bound;
  }

  Result read(PGresult* pg) const {
    Result result;
    int columns = pq_.PQnfields(pg);
    int rows = pq_.PQntuples(pg);
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<Oid> types(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      names->emplace_back(pq_.PQfname(pg, c));
      types[static_cast<std::size_t>(c)] = pq_.PQftype(pg, c);
    }
    result.columns = *names;
    result.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (pq_.PQgetisnull(pg, r, c)) {
          values.emplace_back();
        } else {
          const std::string_view raw(pq_.PQgetvalue(pg, r, c), static_cast<std::size_t>(pq_.PQgetlength(pg, r, c)));
          const Oid type = types[static_cast<std::size_t>(c)];
          values.push_back(pq_.PQfformat(pg, c) == 1 ? convert_binary(type, raw) : convert(type, raw));
        }
      }
      result.rows.emplace_back(names, std::move(values));
    }
    std::string_view command = pq_.PQcmdStatus(pg);
    if (command.starts_with("INSERT") || command.starts_with("UPDATE") || command.starts_with("DELETE") ||
        command.starts_with("MERGE")) {
      std::string_view tuples = pq_.PQcmdTuples(pg);
      if (!tuples.empty()) result.affected = parse_int(tuples);
    }
    return result;
  }

  [[noreturn]] void fail(PGresult* result) {
    if (pq_.PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    std::string sqlstate;
    std::string message;
    if (result != nullptr) {
      if (const char* state = pq_.PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = state;
      if (const char* primary = pq_.PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) message = primary;
    }
    if (message.empty()) {
      message = pq_.PQerrorMessage(conn_);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    }
    if (message.empty()) message = "PostgreSQL statement failed";
    if (sqlstate.starts_with("08") || sqlstate.starts_with("57P")) broken_ = true;
    if (sqlstate.starts_with("23")) throw IntegrityError(message, sqlstate);
    // disk_full, and a transaction of a read-only server or session.
    if (sqlstate == "53100" || sqlstate == "25006") throw NotWritable(message, {}, sqlstate);
    throw DatabaseError(message, sqlstate);
  }

  const libpq::Api& pq_ = libpq::api();  // loads libpq: a failure leaves before connecting
  PGconn* conn_ = nullptr;
  bool broken_ = false;
  std::vector<Deferred> deferred_;
  bool begin_unsent_ = false;  // deferred_ starts with the BEGIN
  std::uint64_t statements_ = 0;
  std::list<Cached> cache_;
  std::unordered_map<std::string, std::list<Cached>::iterator> index_;
  std::vector<std::string> stale_;
};

}  // namespace

std::unique_ptr<Connection> open_postgres(const std::string& conninfo) {
  return std::make_unique<PostgresConnection>(conninfo);
}

}  // namespace brindlecoast::service::sql
