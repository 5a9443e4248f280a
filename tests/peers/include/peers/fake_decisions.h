// The scripted decision service (fake_decisions.py) on loopback,
// with its script and its record of requests and connections.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/sys/process.h"
#include "peers/temp_dir.h"

namespace peers {

// A CA and a certificate for localhost and 127.0.0.1 signed by it, made once
// with the openssl command.
struct TlsFiles {
  std::string ca, cert, key;
  static const TlsFiles& get() {
    static const TlsFiles files = [] {
      const auto dir = temp_dir("decision-tls");
      const std::string d = dir.string();
      // The script is passed to bash -c inside double quotes, so it quotes with single quotes
      // only. With `set -e` a failing step ends it with a nonzero status.
      const std::string script =
          "set -e; cd '" + d +
          "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
          "-subj /CN=test-ca -days 2 2>/dev/null; "
          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
          "-subj /CN=localhost 2>/dev/null; "
          "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext; "
          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext "
          "2>/dev/null";
      // A failure gives three empty paths, and the static keeps them for the rest of the process:
      // openssl is not tried again.
      if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) return TlsFiles{};
      return TlsFiles{d + "/ca.pem", d + "/srv.pem", d + "/srv.key"};
    }();
    return files;
  }
};

class FakeDecisions {
 public:
  explicit FakeDecisions(const std::string& script, bool tls = false) {
    static int count = 0;
    dir_ = temp_dir("decision-fake") / std::to_string(++count);
    std::filesystem::create_directories(dir_);
    set_script(script);
    std::vector<std::string> argv = {"python3",  FAKE_DECISIONS_SCRIPT,
                                     "--script", (dir_ / "script.json").string(),
                                     "--record", (dir_ / "record.jsonl").string()};
    if (tls) {
      const auto& files = TlsFiles::get();
      argv.insert(argv.end(), {"--tls", files.cert, files.key});
    }
    // Blocks until the peer prints its port line. If the spawn fails nothing is thrown: port_ is 0
    // and child_ stays empty.
    port_ = spawn_peer(argv, child_);
  }

  int port() const { return port_; }
  // `tls` is not remembered from the constructor, so pass the same value here. The host is
  // localhost, a name the test certificate carries.
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
  }
  // Replaces the whole script; the temporary stream is closed, and so flushed, before this
  // returns.
  void set_script(const std::string& script) { std::ofstream(dir_ / "script.json") << script; }

  // The recorded requests, and how many connections were accepted.
  std::vector<kit::json::Value> requests() const { return read_record(false); }
  std::size_t connections() const { return read_record(true).size(); }

 private:
  // Reads the file afresh on each call; a missing file gives an empty list. A line with a
  // "connection" key counts as a connection, one without it as a request.
  std::vector<kit::json::Value> read_record(bool connections) const {
    std::vector<kit::json::Value> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = kit::json::from_text<kit::json::Value>(line).value();
      if (v.as_object().find("connection") != nullptr) {
        if (connections) out.push_back(std::move(v));
      } else if (!connections) {
        out.push_back(std::move(v));
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<kit::sys::Child> child_;
  int port_ = 0;
};

}  // namespace peers
