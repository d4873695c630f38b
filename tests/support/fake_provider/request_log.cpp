/*
 * Cuts request targets down to their path and appends received requests to a JSON-lines file,
 * testing each header name with a case-blind comparison so that authorization values stay out of
 * it.
 */
#include "support/fake_provider/request_log.hpp"

#include <fstream>

#include "brindlecoast/core/json.hpp"

namespace test_support {

namespace core = brindlecoast::core;

namespace {

bool is_authorization(std::string_view name) {
  static constexpr std::string_view AUTHORIZATION = "authorization";
  if (name.size() != AUTHORIZATION.size()) return false;
  // Only ASCII capitals are folded, so Authorization and AUTHORIZATION both match whatever the
  // locale.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != AUTHORIZATION[i]) return false;
  }
  return true;
}

}  // namespace

std::string path_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

void append_request_line(const std::string& path, const RecordedRequest& request) {
  if (path.empty()) return;
  core::JsonArray headers;
  for (const auto& [name, value] : request.headers) {
    if (is_authorization(name)) continue;
    headers.push_back(core::Json::array({name, value}));
  }
  core::Json line = core::Json::object({{"method", request.method},
                                        {"target", request.target},
                                        {"headers", core::Json(std::move(headers))},
                                        {"body", request.body}});
  // The stream is a temporary: the file is opened, appended to and closed within this one
  // statement, so no handle is kept between requests.
  std::ofstream(path, std::ios::app) << core::dumps(line) << "\n";
}

}  // namespace test_support
