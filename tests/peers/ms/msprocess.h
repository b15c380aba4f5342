// The test message server (msserver.py beside this file) in a process of its
// own: started with a script, its port read from its first output line, its
// report collected when it has ended. Free of any test framework, so that
// benchmarks run it too.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace msprocess {

// Bytes as lower-case hex, as the scripts carry them.
inline std::string Hex(const std::string &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The server's script under KUV_SOURCE_DIR (the source tree), else ".".
inline std::string PeerPath() {
  const char *src = getenv("KUV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/peers/ms/msserver.py";
}

class Process {
public:
  // script: the JSON text of the connections and their steps.
  explicit Process(const std::string &script) {
    char path[] = "/tmp/msscriptXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
      return;
    scriptPath_ = path;
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    int out[2];
    if (!written || pipe(out) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::string peer = PeerPath();
    const char *argv[] = {"python3", peer.c_str(), scriptPath_.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[64];
    if (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr)
      port_ = std::to_string(atoi(line));
  }

  ~Process() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr)
      fclose(out_);
    if (!scriptPath_.empty())
      unlink(scriptPath_.c_str());
  }

  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // The chosen port as a service text, empty when the server did not start.
  const std::string &Port() const { return port_; }

  // Waits for the end of the script: the report lines after the port; the
  // exit code is 0 only without deviations.
  std::string Finish(int *code = nullptr) {
    std::string report;
    char line[1024];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr)
      report += line;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
      finished_ = true;
    if (code != nullptr)
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return report;
  }

  // The number of messages the server received, from its report (-1 when
  // it has none); waits for its end.
  int Received() {
    const std::string report = Finish();
    const size_t at = report.find("RECEIVED ");
    return at == std::string::npos ? -1 : atoi(report.c_str() + at + 9);
  }

private:
  std::string scriptPath_;
  std::string port_;
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  bool finished_ = false;
};

} // namespace msprocess
