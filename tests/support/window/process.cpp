/*
 * Starts programs with fork and exec, follows them through /proc and ends them with whatever they
 * started. Spawn and Run share spawnWith: Spawn hands back the pid at once, while Run collects
 * output through two pipes until the child ends or the time is up. KillTree rests on Descendants
 * and Alive, which read fresh /proc data at each call, because processes come and go while it
 * works. Exit statuses can be collected only once, so the functions that wait for children compete
 * for them.
 */
#include "support/window/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace solvane::testing::proc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
};

// Returns nullopt when the process is gone or the line can't be parsed, which callers treat alike.
std::optional<ProcInfo> readStat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const auto close = line.rfind(')');
  // For "42 (a) b) S 1 ..." the last parenthesis is the one before " S", so the text from close +
  // 2 starts with the state. The size check makes sure that there is something at that place.
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcInfo p;
  p.pid = pid;
  rest >> p.state >> p.ppid;
  if (!rest) return std::nullopt;
  return p;
}

// A listing taken while processes start and end, not an exact snapshot: one that ends before its
// stat is read is left out.
std::vector<ProcInfo> allProcesses() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto p = readStat(static_cast<pid_t>(std::atoi(name.c_str())))) out.push_back(*p);
  }
  return out;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A status that
// is neither gives -1.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// NUL-terminated pointer arrays built before fork: the child may not allocate.
std::vector<char*> cArray(const std::vector<std::string>& v) {
  // The pointers lead into v's own strings, so v must stay alive and unchanged as long as the
  // array is used.
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads to the end of the stream or the first error. On a non-blocking descriptor "nothing there
// now" is such an error, so the call can't hang.
void readInto(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::optional<std::string> FindInPath(const std::string& name) {
  // As in a shell, a name with a slash is a path and PATH isn't searched.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir;
    full += '/';
    full += name;
    struct stat st {};
    // Folders usually have the execute bit too, so access alone would accept one with the right
    // name.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return std::nullopt;
}

namespace {

// fork + exec with the given descriptors as stdout/stderr (-1: /dev/null).
Result<pid_t> spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
                        int errFd, int fd3, bool dieWithParent) {
  if (argv.empty()) return Fail("spawn: no program");
  // Looked up before the fork, since the search allocates. The child executes this path but still
  // sees argv[0] as the caller wrote it.
  auto exe = FindInPath(argv[0]);
  if (!exe) return Fail(fmt::format("spawn: {} isn't installed (not found in PATH)", argv[0]));
  auto args = cArray(argv);
  auto envp = cArray(env);
  // Taken before the fork: if the parent dies before the child's prctl call, no death signal
  // comes, but getppid then differs from this value and the child leaves.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(fmt::format("spawn {}: fork: {}", argv[0], ErrnoText(errno)));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    if (dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    ::setpgid(0, 0);
    // Copies made by dup2 don't inherit close-on-exec, so 0, 1 and 2 survive exec although the
    // pipes and log files were opened with that flag.
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(outFd >= 0 ? outFd : devnull, 1);
    ::dup2(errFd >= 0 ? errFd : devnull, 2);
    // The wanted descriptor has to be moved to 3 before the rest are closed, as its original
    // number is normally among those.
    if (fd3 >= 0) {
      ::dup2(fd3, 3);
      ::close_range(4, ~0U, 0);
    } else {
      ::close_range(3, ~0U, 0);
    }
    // Signals blocked or ignored by the test runner's threads aren't the child's business.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe->c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // A pid means only that the fork worked. If exec fails, the child ends with code 127, which
  // shows up when it is waited for.
  return pid;
}

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const SpawnOptions& options) {
  int out = -1;
  if (!options.outputFile.empty()) {
    // Stdout and stderr share this descriptor, and append mode keeps earlier output when several
    // children log to one file.
    out = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return Fail(fmt::format("spawn: {}: {}", options.outputFile, ErrnoText(errno)));
  }
  auto pid = spawnWith(argv, env, out, out, options.fd3, options.dieWithParent);
  if (out >= 0) ::close(out);
  return pid;
}

Result<Finished> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     Millis timeout) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Fail(fmt::format("run: pipe: {}", ErrnoText(errno)));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Fail(fmt::format("run: pipe: {}", ErrnoText(errno)));
  }
  const auto start = Clock::now();
  // The write ends are closed right afterwards: while this process held copies, the pipes would
  // never report their end. The child is always tied to this thread's life here.
  auto pid = spawnWith(argv, env, outPipe[1], errPipe[1], -1, true);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (!pid) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return Fail(pid.error());
  }
  Finished f;
  bool timedOut = false;
  // Read both pipes until the child has ended and they are drained; a
  // descendant holding a pipe open doesn't keep us past the child's end.
  std::optional<int> code;
  const auto until = start + timeout;
  for (;;) {
    // The poll wakes at least every 20 ms, so the child's end and the deadline are noticed even
    // when nothing is printed.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    ::poll(fds, 2, 20);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? f.out : f.err).append(buf, static_cast<size_t>(n));
    }
    if (!code) {
      int status = 0;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) code = exitCodeOf(status);
    }
    // Output still in the pipes at this point is picked up by readInto below.
    if (code) break;
    if (Clock::now() >= until) {
      timedOut = true;
      break;
    }
  }
  if (timedOut) {
    // Killing comes before the final read, so the error text includes what the programs printed
    // while shutting down. KillTree also reaps the child, so its real status is lost and -1 stands
    // in.
    KillTree(*pid, 1s);
    code = -1;
  }
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  // A surviving descendant may still hold a write end; without O_NONBLOCK this read would wait for
  // it.
  readInto(outPipe[0], f.out);
  readInto(errPipe[0], f.err);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  f.code = *code;
  f.took = std::chrono::duration_cast<Millis>(Clock::now() - start);
  if (timedOut) {
    return Fail(fmt::format("{} didn't end within {} ms (killed); stdout: {}; stderr: {}", argv[0],
                            timeout.count(), f.out, f.err));
  }
  return f;
}

