#pragma once
// The box-ids file the box agent keeps in its workspace ("boxids"): one line
// "<box id> <supplier id> <supplier device id> <hash>", where the hash is the
// SHA-256 (lower-case hex) of the three ids and the installation's salt
// joined by single spaces. The console only reads it.
#include <string>

#include "util/error.h"

namespace corvane::agent {

// Shared with the box agent; set at build time (QEL_CONSOLE_BOXIDS_SALT).
const std::string& BoxIdsSalt();

struct BoxIDS {
  std::string BoxID;
  std::string SupplierID;
  std::string SupplierDeviceID;

  // Reads path; fields copied before a failure stay filled. Errors:
  // "failed to read boxids file: ...", "invalid boxids file, segments count
  // != 4", "invalid boxids file, hash mismatch".
  qel::Result<> Load(const std::string& path);
  // Parses the file's content (the part of Load after reading).
  qel::Result<> Parse(const std::string& content);
  std::string Hash() const;
};

}  // namespace corvane::agent
