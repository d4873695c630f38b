#include "brindlecoast/service/mcp_client.hpp"

namespace brindlecoast::service::mcp_client {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[noreturn]] void too_long(std::size_t limit) {
  throw TransportError("MCP event exceeds " + std::to_string(limit) + " bytes");
}

}  // namespace

void EventReader::line(std::string_view text, std::vector<Event>& out) {
  // A byte-order mark may open the stream.
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  }
  if (text.empty()) {
    if (has_data_) out.push_back(std::move(event_));
    event_ = Event();
    has_data_ = false;
    held_ = 0;
    return;
  }
  if (text.front() == ':') return;  // a comment
  const std::size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (value.starts_with(" ")) value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) event_.data.push_back('\n');
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.type = value.empty() ? "message" : std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) event_.id = std::string(value);
  }
  held_ += text.size();
  if (held_ > limit_) too_long(limit_);
}

// The unfinished line counts against the limit exactly as line() will count
// it once finished, so that a cut between reads never refuses what the
// whole stream passes: a comment is dropped as soon as its colon is seen,
// and the opening byte-order mark is not counted.
void EventReader::hold(std::string_view bytes) {
  partial_.append(bytes);
  std::string_view text = partial_;
  if (first_line_) {
    if (kByteOrderMark.starts_with(text)) return;  // so far, all of it may be the mark
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  }
  if (text.starts_with(':')) {
    in_comment_ = true;
    partial_.clear();
    return;
  }
  if (held_ + text.size() > limit_) too_long(limit_);
}

std::vector<Event> EventReader::feed(std::string_view bytes) {
  std::vector<Event> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    // The "\n" of a "\r\n" split across two reads ends nothing.
    if (c == '\n' && after_cr_ && i == 0) {
      after_cr_ = false;
      start = 1;
      continue;
    }
    if (in_comment_) {
      in_comment_ = false;
      first_line_ = false;
    } else {
      partial_.append(bytes.substr(start, i - start));
      line(partial_, out);
    }
    partial_.clear();
    after_cr_ = false;
    if (c == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++i;
      } else if (i + 1 == bytes.size()) {
        after_cr_ = true;  // its "\n" may be the next read's first byte
      }
    }
    start = i + 1;
  }
  if (start < bytes.size()) {
    after_cr_ = false;
    if (!in_comment_) hold(bytes.substr(start));
  }
  return out;
}

}  // namespace brindlecoast::service::mcp_client
