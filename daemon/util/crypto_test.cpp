#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <string>

namespace qel::util {
namespace {

// Encrypts with OpenSSL's own PKCS#7 padding; the result is iv + ciphertext,
// the layout the platform uses for tokens.
std::string EncryptForTest(const std::string& key, const std::string& plain) {
  std::string iv(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc()
                                                                                       : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(plain.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return iv + out;
}

TEST(AESDecryptCBC, DecryptsWhatOpenSslEncrypted) {
  const std::string keys[] = {"0123456789abcdef", "0123456789abcdef01234567", "0123456789abcdef0123456789abcdef"};
  const std::string plains[] = {"x", std::string(15, 'a'), std::string(16, 'b'), std::string(17, 'c'),
                                "Bearer eyJhbGciOiJIUzI1NiJ9.token\n" + std::string(100, '\x01')};
  for (auto& key : keys) {
    for (auto& plain : plains) {
      auto got = AESDecryptCBC(key, EncryptForTest(key, plain));
      ASSERT_TRUE(got) << key.size() << "/" << plain.size() << ": " << got.error().text;
      EXPECT_EQ(*got, plain) << key.size() << "/" << plain.size();
    }
  }
}

TEST(AESDecryptCBC, RefusesBadKeyAndBadLengths) {
  const std::string key = "0123456789abcdef";
  const std::string good = EncryptForTest(key, "hello");
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  } cases[] = {
      {"short", good, "crypto/aes: invalid key size 5"},
      {"", good, "crypto/aes: invalid key size 0"},
      {key, good.substr(0, 10), "data is shorter than the initialisation vector"},
      {key, good.substr(0, 21), "data is not a multiple of the block size"},
      {key, good.substr(0, 16), "bad padding"},  // iv only: nothing to unpad
  };
  for (auto& c : cases) {
    auto got = AESDecryptCBC(c.key, c.data);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text, c.want);
  }
  // An empty plain text is a whole block of padding, which the unpadding rule
  // refuses (the count must be below the length).
  auto empty = AESDecryptCBC(key, EncryptForTest(key, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "bad padding");

  // The wrong key decrypts to garbage or fails the padding check, never
  // the plain text.
  auto wrong = AESDecryptCBC("fedcba9876543210", good);
  if (wrong) {
    EXPECT_NE(*wrong, "hello");
  }
}

TEST(PKCS7UnPadding, CountFromLastByte) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"ab\x02\x02", true, "ab"},
      {"abc\x04", false, ""},
      {"", false, ""},
      {std::string("a\0", 2), true, std::string("a\0", 2)},  // zero removes nothing
      {"abc\x01", true, "abc"},
      {"xyz\x09\x02", true, "xyz"},  // removed bytes are not examined
      {"\x01", false, ""},
  };
  for (auto& c : cases) {
    auto got = PKCS7UnPadding(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in.size();
    if (c.ok) EXPECT_EQ(*got, c.want);
    else EXPECT_EQ(got.error().text, "bad padding");
  }
}

TEST(Encodings, Base64AndHexRoundTripAndRejectGarbage) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string data = all.substr(0, n);
    auto b = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(b) << n;
    EXPECT_EQ(*b, data);
    auto h = HexDecode(HexEncode(data));
    ASSERT_TRUE(h) << n;
    EXPECT_EQ(*h, data);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(*Base64Decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(*HexDecode("DEADbeef"), "\xde\xad\xbe\xef");
  for (std::string bad : {"Zm9", "Zm9v!A==", "Zg=a", "Z===", "Zg==Zg==", "Zm 9v"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  for (std::string bad : {"abc", "zz", "0x12"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

}  // namespace
}  // namespace qel::util
