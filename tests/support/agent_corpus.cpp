/*
 * Loads recorded agent requests from disk for tests. The index walks the folders under the corpus
 * directory and yields (client, conversation) pairs; the loader takes such a pair, parses its
 * listing and inflates each body it names. Nothing is cached, so a call reads the disk anew.
 * Absent or damaged data ends in an exception, which keeps a test from running over nothing.
 */
#include "support/agent_corpus.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/scratch.hpp"

namespace test_support {

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::Json;

// Unpacks in rounds of at most 65536 bytes: a body of 100000 bytes comes out as 65536 and then
// 34464. The path serves only the error messages.
std::string inflate_gzip(const std::string& packed, const fs::path& path) {
  z_stream stream{};
  // Adding 16 to the window size of 15 makes zlib expect a gzip wrapper; a bare zlib stream is
  // then refused.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("zlib cannot start for " + path.string());
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[1 << 16];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    // No progress with input left over: the stream is cut short.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // Bytes left after the end of the gzip stream also count as damage. inflateEnd comes before the
  // throw so that zlib's state is freed on both paths.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) throw std::runtime_error("not a whole gzip stream: " + path.string());
  return out;
}

}  // namespace

fs::path agent_corpus_dir() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests" / "data" / "agents";
}

fs::path agent_conversations_file() { return agent_corpus_dir() / "conversations.json"; }

std::vector<std::pair<std::string, std::string>> agent_corpus_index() {
  const fs::path dir = agent_corpus_dir();
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty walk, which ends in the
  // exception below.
  for (const fs::directory_entry& client : fs::directory_iterator(dir, error)) {
    if (!client.is_directory()) continue;
    for (const fs::directory_entry& conversation : fs::directory_iterator(client.path())) {
      if (fs::exists(conversation.path() / "requests.json")) {
        out.emplace_back(client.path().filename().string(), conversation.path().filename().string());
      }
    }
  }
  if (out.empty()) throw std::runtime_error("no agent corpus in " + dir.string());
  // Directory order is unspecified; sorting by client, then by conversation, makes the order
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

AgentConversation agent_conversation(std::string_view client, std::string_view name) {
  const fs::path dir = agent_corpus_dir() / client / name;
  const std::string listing = read_file(dir / "requests.json");
  if (listing.empty()) throw std::runtime_error("no requests.json in " + dir.string());
  AgentConversation out{std::string(client), std::string(name), {}};
  try {
    const Json entries = brindlecoast::core::loads(listing);
    for (const Json& entry : entries.as_array()) {
      AgentRequest request;
      request.method = entry.at("method").as_string();
      request.target = entry.at("target").as_string();
      request.tools = entry.at("tools").as_bool();
      for (const Json& header : entry.at("headers").as_array()) {
        request.headers.emplace_back(header.at(0).as_string(), header.at(1).as_string());
      }
      const fs::path body = dir / entry.at("body").as_string();
      const std::string packed = read_file(body);
      if (packed.empty()) throw std::runtime_error("missing body " + body.string());
      request.body = inflate_gzip(packed, body);
      out.requests.push_back(std::move(request));
    }
  } catch (const brindlecoast::core::Error& error) {
    // Only the JSON library's errors are reworded here. The runtime_error for a missing or damaged
    // body passes through with its own message.
    throw std::runtime_error("damaged listing " + (dir / "requests.json").string() + ": " + error.what());
  }
  if (out.requests.empty()) throw std::runtime_error("no requests in " + dir.string());
  return out;
}

}  // namespace test_support
