/*
 * Runs a Python HTTPS server as a child process and steers it through a private temporary
 * directory. The constructor lays out that directory, spawns the child with pipes on its standard
 * input and output, and waits for the port line that base() needs. From then on the object and the
 * child share only files: served content under root, behaviours in control.json and the request
 * log. stop() ends the child and deletes the directory, on destruction and when the port line
 * fails to arrive.
 */
#include "support/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvanis::testing {

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const char* tag) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string must be
  // writable and holds the real directory name afterwards.
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/korvanis-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Reads one line from `fd`, waiting at most `timeout` in all.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    // Worked out anew each round, so the limit covers the whole line and not each byte. An
    // interrupted or expired poll comes back here, and a spent deadline throws.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test server did not report its port in time");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char c;
    // A result of 0 means that no writer is left, which is seen only because the constructor
    // closes its own copy of out[1] first.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("test server exited before reporting its port");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir("test")) {}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, as a destructor must not
  // throw.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

HttpsServer::HttpsServer() : dir_(make_temp_dir("https")) {
  fs::create_directories(dir_ / "root");
  write_control();
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child: if it held in[1], closing
  // stdin_fd_ would never give it end of input. The dup2 copies on 0 and 1 do not carry the flag
  // and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = std::string(KORVANIS_SOURCE_DIR) + "/tests/support/https_server.py";
  const std::string root = (dir_ / "root").string(), certdir = dir_.string();
  const std::string log = (dir_ / "requests.log").string(), control = (dir_ / "control.json").string();
  std::vector<std::string> args{KORVANIS_PYTHON, script, "--root", root, "--certdir", certdir,
                                "--log", log, "--control", control};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, KORVANIS_PYTHON, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start the test server");
  }
  try {
    std::string line = read_line(out[0], std::chrono::seconds(30));
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected test server output: " + line);
    // "PORT 8443" gives 8443; text that is not a number makes stoi throw into the handler below.
    port_ = std::stoi(line.substr(5));
  } catch (...) {
    ::close(out[0]);
    // The destructor does not run for a constructor that throws, so the child and the directory
    // are released here.
    stop();
    throw;
  }
  ::close(out[0]);
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);  // the server stops when its input closes
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Up to 100 checks 50 ms apart give the child about five seconds to exit before SIGKILL.
    for (int i = 0; i < 100 && !reaped; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::put(const std::string& url_path, std::string_view bytes) const {
  // The leading slash has to go: joining an absolute path would discard dir_ / "root".
  // "/pub/x.bsp" becomes root/pub/x.bsp.
  fs::path file = dir_ / "root" / url_path.substr(1);
  fs::create_directories(file.parent_path());
  // Written beside and renamed, so that a request never sees half a file.
  fs::path temp = file;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::rename(temp, file);
}

void HttpsServer::remove(const std::string& url_path) const { fs::remove(dir_ / "root" / url_path.substr(1)); }

void HttpsServer::behave(const std::string& url_path, const std::string& json_object) {
  // Each path keeps at most one entry, so the control file never repeats a key.
  std::erase_if(behaviours_, [&](const auto& b) { return b.first == url_path; });
  if (!json_object.empty()) behaviours_.emplace_back(url_path, json_object);
  write_control();
}

void HttpsServer::write_control() const {
  std::string text = "{";
  for (std::size_t i = 0; i < behaviours_.size(); ++i) {
    if (i) text += ", ";
    // Both texts go in unescaped, so the behaviour must itself be valid JSON.
    text += "\"" + behaviours_[i].first + "\": " + behaviours_[i].second;
  }
  text += "}";
  fs::path temp = dir_ / "control.json.part";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
  }
  fs::rename(temp, dir_ / "control.json");
}

std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void HttpsServer::clear_requests() const {
  std::ofstream out(dir_ / "requests.log", std::ios::trunc);
}

}  // namespace korvanis::testing
