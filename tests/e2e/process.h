#pragma once

// Runs the built program as a child process with a chosen working directory and environment, and collects its
// standard output, standard error and exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vexa::e2e {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// With a limit (in seconds) a program still running at the end of it is killed, and its status is -1.
inline Outcome runProgram(const std::string& program, const std::vector<std::string>& words,
                          const std::filesystem::path& directory,
                          const std::vector<std::string>& environment = {}, int limitSeconds = 0) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]), close(outPipe[1]), close(errPipe[0]), close(errPipe[1]);
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  Outcome outcome;
  std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open = 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (open > 0) {
    int wait = -1;
    if (limitSeconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(child, SIGKILL);
        limitSeconds = 0;  // the pipes close as it dies
      } else {
        wait = static_cast<int>(left.count());
      }
    }
    const int ready = poll(fds.data(), fds.size(), wait);
    if (ready < 0) break;
    if (ready == 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// A fresh, empty working directory that is removed again at the end of the test.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexactl-e2e-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexa::e2e

namespace vexa::e2e {

// A program left running in the background (a server), stopped with SIGTERM when the object goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& words) {
    int outPipe[2];
    if (pipe(outPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(outPipe[1], STDERR_FILENO);
      close(outPipe[0]), close(outPipe[1]);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    out_ = outPipe[0];
  }
  ~BackgroundProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Reads its output until a line holds the text; returns that line, or "" when the output ends first.
  std::string waitForLine(const std::string& text) {
    std::string seen;
    char c = 0;
    while (out_ >= 0 && read(out_, &c, 1) == 1) {
      if (c != '\n') {
        seen += c;
        continue;
      }
      if (seen.find(text) != std::string::npos) return seen;
      seen.clear();
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace vexa::e2e
