#include "shell/bridge.h"

#include <limits>

namespace solvane::shell {

namespace {

// Page side of the bridge. Frozen objects, so a page script can't replace the
// answering path; `then` is not a command, so awaiting `api` itself is harmless.
constexpr std::string_view kScript = R"js((() => {
  if (window.__solvane) return;
  const handler = window.webkit.messageHandlers.solvane;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  const settle = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  };
  Object.defineProperty(window, '__solvane', { value: Object.freeze({
    // Answers arrive as `window.__solvane.answer = {...};`: a script of that
    // shape is read by the engine's JSON reader instead of being compiled.
    set answer(a) { if (a && typeof a === 'object') settle(a.id, a.ok === true, a.value); },
    emit(name, payload) {
      for (const h of handlers.get(name) || []) {
        try { h(payload); } catch (e) { console.error(e); }
      }
    },
    fault(text) { console.error('bridge: ' + text); },
  }) });
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      post({ id, method, args });
    } catch (e) {
      pending.delete(id);
      reject(String((e && e.message) || e));
    }
  });
  const api = new Proxy({}, {
    get: (_, name) => (typeof name === 'string' && name !== 'then')
      ? (...args) => call(name, args) : undefined,
  });
  Object.defineProperty(window, 'api', { value: api });
  Object.defineProperty(window, 'on', { value: (name, fn) => {
    if (typeof fn !== 'function') return;
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(fn);
  } });
  Object.defineProperty(window, 'shell', { value: Object.freeze({
    Quit: () => post({ shell: 'Quit' }),
  }) });
})();
)js";

// Ids the page hands out are small positive integers; anything else is refused
// rather than rounded into another call's id.
bool readId(const Json& v, int64_t* out) {
  constexpr double kMaxExact = 9007199254740991.0;  // 2^53 - 1
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < 1) return false;
    *out = n;
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(n);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d < 1 || d > kMaxExact || d != static_cast<double>(static_cast<int64_t>(d))) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

std::string_view BridgeScript() { return kScript; }

Result<PageMessage> ParseMessage(std::string_view text, int64_t* id) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail("The message isn't JSON.");
  const Json& m = *parsed;
  if (!m.is_object()) return Fail("The message isn't an object.");

  if (auto s = m.find("shell"); s != m.end()) {
    if (*s == "Quit") return PageMessage{PageMessage::Kind::Quit, 0, {}, Json::array()};
    return Fail("Unknown shell request.");
  }

  PageMessage out;
  auto i = m.find("id");
  if (i == m.end() || !readId(*i, &out.id)) return Fail("The message has no valid id.");
  if (id != nullptr) *id = out.id;
  auto method = m.find("method");
  if (method == m.end() || !method->is_string() || method->get<std::string>().empty()) {
    return Fail("The call names no command.");
  }
  out.method = method->get<std::string>();
  if (auto a = m.find("args"); a != m.end()) {
    if (!a->is_array()) return Fail("The arguments of " + out.method + " aren't a list.");
    out.args = *a;
  }
  return out;
}

std::string ReplyScript(int64_t id, const Result<Json>& result) {
  // WriteJSON escapes <, >, & and the line separators, so its text is a safe
  // script literal. The whole right-hand side is one JSON object, the form
  // WebKit reads without building a syntax tree and code for it: a 100,000-node
  // job is several megabytes of text.
  const std::string value = result ? WriteJSON(*result) : WriteJSON(Json(result.error().message()));
  std::string script;
  script.reserve(value.size() + 64);
  script += R"(window.__solvane.answer={"id":)";
  script += std::to_string(id);
  script += result ? R"(,"ok":true,"value":)" : R"(,"ok":false,"value":)";
  script += value;
  script += "};";
  return script;
}

std::string EventScript(std::string_view name, std::string_view payload) {
  auto parsed = ParseJSON(payload);
  const std::string value = parsed ? WriteJSON(*parsed) : "null";
  return "window.__solvane.emit(" + WriteJSON(Json(std::string(name))) + "," + value + ");";
}

std::string FaultScript(std::string_view text) {
  return "window.__solvane.fault(" + WriteJSON(Json(std::string(text))) + ");";
}

}  // namespace solvane::shell
