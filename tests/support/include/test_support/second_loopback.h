// A listener on 127.0.0.2: loopback, so any test can bind it, but not a host
// the endpoint check lets plain HTTP reach. Tests aim URL texts that two
// parsers read differently at it and check that nothing ever connected.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/json/json.h"
#include "kit/sys/read_file.h"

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
// only one of them. A key must reach the decoy under none of them. The table
// is a data file the Python tests read too.
inline std::vector<std::pair<std::string, std::string>> parser_difference_urls(int port, const std::string& decoy) {
  const auto text = kit::sys::read_file(TEST_SUPPORT_DATA_DIR "/parser_difference_urls.json");
  if (!text) throw std::runtime_error("parser_difference_urls.json: " + text.error().message());
  auto rows = kit::json::from_text<std::vector<std::vector<std::string>>>(*text);
  if (!rows) throw std::runtime_error("parser_difference_urls.json: " + rows.error().to_string());
  const auto fill = [&](std::string s) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(port)},
                                      std::pair<std::string, std::string>{"{decoy}", decoy}})
      for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size()))
        s.replace(at, mark.size(), value);
    return s;
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& row : *rows) out.emplace_back(row.at(0), fill(row.at(1)));
  return out;
}

}  // namespace test_support