// Walks one listing level by level. If 10 started 11 and 12, and 11 started 13, the result has 11
// and 12 before 13; pid itself is never included. The seen set keeps a process from being visited
// twice.
std::vector<pid_t> Descendants(pid_t pid) {
  const auto all = allProcesses();
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{pid};
  std::set<pid_t> seen{pid};
  while (!frontier.empty()) {
    std::vector<pid_t> next;
    for (const auto& p : all) {
      if (seen.count(p.pid) != 0) continue;
      if (std::find(frontier.begin(), frontier.end(), p.ppid) != frontier.end()) {
        seen.insert(p.pid);
        // A process whose main thread has ended shows as a zombie while its
        // other threads wind down, and keeps its children until they have:
        // look below it, but don't count it.
        if (p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
        next.push_back(p.pid);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

pid_t ParentOf(pid_t pid) {
  auto p = readStat(pid);
  return p ? p->ppid : -1;
}

// Reads the state because kill with signal 0 also succeeds for a zombie.
bool Alive(pid_t pid) {
  auto p = readStat(pid);
  return p && p->state != 'Z' && p->state != 'X';
}

std::string ExecutableOf(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return ec ? std::string() : target.string();
}

void KillTree(pid_t pid, Millis grace) {
  // To kill, 0 means the caller's own process group and -1 every process it may signal.
  if (pid <= 0) return;
  std::vector<pid_t> all = Descendants(pid);
  all.insert(all.begin(), pid);
  const pid_t self = ::getpid();
  // Parents are looked up on each pass, since a process whose parent ends may be handed over to
  // this one in the meantime.
  auto reap = [&] {
    for (pid_t p : all) {
      if (ParentOf(p) == self) ::waitpid(p, nullptr, WNOHANG);
    }
  };
  for (pid_t p : all) ::kill(p, SIGTERM);
  const auto until = Clock::now() + grace;
  for (;;) {
    reap();
    // Children that appeared meanwhile (a process starting a helper as it goes).
    for (pid_t p : Descendants(pid)) {
      // Processes already in the list aren't signalled again, so each gets a single SIGTERM. The
      // list also keeps those that no longer hang below pid because their parent has ended.
      if (std::find(all.begin(), all.end(), p) == all.end()) {
        all.push_back(p);
        ::kill(p, SIGTERM);
      }
    }
    if (std::none_of(all.begin(), all.end(), Alive)) break;
    if (Clock::now() >= until) {
      for (pid_t p : all) {
        if (Alive(p)) ::kill(p, SIGKILL);
      }
      // SIGKILL takes effect with a delay, so this waits up to 5 s more: with a grace of 3 s,
      // about 8 s in this loop at worst.
      const auto hard = Clock::now() + 5s;
      while (std::any_of(all.begin(), all.end(), Alive) && Clock::now() < hard) {
        reap();
        std::this_thread::sleep_for(10ms);
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  reap();
  // The zombies of our own children are gone only once waited for.
  for (pid_t p : all) {
    if (ParentOf(p) == self) ::waitpid(p, nullptr, 0);
  }
}

std::optional<int> WaitExit(pid_t pid, Millis timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exitCodeOf(status);
    // waitpid fails when pid isn't a child of this process or was already reaped, so nullopt
    // doesn't always mean a time-out.
    if (r < 0) return std::nullopt;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Discards the exit codes: a later WaitExit for one of these children returns nullopt.
void ReapEndedChildren() {
  const pid_t self = ::getpid();
  for (const auto& p : allProcesses()) {
    if (p.ppid == self && (p.state == 'Z' || p.state == 'X')) ::waitpid(p.pid, nullptr, WNOHANG);
  }
}

void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed before returning, so nothing reserves the number.
Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("free port: socket: {}", ErrnoText(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail(fmt::format("free port: {}", ErrnoText(e)));
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace solvane::testing::proc
