#include "brindlecoast/service/mcp_client.hpp"

namespace brindlecoast::service::mcp_client {

void EventReader::line(std::string_view text, std::vector<Event>& out) {
  // A byte-order mark may open the stream.
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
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
  if (held_ > limit_) throw TransportError("MCP event exceeds " + std::to_string(limit_) + " bytes");
}

std::vector<Event> EventReader::feed(std::string_view bytes) {
  std::vector<Event> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    // The "\n" of a "\r\n" split across two reads ends nothing.
    if (c == '\n' && after_cr_ && i == 0 && partial_.empty()) {
      after_cr_ = false;
      start = 1;
      continue;
    }
    partial_.append(bytes.substr(start, i - start));
    line(partial_, out);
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
    if (bytes.size() - start > limit_ - std::min(limit_, partial_.size() + held_)) {
      throw TransportError("MCP event exceeds " + std::to_string(limit_) + " bytes");
    }
    partial_.append(bytes.substr(start));
  }
  return out;
}

}  // namespace brindlecoast::service::mcp_client
