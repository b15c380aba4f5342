// The test message server (tests/peers/ms/msserver.py) in a process of its
// own: started with a script, its port read from its first output line, its
// report of deviations collected when it has ended.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/ms/msxxi.h"
#include "tests/krn/kuv/errtest.h"

extern char **environ;

namespace mspeer {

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

// The script of connections, each a list of steps as JSON texts.
inline std::string Script(const std::vector<std::vector<std::string>> &conns) {
  std::string s = R"({"connections":[)";
  for (size_t c = 0; c < conns.size(); ++c) {
    s += c ? ",[" : "[";
    for (size_t i = 0; i < conns[c].size(); ++i)
      s += (i ? "," : "") + conns[c][i];
    s += "]";
  }
  return s + "]}";
}

inline std::string PeerPath() {
  const char *src = getenv("KUV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/peers/ms/msserver.py";
}

class Peer {
public:
  // script: the JSON text of the connections and their steps.
  explicit Peer(const std::string &script) {
    char path[] = "/tmp/msscriptXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
      return;
    scriptPath_ = path;
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
      ADD_FAILURE() << "script not written";
    close(fd);
    int out[2];
    if (pipe(out) != 0)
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

  ~Peer() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr)
      fclose(out_);
    if (!scriptPath_.empty())
      unlink(scriptPath_.c_str());
  }

  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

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

  // The report must hold no deviation.
  void ExpectClean() {
    int code = -1;
    std::string report = Finish(&code);
    EXPECT_EQ(code, 0) << report;
    EXPECT_EQ(report.find("DEVIATION"), std::string::npos) << report;
    EXPECT_NE(report.find("DONE 0"), std::string::npos) << report;
  }

private:
  std::string scriptPath_;
  std::string port_;
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  bool finished_ = false;
};

// A connection record of the test's own, the trace read back at level 2.
class ConnTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(MsIInit(), 0);
    trace_ = std::make_unique<errtest::TraceCapture>(2);
    ErrClear();
    memset(&conn_, 0, sizeof conn_);
    MsIReset(&conn_);
  }
  void TearDown() override {
    MsIReset(&conn_);
    msNiBufSend = NiBufSend;
    trace_.reset();
  }
  std::string Trace() { return trace_->Text(); }

  MsConnection conn_;
  std::unique_ptr<errtest::TraceCapture> trace_;
};

} // namespace mspeer
