#include "util/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace qel::util {
namespace {

constexpr size_t AES_BLOCK = 16;

std::string OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

const EVP_CIPHER* CipherForKey(size_t len) {
  switch (len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// PKCS#7: the last byte n is 1 to one block, and the last n bytes all hold n.
bool WholePadding(std::string_view data) {
  if (data.empty()) return false;
  const unsigned char n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > AES_BLOCK || n > data.size()) return false;
  return std::all_of(data.end() - n, data.end(), [n](char c) { return static_cast<unsigned char>(c) == n; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PKCS7UnPadding(std::string_view data) {
  if (data.empty()) return Fail("bad padding");
  size_t n = static_cast<unsigned char>(data.back());
  if (n >= data.size()) return Fail("bad padding");
  return std::string(data.substr(0, data.size() - n));
}

Result<std::string> AESDecryptCBC(std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (!cipher) return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  if (data.size() < AES_BLOCK) return Fail("data is shorter than the initialisation vector");
  std::string_view iv = data.substr(0, AES_BLOCK);
  std::string_view ct = data.substr(AES_BLOCK);
  if (ct.size() % AES_BLOCK != 0) return Fail("data is not a multiple of the block size");

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSslError("aes context"));
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1) return Fail(OpenSslError("aes init"));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // padding is checked by PKCS7UnPadding

  std::string plain(ct.size() + AES_BLOCK, '\0');
  int n1 = 0, n2 = 0;
  auto out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1)
    return Fail(OpenSslError("aes decrypt"));
  if (EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) return Fail(OpenSslError("aes decrypt"));
  plain.resize(static_cast<size_t>(n1 + n2));
  if (!WholePadding(plain)) return Fail("bad padding");
  return PKCS7UnPadding(plain);
}

Result<std::string> DecryptToken(std::string_view key, std::string_view data) {
  auto plain = AESDecryptCBC(key, data);
  if (!plain) return plain;
  bool printable = !plain->empty() && std::all_of(plain->begin(), plain->end(), [](char c) {
    return c >= ' ' && c <= '~';
  });
  if (!printable) return Fail("decrypted token is not printable text");
  return plain;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(fmt::format("illegal base64 data at input byte {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      bool last_group = i + 4 == text.size();
      if (c == '=' && last_group && j >= 2) {
        // '=' only at the end of the last group: "xx==" or "xxx=".
        if (j == 2 && text[i + 3] != '=') return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = B64Value(c);
      if (v[j] < 0 || pad > 0) return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
    }
    unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned b0 = static_cast<unsigned char>(data[i]);
    unsigned b1 = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
    unsigned b2 = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
    unsigned bits = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(B64[(bits >> 18) & 63]);
    out.push_back(B64[(bits >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? B64[(bits >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? B64[bits & 63] : '=');
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i));
    if (lo < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i + 1));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace qel::util
