/*
 * Reads the one-line box-ids file, splits it at spaces and accepts it only if its fourth field
 * equals the hash computed over the first three and the salt.
 */
#include "agent/boxid.h"

#include <fmt/format.h>

#include <vector>

#include "common/utils.h"
#include "util/io.h"

#ifndef QEL_CONSOLE_BOXIDS_SALT
// A build with another salt rejects the files written with this one.
#define QEL_CONSOLE_BOXIDS_SALT "zn4Bx7Qk"
#endif

namespace corvane::agent {

const std::string& BoxIdsSalt() {
  static const std::string salt = QEL_CONSOLE_BOXIDS_SALT;
  return salt;
}

std::string BoxIDS::Hash() const {
  return common::Sha256Hex(fmt::format("{} {} {} {}", BoxID, SupplierID, SupplierDeviceID, BoxIdsSalt()));
}

qel::Result<> BoxIDS::Parse(const std::string& content) {
  std::string line = common::TrimSpace(content);
  std::vector<std::string> parts;
  size_t start = 0;
  // Each single space separates, so a doubled space yields an empty part and empty content yields
  // one part, which fails the count.
  while (true) {
    size_t sp = line.find(' ', start);
    parts.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 4) return qel::Fail("invalid boxids file, segments count != 4");
  BoxID = parts[0];
  SupplierID = parts[1];
  SupplierDeviceID = parts[2];
  // Hash reads the members, so they have to be filled before this comparison.
  if (Hash() != parts[3]) return qel::Fail("invalid boxids file, hash mismatch");
  return {};
}

qel::Result<> BoxIDS::Load(const std::string& path) {
  auto content = qel::util::ReadFile(path);
  if (!content) return qel::Fail("failed to read boxids file: " + content.error().text);
  return Parse(*content);
}

}  // namespace corvane::agent
