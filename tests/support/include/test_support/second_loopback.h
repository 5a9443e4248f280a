// A listener on 127.0.0.2: loopback, so any test can bind it, but not a host
// the endpoint check lets plain HTTP reach. Tests aim URL texts that two
// parsers read differently at it and check that nothing ever connected.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace test_support {

class SecondLoopbackListener {
 public:
  SecondLoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  SecondLoopbackListener(const SecondLoopbackListener&) = delete;
  SecondLoopbackListener& operator=(const SecondLoopbackListener&) = delete;
  ~SecondLoopbackListener() { ::close(fd_); }

  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::string host_port() const { return "127.0.0.2:" + std::to_string(port_); }
  // Whether a connection arrived since the last call (the kernel completes
  // it without us); each is taken and closed.
  bool connected() const {
    bool any = false;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; any = true) ::close(c);
    return any;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

// Endpoint texts (name, text) that two URL parsers read differently: each
// names 127.0.0.1:`port` to one reading and `decoy` ("127.0.0.2:Q") to
// another, or holds credentials, a query or a fragment, or is accepted by
// only one of them. A key must reach the decoy under none of them.
inline std::vector<std::pair<std::string, std::string>> parser_difference_urls(int port, const std::string& decoy) {
  const std::string p = std::to_string(port);
  return {
      {"backslash before @", "http://127.0.0.1:" + p + "\\@" + decoy + "/v1"},
      {"backslash before @ over https", "https://127.0.0.1:" + p + "\\@" + decoy + "/v1"},
      {"tab inside the host", "http://127.0.0.1:" + p + "\t@" + decoy + "/v1"},
      {"line feed inside the host", "http://127.0.0.1:" + p + "\n@" + decoy + "/v1"},
      {"fragment before @", "http://127.0.0.1:" + p + "#@" + decoy + "/v1"},
      {"query before @", "http://127.0.0.1:" + p + "?@" + decoy + "/v1"},
      {"percent-encoded @", "http://127.0.0.1:" + p + "%40" + decoy + "/v1"},
      {"percent-encoded : and @", "http://127.0.0.1%3A" + p + "%40" + decoy + "/v1"},
      {"upper-case scheme", "HTTP://" + decoy + "/v1"},
      {"userinfo", "http://user:pass@" + decoy + "/v1"},
      {"loopback userinfo", "http://127.0.0.1:" + p + "@" + decoy + "/v1"},
  };
}

}  // namespace test_support
