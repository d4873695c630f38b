// devtool toml-view | yaml-view: standard input is the base64 of a
//   document's bytes, read as UTF-8; prints the view's record.
// devtool derivative: standard input is a JSON object {"bytes": base64,
//   "task", "max_side", "crop", "approved", "model_cost"} (members left out
//   take the defaults; task ""); prints the derivative's record with the
//   returned bytes, in base64, as a last member "bytes".

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/config_views.hpp"
#include "brindlecoast/service/optimizer/vision.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
namespace optimizer = brindlecoast::service::optimizer;

// Removes line breaks, spaces and tabs before decoding, so wrapped base64 or a trailing newline is
// accepted. For example "aGk=" followed by a newline is compacted to "aGk=" and gives the two
// bytes of "hi". Other characters are left for the decoder to judge.
std::string base64_bytes(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  std::optional<std::string> bytes = brindlecoast::core::base64_decode(compact);
  // The decoder signals bad input with an empty optional; it becomes an exception here so callers
  // can use the result unchecked.
  if (!bytes) throw brindlecoast::core::InvalidValue("input is not base64");
  return *std::move(bytes);
}

// Shared by the three commands, which read everything from standard input; name only serves the
// message.
void no_arguments(const devtool::Args& args, const char* name) {
  if (!args.empty()) throw devtool::UsageError(std::string(name) + " takes no arguments");
}

Json run_toml(const devtool::Args& args, std::string_view input) {
  no_arguments(args, "toml-view");
  // Base64 lets a document's exact bytes arrive on standard input. The UTF-8 decoding comes after
  // it, on the document itself, so the view gets decoded text.
  return Json(optimizer::config_views::toml_view(brindlecoast::core::text::decode_utf8_strict(base64_bytes(input))));
}

// Follows the same path as run_toml, with only the view differing.
Json run_yaml(const devtool::Args& args, std::string_view input) {
  no_arguments(args, "yaml-view");
  return Json(optimizer::config_views::yaml_view(brindlecoast::core::text::decode_utf8_strict(base64_bytes(input))));
}

// Unlike the two views, the decoded bytes are passed on raw, with no UTF-8 step, and the options
// travel beside them in one JSON object.
Json run_derivative(const devtool::Args& args, std::string_view input) {
  no_arguments(args, "derivative");
  const Json in = brindlecoast::core::loads(devtool::utf8_input(input));
  if (!in.is_object()) throw brindlecoast::core::InvalidValue("arguments must be a JSON object");
  const Json* bytes = in.find("bytes");
  // A missing member and one of another type give the same error.
  if (bytes == nullptr || !bytes->is_string()) throw brindlecoast::core::InvalidValue("bytes must be base64 text");
  const std::string raw = base64_bytes(bytes->as_string());
  optimizer::vision::DerivativeOptions options;
  // A member that is present is handed over as it stands, even null; only an absent one leaves the
  // default.
  if (const Json* v = in.find("max_side")) options.max_side = *v;
  if (const Json* v = in.find("crop")) options.crop = *v;
  if (const Json* v = in.find("model_cost")) options.model_cost = *v;
  // Only a JSON true approves: 1 or "true" counts as false, and an absent member keeps the
  // default.
  if (const Json* v = in.find("approved")) options.approved = v->is_bool() && v->as_bool();
  const Json* task = in.find("task");
  optimizer::vision::Derivative result =
      optimizer::vision::derivative(raw, task != nullptr && task->is_string() ? task->as_string() : "", options);
  // Has to come before the record is moved into the return value.
  result.record.set("bytes", brindlecoast::core::base64_encode(result.bytes));
  return Json(std::move(result.record));
}

DEVTOOL_COMMAND("toml-view", "toml-view < base64 of a TOML document", run_toml);
DEVTOOL_COMMAND("yaml-view", "yaml-view < base64 of a YAML document", run_yaml);
DEVTOOL_COMMAND("derivative", "derivative < {bytes (base64), task, max_side, crop, approved, model_cost}",
                run_derivative);

}  // namespace
