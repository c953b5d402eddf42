#pragma once
// Token decryption and the text encodings tokens arrive in. Byte strings are
// held in std::string.
#include <string>
#include <string_view>

#include "util/error.h"

namespace qel::util {

// data is a 16-byte initialisation vector followed by the AES-CBC ciphertext;
// the key length (16, 24 or 32 bytes) picks AES-128/192/256. The padding must
// be whole: 1 to 16 bytes that all hold their count ("bad padding"
// otherwise); it is then removed with PKCS7UnPadding. A wrong key still gets
// through about once in 256 tries, with garbage for plain text.
Result<std::string> AESDecryptCBC(std::string_view key, std::string_view data);

// Drops as many trailing bytes as the last byte says; "bad padding" when that
// count is not below the length (or the data is empty). The dropped bytes are
// not examined.
Result<std::string> PKCS7UnPadding(std::string_view data);

// A protected token (AESDecryptCBC of data) as it may be sent in an HTTP
// header: at least one byte, all printable ASCII (blank to '~'). The garbage
// a wrong key gives is refused with "decrypted token is not printable text".
Result<std::string> DecryptToken(std::string_view key, std::string_view data);

// Standard Base64 with '=' padding.
Result<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view data);

// Hexadecimal text, either case.
Result<std::string> HexDecode(std::string_view text);
std::string HexEncode(std::string_view data);

}  // namespace qel::util
