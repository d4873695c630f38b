// Exact byte ranges bound to their file's revision.

#include <map>
#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/repository_evidence.hpp"

namespace brindlecoast::service::repository_evidence {

namespace code = optimizer::code;
using core::InvalidValue;
using core::Json;
using core::JsonObject;

namespace {

// The member count is tested along with the four names, so a request with an extra member is
// refused. This also keeps the reply's "text", "data_base64" and "sha256" from clashing with a
// member copied from the request.
bool is_range_request(const Json& request) {
  if (!request.is_object()) return false;
  const JsonObject& members = request.as_object();
  return members.size() == 4 && members.contains("path") && members.contains("revision") &&
         members.contains("start_byte") && members.contains("end_byte");
}

}  // namespace

// A batch succeeds whole or throws: one malformed request, or one that passes the budget, discards
// the ranges gathered before it. Replies keep the order of the requests.
Json read_ranges(const std::string& root, const Json& requests, std::int64_t max_total_bytes) {
  if (!requests.is_array() || requests.as_array().empty() || requests.as_array().size() > kMaxRangeRequests) {
    throw InvalidValue("1-32 ranges required");
  }
  // One read per path text and call; two spellings of one file are two reads.
  std::map<std::string, std::string, std::less<>> files;
  core::JsonArray ranges;
  std::int64_t total = 0;
  for (const Json& request : requests.as_array()) {
    if (!is_range_request(request)) throw InvalidValue("invalid range request");
    const Json& path = request.at("path");
    if (!path.is_string()) throw InvalidValue("invalid path");
    auto file = files.find(path.as_string());
    if (file == files.end()) {
      file = files.emplace(path.as_string(), code::read_repository(root, path.as_string())).first;
    }
    std::string bytes = code::retrieve(file->second, request.at("revision"), request.at("start_byte"),
                                       request.at("end_byte"));
    // Raw bytes are counted, before any base64 growth, and a total equal to the limit passes. With
    // a limit of 100, ranges of 60 and 40 bytes pass, while 60 and 41 throw.
    total += static_cast<std::int64_t>(bytes.size());
    if (total > max_total_bytes) throw InvalidValue("batch byte budget exceeded");

    JsonObject entry;
    entry.reserve(6);
    for (const auto& [key, value] : request.as_object()) entry.insert(key, value);
    // The digest covers the raw bytes, so it means the same for both reply forms. A range that
    // cuts a multi-byte character in two is not valid UTF-8 and goes out as base64.
    std::string digest = core::sha256_hex(bytes);
    if (std::optional<std::string> text = core::text::decode_utf8(bytes)) {
      entry.insert("text", Json(std::move(*text)));
    } else {
      entry.insert("data_base64", Json(core::base64_encode(bytes)));
    }
    entry.insert("sha256", Json(std::move(digest)));
    ranges.emplace_back(std::move(entry));
  }
  JsonObject reply;
  reply.insert("ranges", Json(std::move(ranges)));
  reply.insert("bytes", Json(static_cast<long long>(total)));
  return Json(std::move(reply));
}

}  // namespace brindlecoast::service::repository_evidence
