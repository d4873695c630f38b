#include "brindlecoast/core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"

namespace brindlecoast::core {
namespace {

TEST(Hmac, KnownAnswers) {
  // RFC 4231 test cases 1, 2 and 6, and the empty key.
  struct Case {
    std::string key, data, mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac) << c.data;
    HmacSha256 keyed(c.key);
    // The keyed state is reused: a second digest is not the continuation of
    // the first.
    EXPECT_EQ(hex_lower(keyed.digest(c.data)), c.mac);
    EXPECT_EQ(hex_lower(keyed.digest(c.data)), c.mac);
  }
}

TEST(Hmac, ConcurrentDigestsShareOneKey) {
  HmacSha256 keyed("Jefe");
  const std::string expected = hex_lower(keyed.digest("what do ya want for nothing?"));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (hex_lower(keyed.digest("what do ya want for nothing?")) != expected) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace brindlecoast::core
