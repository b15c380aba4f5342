// Scenarios that change process-wide state run in a forked child; the parent
// gets the child's exit code and everything it wrote to standard output and
// standard error, and makes its checks there.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kuvtest {

struct ChildResult {
  int code = -1;       // exit code, or 128 + the signal that ended the child
  std::string output;  // standard output and standard error, interleaved
};

// With a bound in seconds, a child still busy then is ended by SIGALRM (code
// 142): a call that would block for ever fails its test instead of hanging it.
inline ChildResult RunInChild(const std::function<int()> &fn, unsigned bound_seconds = 0) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (bound_seconds > 0) alarm(bound_seconds);
    int rc = fn();
    fflush(nullptr);
    _exit(rc);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.code = 128 + WTERMSIG(status);
  }
  return r;
}

// What the child wrote, or which signal ended it (a bound that ran out shows
// as "killed by signal 14").
inline std::string OutputOrSignal(const ChildResult &r) {
  return r.code > 128 ? "killed by signal " + std::to_string(r.code - 128) : r.output;
}

// A copy of the calling process, by fork() or by a clone that runs no fork
// handlers (as a program that calls the system directly makes one): 0 in
// the copy.
inline pid_t CopyProcess(bool raw_clone) {
  fflush(nullptr);
  return raw_clone ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)) : fork();
}

}  // namespace kuvtest
