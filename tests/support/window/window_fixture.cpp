/*
 * Starts the real program under WebKitWebDriver on an X display, in a sandbox and against fake
 * servers, and lets a test drive and photograph its window. Open prepares the sandbox, settings,
 * fakes and environment before it starts the driver, because the driver and the program it
 * launches take them over from there. Api talks to the page through the driver, while the window
 * and tool methods run outside programs in the same environment. The X server is shared by all
 * sessions of the process and ends at exit. Close takes the rest down, processes first and their
 * folders last, and copes with an Open that failed halfway.
 */
#include "support/window/window_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "cloud/build_config.h"
#include "support/window/process.h"

extern char** environ;

namespace solvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A function-local static is built on first use, so SetDefaultProgram works even when called while
// other globals are still being initialised.
std::string& programSlot() {
  static std::string path;
  return path;
}

// ---- the shared X server ----

struct XServer {
  // SharedDisplay holds this while it looks at or sets display and failed, and throughout a start.
  std::mutex mu;
  // Stays -1 unless this process started the server itself.
  pid_t pid = -1;
  std::string display;
  std::optional<Error> failed;  // a start that failed is not tried again
};

XServer& xserver() {
  static XServer* x = new XServer;  // lives until exit; the exit hook ends the server
  return *x;
}

// Runs at process exit: asks politely, waits up to 3 s, then kills. With pid at -1 it does
// nothing.
void stopXServer() {
  auto& x = xserver();
  if (x.pid > 0) {
    ::kill(x.pid, SIGTERM);
    if (!proc::WaitExit(x.pid, 3s)) {
      ::kill(x.pid, SIGKILL);
      proc::WaitExit(x.pid, 3s);
    }
    x.pid = -1;
  }
}

// A snapshot: callers change the copy with setIn, and the test process keeps its own environment.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// env with NAME set to value (or removed when value is nullopt).
void setIn(std::vector<std::string>& env, const std::string& name, const std::optional<std::string>& value) {
  // The "=" belongs to the match, so removing DISPLAY leaves a variable such as DISPLAYX alone.
  const std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  if (value) env.push_back(prefix + *value);
}

// Gives the child the pipe's write end as descriptor 3, the number passed to Xvfb after
// -displayfd.
proc::SpawnOptions xvfbSpawn(int displayFd) {
  proc::SpawnOptions o;
  o.fd3 = displayFd;
  return o;
}

// Starts Xvfb on a display number it picks itself, so parallel test processes don't collide, and
// returns it as ":N". SharedDisplay calls this with the lock held and at most once per process.
Result<std::string> startXServer() {
  if (!proc::FindInPath("Xvfb")) {
    return Fail("Xvfb isn't installed: the window tests need it (Debian package xvfb)");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("Xvfb: pipe: {}", proc::ErrnoText(errno)));
  auto env = currentEnvironment();
  auto pid =
      proc::Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp", "-noreset"},
                  env, xvfbSpawn(fds[1]));
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  // Xvfb writes the display number it picked once it is ready for clients.
  std::string number;
  const auto until = Clock::now() + 15s;
  // The number can arrive in pieces, so reading goes on to the newline: stopping after "9" of
  // "99\n" would name the wrong display.
  while (number.find('\n') == std::string::npos && Clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    // The 100 ms limit brings the loop back to check its deadline even when Xvfb stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file shows that Xvfb has gone. It is seen only because our own copy of the write end
    // was closed above; otherwise the loop would run its full 15 s.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  number = std::string(TrimSpace(number));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    // The pid isn't recorded yet, so the exit hook wouldn't end this process.
    proc::KillTree(*pid, 1s);
    return Fail("Xvfb didn't start (no display number within 15 s)");
  }
  xserver().pid = *pid;
  std::atexit(stopXServer);
  return ":" + number;
}

proc::SpawnOptions logTo(const std::string& file) {
  proc::SpawnOptions o;
  o.outputFile = file;
  return o;
}

