#include "brindlecoast/standalone/server/upstream.hpp"

#include <algorithm>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/net/http.hpp"

namespace brindlecoast::standalone::server {

using net::Headers;
using service::dialect::Provider;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view strip_slashes_left(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

std::string_view strip_slashes_right(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Python's str.strip() white space.
std::string strip_white(std::string_view text) { return std::string(core::pychars::strip(text)); }

// Percent-encodes what would change a URL's structure once the path is put
// into one, and what may not stand raw in a request line.
std::string reencode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Python's urllib.parse.quote_plus (safe: letters, digits, "_.-~").
std::string quote_plus(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes = core::text::to_utf8(text);
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Python's unquote_plus: "+" is a space, escapes decoded as UTF-8 with
// replacement.
std::string unquote_plus(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return net::percent_decode(spaced);
}

std::string text_of(const core::Json& value) {
  if (value.is_string()) return value.as_string();
  return core::dumps(value);
}

}  // namespace

bool anthropic_credential(const Headers& headers) {
  if (!headers.get("x-api-key").empty()) return true;
  const std::string authorization = headers.get("authorization");
  if (authorization.size() >= 7 && net::iequals(std::string_view(authorization).substr(0, 7), "bearer ") &&
      starts_with(std::string_view(authorization).substr(7), ANTHROPIC_KEY_PREFIX)) {
    return true;
  }
  return !headers.get("anthropic-version").empty() || !headers.get("anthropic-beta").empty();
}

std::optional<std::string> chatgpt_account(const Headers& headers) {
  std::string account = headers.get("chatgpt-account-id");
  if (!account.empty()) return account;
  const std::string authorization = headers.get("authorization");
  std::string token;
  if (authorization.size() >= 7 && net::iequals(std::string_view(authorization).substr(0, 7), "bearer ")) {
    token = strip_white(std::string_view(authorization).substr(7));
  }
  if (starts_with(token, OPENAI_KEY_PREFIX) || std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  std::string payload = token.substr(token.find('.') + 1);
  payload.resize(payload.find('.'));
  while (payload.size() % 4 != 0) payload.push_back('=');
  auto bytes = core::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  core::Json claims;
  try {
    claims = core::loads_bytes(*bytes);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  if (!claims.is_object()) return std::nullopt;
  const core::Json* auth = claims.find(OPENAI_AUTH_CLAIM);
  if (!auth || !auth->is_object()) return std::nullopt;
  const core::Json* id = auth->find("chatgpt_account_id");
  if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

Provider provider_for(std::string_view path, const Headers& headers) {
  if (anthropic_credential(headers) || starts_with(path, "/api/")) return Provider::anthropic;
  if (starts_with(path, "/backend-api/codex/")) return Provider::codex;
  if (chatgpt_account(headers) && (starts_with(path, "/v1/responses") || starts_with(path, "/responses") ||
                                   starts_with(path, "/v1/models") || starts_with(path, "/models"))) {
    return Provider::codex;
  }
  if (starts_with(path, "/v1/messages") || (starts_with(path, "/v1/models") && !headers.get("anthropic-version").empty())) {
    return Provider::anthropic;
  }
  if (starts_with(path, "/v1beta/") || (starts_with(path, "/v1/models/") && path.find(':') != std::string_view::npos)) {
    return Provider::gemini;
  }
  return Provider::openai;
}

namespace {

// `text` with every "%" and two hexadecimal digits replaced by that byte,
// as a server that decodes the path once more reads it.
std::string decoded_once(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A backslash anywhere, or a "/"-separated segment that is "." or "..".
bool climbs(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// How many decodings past the one the server made are looked through.
constexpr int kFurtherDecodings = 4;

}  // namespace

bool escapes_base_path(std::string_view path) {
  std::string text(path);
  for (int round = 0;; ++round) {
    if (climbs(text)) return true;
    std::string decoded = decoded_once(text);
    if (decoded == text) return false;
    if (round == kFurtherDecodings) return true;
    text = std::move(decoded);
  }
}

std::string target(const service::config::Settings& config, std::string_view path, const Headers& headers,
                   std::string_view query) {
  if (escapes_base_path(path)) throw core::InvalidValue("a request path may not leave the base URL's path");
  const std::string normal = "/" + std::string(strip_slashes_left(path));
  const std::string mount_name = headers.get(INTERNAL_MOUNT_HEADER);
  if (!mount_name.empty()) {
    const core::Json* mount = config.provider_mounts.find(mount_name);
    if (!mount) throw core::MissingKey(mount_name);
    const std::string& suffix = mount->at("paths").at(normal).as_string();
    std::vector<std::pair<std::string, std::string>> arguments;
    auto put = [&](std::string name, std::string value) {
      for (auto& argument : arguments) {
        if (argument.first == name) {
          argument.second = std::move(value);
          return;
        }
      }
      arguments.emplace_back(std::move(name), std::move(value));
    };
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string_view::npos) end = query.size();
      std::string_view pair = query.substr(start, end - start);
      std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && equals + 1 < pair.size()) {
        put(unquote_plus(pair.substr(0, equals)), unquote_plus(pair.substr(equals + 1)));
      }
      start = end + 1;
    }
    if (const core::Json* extra = mount->find("query"); extra && extra->is_object()) {
      for (const auto& [name, value] : extra->as_object()) put(name, text_of(value));
    }
    std::string url = std::string(strip_slashes_right(mount->at("base_url").as_string())) + suffix;
    if (!arguments.empty()) {
      url += '?';
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) url += '&';
        url += quote_plus(arguments[i].first) + "=" + quote_plus(arguments[i].second);
      }
    }
    return url;
  }
  const Provider provider = provider_for(normal, headers);
  std::string relative = normal.substr(1);
  const std::string* base = &config.openai_url.text;
  if (provider == Provider::anthropic) base = &config.anthropic_url.text;
  if (provider == Provider::codex) base = &config.codex_url.text;
  if (provider == Provider::gemini) base = &config.gemini_url.text;
  if (provider == Provider::codex) {
    if (starts_with(normal, "/backend-api/codex/")) {
      relative = normal.substr(std::string_view("/backend-api/codex/").size());
    } else if (starts_with(normal, "/v1")) {
      relative = normal.substr(3);
    } else {
      relative = normal;
    }
    relative = std::string(strip_slashes_left(relative));
  } else if (provider == Provider::openai && (relative == "responses" || starts_with(relative, "responses/"))) {
    relative = "v1/" + relative;
  } else if (provider == Provider::anthropic && (relative == "messages" || starts_with(relative, "messages/"))) {
    // Clients that take the base URL to include the version (opencode)
    // post to <base>/messages.
    relative = "v1/" + relative;
  }
  const std::string_view trimmed = strip_slashes_right(*base);
  if (trimmed.ends_with("/v1") && starts_with(relative, "v1/")) relative = relative.substr(3);
  std::string url = std::string(trimmed) + "/" + reencode_path(relative);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

Headers forward_headers(const Headers& headers, bool websocket) {
  std::vector<std::string> nominated;
  const std::string connection = headers.get("connection");
  std::size_t start = 0;
  while (start <= connection.size()) {
    std::size_t end = connection.find(',', start);
    if (end == std::string::npos) end = connection.size();
    nominated.push_back(net::ascii_lower(strip_white(std::string_view(connection).substr(start, end - start))));
    start = end + 1;
  }
  Headers out;
  for (const auto& [name, value] : headers) {
    const std::string lower = net::ascii_lower(name);
    if (std::find(HOP.begin(), HOP.end(), lower) != HOP.end()) continue;
    if (std::find(nominated.begin(), nominated.end(), lower) != nominated.end()) continue;
    if (std::any_of(OWN_PREFIXES.begin(), OWN_PREFIXES.end(), [&](std::string_view p) { return starts_with(lower, p); })) {
      continue;
    }
    if (websocket && starts_with(lower, "sec-websocket-")) continue;
    out.set(lower, value);
  }
  if (!websocket) out.set("accept-encoding", "identity");
  return out;
}

}  // namespace brindlecoast::standalone::server
