/*
 * Repeated pieces of instruction text are replaced by numbered references into a shared
 * dictionary, and the inverse puts the text back. pack() checks the messages, cuts each content
 * with split_pieces(), counts equal pieces across the whole list, builds the frames and then runs
 * unpack() on its own result before comparing token costs. unpack() treats its argument as
 * unchecked input: it tests shape, reference range and size at each stage, before the text
 * concerned is used or grown. No state outlives a call, but the pieces are views into the strings
 * of the messages being packed.
 */
#include "brindlecoast/service/optimizer/instructions.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::instructions {
namespace {

using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;
namespace codec = standalone::codec;

[[noreturn]] void fail(const char* message) { throw InvalidValue(message); }

// Takes the pointer that find() returns, so a missing role simply counts as a wrong one.
bool instruction_role(const Json* role) {
  return role != nullptr && role->is_string() && (role->as_string() == "system" || role->as_string() == "developer");
}

}  // namespace

// The views point into `content`, which has to outlive them, and joined in order they give it back
// exactly. Text pieces may be empty: "a\n\n\n\nb" yields "a", "\n\n", "", "\n\n", "b", and empty
// content yields one empty piece.
std::vector<std::string_view> split_pieces(std::string_view content) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;  // start of the current text piece
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::size_t q = nl + 1;
    while (q < content.size() && (content[q] == ' ' || content[q] == '\t')) ++q;
    // Only a second line feed closes the piece. Otherwise `start` stays where it is, so a single
    // line break remains inside the current text piece.
    if (q < content.size() && content[q] == '\n') {
      pieces.push_back(content.substr(start, nl - start));
      pieces.push_back(content.substr(nl, q + 1 - nl));
      start = q + 1;
      pos = q + 1;
    } else {
      // Spaces and tabs hold no line feed, so the next search may skip them.
      pos = q;
    }
  }
  pieces.push_back(content.substr(start));
  return pieces;
}

Json pack(const Json& messages) {
  if (!messages.is_array() || messages.as_array().size() > MAX_MESSAGES) fail("invalid instruction messages");
  const JsonArray& list = messages.as_array();
  for (const Json& message : list) {
    if (!message.is_object() || !instruction_role(message.find("role"))) {
      fail("explicit system/developer text instructions required");
    }
    const Json* content = message.find("content");
    if (content == nullptr || !content->is_string()) fail("explicit system/developer text instructions required");
  }
  // This one wire text serves both the size limit and, further down, the token count that the
  // packed form has to beat.
  const std::string input_wire = codec::dumps(messages);
  if (input_wire.size() > MAX_INPUT_BYTES) fail("instruction size limit");

  std::vector<std::vector<std::string_view>> pieces;
  pieces.reserve(list.size());
  std::unordered_map<std::string_view, std::size_t> counts;
  for (const Json& message : list) {
    pieces.push_back(split_pieces(message.at("content").as_string()));
    for (const std::string_view piece : pieces.back()) {
      // A character takes at least one byte, so the cheap byte test rules out short pieces before
      // characters are counted. Twelve two-byte characters pass the first test with 24 bytes and
      // fail the second. Delimiters are counted as well: two line feeds around 22 spaces qualify.
      if (piece.size() >= MIN_PIECE_CHARS && core::text::length(piece) >= MIN_PIECE_CHARS) ++counts[piece];
    }
  }
  std::vector<std::string_view> entries;
  // The map yields its pieces in no fixed order; the sort below is what makes the reference
  // numbers depend on the input alone.
  for (const auto& [piece, n] : counts) {
    if (n >= 2) entries.push_back(piece);
  }
  // Byte order of the UTF-8 forms is code point order.
  std::sort(entries.begin(), entries.end());
  if (entries.size() > MAX_ENTRIES) fail("instruction dictionary limit");
  std::unordered_map<std::string_view, std::int64_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i], static_cast<std::int64_t>(i));

  JsonArray frames;
  frames.reserve(list.size());
  for (std::size_t m = 0; m < list.size(); ++m) {
    JsonArray parts;
    parts.reserve(pieces[m].size());
    for (const std::string_view piece : pieces[m]) {
      // Delimiters and text are looked up alike, and a piece that is absent from the index goes in
      // as a literal.
      const auto found = index.find(piece);
      if (found != index.end()) {
        parts.push_back(Json::object({{"ref", Json(found->second)}}));
      } else {
        parts.emplace_back(std::string(piece));
      }
    }
    // The whole message is copied and only its content replaced, so role and metadata travel in
    // the frame and unpack() can undo the step the same way.
    JsonObject frame = list[m].as_object();
    frame.set("content", Json(std::move(parts)));
    frames.emplace_back(std::move(frame));
  }
  JsonArray dictionary;
  dictionary.reserve(entries.size());
  for (const std::string_view entry : entries) dictionary.emplace_back(std::string(entry));

  JsonObject packed;
  packed.set("format", Json(FORMAT));
  packed.set("dictionary", Json(std::move(dictionary)));
  packed.set("messages", Json(std::move(frames)));
  Json packed_value(std::move(packed));

  // Parts per message are not limited above, so a content with 50,000 blank-line delimiters, which
  // makes 100,001 parts, is refused here by unpack(). The default byte limit equals
  // MAX_INPUT_BYTES, so messages that passed the input check also fit on the way back.
  if (!(unpack(packed_value) == messages)) throw ProofFailure("instruction round-trip failure");

  const auto before = static_cast<std::int64_t>(codec::tokens(input_wire));
  const auto after = static_cast<std::int64_t>(codec::tokens(codec::dumps(packed_value)));
  JsonObject report;
  // A tie keeps the original: at 900 tokens either way the report says transformed false and gives
  // 900 as both counts.
  if (after >= before) {
    report.set("transformed", Json(false));
    report.set("representation", messages);
    report.set("input_tokens", Json(before));
    report.set("output_tokens", Json(before));
  } else {
    report.set("transformed", Json(true));
    report.set("representation", std::move(packed_value));
    report.set("input_tokens", Json(before));
    report.set("output_tokens", Json(after));
  }
  return Json(std::move(report));
}

