/*
 * Builds the stdio evidence server and runs it as a program. The main() here parses the arguments,
 * resolves the optional root, and passes it to evidence_server(), which registers the codec tools
 * and adds the rooted ones only when a root was given. Each codec tool checks the byte size of its
 * argument before the codec sees it. The handlers keep no state between calls.
 */
#include <ostream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/version.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::mcp {

using core::Json;
using core::JsonObject;
namespace codec = standalone::codec;

void install_compression_tools(mcp_core::Server& server) {
  server.add(mcp_core::sync_tool(
      "compress_evidence",
      "Encode repetitive tool evidence without model inference. Local token estimates are not a bill. Use "
      "read_evidence to avoid first sending full file content to the model.",
      {mcp_core::Param::required("text", mcp_core::Kind::String)}, kReadOnlyTool,
      [](const JsonObject& args, const mcp_core::CallContext&) -> mcp_core::ToolResult {
        const std::string& text = args.at("text").as_string();
        // The limit counts bytes, not characters, and is inclusive: 1000000 bytes pass, 1000001
        // are refused before any encoding work is done.
        if (text.size() > kMaxEvidenceBytes) throw core::InvalidValue("Evidence exceeds 1 MB");
        // One scope for the encoding and both estimates: what the encoder
        // counted (the packed text whole, the input as far as it needed) is
        // not counted again.
        codec::TokenScope scope;
        codec::Encoded encoded = codec::encode_text(text);
        const std::size_t input_tokens = codec::tokens(text);
        // Without a kind the input's count serves for both estimates, so they come out equal. This
        // has to run before the moves below, which empty encoded.text and the kind.
        const std::size_t output_tokens = encoded.kind ? codec::tokens(encoded.text) : input_tokens;
        // Set member by member: an initializer list would copy the text.
        JsonObject result;
        result.set("text", Json(std::move(encoded.text)));
        // JSON null tells the caller that no encoding was applied.
        result.set("encoding", encoded.kind ? Json(std::move(*encoded.kind)) : Json());
        result.set("input_tokens_estimate", Json(input_tokens));
        result.set("output_tokens_estimate", Json(output_tokens));
        return Json(std::move(result));
      }));
  server.add(mcp_core::sync_tool(
      "decode_evidence",
      "Reconstruct a self-contained Pelmora envelope. Does not access files or tenant storage.",
      {mcp_core::Param::required("envelope", mcp_core::Kind::String)}, kReadOnlyTool,
      [](const JsonObject& args, const mcp_core::CallContext&) -> mcp_core::ToolResult {
        const std::string& envelope = args.at("envelope").as_string();
        if (envelope.size() > kMaxEvidenceBytes) throw core::InvalidValue("Envelope exceeds 1 MB");
        Json decoded = codec::decode(codec::strict_loads(envelope));
        // Decoded text goes back as it is; passing it through dumps() would return a quoted JSON
        // string instead of the original. Other values are serialized.
        if (decoded.is_string()) return decoded;
        return Json(codec::dumps(decoded));
      }));
}

std::unique_ptr<mcp_core::Server> evidence_server(const std::optional<std::filesystem::path>& root) {
  auto server = std::make_unique<mcp_core::Server>("Pelmora", std::nullopt, std::string(VERSION));
  install_compression_tools(*server);
  // Comes second so that the codec's tools stay first in the server's list.
  if (root) install_root_tools(*server, *root);
  return server;
}

int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cli::Parser parser(cli::ParserSpec{
      .prog = prog,
      .description = "Independent Pelmora MCP server",
      .options = {cli::OptionSpec{.names = {"--root"},
                                  .help = "Optional explicit file-access root; omitted means no filesystem tools"}},
      .example = prog + " --root ~/src/project"});
  auto outcome = parser.parse(args);
  // The parser ended the run itself: its texts go to the two streams, its status is returned, and
  // no server is built.
  if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
  }
  const cli::ParsedArgs& parsed = std::get<cli::ParsedArgs>(outcome);
  std::optional<std::filesystem::path> root;
  // An empty --root value counts as no root, so the file tools stay unregistered.
  if (const std::optional<std::string>& given = parsed.get("root"); given && !given->empty()) {
    try {
      // Resolved once: relative to the working folder, links resolved, and
      // it must exist.
      root = std::filesystem::canonical(std::filesystem::path(*given));
    } catch (const std::filesystem::filesystem_error& failure) {
      err << prog << ": " << failure.what() << "\n";
      err.flush();
      return 1;
    }
  }
  std::unique_ptr<mcp_core::Server> server = evidence_server(root);
  // Whatever is still buffered is written out before serve_stdio() takes over standard output for
  // the protocol.
  out.flush();
  err.flush();
  return mcp_core::serve_stdio(*server);
}

}  // namespace brindlecoast::service::mcp
