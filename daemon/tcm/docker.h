#pragma once
// The Docker Engine API calls of the container monitor, over libcurl: the
// engine's Unix socket (or a TCP address) taken from DOCKER_HOST, the API
// version negotiated with the engine, the event stream read as it comes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tcm/cache.h"
#include "util/error.h"

namespace qel::tcm {

// The newest API version this client speaks.
inline constexpr const char* DOCKER_CLIENT_API_VERSION = "1.41";
inline constexpr const char* DOCKER_DEFAULT_HOST = "unix:///var/run/docker.sock";
inline constexpr const char* BOX_NAME_FILTER = "qel-box-";

struct DockerEvent {
  std::string Type;
  std::string Action;
  std::string ActorID;
  bool operator==(const DockerEvent&) const = default;
};

// The engine calls the monitor makes; the seam for tests.
class DockerApi {
 public:
  virtual ~DockerApi() = default;
  // IDs of the running containers whose name holds "qel-box-".
  virtual Result<std::vector<std::string>> ListBoxes() = 0;
  virtual Result<ContainerInfo> Inspect(const std::string& idOrName) = 0;
  // Follows container events of "qel-box-" containers since the given Unix
  // time (0: from now), calling onEvent for each, until stop is requested
  // (success) or the stream fails or ends (error).
  virtual Result<> Events(std::stop_token stop, long long since,
                          const std::function<void(const DockerEvent&)>& onEvent) = 0;
};

// Where the engine is: a Unix socket path, or an http base URL.
struct DockerEndpoint {
  std::string UnixSocket;
  std::string BaseUrl;  // "http://localhost" for a socket
  std::string Version;  // fixed by DOCKER_API_VERSION, else negotiated
  bool operator==(const DockerEndpoint&) const = default;
};

// Reads DOCKER_HOST (unix://PATH or tcp://HOST:PORT, default the system
// socket) and DOCKER_API_VERSION through getenv. TLS (DOCKER_TLS_VERIFY) is
// refused.
Result<DockerEndpoint> EndpointFromEnv(const std::function<const char*(const char*)>& getenv);

// The version to speak: the engine's when it is older than ours.
std::string NegotiateVersion(const std::string& engine, const std::string& client = DOCKER_CLIENT_API_VERSION);

// Parsers of the engine's answers.
Result<ContainerInfo> ParseInspect(const std::string& body);
Result<std::vector<std::string>> ParseContainerList(const std::string& body);
Result<DockerEvent> ParseEvent(const std::string& line);

// A container reference fit for a URL path: an ID or name, nothing else.
bool ValidContainerRef(const std::string& ref);

// The real client. Create connects to the engine and negotiates the version.
class EngineClient : public DockerApi {
 public:
  static Result<std::unique_ptr<EngineClient>> Create(DockerEndpoint ep);
  static Result<std::unique_ptr<EngineClient>> FromEnv();

  Result<std::vector<std::string>> ListBoxes() override;
  Result<ContainerInfo> Inspect(const std::string& idOrName) override;
  Result<> Events(std::stop_token stop, long long since,
                  const std::function<void(const DockerEvent&)>& onEvent) override;

  const DockerEndpoint& Endpoint() const { return ep_; }

 private:
  explicit EngineClient(DockerEndpoint ep) : ep_(std::move(ep)) {}
  Result<std::string> Get(const std::string& path);
  DockerEndpoint ep_;
};

// "%7B...%7D": a filters argument of the Engine API.
std::string FiltersQuery(const std::vector<std::pair<std::string, std::string>>& filters);

}  // namespace qel::tcm
