// The stream usage observer: server-sent events, whole JSON bodies and AWS
// event streams, each as sent or gzip/deflate-compressed.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/service/usage/eventstream.hpp"
#include "brindlecoast/service/usage/json_scan.hpp"

namespace brindlecoast::service::usage {

using core::Json;

namespace {

constexpr std::size_t kLimit = UsageObserver::LIMIT;

// Bytes received and not yet consumed. Consumed bytes are dropped from the
// front lazily, so cutting many small blocks off a large buffer stays linear.
class Buffer {
 public:
  std::size_t size() const noexcept { return data_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return std::string_view(data_).substr(head_); }
  // Callers keep size() + bytes.size() within LIMIT; growth is capped there
  // too, so the buffer never holds more than LIMIT bytes of storage.
  void append(std::string_view bytes) {
    if (data_.size() + bytes.size() > data_.capacity()) {
      data_.erase(0, head_);
      head_ = 0;
      const std::size_t needed = data_.size() + bytes.size();
      data_.reserve(std::max(needed, std::min(2 * data_.capacity(), kLimit)));
    } else {
      compact();
    }
    data_.append(bytes);
  }
  void push_back(char c) { data_.push_back(c); }
  void pop_back() { data_.pop_back(); }
  char back() const { return data_.back(); }
  void consume(std::size_t n) noexcept { head_ += n; }
  void clear() noexcept {
    data_.clear();
    data_.shrink_to_fit();
    head_ = 0;
  }

 private:
  void compact() {
    if (head_ > 0 && head_ >= data_.size() / 2) {
      data_.erase(0, head_);
      head_ = 0;
    }
  }
  std::string data_;
  std::size_t head_ = 0;
};

// zlib inflate of one compressed body, fed chunk by chunk.
class Inflater {
 public:
  explicit Inflater(int window_bits) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, window_bits) == Z_OK;
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool finished() const noexcept { return ended_; }

