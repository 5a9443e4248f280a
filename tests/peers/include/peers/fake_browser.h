// Starts the fake browser RPC server (fake_browser.py) for one test and
// talks to its control paths: script the replies, read the requests.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "kit/http/client.h"
#include "kit/json/json.h"
#include "kit/sys/process.h"
#include "test_support/eventually.h"

namespace peers {

// One entry of the server's request log, as requests() unpacks it. The body stays nullopt when the
// log holds none or holds something other than a string.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  kit::json::Value headers;  // [[name, value], ...] as received
  std::optional<std::string> body;

  // Compares names without regard to case, so "content-type" finds "Content-Type". The first match
  // in received order wins; a repeated header's later values are seen only by walking `headers`.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers.as_array()) {
      const auto& pair = h.as_array();
      std::string a = pair[0].as_string();
      // Equal lengths keep name[i] in range in the loop below.
      if (a.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return pair[1].as_string();
    }
    return std::nullopt;
  }
};

// Owns one server process. The constructor returns only once the server has announced its port, so
// a test can send requests straight away; failures here and in the control calls throw
// std::runtime_error.
class FakeBrowser {
 public:
  // Another script of the same control protocol (fake_provider.py) may stand in.
  explicit FakeBrowser(const char* script = FAKE_BROWSER_SCRIPT) : child_(start(script)) {
    std::string buf;
    auto line = kit::sys::read_line(child_.stdout_fd(), buf, test_support::hang_deadline());
    if (!line || !*line || !(*line)->starts_with("PORT ")) throw std::runtime_error("the fake browser did not start");
    // The port follows the five characters of "PORT ": "PORT 40123" gives 40123.
    port_ = std::stoi((*line)->substr(5));
  }

  int port() const { return port_; }
  // Adds /v1 to origin(); the /__fake/ control paths sit outside that prefix.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the scripted routes (see fake_browser.py for their keys).
  void script(const kit::json::Value& routes) {
    kit::json::Object o;
    o.insert_or_assign("routes", routes);
    control("POST", "/__fake/script", kit::json::to_compact(kit::json::Value(std::move(o))));
  }

  std::vector<RecordedRequest> requests() {
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(control("GET", "/__fake/requests", std::nullopt), v, e))
      throw std::runtime_error(e.to_string());
    std::vector<RecordedRequest> out;
    for (const auto& r : v.as_array()) {
      // Method, path, query and headers must be present in each entry, since they are dereferenced
      // unchecked; only the body may be missing.
      RecordedRequest rr{r.find("method")->as_string(), r.find("path")->as_string(), r.find("query")->as_string(),
                         *r.find("headers"), std::nullopt};
      if (const auto* b = r.find("body"); b && b->is_string()) rr.body = b->as_string();
      out.push_back(std::move(rr));
    }
    return out;
  }

  void reset() { control("POST", "/__fake/reset", std::nullopt); }

 private:
  static kit::sys::Child start(const char* script) {
    // Standard output is piped because the constructor reads the port line from it.
    auto c = kit::sys::Child::spawn({"python3", script}, {.out = kit::sys::Stdio::pipe});
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }

  // Needs port_, so it can be called only after the constructor has read the port line.
  std::string control(std::string method, std::string path, std::optional<std::string> body) {
    kit::http::Request req{.method = std::move(method), .url = "http://127.0.0.1:" + std::to_string(port_) + path};
    req.body = std::move(body);
    auto r = kit::http::Client::send(req);
    if (!r) throw std::runtime_error(r.error().message);
    return r->body;
  }

  // Built before the constructor's body runs, so it is destroyed again if the port line never
  // comes.
  kit::sys::Child child_;
  int port_ = 0;
};

}  // namespace peers
