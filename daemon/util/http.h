#pragma once
// The daemon's HTTP client: one request per call over libcurl, bounded in
// time and answer size, optionally bound to one network device, and
// cancellable from another thread.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qel::util {

inline constexpr size_t HTTP_DEFAULT_MAX_BODY = 1024 * 1024;

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;  // http or https only
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Limit for the whole exchange, from connecting to the last body byte.
  std::chrono::milliseconds Timeout{5000};
  // An answer body longer than this fails the request...
  size_t MaxBodyBytes = HTTP_DEFAULT_MAX_BODY;
  // ...unless this is set: then the answer stands, reading stops once
  // MaxBodyBytes are in, and Body holds that prefix of the body.
  bool TruncateBody = false;
  // When set, the connection's socket is bound to this device
  // (SO_BINDTODEVICE) before it connects: traffic leaves through the device
  // whatever the routing table says. Always taken as a device name, never
  // as an address or host name.
  std::string Device;
  // When set, the request goes over this Unix stream socket; the URL then
  // names only the path (the host in it is not resolved).
  std::string UnixSocket;
  // Ends the request early when stopped.
  std::stop_token Stop;
  bool FollowRedirects = false;
};

struct HttpResponse {
  long Status = 0;
  std::string StatusText;  // of the last status line, e.g. "404 Not Found"
  std::string Body;
};

// Performs req. Any answer is a response, whatever its status; transport
// failures, time-outs, an oversized body, cancellation and a bad device name
// are errors of the form `Get "URL": reason`.
Result<HttpResponse> HttpDo(const HttpRequest& req);

// Percent-encodes value for a URL's query or path: every byte but letters,
// digits and "-_.~" becomes %XX.
std::string EscapeQuery(const std::string& value);

}  // namespace qel::util
