// devtool read ROOT PATH: the file PATH below ROOT as the bounded repository
// read returns it: {"bytes": size, "sha256": digest, "text": the content, or
// null when it is not UTF-8}. Standard input is not read.

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace code = brindlecoast::service::optimizer::code;

Json run_read(const devtool::Args& args, std::string_view) {
  if (args.size() != 2) throw devtool::UsageError("read: give ROOT and PATH");
  const std::string bytes = code::read_repository(args[0], args[1]);
  const std::optional<std::string> text = brindlecoast::core::text::decode_utf8(bytes);
  return Json::object({{"bytes", static_cast<std::int64_t>(bytes.size())},
                       {"sha256", brindlecoast::core::sha256_hex(bytes)},
                       {"text", text ? Json(*text) : Json(nullptr)}});
}

}  // namespace

DEVTOOL_COMMAND("read", "read ROOT PATH", run_read);
