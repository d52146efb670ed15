// A small W3C WebDriver client for driving the real window through
// WebKitWebDriver: sessions, scripts, elements, keys and screenshots, as JSON
// over loopback HTTP. Every call returns a Result; a WebDriver error comes
// back as an Error whose text is "<command>: <error code>: <message>".
//
//   WebDriver wd("http://127.0.0.1:4444");
//   auto st = wd.NewSession(SOLVANE_BIN);
//   auto title = wd.Execute("return document.title");
//   auto r = wd.Await("api.AppInfo()");        // a promise: value or rejection text
//   auto ok = wd.WaitFor("return S.scan !== null", 5s);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace solvane::testing {

// Key codes of the W3C WebDriver protocol (private-use characters), for SendKeys
// and PressKeys. Text may mix them with ordinary characters.
namespace keys {
inline constexpr const char* kBackspace = "\xEE\x80\x83";  // U+E003
inline constexpr const char* kTab = "\xEE\x80\x84";        // U+E004
inline constexpr const char* kEnter = "\xEE\x80\x87";      // U+E007
inline constexpr const char* kShift = "\xEE\x80\x88";      // U+E008
inline constexpr const char* kControl = "\xEE\x80\x89";    // U+E009
inline constexpr const char* kAlt = "\xEE\x80\x8A";        // U+E00A
inline constexpr const char* kEscape = "\xEE\x80\x8C";     // U+E00C
inline constexpr const char* kSpace = "\xEE\x80\x8D";      // U+E00D
inline constexpr const char* kEnd = "\xEE\x80\x90";        // U+E010
inline constexpr const char* kHome = "\xEE\x80\x91";       // U+E011
inline constexpr const char* kLeft = "\xEE\x80\x92";       // U+E012
inline constexpr const char* kUp = "\xEE\x80\x93";         // U+E013
inline constexpr const char* kRight = "\xEE\x80\x94";      // U+E014
inline constexpr const char* kDown = "\xEE\x80\x95";       // U+E015
inline constexpr const char* kDelete = "\xEE\x80\x97";     // U+E017
}  // namespace keys

// An element of the page, as the driver names it.
struct Element {
  std::string id;
};

class WebDriver {
 public:
  using Millis = std::chrono::milliseconds;

  // baseUrl: the driver's address, e.g. "http://127.0.0.1:4444".
  explicit WebDriver(std::string baseUrl);
  ~WebDriver();  // deletes a session still open
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts a session that launches `binary` with `args` (the program needs
  // "--automation" to accept the session). Waits at most `timeout`.
  Status NewSession(const std::string& binary, std::vector<std::string> args = {"--automation"},
                    Millis timeout = Millis(60'000));
  // Ends the session (the driver closes the program's window); idempotent.
  Status DeleteSession();
  [[nodiscard]] bool HasSession() const { return !session_.empty(); }
  [[nodiscard]] const std::string& sessionId() const { return session_; }
  // Whether the driver answers its status request and is ready.
  [[nodiscard]] bool Ready(Millis timeout = Millis(2'000)) const;

  // Script time limit of the session (for ExecuteAsync and Await); 30 s by default.
  Status SetScriptTimeout(Millis limit);

  // Runs a function body in the page ("return ..."): its return value as JSON.
  Result<Json> Execute(std::string_view script, const Json& args = Json::array());
  // Runs a function body whose last argument is a callback; the value passed
  // to the callback is the result.
  Result<Json> ExecuteAsync(std::string_view script, const Json& args = Json::array());
  // Evaluates `expression` (a promise or a value; `args` are reachable as
  // arguments[0..]) and waits for it: the resolved value, or an error whose
  // text is the rejection's text (String(reason)) exactly.
  Result<Json> Await(std::string_view expression, const Json& args = Json::array());

  // Polls `script` (a function body) until it returns a truthy value, which
  // it returns; on time-out an error naming the script and its last value.
  Result<Json> WaitFor(std::string_view script, Millis timeout = Millis(10'000),
                       const Json& args = Json::array(), Millis every = Millis(50));

  // Elements by CSS selector (in the document, or inside `parent`).
  Result<Element> Find(std::string_view css);
  Result<std::vector<Element>> FindAll(std::string_view css);
  Result<Element> FindIn(const Element& parent, std::string_view css);
  Result<std::vector<Element>> FindAllIn(const Element& parent, std::string_view css);

  Status Click(const Element& e);
  Status Clear(const Element& e);
  // Types text into the element (focusing it first); may hold keys::* codes.
  Status SendKeys(const Element& e, std::string_view text);
  // Presses the keys together at the focused element, then releases them in
  // reverse order: PressKeys({keys::kControl, "v"}) is Ctrl+V;
  // PressKeys({keys::kEscape}) is Escape.
  Status PressKeys(const std::vector<std::string>& chord);

  Result<std::string> Text(const Element& e);
  // The attribute's value; nullopt when the element hasn't the attribute.
  Result<std::optional<std::string>> Attribute(const Element& e, std::string_view name);
  Result<Json> Property(const Element& e, std::string_view name);
  Result<bool> Displayed(const Element& e);

  // The page's viewport as PNG bytes.
  Result<std::string> Screenshot();
  Result<std::string> Title();

  // Any command: method, path below /session/<id> (or the whole path when
  // `inSession` is false) and body; the answer's "value".
  Result<Json> Command(std::string_view method, std::string_view path, const Json& body = nullptr,
                       bool inSession = true, std::optional<Millis> timeout = std::nullopt);

 private:
  static Json elementRef(const Element& e);
  Result<Element> element(const Json& value);
  Result<std::vector<Element>> elements(const Json& value);

  std::string base_;
  std::string session_;
  Millis scriptTimeout_{30'000};
};

}  // namespace solvane::testing
