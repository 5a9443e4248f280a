// The loopback HTTPS model hub (model_hub.py) with its test CA, its routes
// and its record of requests. Host names given at start are in its
// certificate; connect_to() points them at the hub for the client.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/sys/process.h"
#include "peers/temp_dir.h"

namespace peers {

class ModelHub {
 public:
  explicit ModelHub(std::vector<std::string> hosts = {"hub.models.example", "downloads.decisions.example"})
      : hosts_(std::move(hosts)) {
    static int count = 0;
    dir_ = temp_dir("model-hub") / std::to_string(++count);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string names;
    for (const auto& h : hosts_) names += (names.empty() ? "" : ",") + h;
    port_ = spawn_peer({"python3", MODEL_HUB_SCRIPT, "--dir", dir_.string(), "--hosts", names}, child_);
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  const std::filesystem::path& dir() const { return dir_; }
  // libcurl connect-to entries sending each host's port 443 to the hub.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const auto& h : hosts_) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return out;
  }
  std::string connect_to_text() const {
    std::string out;
    for (const auto& e : connect_to()) out += (out.empty() ? "" : ",") + e;
    return out;
  }
  // The routes: a JSON object from path to route (see model_hub.py).
  void set_routes(const std::string& routes_json) { std::ofstream(dir_ / "routes.json") << routes_json; }

  std::vector<kit::json::Value> requests() const {
    std::vector<kit::json::Value> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(kit::json::from_text<kit::json::Value>(line).value());
    return out;
  }
  void clear_requests() const { std::filesystem::remove(dir_ / "record.jsonl"); }

 private:
  std::vector<std::string> hosts_;
  std::filesystem::path dir_;
  std::optional<kit::sys::Child> child_;
  int port_ = 0;
};

}  // namespace peers