// Reads the whole file and keeps its last bytes, with "..." in front when something was cut. A
// file that can't be opened gives an empty string, so error messages can use it without a check.
std::string tail(const std::string& file, size_t bytes = 3000) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > bytes) s = "..." + s.substr(s.size() - bytes);
  return s;
}

// The number after `label` in xwininfo's report, or 0.
long infoNumber(const std::string& report, std::string_view label) {
  const auto at = report.find(label);
  if (at == std::string::npos) return 0;
  // strtol skips the blanks after the label and stops at the first non-digit: "Width: 1200" gives
  // 1200.
  return std::strtol(report.c_str() + at + label.size(), nullptr, 10);
}

}  // namespace

void SetDefaultProgram(std::string path) { programSlot() = std::move(path); }
const std::string& DefaultProgram() { return programSlot(); }

// Callers arriving during a start wait on the lock and then get the same display, or the same
// error.
Result<std::string> SharedDisplay() {
  auto& x = xserver();
  std::lock_guard lock(x.mu);
  if (!x.display.empty()) return x.display;
  // A display of the developer's own, to watch the tests run there.
  if (const char* own = std::getenv("SOLVANE_TEST_DISPLAY"); own != nullptr && *own != '\0') {
    // The pid stays -1 here, so the exit hook leaves the developer's server running.
    x.display = own;
    return x.display;
  }
  if (x.failed) return Fail(*x.failed);
  auto d = startXServer();
  if (!d) {
    // Remembered so that later tests fail at once instead of each waiting up to 15 s again.
    x.failed = d.error();
    return Fail(d.error());
  }
  x.display = *d;
  return x.display;
}

std::string CurrentTermsVersion() { return std::string(cloud::build::kTermsVersion); }

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Compares channel by channel, limit included: with tolerance 3, a red of 10 is near 13 but not
// 14.
bool Near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// One folder holding two files, two documents and a subfolder with a file of its own. Each folder
// is added before what it contains.
fakegoogle::Scenario DefaultScenario() {
  fakegoogle::Scenario s;
  s.name = "window";
  s.AddFolder("", kDefaultFolderId, "Holiday");
  s.AddFile(kDefaultFolderId, "filWinA000000000000001", "a.bin", 120000);
  s.AddFile(kDefaultFolderId, "filWinB000000000000001", "b.txt", 3000);
  s.AddFolder(kDefaultFolderId, "fldWinSub000000000001", "Photos");
  s.AddFile("fldWinSub000000000001", "filWinC000000000000001", "c.jpg", 50000);
  s.AddDoc(kDefaultFolderId, "docWinNotes00000000001", "Notes", fakegoogle::kDocumentMime);
  s.AddDoc(kDefaultFolderId, "docWinForm000000000001", "Survey", fakegoogle::kFormMime);
  return s;
}

// ---- WindowSession ----

WindowSession::WindowSession() = default;
WindowSession::~WindowSession() { Close(); }

Status WindowSession::writeSettings(const WindowOptions& o) {
  // With nothing to set, no file is written at all, and the program starts without settings.
  if (o.terms == Terms::kUnset && o.theme.empty() && (o.settings.is_null() || o.settings.empty()))
    return Ok();
  Json s = Json::object();
  if (o.terms == Terms::kCurrent) s["termsAccepted"] = CurrentTermsVersion();
  if (o.terms == Terms::kOlder) s["termsAccepted"] = kOlderTermsVersion;
  if (!o.theme.empty()) s["theme"] = o.theme;
  if (o.settings.is_object()) {
    // Merged last, so explicit settings win: theme "dark" with settings {"theme": "light"} writes
    // "light".
    for (const auto& [k, v] : o.settings.items()) s[k] = v;
  }
  const fs::path file = SettingsFile();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Fail(fmt::format("settings folder {}: {}", file.parent_path().string(), ec.message()));
  Sandbox::WriteFile(file, WriteJSON(s, 2));
  return Ok();
}

