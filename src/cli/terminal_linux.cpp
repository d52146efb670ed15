#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/strings.h"
#include "cli/options.h"
#include "cli/terminal.h"

namespace solvane::cli {

namespace {

std::atomic<bool> cursorHidden{false};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Signals the thread waits for; SIGUSR2 only wakes it to end.
sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGWINCH);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

TerminalSize StdoutTerminalSize() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

bool TerminalUnicode() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    const std::string lower = ToLowerASCII(v);
    return Contains(lower, "utf-8") || Contains(lower, "utf8");
  }
  return false;
}

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void HideCursor() {
  cursorHidden = true;
  writeAll(STDOUT_FILENO, "\x1b[?25l");
}

void ShowCursor() {
  if (cursorHidden.exchange(false)) writeAll(STDOUT_FILENO, "\x1b[?25h");
}

void RestoreTerminalNow() {
  // A live block may be mid-line: start a fresh line below it.
  if (cursorHidden.exchange(false)) writeAll(STDOUT_FILENO, "\r\n\x1b[?25h");
}

struct Signals::Impl {
  sigset_t signalSet = waitedSignals();
  std::mutex mu;
  std::function<void()> onInterrupt;
  std::function<void()> onResize;
  std::function<void()> onSuspend;
  std::function<void()> onResume;
  std::condition_variable idle;
  bool running = false;  // a handler is being called
  std::atomic<int> interrupts{0};
  std::atomic<bool> stopping{false};
  std::jthread thread;

  void loop() {
    int sig = 0;
    while (sigwait(&signalSet, &sig) == 0) {
      if (stopping.load()) return;
      if ((sig == SIGINT || sig == SIGTERM) && interrupts.fetch_add(1) > 0) {
        RestoreTerminalNow();
        ::_exit(kExitInterrupted);
      }
      call(sig);
      // SIGTSTP is blocked everywhere, so the process stops itself once the
      // handler has tidied up; SIGCONT continues it whether blocked or not.
      if (sig == SIGTSTP) ::raise(SIGSTOP);
    }
  }

  void call(int sig) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = slotFor(sig);
      running = static_cast<bool>(fn);
    }
    if (!fn) return;
    fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    idle.notify_all();
  }

  // The handler slot for a signal; mu held.
  std::function<void()>& slotFor(int sig) {
    switch (sig) {
      case SIGWINCH:
        return onResize;
      case SIGTSTP:
        return onSuspend;
      case SIGCONT:
        return onResume;
      default:
        return onInterrupt;
    }
  }

  // Replaces a handler once none is running, so whatever the old one refers
  // to may go away as soon as this returns.
  void replace(std::function<void()>& slot, std::function<void()> fn) {
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return !running; });
    slot = std::move(fn);
  }
};

Signals::Signals() : impl_(std::make_unique<Impl>()) {
  // Blocked here, before other threads start, so every thread inherits the
  // mask and only the signal thread takes these signals.
  pthread_sigmask(SIG_BLOCK, &impl_->signalSet, nullptr);
  impl_->thread = std::jthread([impl = impl_.get()] { impl->loop(); });
}

Signals::~Signals() {
  impl_->stopping = true;
  pthread_kill(impl_->thread.native_handle(), SIGUSR2);
  impl_->thread.join();
}

void Signals::OnInterrupt(std::function<void()> fn) { impl_->replace(impl_->onInterrupt, std::move(fn)); }

void Signals::OnResize(std::function<void()> fn) { impl_->replace(impl_->onResize, std::move(fn)); }

void Signals::OnSuspend(std::function<void()> fn) { impl_->replace(impl_->onSuspend, std::move(fn)); }

void Signals::OnResume(std::function<void()> fn) { impl_->replace(impl_->onResume, std::move(fn)); }

bool Signals::Interrupted() const { return impl_->interrupts.load() > 0; }

}  // namespace solvane::cli
