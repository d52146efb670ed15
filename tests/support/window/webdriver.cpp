/*
 * Drives a browser over the WebDriver HTTP protocol. Nearly every method builds a path and a JSON
 * body, passes them to Command and checks the type of the value that comes back. The object holds
 * one session at most: NewSession stores its id, in-session commands put it in their URL and
 * DeleteSession clears it. The script limit is shared state as well, as it also sets how long
 * Command waits by default. Await and WaitFor are built on the script calls and add promise
 * results and polling.
 */
#include "support/window/webdriver.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/context.h"
#include "net/client.h"

namespace solvane::testing {

namespace {

using namespace std::chrono_literals;

// The W3C name of an element reference in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Answers of a few megabytes at most (screenshots of a large window).
constexpr size_t kMaxAnswer = 64u << 20;

// One client for the whole process, set up on first use and shared by all WebDriver objects.
net::Client& httpClient() {
  static net::Client client([] {
    net::Options o;
    o.connectTimeout = 5s;
    o.maxRedirects = 0;
    o.decompress = false;
    return o;
  }());
  return client;
}

// JavaScript truthiness of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;  // objects and arrays
}

// Keeps error messages readable; the cut at 300 counts bytes, not characters.
std::string shortText(const Json& v) {
  std::string s = WriteJSON(v);
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  return s;
}

}  // namespace

