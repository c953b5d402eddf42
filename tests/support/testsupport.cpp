/*
 * Small tools for tests: scratch directories, whole-file reads and writes, a blocking HTTP call
 * through libcurl, and waits on conditions or on another thread's state. The functions keep no
 * state between calls. An unreadable file reads as an empty string and a failed request comes back
 * as error text, while TempDir throws when it cannot make its directory.
 */
#include "testsupport.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content, unsigned mode) {
  {
    // The stream is flushed and closed at the end of this block, before the mode changes; chmod,
    // unlike creation, is not subject to the umask.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

namespace {
size_t Collect(char* ptr, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(ptr, size * n);
  // libcurl may call this several times per body and aborts the transfer if the count returned
  // differs from the one passed in.
  return size * n;
}
}  // namespace

HttpResult HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& unix_socket, long timeout_ms) {
  HttpResult r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "curl init failed";
    return r;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // Keeps proxy settings in the environment from diverting the request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, unix_socket.c_str());
  // An empty POST or PUT still takes this path, so it is sent with a zero-length body. libcurl
  // does not copy the data, so body must live until the transfer ends.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    // A status such as 404 is still CURLE_OK: it lands here and error stays empty.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_easy_cleanup(c);
  return r;
}

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Checked before the clock, so cond runs at least once, even with a zero deadline, and once
    // more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

int ThreadId() { return static_cast<int>(::gettid()); }

bool ThreadAsleep(int tid) {
  // The state follows the command name, which may hold spaces and ")".
  std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  // In "12 (a) b) S 1" the last ")" is followed by a space and then the state, hence end + 2.
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

std::string BinDir() {
  if (const char* v = std::getenv("QEL_BIN_DIR"); v && *v) return v;
  // Tests and programs are built into the same directory.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string SourceDir() {
  const char* v = std::getenv("QEL_SOURCE_DIR");
  return v ? v : "";
}

}  // namespace qel::testing
