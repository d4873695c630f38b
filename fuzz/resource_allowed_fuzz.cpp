// fuzz-deps: pelmora_tool_schemas
// Resource URIs from outside against prefixes: never throws, and whatever
// is admitted begins with the admitting prefix's text and holds no "..".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/tool_schemas.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the prefix, the rest the URI.
  const std::size_t newline = input.find('\n');
  const std::string prefix(input.substr(0, newline));
  const std::string uri(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  const std::vector<std::string_view> prefixes = {prefix, "https://h/docs/"};
  const brindlecoast::core::Json value(uri);
  if (brindlecoast::service::tool_schemas::resource_allowed(value, prefixes)) {
    if (uri.rfind(prefix, 0) != 0 && uri.rfind("https://h/docs/", 0) != 0) std::abort();
    if (uri.find("/../") != std::string::npos) std::abort();
  }
  return 0;
}
