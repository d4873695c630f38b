/*
 * Compares AES-256-GCM encryption and HMAC-SHA-256 with known answers written in hex. The cipher
 * test encrypts into a new string and onto an existing buffer, then decrypts what was appended, so
 * both forms and the way back are held to one expected text. The HMAC tests use a keyed object
 * repeatedly, first in sequence and then from eight threads at once.
 */
#include "brindlecoast/core/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {
namespace {

// Reads two digits at a time, so a last unpaired digit is dropped silently; a pair that does not
// start with a number makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The published AES-256-GCM test vector with a 60-byte text and 20 bytes of
// associated data; the appending form writes the same bytes after whatever
// the buffer already holds and leaves the buffer alone when it refuses.
TEST(Aes256Gcm, KnownAnswerInBothFormsAndRoundTrip) {
  const Aes256Gcm gcm(unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  const std::string nonce = unhex("cafebabefacedbaddecaf888");
  const std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  EXPECT_EQ(hex_lower(gcm.encrypt(nonce, plain, aad)), expected);

  std::string buffer = nonce;
  // The buffer already holds the nonce, so overwriting instead of appending would show in the next
  // check.
  gcm.encrypt_append(buffer, nonce, plain, aad);
  EXPECT_EQ(buffer.substr(0, nonce.size()), nonce);
  // The expected bytes are the 60-byte ciphertext followed directly by the 16-byte tag, which is
  // also the layout decrypt takes.
  EXPECT_EQ(hex_lower(buffer.substr(nonce.size())), expected);
  EXPECT_EQ(gcm.decrypt(nonce, buffer.substr(nonce.size()), aad), plain);
  // The associated data is authenticated though not stored in the output, so a different value
  // yields nothing instead of text.
  EXPECT_EQ(gcm.decrypt(nonce, buffer.substr(nonce.size()), "other"), std::nullopt);

  std::string kept = "prefix";
  EXPECT_THROW(gcm.encrypt_append(kept, "short", plain, aad), InvalidValue);
  EXPECT_EQ(kept, "prefix");
}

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
    // The index t is captured by value because the loop changes it. Each thread counts in its own
    // element and the totals are read after the joins, so the counters need no lock.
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
