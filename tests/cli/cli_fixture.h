// Runs the built solvane-get as a user would: a child process with its own
// environment (sandboxed home, the fake Google through the connect-to seam),
// its output read through pipes or a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "fake-google/fake_google.h"
#include "support/sandbox.h"

extern char** environ;

namespace solvane::cli::testing {

using namespace std::chrono_literals;

inline constexpr const char* kKey = "fake-api-key-valid";

// One run of the program. Output is collected on a thread of its own.
class Child {
 public:
  struct Spec {
    std::string program = SOLVANE_GET;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing) this process's
    std::vector<std::string> unset;
    bool terminal = false;  // stdout and stderr on a pseudo-terminal
    // Standard error starts full and is not read until ReleaseStderr: the
    // child's first write there waits, holding it at that point.
    bool holdStderr = false;
    unsigned short columns = 80;
    unsigned short rows = 24;
  };

  explicit Child(const Spec& spec) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (spec.env.count(name) != 0) continue;
      if (std::find(spec.unset.begin(), spec.unset.end(), name) != spec.unset.end()) continue;
      envs.push_back(kv);
    }
    for (const auto& [k, v] : spec.env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    if (spec.terminal) {
      struct winsize ws {};
      ws.ws_col = spec.columns;
      ws.ws_row = spec.rows;
      int master = -1;
      pid_ = ::forkpty(&master, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
      }
      outFd_ = master;
    } else {
      int out[2];
      int err[2];
      if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
      if (spec.holdStderr) {
        holdErr_ = true;
        ::fcntl(err[1], F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(err[1], F_GETFL);
        ::fcntl(err[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(err[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(err[1], F_SETFL, flags);  // the child's writes wait
      }
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
      if (::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      ::close(out[1]);
      ::close(err[1]);
      outFd_ = out[0];
      errFd_ = err[0];
    }
    reader_ = std::jthread([this] { read(); });
  }

  ~Child() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    holdErr_ = false;
    reader_ = {};
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool Started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit code (128 + signal for a killed child); kills it after `limit`.
  int Wait(std::chrono::seconds limit = 60s) {
    if (code_) return *code_;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "solvane-get still running after " << limit.count() << "s; killing it";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    holdErr_ = false;
    reader_ = {};  // the rest of the output
    return *code_;
  }

  // Lets the child's standard error flow (see Spec::holdStderr).
  void ReleaseStderr() { holdErr_ = false; }

  // Whether a thread of the child is in a write to standard error.
  [[nodiscard]] bool WritingStderr() const {
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
      std::ifstream in(t.path() / "syscall");
      long nr = -1;
      std::string fd;
      if (in >> nr >> fd && (nr == SYS_write || nr == SYS_writev) && fd == "0x2") return true;
    }
    return false;
  }

  // Whether a signal sent to the child is still waiting to be taken.
  [[nodiscard]] bool SignalPending(int sig) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("ShdPnd:")) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
    return false;
  }

  // Waits until the child is stopped by a signal; false if it ended or is
  // still running after `limit`.
  bool WaitStopped(std::chrono::seconds limit = 20s) {
    if (code_) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
      if (got == pid_ && WIFSTOPPED(status)) return true;
      if (got == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        reader_ = {};
      }
      if (got != 0) return false;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until pred holds (checked every 10 ms); false after `limit`.
  static bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  [[nodiscard]] std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  [[nodiscard]] std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void read() {
    std::vector<pollfd> fds;
    if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
    bool errHeld = errFd_ >= 0 && holdErr_;
    if (errFd_ >= 0 && !errHeld) fds.push_back({errFd_, POLLIN, 0});
    char buf[8192];
    size_t open = fds.size();
    while (open > 0 || errHeld) {
      if (errHeld && !holdErr_) {
        errHeld = false;
        fds.push_back({errFd_, POLLIN, 0});
        ++open;
      }
      if (::poll(fds.data(), fds.size(), 100) < 0) break;
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) {  // end, or EIO once a pseudo-terminal's child is gone
          p.fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        (p.fd == errFd_ ? err_ : out_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::atomic<bool> holdErr_{false};
  std::optional<int> code_;
  mutable std::mutex mu_;
  std::string out_;
  std::string err_;
  std::jthread reader_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A sandboxed home and a fake Google for each test.
class CliTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fake_) fake_->Stop();
  }

  void Serve(fakegoogle::Scenario s) {
    fake_ = std::make_unique<fakegoogle::FakeGoogle>(std::move(s));
    auto st = fake_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  // The environment of a run: the sandbox (inherited) and the fake's seam.
  [[nodiscard]] Child::Spec Spec(std::vector<std::string> args) const {
    Child::Spec spec;
    spec.args = std::move(args);
    if (fake_) {
      spec.env["SOLVANE_CONNECT_TO"] = fake_->ConnectTo();
      spec.env["SOLVANE_CA_FILE"] = fake_->CaFile();
    }
    spec.env["LANG"] = "C.UTF-8";
    spec.env["TERM"] = "xterm-256color";
    spec.unset = {"SOLVANE_API_KEY", "LC_ALL", "LC_CTYPE", "NO_COLOR"};
    return spec;
  }

  Outcome Run(std::vector<std::string> args) {
    Child child(Spec(std::move(args)));
    EXPECT_TRUE(child.Started());
    Outcome o;
    o.code = child.Wait();
    o.out = child.Out();
    o.err = child.Err();
    return o;
  }

  [[nodiscard]] std::filesystem::path Out() const { return sandbox_.root() / "out"; }

  solvane::testing::Sandbox sandbox_;
  std::unique_ptr<fakegoogle::FakeGoogle> fake_;
};

}  // namespace solvane::cli::testing
