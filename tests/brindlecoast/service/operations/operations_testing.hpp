#pragma once
// Fixtures of the maintenance operations' tests: a durable-state store on
// every backend, with sealed rows written into each sealed table and the
// means to check that they all open.

#include <map>
#include <string>
#include <vector>

#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"

namespace brindlecoast::service::operations::testing {

using durable::testing::kKey;
// Another storage key: URL-safe Base64 of the bytes 32 to 63.
inline constexpr const char* kNewKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

class OperationsTest : public durable::testing::DurableTest {
 protected:
  // A tenant with every durable flag and memory on.
  void content_tenant(const std::string& id);
  // Row `n` of the sealed table `table` for `tenant`, sealed by the store
  // with the row's own associated data; memory notes go through the store's
  // own writer (the term index with them). Its plaintext is plain(...).
  void seal_row(std::string_view table, const std::string& tenant, int n);
  static std::string plain(std::string_view table, const std::string& tenant, int n);
  // One row of every sealed table for `tenant`.
  void seal_all(const std::string& tenant);
  // Every stored ciphertext, per table, in key order.
  std::map<std::string, std::vector<std::string>> ciphertexts();
  // Every memory term row, as "tenant/memory/term", sorted.
  std::vector<std::string> term_rows();
  // The number of rows of `table` that open under `kernel`'s key, each
  // giving its plaintext back; fails the test for a row that opens to
  // something else.
  std::int64_t opening(const storage::kernel::Kernel& kernel, std::string_view table);
};

}  // namespace brindlecoast::service::operations::testing
