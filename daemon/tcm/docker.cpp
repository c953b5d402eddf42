/*
 * Talks to the Docker Engine over HTTP and turns its JSON answers into container records, ID lists
 * and events. The endpoint is worked out from the environment, then Create asks the engine for its
 * version and settles the one that later requests carry in their path. Short calls share Get,
 * which gives a body or an error, and pass the body to a parser. The event stream runs its own
 * curl transfer instead: its callbacks cut the bytes into lines and call the caller's function on
 * the calling thread, until a stop is requested or the transfer ends.
 */
#include "tcm/docker.h"

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/http.h"

namespace qel::tcm {
namespace {

// Applies to the requests made through Get. The event stream sets a connect limit but no total
// one, since it is meant to stay open.
constexpr std::chrono::milliseconds DOCKER_CALL_TIMEOUT{10000};
constexpr long DOCKER_CONNECT_TIMEOUT_MS = 5000;
// An event line longer than this is not an event.
constexpr size_t DOCKER_MAX_EVENT_LINE = 256 * 1024;

// Turns "1.41" into {1, 41}, so that versions compare number by number; an empty piece counts as
// 0.
std::vector<int> VersionParts(const std::string& v) {
  std::vector<int> parts;
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t dot = v.find('.', pos);
    std::string p = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    parts.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts;
}


}  // namespace

std::string FiltersQuery(const std::vector<std::pair<std::string, std::string>>& filters) {
  nlohmann::json f = nlohmann::json::object();
  // A new key starts as null and push_back makes it an array, so a filter name given twice
  // collects both values.
  for (const auto& [k, v] : filters) f[k].push_back(v);
  return util::EscapeQuery(f.dump());
}

bool ValidContainerRef(const std::string& ref) {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");
  return std::regex_match(ref, re);
}

Result<DockerEndpoint> EndpointFromEnv(const std::function<const char*(const char*)>& getenv) {
  // Treats an unset variable like an empty one and copies the value at once.
  auto env = [&](const char* n) {
    const char* v = getenv(n);
    return std::string(v ? v : "");
  };
  // Refuses on any non-empty value, "0" included.
  if (!env("DOCKER_TLS_VERIFY").empty()) return Fail("docker: TLS connections to the engine are not supported");
  std::string host = env("DOCKER_HOST");
  if (host.empty()) host = DOCKER_DEFAULT_HOST;
  DockerEndpoint ep;
  if (host.starts_with("unix://")) {
    ep.UnixSocket = host.substr(7);
    if (ep.UnixSocket.empty() || ep.UnixSocket.front() != '/')
      return Fail(fmt::format("docker: bad socket path in DOCKER_HOST: {}", host));
    ep.BaseUrl = "http://localhost";
  } else if (host.starts_with("tcp://")) {
    std::string hp = host.substr(6);
    while (!hp.empty() && hp.back() == '/') hp.pop_back();
    // A host name or IPv4 address, or an IPv6 address in brackets; the port is required in both
    // forms.
    static const std::regex re("^[A-Za-z0-9.-]+:[0-9]{1,5}$|^\\[[0-9A-Fa-f:.]+\\]:[0-9]{1,5}$");
    if (!std::regex_match(hp, re)) return Fail(fmt::format("docker: bad address in DOCKER_HOST: {}", host));
    ep.BaseUrl = "http://" + hp;
  } else {
    return Fail(fmt::format("docker: unsupported DOCKER_HOST: {}", host));
  }
  std::string version = env("DOCKER_API_VERSION");
  if (!version.empty()) {
    // The version is put into the URL path unescaped, so nothing but digits around one dot may
    // pass.
    static const std::regex vre("^[0-9]+\\.[0-9]+$");
    if (!std::regex_match(version, vre)) return Fail(fmt::format("docker: bad DOCKER_API_VERSION: {}", version));
    ep.Version = version;
  }
  return ep;
}

std::string NegotiateVersion(const std::string& engine, const std::string& client) {
  static const std::regex vre("^[0-9]+\\.[0-9]+$");
  if (!std::regex_match(engine, vre)) return client;
  // "1.9" against "1.41" compares {1, 9} with {1, 41} and yields "1.9"; as text the order would be
  // reversed.
  return VersionParts(engine) < VersionParts(client) ? engine : client;
}

Result<ContainerInfo> ParseInspect(const std::string& body) {
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("docker: bad inspect answer");
  ContainerInfo c;
  if (!j.contains("Id") || !j["Id"].is_string()) return Fail("docker: inspect answer without Id");
  c.Id = j["Id"].get<std::string>();
  if (j.contains("Name") && j["Name"].is_string()) c.Name = j["Name"].get<std::string>();
  if (j.contains("Config") && j["Config"].is_object() && j["Config"].contains("Env") && j["Config"]["Env"].is_array()) {
    for (const auto& e : j["Config"]["Env"]) {
      if (e.is_string()) c.Env.push_back(e.get<std::string>());
    }
  }
  return c;
}

Result<std::vector<std::string>> ParseContainerList(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Fail("docker: bad container list");
  std::vector<std::string> ids;
  for (const auto& c : j) {
    if (c.is_object() && c.contains("Id") && c["Id"].is_string()) ids.push_back(c["Id"].get<std::string>());
  }
  return ids;
}

Result<DockerEvent> ParseEvent(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("docker: bad event message");
  DockerEvent ev;
  // A missing or non-string field becomes empty, so any JSON object passes as an event and the
  // receiver has to check the fields it needs.
  auto str = [](const nlohmann::json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  ev.Type = str(j, "Type");
  ev.Action = str(j, "Action");
  if (j.contains("Actor") && j["Actor"].is_object()) ev.ActorID = str(j["Actor"], "ID");
  if (ev.ActorID.empty()) ev.ActorID = str(j, "id");
  return ev;
}

Result<std::unique_ptr<EngineClient>> EngineClient::FromEnv() {
  auto ep = EndpointFromEnv([](const char* n) { return std::getenv(n); });
  if (!ep) return std::unexpected(ep.error());
  return Create(std::move(*ep));
}

Result<std::unique_ptr<EngineClient>> EngineClient::Create(DockerEndpoint ep) {
  std::unique_ptr<EngineClient> c(new EngineClient(std::move(ep)));
  // The version query works without a version prefix on every engine.
  auto body = c->Get("/version");
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("docker: bad version answer");
  // A version fixed by the environment is kept without comparing it to the engine's; the query
  // above then still proves that the engine answers.
  if (c->ep_.Version.empty()) {
    std::string engine = j.contains("ApiVersion") && j["ApiVersion"].is_string() ? j["ApiVersion"].get<std::string>() : "";
    c->ep_.Version = NegotiateVersion(engine);
  }
  return c;
}

Result<std::string> EngineClient::Get(const std::string& path) {
  util::HttpRequest req;
  req.Url = ep_.BaseUrl + (ep_.Version.empty() ? "" : "/v" + ep_.Version) + path;
  req.UnixSocket = ep_.UnixSocket;
  req.Timeout = DOCKER_CALL_TIMEOUT;
  req.MaxBodyBytes = 16 * 1024 * 1024;
  auto r = util::HttpDo(req);
  if (!r) return std::unexpected(r.error());
  // Any status but 200 is an error. The engine's own "message" is added to it when the body has
  // one.
  if (r->Status != 200) {
    std::string msg;
    auto j = nlohmann::json::parse(r->Body, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("message") && j["message"].is_string())
      msg = j["message"].get<std::string>();
    return Fail(fmt::format("docker: {}{}", r->StatusText.empty() ? std::to_string(r->Status) : r->StatusText,
                            msg.empty() ? "" : ": " + msg));
  }
  return r->Body;
}

Result<std::vector<std::string>> EngineClient::ListBoxes() {
  auto body = Get("/containers/json?filters=" + FiltersQuery({{"name", BOX_NAME_FILTER}}));
  if (!body) return std::unexpected(body.error());
  return ParseContainerList(*body);
}

Result<ContainerInfo> EngineClient::Inspect(const std::string& idOrName) {
  // Must come before the path is built, since the reference is inserted there unescaped.
  if (!ValidContainerRef(idOrName)) return Fail(fmt::format("docker: invalid container reference {:?}", idOrName));
  auto body = Get("/containers/" + idOrName + "/json");
  if (!body) return std::unexpected(body.error());
  return ParseInspect(*body);
}

namespace {

// Lives on the stack of Events and is reached by both callbacks through a raw pointer, so it is
// valid just for the duration of the transfer.
struct StreamState {
  std::stop_token stop;
  const std::function<void(const DockerEvent&)>* onEvent;
  std::string pending;
  bool overlong = false;
};

// Chunks may end in the middle of a line, so the unfinished rest waits in pending for the next
// call. A line that does not parse is skipped and the stream goes on.
size_t OnStreamData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* st = static_cast<StreamState*>(user);
  size_t n = size * nmemb;
  st->pending.append(ptr, n);
  size_t pos;
  while ((pos = st->pending.find('\n')) != std::string::npos) {
    std::string line = st->pending.substr(0, pos);
    st->pending.erase(0, pos + 1);
    if (line.empty()) continue;
    auto ev = ParseEvent(line);
    if (ev) (*st->onEvent)(*ev);
  }
  if (st->pending.size() > DOCKER_MAX_EVENT_LINE) {
    st->overlong = true;
    // A count other than n makes curl abort the transfer with a write error.
    return 0;
  }
  return n;
}

// curl also calls this while no data arrives, so a stop takes effect on a quiet stream too; a
// nonzero result aborts the transfer.
int OnStreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<StreamState*>(user);
  return st->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Result<> EngineClient::Events(std::stop_token stop, long long since,
                              const std::function<void(const DockerEvent&)>& onEvent) {
  std::string url = ep_.BaseUrl + (ep_.Version.empty() ? "" : "/v" + ep_.Version) + "/events?filters=" +
                    FiltersQuery({{"type", "container"}, {"container", BOX_NAME_FILTER}});
  if (since > 0) url += fmt::format("&since={}", since);
  CURL* h = curl_easy_init();
  if (!h) return Fail("docker: curl init failed");
  StreamState st{stop, &onEvent, {}, false};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!ep_.UnixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, ep_.UnixSocket.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, DOCKER_CONNECT_TIMEOUT_MS);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnStreamData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // Progress reports are off by default, and without this line OnStreamProgress would not be
  // called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnStreamProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  // Turns a status of 400 or more into a curl error, so an error body does not reach the event
  // parser.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // The stream has no end of its own; TCP keep-alive finds a dead engine
  // behind a TCP address.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  // The order matters: a stop and an overlong line both end the transfer with a curl error, so
  // they are told apart before rc is looked at.
  if (stop.stop_requested()) return {};
  if (st.overlong) return Fail("docker: event message too long");
  if (rc != CURLE_OK) {
    return Fail(fmt::format("docker: event stream: {}{}", curl_easy_strerror(rc),
                            code >= 400 ? fmt::format(" ({})", code) : ""));
  }
  // Even an orderly end is an error, because the caller gets no more events from then on.
  return Fail("docker: event stream ended");
}

}  // namespace qel::tcm
