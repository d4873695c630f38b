#pragma once
// The component actions with argument handling of their own: managed OAuth
// enrolment, document ingestion, the evidence views that keep their source
// as a stored original, the table query over such an original and the
// optimizer's dry run. Each runs after admission, inside the endpoint's
// permit, under its error mapping and settlement: it produces one result
// value and never a response. Input faults (a missing member, a wrong type,
// an unacceptable value, a text with no UTF-8 form) are thrown as the core
// failure kinds, which the endpoint answers as "invalid_component_request";
// refusals pass unchanged.
//
// Everything heavy (views, parsing of documents, seals, reads, the
// optimizer) runs on a worker thread; the event loop only reads members,
// decodes base64, checks the prose size and parses the table of a table
// query, which its 65,536-byte bound keeps small.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/host.hpp"

namespace brindlecoast::service::components_api {

// What a special action is handed.
struct Call {
  const host::Context& context;
  const Caller& caller;
  const std::string& actor;
  const core::JsonObject& body;
  const optimizer::evidence_views::Ranker* passage_ranker;
};

using Special = net::Task<core::Json> (*)(const Call& call);

// "mcp-oauth-enroll" (oauth_enroll.cpp).
net::Task<core::Json> enroll_oauth(const Call& call);

// "ingest" and "table-query" (documents.cpp).
net::Task<core::Json> ingest(const Call& call);
net::Task<core::Json> table_query(const Call& call);

// The eight views that store their source (views.cpp).
net::Task<core::Json> instruction_pack(const Call& call);
net::Task<core::Json> history_view(const Call& call);
net::Task<core::Json> search_view(const Call& call);
net::Task<core::Json> log_view(const Call& call);
net::Task<core::Json> diff_view(const Call& call);
net::Task<core::Json> table_view(const Call& call);
net::Task<core::Json> prose(const Call& call);
net::Task<core::Json> code(const Call& call);

// "simulate" (optimizer_actions.cpp).
net::Task<core::Json> simulate(const Call& call);

// "billing-portal" (billing_portal.cpp).
net::Task<core::Json> billing_portal(const Call& call);

// ---- Members (members.cpp) ------------------------------------------------------

// The member `name`: MissingKey when absent.
const core::Json& required(const core::JsonObject& body, std::string_view name);
// The member `name` as given (null included), or `fallback` when absent.
core::Json member(const core::JsonObject& body, std::string_view name, core::Json fallback);
// A text's UTF-8 bytes: WrongType for a value that is no text, DecodeError
// for one holding a lone surrogate (it has no UTF-8 form).
std::string utf8(const core::Json& text);
// The UTF-8 bytes of the wire JSON of `value`; DecodeError as utf8().
std::string wire_utf8(const core::Json& value);

// Keeps `bytes` as an original of the caller (the body's "ttl", 3600 when
// absent) on a worker thread and returns `view` with the stored-original
// record as its member "original". `view` must be an object.
net::Task<core::Json> keep_original(const Call& call, std::string bytes, core::JsonObject view);

}  // namespace brindlecoast::service::components_api
