// A loopback HTTPS file server (tests/support/https_server.py) run as a child process.
//
// The server lives as long as this object: it is started in the constructor, stops
// when the object is destroyed (or by itself when this process goes away), and every
// wait on it is bounded.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis::testing {

class HttpsServer {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base() const;
  // The server's self-signed certificate, to be trusted as the CA bundle.
  std::filesystem::path ca_bundle() const { return dir_ / "cert.pem"; }

  // Serves `bytes` at `url_path` (e.g. "/pub/x.bsp"), replacing what was there.
  void put(const std::string& url_path, std::string_view bytes) const;
  // The file served at `url_path`, e.g. to set its modification time.
  std::filesystem::path local_path(const std::string& url_path) const { return dir_ / "root" / url_path.substr(1); }
  // Stops serving `url_path` (requests get 404).
  void remove(const std::string& url_path) const;
  // Sets the behaviour of `url_path` as a JSON object text, e.g. R"({"no_length": true})";
  // an empty text restores the default.
  void behave(const std::string& url_path, const std::string& json_object);

  // Requests received so far, "METHOD /path" each, in arrival order.
  std::vector<std::string> requests() const;
  void clear_requests() const;

 private:
  void write_control() const;
  void stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::vector<std::pair<std::string, std::string>> behaviours_;
};

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvanis::testing