  // Inflates `chunk` into `out` (replaced) with at most `cap` bytes of
  // output. False when the data is corrupt or the cap stops inflation before
  // the chunk is consumed. Input after the end of the stream is ignored.
  bool run(std::string_view chunk, std::size_t cap, std::string& out) {
    out.clear();
    if (!ok_) return false;
    if (ended_) return true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z_.avail_in = static_cast<uInt>(chunk.size());
    for (;;) {
      const std::size_t room = std::min(cap - out.size(), std::max<std::size_t>(chunk.size() * 4, 16384));
      if (room == 0) return z_.avail_in == 0;
      const std::size_t before = out.size();
      if (before + room > out.capacity()) out.reserve(std::max(before + room, std::min(2 * out.capacity(), cap)));
      out.resize(before + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      out.resize(before + (room - z_.avail_out));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      if (rc == Z_BUF_ERROR) return true;  // no progress possible: needs more input
      if (rc != Z_OK) return false;
      if (z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }

 private:
  z_stream z_;
  bool ok_ = false;
  bool ended_ = false;
};

// JSON text as the observer reads it; nothing for what does not parse.
std::optional<Json> parse(std::string_view bytes) {
  try {
    return core::loads_bytes(bytes);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// False when the event text cannot change the observation, so parsing it can
// be skipped: every member the observer reads ("usage", "usageMetadata",
// "finishReason") and every terminal type name must appear in the text as
// written, unless a \u escape spells it, and no other JSON escape yields a
// letter. Most events of a stream are content deltas that fail this test.
// A member written exactly `"usage":null` counts for nothing either (a null
// usage is never taken), which spares parsing the many Chat Completions
// chunks that carry one.
bool could_matter(std::string_view data) {
  // Usage first: Gemini events carry it in every chunk.
  constexpr std::string_view kNull = "\":null";
  for (std::size_t at = data.find("usage"); at != std::string_view::npos; at = data.find("usage", at + 1)) {
    if (at == 0 || data[at - 1] != '"' || data.substr(at + 5, kNull.size()) != kNull) return true;
  }
  if (data.find("\\u") != std::string_view::npos) return true;
  for (const std::string_view token : {"finishReason", "message_stop", "response.completed", "response.failed",
                                       "response.incomplete"}) {
    if (data.find(token) != std::string_view::npos) return true;
  }
  return false;
}

// For the text of an object member or element: the value of the same kind
// that take() cannot tell from it (it looks at objects' members only),
// parsed when it is a scalar.
Json stand_in(std::string_view value) {
  if (value.front() == '{') return Json(core::JsonObject());
  if (value.front() == '[') return Json(core::JsonArray());
  return core::loads(value);
}

// The object of `value` (an object's text) with only the member `key`, when
// it has one; a stand-in for what is not an object.
Json with_member(std::string_view value, std::string_view key) {
  if (value.front() != '{') return stand_in(value);
  const std::string_view keys[] = {key};
  std::string_view found[1];
  if (!json_scan::members(value, keys, found)) throw core::InvalidValue("unsure");
  core::JsonObject out;
  if (!found[0].empty()) out.set(std::string(key), core::loads(found[0]));
  return Json(std::move(out));
}

// The members of one event that the observer reads, each null where the
// event has none.
struct Members {
  const Json* type = nullptr;
  const Json* candidates = nullptr;
  const Json* usage_metadata = nullptr;
  const Json* usage = nullptr;
  const Json* response = nullptr;
  const Json* message = nullptr;
};

// What the observer reads of an event's JSON text, found without parsing the
// rest: the members it reads, parsed, or stand-ins that it reads the same
// way (candidates reduced to whether one has a finish reason that counts,
// "response" and "message" to their "usage").
struct Essentials {
  std::optional<Json> type, candidates, usage_metadata, usage, response, message;

  Members members() const {
    auto at = [](const std::optional<Json>& m) { return m ? &*m : nullptr; };
    return Members{at(type), at(candidates), at(usage_metadata), at(usage), at(response), at(message)};
  }
};

enum class Scanned { Unsure, NotObject, Object };

// Fills `out` from `text` for a reply in the usage shape `shape`. NotObject: the text does not parse
// or holds something else than an object. Unsure: parse the text whole.
Scanned essentials(std::string_view text, dialect::UsageShape shape, Essentials& out) {
  static constexpr std::string_view kKeys[] = {"type", "candidates", "usageMetadata", "usage", "response", "message"};
  std::string_view found[std::size(kKeys)];
  try {
    switch (json_scan::object_members(text, kKeys, found)) {
      case json_scan::Outcome::Unsure:
        return Scanned::Unsure;
      case json_scan::Outcome::NotObject:
        return Scanned::NotObject;
      case json_scan::Outcome::Object:
        break;
    }
    const auto& [type, candidates, usage_metadata, usage, response, message] = found;
    if (!type.empty()) out.type = core::loads(type);
    if (shape == dialect::UsageShape::gemini) {
      if (!candidates.empty()) {
        if (candidates.front() == '[') {
          // The observer only asks whether some candidate object has a
          // finish reason that counts: one such candidate stands for all.
          static constexpr std::string_view kReason[] = {"finishReason"};
          bool finished = false;
          // Without the name written out (only a \u escape could spell it
          // otherwise) no candidate has a finish reason.
          const bool named = candidates.find(kReason[0]) != std::string_view::npos ||
                             candidates.find("\\u") != std::string_view::npos;
          const bool sure = !named || json_scan::array_elements(candidates, [&](std::string_view item) {
            std::string_view reason[1];
            if (item.front() != '{' || finished) return;
            if (!json_scan::members(item, kReason, reason)) throw core::InvalidValue("unsure");
            finished = !reason[0].empty() && truthy(core::loads(reason[0]));
          });
          if (!sure) return Scanned::Unsure;
          core::JsonArray items;
          if (finished) items.emplace_back(core::JsonObject{{"finishReason", true}});
          out.candidates = Json(std::move(items));
        } else {
          out.candidates = stand_in(candidates);
        }
      }
      if (!usage_metadata.empty()) out.usage_metadata = core::loads(usage_metadata);
      return Scanned::Object;
    }
    if (shape == dialect::UsageShape::anthropic) {
      if (!message.empty()) out.message = with_member(message, "usage");
    } else if (!response.empty()) {
      out.response = with_member(response, "usage");
    }
    if (!usage.empty()) out.usage = core::loads(usage);
    return Scanned::Object;
  } catch (const core::Error&) {
    return Scanned::Unsure;
  }
}

}  // namespace

struct UsageObserver::State {
  dialect::Provider provider;
  dialect::UsageShape shape;
  bool sse = false;
  bool eventstream = false;
  Buffer buffer;
  // How far the SSE buffer has been searched for a block end.
  std::size_t scanned = 0;
  core::JsonObject raw;
  // Anthropic: `raw` has changed since `usage` was computed from it.
  bool raw_changed = true;
  std::optional<Usage> usage;
  bool overflow = false;
  bool terminal = false;
  std::unique_ptr<Inflater> decoder;
  bool unsupported = false;
  std::string inflated;

  void give_up() {
    overflow = true;
    buffer.clear();
    scanned = 0;
  }

  void feed_sse(std::string_view chunk);
  void sse_block(std::string_view block);
  void feed_eventstream(std::string_view chunk);
  bool eventstream_frame(std::string_view frame);
  void take(const Json& message);
  void observe(const Members& m);
};

UsageObserver::UsageObserver(dialect::Provider provider, std::string_view content_type,
                             std::string_view content_encoding)
    : s_(std::make_unique<State>()) {
  s_->provider = provider;
  s_->shape = dialect::of(provider).usage;
  s_->sse = content_type.find("text/event-stream") != std::string_view::npos;
  s_->eventstream = content_type.find("application/vnd.amazon.eventstream") != std::string_view::npos;
  s_->terminal = !s_->sse && !s_->eventstream;
  if (content_encoding == "gzip") {
    s_->decoder = std::make_unique<Inflater>(16 + MAX_WBITS);
  } else if (content_encoding == "deflate") {
    s_->decoder = std::make_unique<Inflater>(MAX_WBITS);
  } else if (!content_encoding.empty() && content_encoding != "identity") {
    s_->unsupported = true;
  }
}

UsageObserver::~UsageObserver() = default;
UsageObserver::UsageObserver(UsageObserver&&) noexcept = default;
UsageObserver& UsageObserver::operator=(UsageObserver&&) noexcept = default;

bool UsageObserver::overflow() const noexcept { return s_->overflow; }
bool UsageObserver::unsupported() const noexcept { return s_->unsupported; }
bool UsageObserver::terminal() const noexcept { return s_->terminal; }
dialect::Provider UsageObserver::provider() const noexcept { return s_->provider; }

void UsageObserver::feed(std::string_view chunk) {
  State& s = *s_;
  if (s.overflow || s.unsupported) return;
  if (s.decoder) {
    if (!s.decoder->run(chunk, kLimit + 1, s.inflated)) {
      s.inflated.clear();
      s.give_up();
      return;
    }
    chunk = s.inflated;
  }
  if (s.eventstream) {
    s.feed_eventstream(chunk);
  } else if (s.buffer.size() + chunk.size() > kLimit) {
    s.give_up();
  } else if (s.sse) {
    s.feed_sse(chunk);
  } else {
    s.buffer.append(chunk);
  }
  // Keep no large decompression buffer between chunks.
  if (s.inflated.capacity() > 65536) std::string().swap(s.inflated);
}

// Appends with every CR LF turned into LF. A run of CRs before an LF counts
// as one line break (repeated replacement would reach the same), and CRs at
// the end stay until the next byte shows whether an LF follows, so a pair
// split between chunks is joined. Then every block ended by an empty line is
// handled in order.
void UsageObserver::State::feed_sse(std::string_view chunk) {
  std::size_t i = 0;
  // CRs left at the end of the buffer belong to the run that this chunk
  // continues; an LF after that run makes the whole run one line break.
  const std::size_t lead = std::min(chunk.find_first_not_of('\r'), chunk.size());
  if (lead < chunk.size() && chunk[lead] == '\n') {
    while (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
    scanned = std::min(scanned, buffer.size());
  }
  while (i < chunk.size()) {
    const std::size_t cr = chunk.find('\r', i);
    if (cr == std::string_view::npos) {
      buffer.append(chunk.substr(i));
      break;
    }
    buffer.append(chunk.substr(i, cr - i));
    std::size_t end = cr;
    while (end < chunk.size() && chunk[end] == '\r') ++end;
    if (end < chunk.size() && chunk[end] == '\n') {
      i = end;  // the LF is appended with the next piece
    } else {
      buffer.append(chunk.substr(cr, end - cr));
      i = end;
    }
  }
  for (;;) {
    const std::string_view rest = buffer.view();
    // A block end may straddle the last search's end by one byte.
    const std::size_t from = scanned > 0 ? scanned - 1 : 0;
    const std::size_t end = rest.find("\n\n", std::min(from, rest.size()));
    if (end == std::string_view::npos) {
      scanned = rest.size();
      return;
    }
    // Consuming only moves the buffer's head, so the view stays valid while
    // the block is handled (which never appends).
    buffer.consume(end + 2);
    scanned = 0;
    sse_block(rest.substr(0, end));
  }
}

void UsageObserver::State::sse_block(std::string_view block) {
  // The data lines' values joined by LF: a view of the block while there is
  // one, copied once a second one comes.
  std::string joined;
  std::string_view data;
  int lines = 0;
  std::size_t pos = 0;
  std::size_t cr = block.find('\r');
  while (pos <= block.size()) {
    if (cr < pos) cr = block.find('\r', pos);
    const std::size_t end = std::min({block.find('\n', pos), cr, block.size()});
    const std::string_view line = block.substr(pos, end - pos);
    if (line.substr(0, 5) == "data:") {
      std::string_view value = line.substr(5);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (++lines == 1) {
        data = value;
      } else {
        if (lines == 2) joined.assign(data);
        joined.push_back('\n');
        joined.append(value);
        data = joined;
      }
    }
    if (end == block.size()) break;
    pos = end + (block[end] == '\r' && end + 1 < block.size() && block[end + 1] == '\n' ? 2 : 1);
  }
  if (data == "[DONE]") {
    terminal = true;
    return;
  }
  if (!could_matter(data)) return;
  try {
    Essentials found;
    switch (essentials(data, shape, found)) {
      case Scanned::Object:
        observe(found.members());
        return;
      case Scanned::NotObject:
        return;
      case Scanned::Unsure:
        break;
    }
    std::optional<Json> message = parse(data);
    if (message) take(*message);
  } catch (const MalformedEvent&) {
  }
}

void UsageObserver::State::feed_eventstream(std::string_view chunk) {
  if (buffer.size() + chunk.size() > kLimit) {
    give_up();
    return;
  }
  buffer.append(chunk);
  while (buffer.size() >= eventstream::kPrelude) {
    const std::string_view rest = buffer.view();
    const std::uint32_t total = eventstream::read_u32(rest.data());
    if (total < eventstream::kMinimum || total > kLimit) {
      overflow = true;
      return;
    }
    if (rest.size() < total) return;
    buffer.consume(total);
    if (!eventstream_frame(rest.substr(0, total))) {
      unsupported = true;
      return;
    }
  }
}

// False when the frame is not one valid event of the stream.
bool UsageObserver::State::eventstream_frame(std::string_view frame) {
  const std::optional<eventstream::Message> message = eventstream::decode(frame);
  if (!message) return false;
  if (message->header(":message-type") != std::optional<std::string_view>("event")) return false;
  if (message->header(":event-type") != std::optional<std::string_view>("chunk")) return true;
  // The base64 text of the payload's "bytes", read in place when it is plain.
  static constexpr std::string_view kBytes[] = {"bytes"};
  std::string_view bytes_member[1];
  std::string_view base64;
  std::optional<Json> payload;
  switch (json_scan::object_members(message->payload, kBytes, bytes_member)) {
    case json_scan::Outcome::NotObject:
      return false;
    case json_scan::Outcome::Object:
      if (bytes_member[0].empty() || bytes_member[0].front() != '"') return false;
      if (bytes_member[0].find('\\') == std::string_view::npos) {
        base64 = bytes_member[0].substr(1, bytes_member[0].size() - 2);
        break;
      }
      [[fallthrough]];
    case json_scan::Outcome::Unsure: {
      payload = parse(message->payload);
      if (!payload || !payload->is_object()) return false;
      const Json* bytes = payload->find("bytes");
      if (!bytes || !bytes->is_string()) return false;
      base64 = bytes->as_string();
    }
  }
  const std::optional<std::string> decoded = core::base64_decode(base64);
  if (!decoded || decoded->size() > kLimit) return false;
  try {
    // Text that does not parse makes the stream unobservable, unlike an
    // event that is no object: only an object is taken from the scan.
    Essentials found;
    if (essentials(*decoded, shape, found) == Scanned::Object) {
      observe(found.members());
      return true;
    }
    const std::optional<Json> inner = parse(*decoded);
    if (!inner) return false;
    take(*inner);
  } catch (const MalformedEvent&) {
    return false;
  }
  return true;
}

void UsageObserver::event(const Json& message) { s_->take(message); }

void UsageObserver::State::take(const Json& message) {
  if (!message.is_object()) return;
  const core::JsonObject& o = message.as_object();
  observe(Members{o.find("type"), o.find("candidates"), o.find("usageMetadata"), o.find("usage"), o.find("response"),
                  o.find("message")});
}

void UsageObserver::State::observe(const Members& m) {
  const Json* type_member = m.type;
  const std::string_view type =
      type_member && type_member->is_string() ? std::string_view(type_member->as_string()) : std::string_view();
  if (type == "response.completed" || type == "response.failed" || type == "response.incomplete" ||
      type == "message_stop") {
    terminal = true;
  }
  if (shape == dialect::UsageShape::gemini) {
    if (const Json* candidates = m.candidates) {
      if (candidates->is_array()) {
        for (const Json& candidate : candidates->as_array()) {
          if (!candidate.is_object()) continue;
          const Json* reason = candidate.find("finishReason");
          if (reason && truthy(*reason)) terminal = true;
        }
      } else if (!candidates->is_object() && !candidates->is_string()) {
        throw MalformedEvent("malformed candidates");
      }
    }
  }
  if (shape == dialect::UsageShape::anthropic) {
    const Json* reported = nullptr;
    if (type == "message_start") {
      if (const Json* inner = m.message) {
        if (!inner->is_object()) throw MalformedEvent("malformed message");
        reported = inner->find("usage");
      }
    } else {
      reported = m.usage;
    }
    if (reported && reported->is_object()) {
      for (const auto& [key, value] : reported->as_object()) raw.set(key, value);
      raw_changed = true;
    }
    // The usage of the merged map; computed again only when the map changed.
    if (raw_changed) {
      usage = normalized(Json(raw), provider);
      raw_changed = false;
    }
    return;
  }
  const Json* reported = nullptr;
  if (shape == dialect::UsageShape::gemini) {
    reported = m.usage_metadata;
  } else if (const Json* response = m.response) {
    if (!response->is_object()) throw MalformedEvent("malformed response");
    reported = response->find("usage");
    if (!reported && !response->as_object().contains("usage")) reported = m.usage;
  } else {
    reported = m.usage;
  }
  if (!reported) return;
  if (std::optional<Usage> found = normalized(*reported, provider)) usage = std::move(found);
}

std::optional<Usage> UsageObserver::finish() {
  State& s = *s_;
  if (!s.sse && !s.eventstream && !s.overflow && !s.unsupported) {
    if (std::optional<Json> body = parse(s.buffer.view())) {
      try {
        s.take(*body);
      } catch (const MalformedEvent&) {
      }
    }
  }
  if (s.eventstream && !s.buffer.empty()) return std::nullopt;
  if (s.decoder && !s.decoder->finished()) return std::nullopt;
  if (s.overflow || s.unsupported || !s.terminal) return std::nullopt;
  return s.usage;
}

}  // namespace brindlecoast::service::usage