Json unpack(const Json& value, std::int64_t max_bytes) {
  if (!value.is_object()) fail("invalid instruction format");
  const JsonObject& packed = value.as_object();
  const Json* format = packed.find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != FORMAT) fail("invalid instruction format");

  const Json* dictionary = packed.find("dictionary");
  if (dictionary == nullptr || !dictionary->is_array() || dictionary->as_array().size() > MAX_ENTRIES) {
    fail("invalid dictionary");
  }
  const JsonArray& entries = dictionary->as_array();
  // Each entry counts once here, however often it is referenced; the repeated use is charged to
  // `expanded`.
  std::uint64_t dictionary_bytes = 0;
  for (const Json& entry : entries) {
    if (!entry.is_string()) fail("invalid dictionary");
    dictionary_bytes += entry.as_string().size();
  }
  // Zero merely stands in for a negative limit so that the cast cannot turn it into a huge one;
  // the next line refuses every negative limit, even with an empty dictionary.
  const std::uint64_t limit = max_bytes < 0 ? 0 : static_cast<std::uint64_t>(max_bytes);
  if (max_bytes < 0 || dictionary_bytes > limit) fail("dictionary size limit");

  const Json* frames = packed.find("messages");
  if (frames == nullptr || !frames->is_array() || frames->as_array().size() > MAX_MESSAGES) fail("invalid frames");

  // Runs across all frames, so the limit holds for the messages together and not for each.
  std::uint64_t expanded = 0;
  JsonArray restored;
  restored.reserve(frames->as_array().size());
  for (const Json& frame : frames->as_array()) {
    if (!frame.is_object() || !instruction_role(frame.find("role"))) fail("invalid frame");
    const Json* content = frame.find("content");
    if (content == nullptr || !content->is_array()) fail("invalid frame");
    const JsonArray& parts = content->as_array();
    if (parts.size() > MAX_PARTS) fail("instruction part limit");
    std::string text;
    for (const Json& part : parts) {
      // Stays null unless the part is a string or an object whose sole member is a valid `ref`, so
      // one test after the branches refuses every other form.
      const std::string* piece = nullptr;
      if (part.is_string()) {
        piece = &part.as_string();
      } else if (part.is_object() && part.as_object().size() == 1) {
        const Json* ref = part.as_object().find("ref");
        // Type and sign are settled before the cast to unsigned, and the range before the entry is
        // read. An empty dictionary therefore accepts no reference at all.
        if (ref != nullptr && ref->is_int64() && ref->as_int() >= 0 &&
            static_cast<std::uint64_t>(ref->as_int()) < entries.size()) {
          piece = &entries[static_cast<std::size_t>(ref->as_int())].as_string();
        }
      }
      if (piece == nullptr) fail("invalid instruction reference");
      expanded += piece->size();
      // Tested before the append, because a tiny reference can stand for a large entry. With a
      // 10,000-byte entry and the default limit, 200 references fit and the next one fails before
      // the text grows.
      if (expanded > limit) fail("instruction expansion limit");
      text += *piece;
    }
    JsonObject message = frame.as_object();
    message.set("content", Json(std::move(text)));
    restored.emplace_back(std::move(message));
  }
  Json out(std::move(restored));
  // The earlier sum covers the content pieces only; the wire text adds roles, metadata, quotation
  // marks and escapes, so it needs a test of its own.
  if (codec::dumps(out).size() > limit) fail("instruction output limit");
  return out;
}

}  // namespace brindlecoast::service::optimizer::instructions
