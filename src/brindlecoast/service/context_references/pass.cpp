// The pass: finds repeats of earlier tool results and writes envelopes.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/context_references.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::context_references {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace text = core::text;

namespace {

constexpr double kBudgetCapMs = 50;
constexpr std::size_t kMaxLines = 4096;
// A text with fewer characters is not rewritten but can still serve as a source.
constexpr std::size_t kMinRewrite = 1024;
constexpr std::size_t kMinCovered = 512;
constexpr std::size_t kMinWindow = 256;
// Bounds the candidates compared for one window when the same lines turn up in many texts.
constexpr std::size_t kPerWindow = 3;
constexpr std::size_t kMaxWindows = 4096;
constexpr std::size_t kMinSaving = 64;

using Digest = std::array<std::uint8_t, 32>;
struct DigestHash {
  // The leading bytes of a SHA-256 digest are already evenly spread, so they serve as the hash;
  // memcpy avoids an unaligned read.
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct WindowEntry {
  const AnchorKey* key;  // points at a key of the anchor table
  std::size_t line;
};

// The bytes of `count` lines from line `first`: the lines lie one after the
// other in their text.
std::string_view run_of(const std::vector<std::string_view>& lines, std::size_t first, std::size_t count) {
  // `count` must be at least 1, since the last line is found at first + count - 1.
  const char* begin = lines[first].data();
  const char* end = lines[first + count - 1].data() + lines[first + count - 1].size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

// The offsets are code points of the source text, half open. restore accepts exactly these four
// members.
Json reference(const AnchorKey& key, std::size_t start, std::size_t end) {
  JsonObject part;
  part.reserve(4);
  part.set("source", Json(key.first));
  part.set("call", Json(key.second));
  part.set("start", Json(static_cast<std::int64_t>(start)));
  part.set("end", Json(static_cast<std::int64_t>(end)));
  return Json(std::move(part));
}

std::string slice_chars(std::string_view value, const TextIndex& chars, std::size_t from, std::size_t to) {
  const std::size_t begin = chars.byte_at(value, from);
  return std::string(value.substr(begin, chars.byte_at(value, to) - begin));
}

// Goes through the slots once, in order, and either rewrites a text or enrolls it as a source for
// later ones. `options` is kept by reference and must outlive the pass.
class Pass {
 public:
  Pass(const ApplyOptions& options, double deadline)
      : options_(options), clock_(options.clock ? *options.clock : core::system_clock()), deadline_(deadline) {}

  bool expired() const { return clock_.monotonic() >= deadline_; }

  void run(const std::vector<Slot>& eligible) {
    for (const Slot& slot : eligible) {
      if (expired()) break;
      const std::string& value = slot.text();
      const TextIndex chars(value);
      // An existing envelope is left alone and does not become a source.
      if (chars.length() > MAX_TEXT || envelope(value)) continue;
      std::string digest = sha(value);
      auto [lines, offsets] = _lines(value);
      if (lines.size() > kMaxLines) continue;
      JsonArray parts;
      // Texts before start_index keep their form but are still enrolled, so later messages can
      // refer to them.
      if (slot.index >= options_.start_index && chars.length() >= kMinRewrite) {
        parts = build(slot, value, chars, digest, lines, offsets);
      }
      // After a successful rewrite, `value` names the envelope and the line views are stale, so
      // the slot must not go on to enroll. A failed rewrite leaves the text as it was, and it is
      // enrolled.
      if (!parts.empty() && !expired() && rewrite(slot, value, digest, std::move(parts))) continue;
      enroll(slot, value, std::move(digest));
    }
  }

  core::JsonArray changes;

 private:
  // Gives literals and references that join to `value`, or an empty list when nothing repeats. A
  // match of the whole text is tried first, then runs of lines.
  JsonArray build(const Slot& slot, const std::string& value, const TextIndex& chars, const std::string& digest,
                  const std::vector<std::string_view>& lines, const std::vector<std::size_t>& offsets) {
    JsonArray parts;
    if (auto found = whole_.find(digest); found != whole_.end()) {
      for (const AnchorKey* key : found->second) {
        // One text can be enrolled under several hints; the first from an earlier message is
        // taken, as restore refuses sources in the same message.
        if (anchors_.at(*key).index < slot.index) {
          parts.push_back(reference(*key, 0, chars.length()));
          return parts;
        }
      }
    }
    std::size_t cursor = 0;
    std::size_t mark = 0;
    // One round can add a literal and a reference, and the tail adds one literal more. Entering
    // with at most MAX_PARTS - 3 parts therefore ends with at most MAX_PARTS.
    while (cursor + WINDOW <= lines.size() && parts.size() < MAX_PARTS - 2 && !expired()) {
      std::optional<Candidate> best;
      if (!chunks_.empty()) {
        const auto found = chunks_.find(core::sha256(run_of(lines, cursor, WINDOW)));
        if (found != chunks_.end()) {
          for (const WindowEntry& entry : found->second) best = better(best, entry, slot, lines, offsets, cursor);
        }
      }
      if (!best) {
        ++cursor;
        continue;
      }
      // Adjacent matches leave no gap between them, and so no empty literal.
      if (offsets[cursor] > mark) parts.push_back(Json(slice_chars(value, chars, mark, offsets[cursor])));
      parts.push_back(reference(*best->key, best->begin, best->end));
      // Jumps past the whole match, so that references cover separate stretches of the text.
      cursor += best->length;
      mark = offsets[cursor];
    }
    if (!parts.empty() && mark < chars.length()) parts.push_back(Json(slice_chars(value, chars, mark, chars.length())));
    return parts;
  }

  // `count` is the number of characters covered, `begin` and `end` are offsets in the source, and
  // `length` is a number of lines.
  struct Candidate {
    std::size_t count;
    const AnchorKey* key;
    std::size_t begin;
    std::size_t end;
    std::size_t length;
  };

  std::optional<Candidate> better(std::optional<Candidate> best, const WindowEntry& entry, const Slot& slot,
                                  const std::vector<std::string_view>& lines,
                                  const std::vector<std::size_t>& offsets, std::size_t cursor) const {
    const Anchor& source = anchors_.at(*entry.key);
    if (source.index >= slot.index) return best;
    const std::size_t from = entry.line;
    // The digest covers the joined bytes; this confirms the same text line by line. The source
    // index is in range because enroll lists only windows that fit.
    for (std::size_t k = 0; k < WINDOW; ++k) {
      if (source.lines[from + k] != lines[cursor + k]) return best;
    }
    std::size_t length = WINDOW;
    while (cursor + length < lines.size() && from + length < source.lines.size() &&
           lines[cursor + length] == source.lines[from + length]) {
      ++length;
    }
    const std::size_t count = offsets[cursor + length] - offsets[cursor];
    // A window of 256 characters is enough to be indexed, but the match has to grow to 512 to be
    // used. On a tie the earlier candidate stays.
    if (count < kMinCovered || (best && count <= best->count)) return best;
    return Candidate{count, entry.key, source.offsets[from], source.offsets[from + length], length};
  }

  // True when the slot now holds its envelope.
  bool rewrite(const Slot& slot, const std::string& value, const std::string& digest, JsonArray parts) {
    try {
      JsonObject object;
      object.reserve(4);
      object.set("format", Json(VERSION));
      object.set("decode", Json(INSTRUCTION));
      object.set("sha256", Json(digest));
      object.set("parts", Json(std::move(parts)));
      const Json built(std::move(object));
      // Expands the envelope under the rules that decoding applies, so one that would not give
      // back the exact text is not stored.
      if (restore(built, anchors_, slot.index) != value) throw core::InvalidValue("reference roundtrip mismatch");
      std::string wire = core::dumps(built);
      const std::size_t before = standalone::codec::tokens(value);
      const std::size_t after = standalone::codec::tokens(wire);
      // The envelope must save a tenth of the tokens and at least 64: 500 tokens have to shrink to
      // 436 or fewer, 2000 to 1800 or fewer.
      const std::size_t saving = std::max(kMinSaving, before / 10);
      // The first test keeps the subtraction from wrapping for a text of fewer than 64 tokens.
      if (before < saving || after > before - saving || expired()) return false;
      const auto tokens_of = [](std::size_t n) { return Json(static_cast<std::int64_t>(n)); };
      JsonObject record;
      record.reserve(6);
      record.set("encoding", Json("context_reference_v1"));
      record.set("fidelity", Json("context_exact"));
      record.set("optimizer_version", Json(VERSION));
      record.set("before_tokens", tokens_of(before));
      record.set("after_tokens", tokens_of(after));
      record.set("message_index", Json(static_cast<std::int64_t>(slot.index)));
      // `value` refers to this same string, so everything that needs the old text has to come
      // before this assignment.
      slot.text() = std::move(wire);
      changes.push_back(Json(std::move(record)));
      return true;
    } catch (const core::Rejected&) {
      return false;
    }
  }

  void enroll(const Slot& slot, const std::string& value, std::string digest) {
    // Past the limit a text no longer becomes a source, though later texts can still refer to
    // those already enrolled.
    if (anchors_.size() >= MAX_ANCHORS) return;
    AnchorKey key(digest, slot.hint);
    auto [it, added] = anchors_.try_emplace(std::move(key));
    if (!added) return;
    Anchor& anchor = it->second;
    anchor.index = slot.index;
    anchor.text = value;
    anchor.chars = TextIndex(anchor.text);
    // The line views must point into the anchor's own copy, because the slot's text belongs to the
    // body.
    std::tie(anchor.lines, anchor.offsets) = _lines(anchor.text);
    // Both lookup tables keep this pointer, so the key must stay at its address as the anchor
    // table grows, and entries must not be erased.
    const AnchorKey* stored = &it->first;
    whole_[std::move(digest)].push_back(stored);
    // A window starts at every line, so a repeat is found wherever it begins: WINDOW + 2 lines
    // give three starts.
    for (std::size_t start = 0; start + WINDOW <= anchor.lines.size(); ++start) {
      // Stopping early leaves the anchor usable for whole-text matches and through the windows
      // already listed.
      if (expired() || chunks_.size() >= kMaxWindows) break;
      if (anchor.offsets[start + WINDOW] - anchor.offsets[start] < kMinWindow) continue;
      std::vector<WindowEntry>& list = chunks_[core::sha256(run_of(anchor.lines, start, WINDOW))];
      if (list.size() < kPerWindow) list.push_back(WindowEntry{stored, start});
    }
  }

  const ApplyOptions& options_;
  const core::Clock& clock_;
  double deadline_;
  Anchors anchors_;
  std::unordered_map<std::string, std::vector<const AnchorKey*>> whole_;
  std::unordered_map<Digest, std::vector<WindowEntry>, DigestHash> chunks_;
};

}  // namespace

// Works on a copy and returns the empty result when nothing was rewritten, so the caller's body
// stays as it is.
ApplyResult apply(const Json& body, const ApplyOptions& options) {
  ApplyResult result;
  // Written as a negation so that NaN also ends here.
  if (!(options.budget_ms > 0)) return result;
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  // The budget is in milliseconds and the clock in seconds: a budget of 200 is capped at 50 and
  // gives 0.05.
  const double deadline = clock.monotonic() + std::min(options.budget_ms, kBudgetCapMs) / 1000.0;
  Json out = body;
  const std::vector<Slot> eligible = slots(out, options.protected_tools);
  std::size_t total = 0;
  for (const Slot& slot : eligible) {
    total += text::length(slot.text());
    // decode allows no larger total, so a body above it is left alone as a whole.
    if (total > MAX_TOTAL) return result;
  }
  Pass pass(options, deadline);
  pass.run(eligible);
  if (pass.changes.empty()) return result;
  // The slots point into `out`, so it is handed over once the pass is done with them.
  result.body = std::move(out);
  result.changes = std::move(pass.changes);
  return result;
}

}  // namespace brindlecoast::service::context_references