Status WindowSession::Open(WindowOptions options) {
  // A non-null driver_ is what marks the session as open.
  if (driver_) return Fail("the window session is already open");
  program_ = options.program.empty() ? DefaultProgram() : options.program;
  if (program_.empty()) return Fail("no program to start: build the test with SOLVANE_BIN or name one");
  if (::access(program_.c_str(), X_OK) != 0)
    return Fail("the program " + program_ + " isn't there; build it first");
  if (!proc::FindInPath("WebKitWebDriver")) {
    return Fail(
        "WebKitWebDriver isn't installed: the window tests need it (Debian package webkit2gtk-driver)");
  }
  auto display = SharedDisplay();
  if (!display) return Fail(display.error());
  display_ = *display;
  // Must come before the driver starts: processes orphaned below us then become our children,
  // where ProgramPid and Close can find them.
  proc::BecomeSubreaper();

  // Needed before writeSettings, which writes below its config folder, and before the environment
  // is copied.
  sandbox_ = std::make_unique<Sandbox>();
  const fs::path runtime = sandbox_->root() / "runtime";
  fs::create_directories(runtime);
  // The XDG rules want the runtime folder accessible to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  SOLVANE_TRY(writeSettings(options));

  google_ = std::make_unique<fakegoogle::FakeGoogle>(options.scenario ? std::move(*options.scenario)
                                                                      : DefaultScenario());
  if (auto st = google_->Start(); !st) return Fail(st.error().Wrap("fake Google"));
  service_ = std::make_unique<fakes::FakeService>();

  env_ = currentEnvironment();  // the sandbox's HOME and XDG folders are in it now
  setIn(env_, "DISPLAY", display_);
  setIn(env_, "XDG_RUNTIME_DIR", runtime.string());
  // Both fakes must exist by now, since their addresses go into this one comma-separated list.
  setIn(env_, "SOLVANE_CONNECT_TO", google_->ConnectTo() + "," + service_->ConnectToList());
  setIn(env_, "SOLVANE_CA_FILE", google_->CaFile());
  // Nothing on the test machine's desktop is reachable: no session bus, no
  // Wayland, no accessibility bus, settings kept in memory.
  setIn(env_, "DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  setIn(env_, "WAYLAND_DISPLAY", std::nullopt);
  setIn(env_, "GDK_BACKEND", "x11");
  setIn(env_, "NO_AT_BRIDGE", "1");
  setIn(env_, "GSETTINGS_BACKEND", "memory");
  // Applied last, so a test can override any value set above.
  for (const auto& [name, value] : options.env) setIn(env_, name, value);

  SOLVANE_TRY(startDriver());
  if (auto st = driver_->NewSession(program_, {"--automation"}, options.sessionTimeout); !st) {
    // The log lies in the sandbox and goes with it, so its end is copied into the message. The
    // driver stays up until Close.
    return Fail(
        fmt::format("{}\n--- driver and program output ---\n{}", st.error().message(), tail(driverLog_)));
  }
  if (!options.readyScript.empty()) {
    if (auto r = driver_->WaitFor(options.readyScript, options.readyTimeout); !r) {
      return Fail(fmt::format("the page didn't come up: {}\n--- driver and program output ---\n{}",
                              r.error().message(), tail(driverLog_)));
    }
  }
  return Ok();
}

// Tries up to three ports, giving each driver 10 s to answer. On success driver_ and driverPid_
// are set together; after a failed try both are cleared.
Status WindowSession::startDriver() {
  driverLog_ = (sandbox_->root() / "driver.log").string();
  std::string why;
  // A port found free may be taken by a parallel test before the driver binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = proc::FreePort();
    if (!port) return Fail(port.error());
    auto pid = proc::Spawn({"WebKitWebDriver", fmt::format("--port={}", *port), "--host=127.0.0.1"}, env_,
                           logTo(driverLog_));
    if (!pid) return Fail(pid.error());
    driverPid_ = *pid;
    driver_ = std::make_unique<WebDriver>(fmt::format("http://127.0.0.1:{}", *port));
    const auto until = Clock::now() + 10s;
    // A driver that couldn't bind its port usually exits, and the Alive check then moves on to the
    // next port without waiting out the 10 s.
    while (Clock::now() < until && proc::Alive(driverPid_)) {
      if (driver_->Ready(500ms)) return Ok();
      std::this_thread::sleep_for(20ms);
    }
    why = tail(driverLog_);
    // Cleared so that Open doesn't take the session for open and Close doesn't signal a pid that
    // is no longer ours.
    driver_.reset();
    proc::KillTree(driverPid_, 1s);
    driverPid_ = -1;
  }
  return Fail("WebKitWebDriver didn't start: " + why);
}

