#pragma once
// Token decryption and the text encodings tokens arrive in. Byte strings are
// held in std::string.
#include <string>
#include <string_view>

#include "util/error.h"

namespace qel::util {

// data is a 16-byte initialisation vector followed by the AES-CBC ciphertext;
// the key length (16, 24 or 32 bytes) picks AES-128/192/256. The padding is
// removed with PKCS7UnPadding.
Result<std::string> AESDecryptCBC(std::string_view key, std::string_view data);

// Drops as many trailing bytes as the last byte says; "bad padding" when that
// count is not below the length (or the data is empty).
Result<std::string> PKCS7UnPadding(std::string_view data);

// Standard Base64 with '=' padding.
Result<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view data);

// Hexadecimal text, either case.
Result<std::string> HexDecode(std::string_view text);
std::string HexEncode(std::string_view data);

}  // namespace qel::util
