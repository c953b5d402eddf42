/*
 * Runs commands for the console and offers digest and trimming helpers. RunShell looks up a shell
 * and leaves the parsing of the command to it, while RunCmd splits the text itself. Both report a
 * command they cannot start through the result's error field, so callers check one place.
 */
#include "common/utils.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>

namespace corvane::common {

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string, which differs in length from any real one.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, so byte 0xa7 becomes "a7".
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

std::string TrimSpace(std::string_view s) { return qel::util::TrimSpace(s); }

std::string getShell() {
  for (const char* p : {"/usr/bin/bash", "/bin/bash", "/usr/bin/sh", "/bin/sh"}) {
    if (FileExists(p)) return p;
  }
  const char* env = std::getenv("SHELL");
  if (env) {
    std::string shell = TrimSpace(env);
    if (FileExists(shell)) return shell;
  }
  return "";
}

qel::util::CmdResult RunShell(const std::string& command, std::chrono::milliseconds timeout) {
  std::string shell = getShell();
  if (shell.empty()) {
    qel::util::CmdResult res;
    res.error = qel::Error{"no shell found"};
    return res;
  }
  qel::util::RunOptions opts;
  opts.timeout = timeout;
  auto res = qel::util::RunArgv({shell, "-c", command}, opts);
  res.out = TrimSpace(res.out);
  res.err = TrimSpace(res.err);
  return res;
}

qel::util::CmdResult RunCmd(const std::string& command, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv;
  size_t start = 0;
  // For "ls  -l" the pieces are "ls", an empty one at index 3, which is dropped, and "-l". Quotes
  // have no meaning here. At the last piece sp becomes size(), so start passes the end and the
  // loop stops.
  while (start <= command.size()) {
    size_t sp = command.find(' ', start);
    if (sp == std::string::npos) sp = command.size();
    if (sp > start) argv.push_back(command.substr(start, sp - start));
    start = sp + 1;
  }
  if (argv.empty()) {
    qel::util::CmdResult res;
    res.error = qel::Error{"exec: no command"};
    return res;
  }
  qel::util::RunOptions opts;
  opts.timeout = timeout;
  return qel::util::RunArgv(argv, opts);
}

std::string Sha256Hex(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5Hex(std::string_view data) { return Digest(EVP_md5(), data); }

}  // namespace corvane::common
