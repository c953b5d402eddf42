/*
 * Runs one HTTP exchange per HttpDo call on a fresh curl handle and turns the outcome into a
 * response or an error text. HttpDo checks the request, sets the options and then blocks in
 * curl_easy_perform, while curl calls OnHeader, OnBody and OnProgress. These callbacks share one
 * Transfer on HttpDo's stack: they fill the response and set flags that say why they stopped curl.
 * HttpDo reads the flags before curl's result code, which only tells that a callback ended the
 * transfer.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/cmd.h"
#include "util/ifname.h"

namespace qel::util {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// HttpDo fills this by position, so the order of the fields matters.
struct Transfer {
  HttpResponse* response;
  size_t maxBody;
  bool tooLarge = false;
  const std::stop_token* stop;
  bool canceled = false;
  bool truncate = false;  // keep the first maxBody bytes and stop reading
};

// The stored body never exceeds maxBody, so the subtraction below cannot wrap. With a limit of 10
// and 8 bytes held, a chunk of 5 sets tooLarge; truncate then keeps its first 2 bytes, otherwise
// none of it is stored. A body that ends exactly on the limit passes.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response->Body.size() + len > t->maxBody) {
    t->tooLarge = true;
    if (t->truncate) t->response->Body.append(data, t->maxBody - t->response->Body.size());
    return CURL_WRITEFUNC_ERROR;
  }
  t->response->Body.append(data, len);
  return len;
}

// Keeps the text after the protocol of the last status line.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Redirects and interim answers bring further status lines, each replacing the text before it;
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found".
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->response->StatusText = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes curl abort the transfer; the flag lets HttpDo name the reason.
  if (t->stop->stop_requested()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

// "GET" -> "Get", as the error texts name the method.
std::string MethodTitle(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i)
    out += static_cast<char>(i ? std::tolower(static_cast<unsigned char>(method[i]))
                               : std::toupper(static_cast<unsigned char>(method[i])));
  return out;
}

// IsValidInterfaceName refuses "lo", but binding a request to loopback is allowed here.
bool IsDeviceName(const std::string& name) { return name == "lo" || IsValidInterfaceName(name); }

}  // namespace

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  static std::once_flag init;
  // Threads that make their first request together wait here until one of them has finished curl's
  // global setup.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("{} \"{}\": {}", MethodTitle(method), req.Url, reason));
  };
  if (!req.Device.empty() && !IsDeviceName(req.Device)) return fail("invalid device name");
  if (req.Stop.stop_requested()) return fail("canceled");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("can not create http client");
  // POST and PUT go through the body options even when Body is empty, so they declare a length of
  // zero.
  const bool sendsBody = !req.Body.empty() || method == "POST" || method == "PUT";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // A null result leaves the old list intact and owned by headers. Only the first append yields
    // a new head; resetting to the same pointer would free the list in use.
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (!list) return false;
    // The list keeps its head once it has one.
    if (list != headers.get()) headers.reset(list);
    return true;
  };
  for (auto& [name, value] : req.Headers) {
    // A line break would start another header line, and a colon in the name would move the point
    // where the value begins.
    if ((name + value).find_first_of("\r\n") != std::string::npos || name.find(':') != std::string::npos)
      return fail("invalid header");
    // "Name:" with nothing after it would make curl drop the header; "Name;"
    // sends it with an empty value.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // The body goes out at once, without waiting for "100 Continue".
  if (sendsBody && !addHeader("Expect:")) return fail("out of memory");

  HttpResponse response;
  Transfer transfer{&response, req.MaxBodyBytes, false, &req.Stop, false, req.TruncateBody};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (req.FollowRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST lands here too: the method is sent as given, and the body options below supply the
    // content.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody) {
    // curl keeps only this pointer, so req.Body must stay unchanged until the transfer ends. The
    // explicit size lets the body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // "if!" makes curl bind with SO_BINDTODEVICE and never read the name as
  // an address or a host.
  const std::string device = "if!" + req.Device;
  if (!req.Device.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, device.c_str());
  if (!req.UnixSocket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.UnixSocket.c_str());
  // A declared length over the limit fails at once (when a prefix will do,
  // the body is cut while it is read instead).
  if (req.MaxBodyBytes > 0 && !req.TruncateBody)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.MaxBodyBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // A default token can never be stopped, so the progress callback stays off for it.
  if (req.Stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }

  CURLcode rc = curl_easy_perform(c);
  if (transfer.canceled) return fail("canceled");
  // OnBody's refusal makes rc a write error here, yet the cut answer counts as a success.
  if (transfer.tooLarge && req.TruncateBody) {
    // The answer is in; the rest of its body is not wanted.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
    if (response.StatusText.empty()) response.StatusText = std::to_string(response.Status);
    return response;
  }
  // rc reports a declared length over the limit; tooLarge covers a body that outgrew it while
  // being read.
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("answer body larger than {} bytes", req.MaxBodyBytes));
  if (rc == CURLE_INTERFACE_FAILED) return fail(fmt::format("can not bind to device {}", req.Device));
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.Status);
  if (response.StatusText.empty()) response.StatusText = std::to_string(response.Status);
  return response;
}

// Working on unsigned bytes keeps isalnum defined and gives two hex digits per byte: "a b" becomes
// "a%20b", and a two-byte UTF-8 letter becomes two escapes.
std::string EscapeQuery(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace qel::util
