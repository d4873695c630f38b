// devtool ingest MEDIA_TYPE [--source-url URL]: the ingestion record of the
//   bytes whose standard base64 is on standard input (white space around it
//   ignored); without --source-url there is none.
// devtool diff-index: the patch index of the text on standard input.

#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace documents = brindlecoast::service::optimizer::documents;

Json run_ingest(const devtool::Args& args, std::string_view input) {
  if (args.empty() || (args.size() != 1 && args.size() != 3) || (args.size() == 3 && args[1] != "--source-url")) {
    throw devtool::UsageError("ingest MEDIA_TYPE [--source-url URL]");
  }
  std::optional<std::string> source_url;
  if (args.size() == 3) source_url = args[2];
  const auto first = input.find_first_not_of(" \t\r\n");
  const auto last = input.find_last_not_of(" \t\r\n");
  const std::string_view encoded = first == std::string_view::npos ? std::string_view() : input.substr(first, last - first + 1);
  const std::optional<std::string> raw = brindlecoast::core::base64_decode(encoded);
  if (!raw) throw brindlecoast::core::InvalidValue("input is not standard base64");
  return Json(documents::ingest(*raw, args[0], source_url));
}

Json run_diff_index(const devtool::Args& args, std::string_view input) {
  if (!args.empty()) throw devtool::UsageError("diff-index takes no arguments");
  return Json(documents::diff_index(devtool::utf8_input(input)));
}

}  // namespace

DEVTOOL_COMMAND("ingest", "ingest MEDIA_TYPE [--source-url URL]  (stdin: base64 of the bytes)", run_ingest);
DEVTOOL_COMMAND("diff-index", "diff-index  (stdin: a patch)", run_diff_index);
