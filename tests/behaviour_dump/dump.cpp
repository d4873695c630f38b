#include "behaviour_dump/dump.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"

namespace behaviour_dump {

using brindlecoast::core::Json;
namespace sql = brindlecoast::service::sql;

void Observations::add(std::string_view name, std::string bytes) {
  entries_.push_back(Entry{prefix_ + "/" + std::string(name), std::move(bytes)});
}

std::string ordinal(std::size_t n) {
  std::string text = std::to_string(n);
  return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

void Observations::fail(std::string_view name, std::string message) {
  failed_ = true;
  add(std::string(name) + "/failure", std::move(message));
}

void Stable::map(std::string text, std::string stable) {
  if (text.empty()) return;
  replacements_.emplace_back(std::move(text), std::move(stable));
  std::stable_sort(replacements_.begin(), replacements_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string Stable::apply(std::string_view text) const {
  std::string out(text);
  for (const auto& [from, to] : replacements_) {
    std::string next;
    std::size_t at = 0;
    for (std::size_t found = out.find(from); found != std::string::npos; found = out.find(from, at)) {
      next.append(out, at, found - at);
      next += to;
      at = found + from.size();
    }
    if (at == 0) continue;
    next.append(out, at, std::string::npos);
    out = std::move(next);
  }
  return out;
}

bool is_time_counter(std::string_view name) noexcept {
  if (name.starts_with("pelmora_")) name.remove_prefix(8);
  return name == "optimizer_seconds" || name == "warmup_seconds";
}

bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string header_lines(const std::vector<std::pair<std::string, std::string>>& headers, const Stable& stable) {
  std::string out;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "date") continue;
    out += stable.apply(name) + ": " + stable.apply(value) + "\n";
  }
  return out;
}

std::string rows_text(const std::vector<sql::Row>& rows, const Stable& stable) {
  std::vector<std::string> lines;
  for (const sql::Row& row : rows) {
    std::vector<std::pair<std::string, Json>> columns;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const sql::Value& value = row.at(i);
      Json shown;
      switch (value.kind()) {
        case sql::Value::Kind::Null:
          break;
        case sql::Value::Kind::Int:
          shown = Json(value.as_int());
          break;
        case sql::Value::Kind::Bool:
          shown = Json(value.as_bool());
          break;
        case sql::Value::Kind::Double:
          shown = Json("<left out>");
          break;
        case sql::Value::Kind::Bytes:
          shown = Json("<" + std::to_string(value.as_bytes().size()) + " sealed bytes>");
          break;
        case sql::Value::Kind::Text: {
          std::string text = stable.apply(value.as_text());
          shown = Json(is_uuid(text) ? std::string("<uuid>") : std::move(text));
          break;
        }
      }
      columns.emplace_back(row.names()[i], std::move(shown));
    }
    std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    brindlecoast::core::JsonObject object;
    for (auto& [name, value] : columns) object.set(name, std::move(value));
    lines.push_back(brindlecoast::core::dumps(Json(std::move(object))));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string line_of(const Entry& entry) {
  return entry.name + "\t" + brindlecoast::core::sha256_hex(entry.bytes) + "\n";
}

void write_raw(const std::string& folder, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    const std::filesystem::path path = std::filesystem::path(folder) / entry.name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(entry.bytes.data(), static_cast<std::streamsize>(entry.bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace behaviour_dump
