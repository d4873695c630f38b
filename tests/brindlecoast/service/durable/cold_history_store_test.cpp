// Cold history over the real durable state: what the store keeps is what
// goes out as an excerpt, and only that; a refusal keeps the body as it
// came.
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "brindlecoast/service/cold_history/cold_history_fixture.hpp"
#include "durable_testing.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using core::JsonArray;
namespace ch = service::cold_history;

// Three cold outputs of about 6 KB each at messages 2, 4 and 6.
Json three_outputs() {
  using namespace cold_history_testing;
  JsonArray list{user("collect notes")};
  for (int i = 0; i < 3; ++i) {
    const std::string id = "t" + std::to_string(i);
    list.push_back(call(id, "Bash"));
    list.push_back(result(id, notes(" " + std::string(1, static_cast<char>('a' + i)))));
  }
  list.push_back(user("next"));
  list.push_back(user("which note mentions zebra?"));
  return Json::object({{"messages", Json(std::move(list))}});
}

std::string output_at(const Json& body, std::size_t index) {
  return body.at("messages").at(index).at("content").at(0).at("content").as_string();
}

class ColdHistoryStoreTest : public testing::DurableTest {};

TEST_P(ColdHistoryStoreTest, OnlyStoredOriginalsGoOutAsExcerpts) {
  tenant("a", Json::object({{"cold_history_enabled", true}}));
  const Json body = three_outputs();
  // Room for two of the three originals.
  durable().tenant_object_limit = static_cast<std::int64_t>(output_at(body, 2).size() * 2 + 10);
  const ch::Applied applied = ch::apply(body, engine::DurablePair{&durable().engine_port(), "a"});
  ASSERT_TRUE(applied.body);
  ASSERT_EQ(applied.changes.size(), 2u);
  for (const std::size_t index : {2u, 4u}) {
    const std::string original = output_at(body, index);
    const std::string handle = core::sha256_hex(original).substr(0, 24);
    EXPECT_EQ(output_at(*applied.body, index).rfind(ch::marker_line(handle), 0), 0u);
    EXPECT_EQ(durable().read_elisions("a", {handle}), (Elisions{{handle, original}}));
  }
  EXPECT_EQ(applied.body->at("messages").at(6), body.at("messages").at(6));
}

TEST_P(ColdHistoryStoreTest, ARefusalKeepsTheBody) {
  tenant("a", Json::object({{"code_elision_enabled", false}}));
  const ch::Applied applied = ch::apply(three_outputs(), engine::DurablePair{&durable().engine_port(), "a"});
  EXPECT_FALSE(applied.body);
  EXPECT_TRUE(applied.changes.empty());
  EXPECT_TRUE(applied.store_failed);
  EXPECT_EQ(count("pelmora_elisions"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ColdHistoryStoreTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
