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

#include <string>
#include <vector>

extern char **environ;

namespace gwpeer {

class Gateway {
 public:
  explicit Gateway(std::vector<std::string> args) {
    const char *src = getenv("KUV_SOURCE_DIR");
    std::string path = std::string(src != nullptr ? src : ".") + "/tests/peers/gwconnect.py";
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
  }
  ~Gateway() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  const std::string &Port() const { return port_; }
  // The gateway's report once it has ended; *code its exit status.
  std::string Finish(int *code) {
    std::string report;
    char line[4096];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) report += line;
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
};

}  // namespace gwpeer