// Can be called repeatedly or without Open. The sweep covers all descendants of the test process,
// not only this session's, so keep one session open at a time per process.
void WindowSession::Close() {
  // Time to look at the window before it goes (SOLVANE_WINDOW_HOLD=seconds).
  if (const char* hold = std::getenv("SOLVANE_WINDOW_HOLD"); hold != nullptr && driver_) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  if (driver_) {
    // The driver closes the program; whatever is left is killed below.
    if (driverPid_ > 0 && proc::Alive(driverPid_)) (void)driver_->DeleteSession();
    driver_.reset();
  }
  // Only now, because deleting the session needs a driver that still answers.
  if (driverPid_ > 0) {
    proc::KillTree(driverPid_);
    driverPid_ = -1;
  }
  // Whatever is left below us: a program whose launcher ended first, web
  // processes whose program is still ending, a tool left running. They may
  // move to us while others are being ended, so sweep until none is left.
  const pid_t self = ::getpid();
  const auto until = Clock::now() + 10s;
  for (;;) {
    std::vector<pid_t> rest;
    for (pid_t p : proc::Descendants(self)) {
      // The shared X server is our child too, but must outlive the session for the next test.
      if (p != xserver().pid) rest.push_back(p);
    }
    if (rest.empty() || Clock::now() >= until) break;
    for (pid_t p : rest) proc::KillTree(p, 2s);
    // Collect our own zombies: their children move to us only then.
    proc::ReapEndedChildren();
  }
  // The fakes stop after the processes that talk to them.
  if (google_) {
    google_->Stop();
    google_.reset();
  }
  if (service_) {
    service_->Stop();
    service_.reset();
  }
  // Last, because the driver and program used its folders until they ended.
  sandbox_.reset();
}

// The command and its arguments travel as script arguments rather than spliced into the text, so
// they need no quoting. args must be an array: "AppInfo" with [] calls api.AppInfo().
Result<Json> WindowSession::Api(std::string_view command, const Json& args) {
  if (!driver_) return Fail("the window isn't open");
  return driver_->Await("api[arguments[0]](...arguments[1])", Json::array({command, args}));
}

// Valid only between Open and Close, while the sandbox exists.
fs::path WindowSession::SettingsFile() const {
  return sandbox_->config() / "SolvaneDownloader" / "settings.json";
}

Result<Json> WindowSession::ReadSettings() const {
  const fs::path file = SettingsFile();
  std::error_code ec;
  if (!fs::exists(file, ec)) return Fail("no settings file at " + file.string());
  auto j = ParseJSON(Sandbox::ReadFile(file));
  if (!j) return Fail(j.error().Wrap(file.string()));
  return *j;
}

// Finds the program by its executable, as the driver launches it and its pid is never handed to
// us.
Result<pid_t> WindowSession::ProgramPid() const {
  if (driverPid_ <= 0) return Fail("no driver");
  std::error_code ec;
  // Resolves symbolic links, so the path can equal the one reported for a running process.
  const fs::path want = fs::canonical(program_, ec);
  // Once the driver has ended its program may have come to us instead.
  auto candidates = proc::Descendants(driverPid_);
  for (pid_t p : proc::Descendants(::getpid())) candidates.push_back(p);
  for (pid_t p : candidates) {
    if (proc::ExecutableOf(p) == want.string()) return p;
  }
  return Fail("the program isn't running");
}