WebDriver::WebDriver(std::string baseUrl) : base_(std::move(baseUrl)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Closes the browser session if one is open. A destructor can't report a failure, so the result is
// dropped.
WebDriver::~WebDriver() { (void)DeleteSession(); }

// The one place where requests are sent. It returns the "value" member of the answer, or an error
// that starts with the method and path. Commands that work without a session, such as /status,
// pass inSession as false.
Result<Json> WebDriver::Command(std::string_view method, std::string_view path, const Json& body,
                                bool inSession, std::optional<Millis> timeout) {
  if (inSession && session_.empty()) return Fail(fmt::format("{} {}: no session", method, path));
  std::string url = base_;
  if (inSession) url += "/session/" + session_;
  url += path;

  net::Request req;
  req.method = std::string(method);
  req.url = url;
  if (method == "POST") {
    // The protocol wants a JSON object in every POST, so a null body is sent as {}.
    req.body = WriteJSON(body.is_null() ? Json::object() : body);
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
  }
  // Scripts may run up to the session's script limit; leave room beyond it.
  const Millis limit = timeout.value_or(scriptTimeout_ + 30s);
  // With a script limit of 10 s and no explicit timeout, the request gets 40 s, so the driver can
  // report its own script time-out before this side gives up.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  const std::string what = fmt::format("{} {}", method, path);
  auto res = httpClient().Do(ctx, req);
  if (!res) return Fail(res.error().Wrap(what));
  auto text = res->body.ReadAll(kMaxAnswer);
  if (!text) return Fail(text.error().Wrap(what));
  auto answer = ParseJSON(*text);
  // Error answers have a "value" too, so an answer without one comes from something that isn't a
  // driver, or was cut short.
  if (!answer || !answer->is_object() || !answer->contains("value")) {
    return Fail(fmt::format("{}: HTTP {} with an answer that isn't WebDriver's: {}", what, res->status,
                            text->substr(0, 300)));
  }
  Json value = (*answer)["value"];
  // On failure the value is an object with "error" and "message"; the defaults stay where one is
  // absent.
  if (res->status != 200) {
    std::string code = "unknown error";
    std::string message;
    if (value.is_object()) {
      code = value.value("error", code);
      message = value.value("message", "");
    }
    return Fail(fmt::format("{}: {}: {}", what, code, message));
  }
  return value;
}

bool WebDriver::Ready(Millis timeout) const {
  // Status needs no session; a const call through a copy of the address.
  WebDriver probe(base_);
  // The probe never gets a session, so its destructor sends nothing and the session of this object
  // isn't touched. Any error counts as not ready.
  auto v = probe.Command("GET", "/status", nullptr, false, timeout);
  return v && v->is_object() && v->value("ready", false);
}

Status WebDriver::NewSession(const std::string& binary, std::vector<std::string> args, Millis timeout) {
  if (!session_.empty()) return Fail("new session: a session is already open");
  Json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  // Sent outside a session, since the id comes only with the answer.
  auto v = Command("POST", "/session", caps, false, timeout);
  if (!v) return Fail(v.error());
  if (!v->is_object() || !(*v)["sessionId"].is_string()) {
    return Fail("new session: no session id in " + shortText(*v));
  }
  // Stored before the next call, because SetScriptTimeout is an in-session command and would fail
  // without it.
  session_ = (*v)["sessionId"].get<std::string>();
  return SetScriptTimeout(scriptTimeout_);
}

Status WebDriver::DeleteSession() {
  if (session_.empty()) return Ok();
  auto v = Command("DELETE", "", nullptr, true, 15s);
  // Cleared whether or not the driver agreed, so a second call does nothing and NewSession can be
  // used again.
  session_.clear();
  if (!v) return Fail(v.error());
  return Ok();
}

Status WebDriver::SetScriptTimeout(Millis limit) {
  // Set even if the request then fails; from here on it also governs Command's default time limit.
  scriptTimeout_ = limit;
  auto v = Command("POST", "/timeouts", {{"script", limit.count()}}, true, 10s);
  if (!v) return Fail(v.error());
  return Ok();
}

// The script is a function body: it needs a return statement to give a value, and finds args as
// arguments[0], arguments[1] and so on.
Result<Json> WebDriver::Execute(std::string_view script, const Json& args) {
  return Command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// The driver adds a callback after the given args; the result is whatever the script passes to it,
// not what it returns.
Result<Json> WebDriver::ExecuteAsync(std::string_view script, const Json& args) {
  return Command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

// Evaluates a JavaScript expression and waits for its promise; a plain value works too. The
// expression runs inside a then callback, so one that throws at once is handled like a rejection:
// new Error('x') arrives as {err: "x"} and becomes an error with the text x. Arrow functions have
// no arguments of their own, so the expression can still use arguments[0] for args. An undefined
// result becomes null, because JSON would drop the member.
Result<Json> WebDriver::Await(std::string_view expression, const Json& args) {
  // The outcome travels as {ok} or {err}, so a rejection isn't confused with
  // a driver error and its text arrives unchanged.
  const std::string script = fmt::format(
      "const done = arguments[arguments.length - 1];"
      "Promise.resolve().then(() => ({})).then("
      "v => done({{ok: v === undefined ? null : v}}),"
      "e => done({{err: String(e instanceof Error ? e.message : e)}}));",
      expression);
  auto v = ExecuteAsync(script, args);
  if (!v) return Fail(v.error());
  if (v->is_object() && v->contains("err")) {
    const Json& e = (*v)["err"];
    return Fail(e.is_string() ? e.get<std::string>() : WriteJSON(e));
  }
  if (v->is_object() && v->contains("ok")) return (*v)["ok"];
  return Fail(fmt::format("await {}: unexpected answer {}", expression, shortText(*v)));
}

// Runs the script until its result is truthy and returns that result. An error counts as "not
// yet", since a page may still be loading; only the last one is reported.
Result<Json> WebDriver::WaitFor(std::string_view script, Millis timeout, const Json& args, Millis every) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string last = "(never ran)";
  for (;;) {
    auto v = Execute(script, args);
    if (v) {
      if (truthy(*v)) return *v;
      last = shortText(*v);
    } else {
      last = "error: " + v.error().message();
    }
    // Checked after the attempt, so the script runs at least once even with a timeout of zero, and
    // a slow request can carry the wait past the limit.
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(fmt::format("waited {} ms for `{}`; last value: {}", timeout.count(), script, last));
    }
    std::this_thread::sleep_for(every);
  }
}

// The form in which an element is passed to a script as an argument; the driver turns it back into
// the DOM node.
Json WebDriver::elementRef(const Element& e) { return {{kElementKey, e.id}}; }

Result<Element> WebDriver::element(const Json& value) {
  if (value.is_object() && value.contains(kElementKey) && value[kElementKey].is_string()) {
    return Element{value[kElementKey].get<std::string>()};
  }
  return Fail("not an element reference: " + shortText(value));
}

// An empty list is a valid result, but one entry that isn't an element fails the whole call.
Result<std::vector<Element>> WebDriver::elements(const Json& value) {
  if (!value.is_array()) return Fail("not a list of elements: " + shortText(value));
  std::vector<Element> out;
  for (const auto& v : value) {
    auto e = element(v);
    if (!e) return Fail(e.error());
    out.push_back(*e);
  }
  return out;
}

// No match is an error from the driver here, while FindAll returns an empty list for it.
Result<Element> WebDriver::Find(std::string_view css) {
  auto v = Command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!v) return Fail(v.error());
  return element(*v);
}

Result<std::vector<Element>> WebDriver::FindAll(std::string_view css) {
  auto v = Command("POST", "/elements", {{"using", "css selector"}, {"value", css}});
  if (!v) return Fail(v.error());
  return elements(*v);
}

// Searches only below parent; the selector is otherwise used as in Find.
Result<Element> WebDriver::FindIn(const Element& parent, std::string_view css) {
  auto v = Command("POST", "/element/" + parent.id + "/element", {{"using", "css selector"}, {"value", css}});
  if (!v) return Fail(v.error());
  return element(*v);
}

