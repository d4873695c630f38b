// devtool table|query-table|workbook|xml: the document readers on the bytes
//   of a JSON object on standard input, "data_base64" holding the document.
//
//   table:       data_base64, delimiter (default ",")
//   query-table: data_base64, delimiter, columns, start, end, where
//   workbook:    data_base64
//   xml:         data_base64; prints the root element as {"tag", "attrib",
//                "text", "children"}
//
// Table texts are decoded as strict UTF-8 first, as the callers decode them.

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace core = brindlecoast::core;
namespace documents = brindlecoast::service::optimizer::documents;

struct Request {
  JsonObject members;
  std::string bytes;
};

Request request(const devtool::Args& args, std::string_view input, const char* name) {
  if (!args.empty()) throw devtool::UsageError(std::string(name) + ": arguments come as JSON on standard input");
  const Json value = core::strict_loads(devtool::utf8_input(input));
  if (!value.is_object()) throw core::InvalidValue("arguments must be a JSON object");
  auto bytes = core::base64_decode(value.at("data_base64").as_string());
  if (!bytes) throw core::InvalidValue("data_base64 is not base64");
  return {value.as_object(), std::move(*bytes)};
}

Json member(const JsonObject& object, std::string_view key, Json fallback) {
  const Json* value = object.find(key);
  return value != nullptr ? *value : std::move(fallback);
}

Json table_of(const Request& in) {
  const Json delimiter = member(in.members, "delimiter", Json(","));
  return documents::table(core::text::decode_utf8_strict(in.bytes), delimiter.as_string());
}

Json run_table(const devtool::Args& args, std::string_view input) { return table_of(request(args, input, "table")); }

Json run_query_table(const devtool::Args& args, std::string_view input) {
  const Request in = request(args, input, "query-table");
  const Json view = table_of(in);
  documents::TableQuery query;
  query.columns = member(in.members, "columns", query.columns);
  query.start = member(in.members, "start", query.start);
  query.end = member(in.members, "end", query.end);
  query.where = member(in.members, "where", query.where);
  return documents::query_table(view, query);
}

Json run_workbook(const devtool::Args& args, std::string_view input) {
  return documents::workbook(request(args, input, "workbook").bytes);
}

// Built from the last element back, so every element's children are done
// before it: no recursion however deep the document.
Json run_xml(const devtool::Args& args, std::string_view input) {
  const documents::XmlTree tree = documents::xml(request(args, input, "xml").bytes);
  std::vector<Json> built(tree.size());
  for (std::size_t i = tree.size(); i-- > 0;) {
    const auto node = static_cast<documents::XmlTree::Node>(i);
    JsonObject attrib;
    for (const auto& [name, value] : tree.attributes(node)) attrib.insert(std::string(name), Json(value));
    JsonArray children;
    for (auto c = tree.first_child(node); c != documents::XmlTree::NONE; c = tree.next_sibling(c))
      children.push_back(std::move(built[c]));
    const auto text = tree.text(node);
    // Inserted, not listed: an initializer list copies what it holds, and a
    // copy of the children here would copy every level below anew.
    JsonObject element;
    element.reserve(4);
    element.insert("tag", Json(tree.name(node)));
    element.insert("attrib", Json(std::move(attrib)));
    element.insert("text", text ? Json(*text) : Json(nullptr));
    element.insert("children", Json(std::move(children)));
    built[i] = Json(std::move(element));
  }
  return std::move(built[0]);
}

DEVTOOL_COMMAND("table", "table < {\"data_base64\",\"delimiter\"}", run_table);
DEVTOOL_COMMAND("query-table", "query-table < {\"data_base64\",\"delimiter\",\"columns\",\"start\",\"end\",\"where\"}",
                run_query_table);
DEVTOOL_COMMAND("workbook", "workbook < {\"data_base64\"}", run_workbook);
DEVTOOL_COMMAND("xml", "xml < {\"data_base64\"}", run_xml);

}  // namespace
