#pragma once
// Pricing pages written for the tests: an Anthropic-style table, an
// OpenAI-style island and a LiteLLM-style list, from (label, price) lists.

#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace pelmora_shell::price_sync::testing {

using Listing = std::vector<std::pair<std::string, double>>;

// A page as a server on loopback answers it.
inline test_support::FakeReply served(std::string body, int status = 200) {
  test_support::FakeReply reply;
  reply.status = status;
  reply.headers = {{"content-type", "text/html"}};
  reply.chunks = {{std::move(body), 0}};
  return reply;
}

inline std::string price_text(double price) { return brindlecoast::core::format_double(price); }

// Rows "Claude <Family> <version>" with input and output prices.
inline std::string anthropic_page(const Listing& models) {
  std::string page =
      "<!doctype html><html><body><h1>Pricing</h1>\n<table>\n<tr><th>Model</th><th>Input</th><th>5m writes</th>"
      "<th>Hits and refreshes</th><th>Output</th></tr>\n";
  for (const auto& [label, price] : models) {
    page += "<tr><td>" + label + "</td><td>$" + price_text(price) + " / MTok</td><td>$" + price_text(price * 1.25) +
            "</td><td>$" + price_text(price / 10) + "</td><td>$" + price_text(price * 5) + " / MTok</td></tr>\n";
  }
  return page + "</table>\n</body></html>\n";
}

// One standard-tier island listing each name with its input price.
inline std::string openai_page(const Listing& models) {
  std::string rows;
  for (const auto& [name, price] : models) {
    if (!rows.empty()) rows += ",";
    rows += "[1,[[0," + brindlecoast::core::dumps(brindlecoast::core::Json(name)) + "],[0," + price_text(price) +
            "],[0," + price_text(price / 10) + "],[0," + price_text(price * 8) + "]]]";
  }
  const std::string props = "{\"tier\":[0,\"standard\"],\"rows\":[1,[" + rows + "]]}";
  std::string escaped;
  for (char c : props) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  return "<html><body><astro-island uid=\"Z1\" component-url=\"/x.js\" props=\"" + escaped +
         "\" opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;,&quot;value&quot;:&quot;x&quot;}\">"
         "</astro-island></body></html>\n";
}

// Input prices per token under "anthropic/<id>".
inline std::string litellm_list(const std::vector<std::pair<std::string, double>>& per_token) {
  brindlecoast::core::JsonObject list;
  list.set("sample_spec", brindlecoast::core::Json::object({{"input_cost_per_token", 0}}));
  for (const auto& [id, price] : per_token)
    list.set("anthropic/" + id, brindlecoast::core::Json::object({{"input_cost_per_token", price}}));
  return brindlecoast::core::dumps(brindlecoast::core::Json(std::move(list)));
}

}  // namespace pelmora_shell::price_sync::testing
