#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qel::util {
namespace {

// Encrypts with OpenSSL's own PKCS#7 padding, or with none (plain must then
// fill whole blocks); the result is iv + ciphertext, the layout the platform
// uses for tokens. Without an iv a random one is taken.
std::string EncryptForTest(const std::string& key, const std::string& plain, std::string iv = "",
                           bool pad = true) {
  if (iv.empty()) {
    iv.resize(16);
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
  }
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc()
                                                                                       : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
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

// Keys that are not the right one, and fixed IVs: the first 16 bytes of
// SHA-256 of "<what> <i>".
std::string Derived(const std::string& what, int i) {
  std::string text = what + " " + std::to_string(i);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<const char*>(md), 16);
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
}

// Decrypted padding must be whole, as an encryptor writes it; the lenient
// unpadding alone would take each of these.
TEST(AESDecryptCBC, PaddingMustBeWhole) {
  const std::string key = Derived("key", 0), iv = Derived("iv", 0);
  const std::string a15(15, 'a'), a16(16, 'a');
  struct Case {
    const char* name;
    std::string plain;  // whole blocks, padding included
    bool ok;
    std::string want;
  } cases[] = {
      {"one byte", a15 + "\x01", true, a15},
      {"two bytes", std::string(14, 'a') + "\x02\x02", true, std::string(14, 'a')},
      {"whole block", a16 + std::string(16, '\x10'), true, a16},
      {"pad bytes differ", std::string(13, 'a') + "\x01\x02\x03", false, ""},
      {"one pad byte off", std::string(12, 'a') + "\x04\x04\x05\x04", false, ""},
      {"zero count", a15 + std::string(1, '\0'), false, ""},
      {"count beyond a block", a15 + std::string(17, '\x11'), false, ""},
      {"nothing but padding", std::string(16, '\x10'), false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AESDecryptCBC(key, EncryptForTest(key, c.plain, iv, false));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().text, "bad padding");
    }
  }
}

// However many wrong keys are tried, none yields something taken for a token:
// the padding check refuses most, the rest decrypt to garbage that is not
// printable text.
TEST(DecryptToken, WrongKeysNeverGiveAToken) {
  const std::string key = Derived("key", 0);
  const std::string token = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib3gifQ.c2lnbmF0dXJl";
  for (int ivNo = 0; ivNo < 4; ++ivNo) {
    const std::string data = EncryptForTest(key, token, Derived("iv", ivNo));
    auto right = DecryptToken(key, data);
    ASSERT_TRUE(right) << right.error().text;
    EXPECT_EQ(*right, token);
    for (int i = 1; i <= 64; ++i) {
      SCOPED_TRACE(::testing::Message() << "iv " << ivNo << ", key " << i);
      const std::string wrong = Derived("key", i);
      auto plain = AESDecryptCBC(wrong, data);
      if (plain) {
        EXPECT_NE(*plain, token);
      } else {
        EXPECT_EQ(plain.error().text, "bad padding");
      }
      auto got = DecryptToken(wrong, data);
      ASSERT_FALSE(got) << "accepted as a token: " << HexEncode(*got);
      EXPECT_THAT(got.error().text, ::testing::AnyOf("bad padding", "decrypted token is not printable text"));
    }
  }
}

TEST(DecryptToken, OnlyPrintableTextIsAToken) {
  const std::string key = Derived("key", 0);
  struct Case {
    std::string plain;
    bool ok;
  } cases[] = {
      {"Bearer abc.def-ghi_jkl~", true},
      {"x", true},
      {"Bearer a b", true},
      {"Bearer abc\r\nHost: elsewhere", false},  // would add a header
      {std::string("Bearer abc\0def", 14), false},
      {"Bearer\tabc", false},
      {"Bearer abc\x7f", false},
      {"Bearer \xc3\xa9", false},
  };
  for (auto& c : cases) {
    auto data = EncryptForTest(key, c.plain);
    ASSERT_TRUE(AESDecryptCBC(key, data)) << HexEncode(c.plain);  // decryption itself is fine
    auto got = DecryptToken(key, data);
    ASSERT_EQ(got.has_value(), c.ok) << HexEncode(c.plain);
    if (c.ok) {
      EXPECT_EQ(*got, c.plain);
    } else {
      EXPECT_EQ(got.error().text, "decrypted token is not printable text");
    }
  }
  // Errors of the decryption come through unchanged.
  auto shortData = DecryptToken(key, "0123456789");
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().text, "data is shorter than the initialisation vector");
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
