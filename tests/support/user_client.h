#pragma once
// TCP clients whose sockets belong to another user: a child process switches
// to that uid and gid before it opens any socket, so the kernel records the
// user as the sockets' owner. Needs root.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::testing {

inline constexpr uid_t NOBODY_UID = 65534;

class UserClient {
 public:
  struct Options {
    uid_t uid = NOBODY_UID;
    std::string host;                  // IPv4 or IPv6 literal of the server
    int port = 0;
    std::vector<std::string> sources;  // one connection per source address ("" = any)
    std::string send;                  // written on every connection once connected
    bool read_answer = false;          // read the first connection's answer until the server closes it
  };

  explicit UserClient(Options opts);
  ~UserClient();  // closes the connections and reaps the child
  UserClient(const UserClient&) = delete;
  UserClient& operator=(const UserClient&) = delete;

  // Connections the child opened (waits for it to report); -1 when it failed.
  int Opened();
  // The answer on the first connection (read_answer); waits up to limit.
  std::string Answer(std::chrono::seconds limit = std::chrono::seconds(15));
  // How many of the connections the server has closed by now.
  int ClosedByServer();
  // Makes the child close its sockets and exit.
  void Close();

 private:
  pid_t pid_ = -1;
  int report_ = -1;   // child -> parent
  int control_ = -1;  // parent -> child: one byte per question, closed to end
  int opened_ = -2;
  std::string answer_;
  bool answered_ = false;
};

// Threads of this process right now.
size_t ThreadCount();

}  // namespace qel::testing
