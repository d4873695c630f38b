#pragma once
// What the fakes of outside REST services share: the path of a request
// target, and the JSON-lines log of the requests they received, written
// without credentials so a log can be shown or kept.

#include <string>

#include "support/fake_provider/fake_provider.hpp"

namespace test_support {

// The target without its query.
std::string path_of(const std::string& target);

// Appends {"method", "target", "headers": [[name, value]...], "body"} as one
// line to the file at `path` (nothing when `path` is empty), the
// authorization header left out.
void append_request_line(const std::string& path, const RecordedRequest& request);

}  // namespace test_support
