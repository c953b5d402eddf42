/*
 * Hands a script to bash on standard input and turns what comes back into either its output lines
 * or one error. RunScript puts a cd line in front of the text, with the directory picked by
 * BpfObjectDir and quoted by ShellQuote, and waits under the deadline. SplitLines then cuts both
 * streams: standard output becomes the result, and standard error goes to the log and supplies the
 * tail of an error.
 */
#include "tcm/runner.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "tcm/scripts.h"
#include "util/cmd.h"
#include "util/log.h"

namespace qel::tcm {

#ifndef QEL_TCM_BPF_INSTALL_DIR
#define QEL_TCM_BPF_INSTALL_DIR "/usr/lib/qel-network"
#endif

std::vector<std::string> SplitLines(const std::string& text, size_t maxLine) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end == pos) {
      lines.emplace_back();
    } else {
      // maxLine must be above zero, as it is the step. With 4096, a line of 5000 bytes gives
      // pieces of 4096 and 904.
      for (size_t p = pos; p < end; p += maxLine) lines.push_back(text.substr(p, std::min(maxLine, end - p)));
    }
    pos = end + 1;
  }
  return lines;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string BpfObjectDir() {
  // A variable set to the empty string counts as unset.
  if (const char* env = std::getenv("QEL_TCM_BPF_DIR"); env && *env) return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = exe.parent_path();
    if (std::filesystem::exists(dir / TCM_BPF_OBJECT, ec)) return dir.string();
  }
  return QEL_TCM_BPF_INSTALL_DIR;
}

Result<std::vector<std::string>> RunScript(const std::string& script, const std::vector<std::string>& args,
                                           const ScriptOptions& opts) {
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  log::Logger lg;
  lg.Debugf("run script with args:{}", joined);

  std::vector<std::string> argv{"/bin/bash", "-s"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script loads the BPF object by a relative name: it runs in the
  // object's directory. The directory is the daemon's own setting, quoted
  // all the same.
  const std::string dir = opts.dir.empty() ? BpfObjectDir() : opts.dir;
  util::RunOptions ro;
  // A failed cd exits before the script's first line runs.
  ro.stdin_text = fmt::format("cd -- {} || exit 1\n{}", ShellQuote(dir), script);
  ro.timeout = opts.timeout;
  auto res = util::RunArgv(argv, ro);

  auto outLines = SplitLines(res.out);
  auto errLines = SplitLines(res.err);
  if (opts.logStdout) {
    for (const auto& l : outLines) lg.Infof("{}", l);
  }
  std::string last;
  for (const auto& l : errLines) {
    lg.Infof("{}", l);
    if (l.starts_with("tcm: ")) last = l.substr(5);
  }
  // Here bash itself did not start, so the error is passed on unchanged.
  if (res.status == -1 && res.error && res.error->text.starts_with("exec:")) {
    lg.Errorf("failed to start: {}", res.error->text);
    return std::unexpected(*res.error);
  }
  if (!res.Ok()) {
    std::string why = res.error ? res.error->text : fmt::format("exit status {}", res.status);
    lg.Errorf("run script error: {}", why);
    return Fail(last.empty() ? why : fmt::format("{}: {}", why, last));
  }
  return outLines;
}

}  // namespace qel::tcm