Result<std::vector<Element>> WebDriver::FindAllIn(const Element& parent, std::string_view css) {
  auto v =
      Command("POST", "/element/" + parent.id + "/elements", {{"using", "css selector"}, {"value", css}});
  if (!v) return Fail(v.error());
  return elements(*v);
}

Status WebDriver::Click(const Element& e) {
  auto v = Command("POST", "/element/" + e.id + "/click", Json::object());
  if (!v) return Fail(v.error());
  return Ok();
}

Status WebDriver::Clear(const Element& e) {
  auto v = Command("POST", "/element/" + e.id + "/clear", Json::object());
  if (!v) return Fail(v.error());
  return Ok();
}

// Types into the element after the text it already holds; call Clear first to replace that.
Status WebDriver::SendKeys(const Element& e, std::string_view text) {
  auto v = Command("POST", "/element/" + e.id + "/value", {{"text", text}});
  if (!v) return Fail(v.error());
  return Ok();
}

// Presses the keys in order and lets them go in reverse, as a hand would: Control and "a" give
// Control down, a down, a up, Control up. Each entry stands for one key.
Status WebDriver::PressKeys(const std::vector<std::string>& chord) {
  Json seq = Json::array();
  for (const auto& k : chord) seq.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) seq.push_back({{"type", "keyUp"}, {"value", *it}});
  Json actions = {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", seq}}})}};
  auto v = Command("POST", "/actions", actions);
  if (!v) return Fail(v.error());
  // Release the input state so the next chord starts clean.
  auto r = Command("DELETE", "/actions");
  // An error here comes after the chord was already sent, so the page may have reacted to it.
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::string> WebDriver::Text(const Element& e) {
  auto v = Command("GET", "/element/" + e.id + "/text");
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail("element text: " + shortText(*v));
  return v->get<std::string>();
}

// Tells three cases apart: an error, an absent attribute (empty optional) and a value, which may
// be an empty string. A value that isn't a string is returned as its JSON text.
Result<std::optional<std::string>> WebDriver::Attribute(const Element& e, std::string_view name) {
  auto v = Command("GET", "/element/" + e.id + "/attribute/" + std::string(name));
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  return std::optional<std::string>(WriteJSON(*v));
}

// Reads the live DOM property, which can differ from the attribute in the markup, such as the
// value of a field after typing.
Result<Json> WebDriver::Property(const Element& e, std::string_view name) {
  return Command("GET", "/element/" + e.id + "/property/" + std::string(name));
}

Result<bool> WebDriver::Displayed(const Element& e) {
  auto v = Command("GET", "/element/" + e.id + "/displayed");
  if (!v) return Fail(v.error());
  if (!v->is_boolean()) return Fail("element displayed: " + shortText(*v));
  return v->get<bool>();
}

// Returns the decoded image bytes, not base64. The helper pixel stops by itself after 1200 frames,
// about 20 s at 60 frames a second, in case the call that removes it never gets through. Failures
// of both helper scripts are ignored, as the picture may work without them.
Result<std::string> WebDriver::Screenshot() {
  // The driver takes the picture after the page's next repaint, and a web
  // view without accelerated compositing doesn't repaint an idle page: keep
  // one invisible pixel changing until the picture is taken.
  (void)Execute(
      "if (!window.__wdNudge) {"
      "  const d = document.createElement('div');"
      "  d.style.cssText = "
      "'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';"
      "  document.documentElement.appendChild(d);"
      "  let on = true, n = 0;"
      "  const step = () => {"
      "    if (!on || ++n > 1200) { d.remove(); window.__wdNudge = null; return; }"
      "    d.style.background = n % 2 ? 'rgba(0,0,0,0.002)' : 'rgba(0,0,0,0.001)';"
      "    requestAnimationFrame(step);"
      "  };"
      "  window.__wdNudge = () => { on = false; d.remove(); window.__wdNudge = null; };"
      "  step();"
      "}"
      "return 1;");
  // The result is checked only after the next script, so the pixel is removed even when the
  // picture failed.
  auto v = Command("GET", "/screenshot", nullptr, true, 20s);
  (void)Execute("if (window.__wdNudge) window.__wdNudge(); return 1;");
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail("screenshot: " + shortText(*v));
  auto png = FromBase64(v->get<std::string>());
  if (!png) return Fail("screenshot: the image isn't base64");
  return *png;
}

Result<std::string> WebDriver::Title() {
  auto v = Command("GET", "/title");
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail("title: " + shortText(*v));
  return v->get<std::string>();
}

}  // namespace solvane::testing
