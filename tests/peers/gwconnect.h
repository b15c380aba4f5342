// Starts the test gateway tests/peers/gwconnect.py as a process with the
// given arguments; it reports its port on its first line and its findings
// afterwards. The process is killed when the object ends unfinished.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace gwpeer {

class Gateway {
 public:
  // script: a gateway of tests/peers other than the plain one.
  explicit Gateway(std::vector<std::string> args, const char *script = "gwconnect.py") {
    const char *src = getenv("KUV_SOURCE_DIR");
    std::string path = std::string(src != nullptr ? src : ".") + "/tests/peers/" + script;
    args.insert(args.begin(), {"python3", path});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[64];
    if (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) port_ = std::to_string(atoi(line));
    // Read all along: a full pipe would stop the gateway in the middle of
    // a conversation.
    if (out_ != nullptr)
      reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        // read, not fread: a waiter wants each line as soon as it comes.
        while ((n = read(fileno(out_), buf, sizeof buf)) > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          report_.append(buf, (size_t)n);
          arrived_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
      });
  }
  ~Gateway() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) fclose(out_);
  }
  const std::string &Port() const { return port_; }
  // Waits until the gateway has printed text (false when it ended or a
  // minute passed without it).
  bool WaitFor(const std::string &text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return ended_ || report_.find(text) != std::string::npos; }) &&
           report_.find(text) != std::string::npos;
  }
  // The gateway's report once it has ended; *code its exit status.
  std::string Finish(int *code) {
    if (reader_.joinable()) reader_.join();
    std::string report = report_;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) finished_ = true;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return report;
  }

 private:
  std::string port_;
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  bool finished_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool ended_ = false;
  std::string report_;
};

// What a "conv" gateway reported: the requests of each connection in order
// and its other lines ("closed 0", "cancel 0", ...) as they stand.
struct Report {
  std::map<int, std::vector<std::string>> msgs;
  std::vector<int> closed;
  std::vector<std::string> lines;
  std::string text;
  int code = -1;
  bool Has(const std::string &line) const {
    for (const std::string &l : lines)
      if (l == line) return true;
    return false;
  }
};

inline std::string Unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
  return out;
}

// Waits for the gateway's end and parses its report.
inline Report Parse(Gateway &gw) {
  Report r;
  r.text = gw.Finish(&r.code);
  size_t pos = 0;
  while (pos < r.text.size()) {
    size_t end = r.text.find('\n', pos);
    std::string line = r.text.substr(pos, end - pos);
    pos = end == std::string::npos ? r.text.size() : end + 1;
    int conn = 0;
    if (line.rfind("msg ", 0) == 0) {
      size_t sp = line.find(' ', 4);
      if (sp == std::string::npos) continue;
      r.msgs[atoi(line.c_str() + 4)].push_back(Unhex(line.substr(sp + 1)));
    } else {
      if (sscanf(line.c_str(), "closed %d", &conn) == 1) r.closed.push_back(conn);
      r.lines.push_back(line);
    }
  }
  return r;
}

}  // namespace gwpeer