// Searches at least once, even with a zero timeout, then every 50 ms until the window appears.
Result<std::string> WindowSession::WindowId(std::chrono::milliseconds timeout) const {
  auto pid = ProgramPid();
  if (!pid) return Fail(pid.error());
  const auto until = Clock::now() + timeout;
  std::string last;
  for (;;) {
    auto r = proc::Run(
        {"xdotool", "search", "--pid", std::to_string(*pid), "--name", std::string("^") + kWindowTitle + "$"},
        env_, 5s);
    if (!r) return Fail(r.error());
    // GTK's hidden leader window carries the title too; the top level is the
    // larger one.
    std::istringstream lines(r->out);
    std::string line;
    std::string best;
    // Below any real area, so a window whose size reads as 0 is still accepted when it is the only
    // one.
    long bestArea = -1;
    while (std::getline(lines, line)) {
      const std::string id(TrimSpace(line));
      if (id.empty()) continue;
      auto info = proc::Run({"xwininfo", "-id", id}, env_, 5s);
      // A window may vanish between the search and this query; it is skipped.
      if (!info || info->code != 0) continue;
      const long area = infoNumber(info->out, "Width:") * infoNumber(info->out, "Height:");
      if (area > bestArea) {
        bestArea = area;
        best = id;
      }
    }
    // xdotool prints decimal ids, while the result is hexadecimal: 27262979 becomes 0x1a00003.
    if (!best.empty()) return fmt::format("0x{:x}", std::stoul(best));
    last = r->err;
    if (Clock::now() >= until) {
      return Fail(fmt::format("no window titled \"{}\" of process {}: {}", kWindowTitle, *pid, last));
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Runs another copy of the program with the open session's display, sandbox and fakes. A non-zero
// exit code is a result, not an error; only a failed run gives an error.
Result<ProgramExit> WindowSession::RunProgram(const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::Run(argv, env_, timeout);
  if (!r) return Fail(r.error());
  return ProgramExit{r->code, r->out, r->err, r->took};
}

Result<ProgramExit> WindowSession::RunTool(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds timeout) {
  auto r = proc::Run(argv, env_, timeout);
  if (!r) return Fail(r.error());
  return ProgramExit{r->code, r->out, r->err, r->took};
}

// The picture is read from the screen, so anything covering the window shows up in it.
Status WindowSession::CaptureWindow(const fs::path& png) {
  auto id = WindowId();
  if (!id) return Fail(id.error());
  auto r = proc::Run({SOLVANE_WINDOW_CAPTURE, "--display", display_, "--window", *id, "--out", png.string()},
                     env_, 20s);
  if (!r) return Fail(r.error());
  if (r->code != 0) return Fail(fmt::format("window-capture exited {}: {}", r->code, r->err));
  return Ok();
}

Result<std::vector<Rgb>> WindowSession::PixelsAt(const fs::path& png,
                                                 const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> argv{SOLVANE_WINDOW_CAPTURE, "--in", png.string()};
  for (const auto& [x, y] : points) {
    argv.push_back("--pixel");
    argv.push_back(fmt::format("{},{}", x, y));
  }
  // Reading a file needs no display, so this works with the test's own environment and without an
  // open session.
  auto r = proc::Run(argv, currentEnvironment(), 20s);
  if (!r) return Fail(r.error());
  if (r->code != 0) return Fail(fmt::format("window-capture exited {}: {}", r->code, r->err));
  std::vector<Rgb> out;
  // Each line is "X,Y R G B": from "10,5 255 0 0" the point takes "10,5" and the colour 255, 0, 0.
  // Lines come in the order of the points, so out[i] belongs to points[i].
  std::istringstream lines(r->out);
  std::string point;
  Rgb c;
  while (lines >> point >> c.r >> c.g >> c.b) out.push_back(c);
  if (out.size() != points.size()) return Fail("window-capture printed: " + r->out);
  return out;
}

}  // namespace solvane::testing
