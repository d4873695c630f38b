#pragma once
// libpq, loaded when the first PostgreSQL connection is made rather than by
// every program at start-up: it brings some twenty libraries of its own
// (Kerberos, LDAP, SASL, GnuTLS...) that each command line and optimizer
// worker would otherwise load and relocate without ever connecting.
// libpq-fe.h still supplies the types and constants.

#include <libpq-fe.h>

#include <string>

namespace brindlecoast::service::sql::libpq {

// Every libpq function the PostgreSQL driver calls.
#define PELMORA_LIBPQ_FUNCTIONS(X)                                                                          \
  X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconnectdbParams) X(PQconsumeInput) X(PQdescribePrepared)    \
  X(PQenterPipelineMode) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQexecPrepared)                     \
  X(PQexitPipelineMode) X(PQfformat) X(PQfinish) X(PQfname) X(PQftype) X(PQgetResult) X(PQgetisnull)       \
  X(PQgetlength) X(PQgetvalue) X(PQisBusy) X(PQnfields) X(PQntuples) X(PQpipelineSync) X(PQprepare)        \
  X(PQresultErrorField) X(PQresultStatus) X(PQsendDescribePrepared) X(PQsendPrepare) X(PQsendQueryParams) \
  X(PQsendQueryPrepared) X(PQsetNoticeReceiver) X(PQsocket) X(PQstatus) X(PQtransactionStatus)

// The functions of one loaded copy of the library, under their own names.
struct Api {
#define PELMORA_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  PELMORA_LIBPQ_FUNCTIONS(PELMORA_LIBPQ_POINTER)
#undef PELMORA_LIBPQ_POINTER
};

// Opens `library` and resolves every function of Api. A library that cannot
// be opened or lacks a function is a DatabaseError with SQLSTATE 08001 (the
// connection cannot be made) naming what is missing. An opened library stays
// loaded for the life of the process.
Api load(const std::string& library);

// libpq.so.5, loaded by the first call in the process (any thread); a failed
// load is tried again by the next call.
const Api& api();

}  // namespace brindlecoast::service::sql::libpq
