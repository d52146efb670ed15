/*
 * Answers the page's calls by name. Call finds the command in table(), checks the number of
 * arguments through Args, and runs the handler, which reads its arguments by position, calls App
 * and turns the answer into JSON. An argument of the wrong type ends the handler before it reaches
 * App, and errors come back as the Result. RunsInOrder keeps its own list of names beside the
 * table, so a new command that changes state has to be entered in both.
 */
#include "app/commands.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

namespace solvane::app {

namespace {

// The arguments of one call, read by position with the command's name in
// every complaint.
class Args {
 public:
  Args(std::string_view method, const Json& args) : method_(method), args_(args) {}

  // Has to pass before an argument is read, since the readers below index args_ without checking
  // the range. A null in place of the array counts as no arguments: enough for Pause, while Scan
  // answers that it takes 1 argument, not 0.
  Status Count(size_t n) const {
    const size_t got = args_.is_array() ? args_.size() : 0;
    if (!args_.is_array() && !args_.is_null())
      return Fail(fmt::format("{} got its arguments in the wrong form.", method_));
    if (got != n) {
      return Fail(fmt::format("{} takes {} argument{}, not {}.", method_, n, n == 1 ? "" : "s", got));
    }
    return Ok();
  }

  Result<std::string> String(size_t i) const {
    const Json& v = args_[i];
    if (!v.is_string()) return Fail(wrongType(i, "text"));
    return v.get<std::string>();
  }

  Result<int64_t> Int(size_t i) const {
    auto n = integer(args_[i]);
    if (!n) return Fail(wrongType(i, "a whole number"));
    return *n;
  }

  // One entry that isn't a whole number fails the entire list; none are skipped. An empty list is
  // accepted.
  Result<std::vector<int64_t>> Ints(size_t i) const {
    const Json& v = args_[i];
    if (!v.is_array()) return Fail(wrongType(i, "a list of whole numbers"));
    std::vector<int64_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto n = integer(e);
      if (!n) return Fail(wrongType(i, "a list of whole numbers"));
      out.push_back(*n);
    }
    return out;
  }

  // null (every file) or a list of node indices.
  Result<std::optional<std::vector<int>>> Indices(size_t i) const {
    // An empty optional and an empty list mean different things here. null gives the first, while
    // [] and [-1] both give a list that selects nothing; [2, -1, 5000000000] gives just 2.
    if (args_[i].is_null()) return std::optional<std::vector<int>>();
    auto list = Ints(i);
    if (!list) return Fail(list.error());
    std::vector<int> out;
    out.reserve(list->size());
    for (int64_t n : *list) {
      // An index no job can have selects nothing rather than a wrapped-around row.
      if (n < 0 || n > std::numeric_limits<int>::max()) continue;
      out.push_back(static_cast<int>(n));
    }
    return std::optional<std::vector<int>>(std::move(out));
  }

  // The pointer leads into the call's own arguments, so it is good only as long as they are.
  Result<const Json*> Object(size_t i) const {
    const Json& v = args_[i];
    if (!v.is_object()) return Fail(wrongType(i, "an object"));
    return &v;
  }

 private:
  std::string wrongType(size_t i, std::string_view what) const {
    // Positions are counted from 0 in the code and from 1 in the message: a wrong first argument
    // reads "Argument 1 of Scan must be text."
    return fmt::format("Argument {} of {} must be {}.", i + 1, method_, what);
  }

  // Whole numbers, also when the page's number arrives as 3.0.
  static std::optional<int64_t> integer(const Json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // 3.0 passes as 3, while 3.5, infinity and 1e16 are refused. The bound lies just under 2^53,
      // below which a double holds every whole number exactly, and far inside int64_t, so the cast
      // can't overflow.
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }

  // Both members borrow from the caller of Call, so an Args must not outlive that call.
  std::string_view method_;
  const Json& args_;
};

using Handler = std::function<Result<Json>(App&, const Args&)>;

// The answer of commands that have nothing to tell but that they succeeded.
Json none() { return nullptr; }

// For App methods that return only a Status: success becomes null and an error passes through with
// its message unchanged.
Result<Json> done(const Status& st) {
  if (!st) return Fail(st.error());
  return none();
}

// Runs f on the value only when there is one; an error is handed on as it is, so f never has to
// deal with failure.
template <class T, class F>
Result<Json> mapped(const Result<T>& r, F f) {
  if (!r) return Fail(r.error());
  return f(*r);
}

Json noticesJSON(const std::vector<cloud::Notice>& notices) {
  Json list = Json::array();
  for (const auto& n : notices) list.push_back(cloud::ToJSON(n));
  return list;
}

// Checks the types of the known fields and ignores other keys. A field that is missing or null
// keeps the value a new SupportRequest starts with.
Result<SupportRequest> supportRequest(const Json& o) {
  SupportRequest r;
  // Pairs each key with the member it fills, so a further text field needs only another pair; the
  // pointers lead into r.
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &r.Name}, {"email", &r.Email}, {"topic", &r.Topic}, {"message", &r.Message}};
  for (const auto& [key, field] : texts) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("The support form's \"{}\" must be text.", key));
    *field = it->get<std::string>();
  }
  if (auto it = o.find("includeDetails"); it != o.end() && !it->is_null()) {
    // No conversion is made: 1 or "true" is refused as well.
    if (!it->is_boolean()) return Fail("The support form's \"includeDetails\" must be true or false.");
    r.IncludeDetails = it->get<bool>();
  }
  return r;
}

// Each entry holds the exact number of arguments and the handler. The map is built on the first
// call, which C++ guarantees happens once even with several threads, and isn't changed afterwards.
// std::less<> lets find take a string_view without making a string.
const std::map<std::string, std::pair<size_t, Handler>, std::less<>>& table() {
  static const std::map<std::string, std::pair<size_t, Handler>, std::less<>> commands = {
      // Scan and download.
      {"Scan",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto input = a.String(0);
          if (!input) return Fail(input.error());
          return app.Scan(*input);
        }}},
      {"CancelScan",
       {0,
        [](App& app, const Args&) -> Result<Json> {
          // The page gets null whether or not a scan was running.
          app.CancelScan();
          return none();
        }}},
      {"Start",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          // null from the page reaches App as an empty optional and a list as a list, so the
          // choice between every file and none survives the conversion.
          auto indices = a.Indices(0);
          if (!indices) return Fail(indices.error());
          return done(app.Start(*indices));
        }}},
      {"Pause",
       {0,
        [](App& app, const Args&) -> Result<Json> {
          app.Pause();
          return none();
        }}},
      {"Resume",
       {0,
        [](App& app, const Args&) -> Result<Json> {
          app.Resume();
          return none();
        }}},
      {"Stop",
       {0,
        [](App& app, const Args&) -> Result<Json> {
          app.Stop();
          return none();
        }}},
      {"RetryFailed", {0, [](App& app, const Args&) { return done(app.RetryFailed()); }}},
      {"SetSpeedLimit",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          // Only the type is checked at this point; the number goes on to App as it came.
          auto kb = a.Int(0);
          if (!kb) return Fail(kb.error());
          return done(app.SetSpeedLimit(*kb));
        }}},
      {"SetParallel",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto n = a.Int(0);
          if (!n) return Fail(n.error());
          return done(app.SetParallel(*n));
        }}},
      {"AcceptTerms",
       {0,
        [](App& app, const Args&) {
          // Answers with the settings as JSON, where the commands around it answer null.
          return mapped(app.AcceptTerms(), [](const auto& s) { return settings::ToJSON(s); });
        }}},
      // Settings and desktop.
      {"GetJob", {0, [](App& app, const Args&) -> Result<Json> { return app.GetJob(); }}},
      {"GetSettings",
       {0, [](App& app, const Args&) -> Result<Json> { return settings::ToJSON(app.GetSettings()); }}},
      {"SaveSettings",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto o = a.Object(0);
          if (!o) return Fail(o.error());
          // Being an object is only the first test; FromJSON judges the contents, and its error is
          // wrapped in a sentence for the page.
          auto s = settings::FromJSON(**o);
          if (!s) return Fail(s.error().WrapAs("The settings sent by the page aren't valid."));
          // The answer is what App stored, which can differ from what was sent, because
          // SaveSettings normalizes it first.
          return mapped(app.SaveSettings(*s), [](const auto& v) { return settings::ToJSON(v); });
        }}},
      {"ChooseFolder",
       {0,
        [](App& app, const Args&) {
          // Closing the picker without a choice is a success too: App then answers with the
          // present folder.
          return mapped(app.ChooseFolder(), [](const std::string& p) { return Json(p); });
        }}},
      {"TestAPIKey",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          // Tests the key in the argument, not the one in the settings, and doesn't store it
          // there.
          auto key = a.String(0);
          if (!key) return Fail(key.error());
          return mapped(app.TestAPIKey(*key), [](const std::string& m) { return Json(m); });
        }}},
      {"OpenDownloadFolder",
       {0,
        [](App& app, const Args&) -> Result<Json> {
          if (auto st = app.OpenDownloadFolder(); !st) return Fail(st.error());
          return none();
        }}},
      {"OpenPath",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          // An empty text is valid and stands for the download folder; App::OpenPath makes that
          // choice.
          auto path = a.String(0);
          if (!path) return Fail(path.error());
          if (auto st = app.OpenPath(*path); !st) return Fail(st.error());
          return none();
        }}},
      {"RevealFile",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto i = a.Int(0);
          if (!i) return Fail(i.error());
          // App::RevealFile ignores an index it can't use, so the page gets null in that case as
          // well.
          app.RevealFile(*i);
          return none();
        }}},
      {"OpenURL",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto url = a.String(0);
          if (!url) return Fail(url.error());
          // An address that App turns away for its prefix counts as success; only a failed attempt
          // to open one gives an error.
          if (auto st = app.OpenURL(*url); !st) return Fail(st.error());
          return none();
        }}},
      {"ClipboardLink", {0, [](App& app, const Args&) -> Result<Json> { return Json(app.ClipboardLink()); }}},
      {"ClipboardText", {0, [](App& app, const Args&) -> Result<Json> { return Json(app.ClipboardText()); }}},
      {"AppInfo", {0, [](App& app, const Args&) -> Result<Json> { return app.AppInfo(); }}},
      // Updates and news.
      {"CheckForUpdates",
       {0,
        [](App& app, const Args&) {
          // The check can fail and so goes through mapped, unlike GetUpdate, which converts its
          // answer directly.
          return mapped(app.CheckForUpdates(), [](const auto& i) { return cloud::ToJSON(i); });
        }}},
      {"GetUpdate",
       {0, [](App& app, const Args&) -> Result<Json> { return cloud::ToJSON(app.GetUpdate()); }}},
      {"GetNotices",
       {0, [](App& app, const Args&) -> Result<Json> { return noticesJSON(app.GetNotices()); }}},
      {"MarkNoticesSeen",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          // The whole list is read before App is called, so one wrong id means none are marked.
          auto ids = a.Ints(0);
          if (!ids) return Fail(ids.error());
          app.MarkNoticesSeen(*ids);
          return none();
        }}},
      {"DismissNotice",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto id = a.Int(0);
          if (!id) return Fail(id.error());
          app.DismissNotice(*id);
          return none();
        }}},
      {"OpenNotice",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          auto id = a.Int(0);
          if (!id) return Fail(id.error());
          if (auto st = app.OpenNotice(*id); !st) return Fail(st.error());
          return none();
        }}},
      {"InstallUpdate", {0, [](App& app, const Args&) { return done(app.InstallUpdate()); }}},
      // Support.
      {"SendSupport",
       {1,
        [](App& app, const Args& a) -> Result<Json> {
          // The form passes two checks, that it is an object and that its fields have the right
          // types, before anything is sent.
          auto o = a.Object(0);
          if (!o) return Fail(o.error());
          auto r = supportRequest(**o);
          if (!r) return Fail(r.error());
          return mapped(app.SendSupport(*r), [](const std::string& m) { return Json(m); });
        }}},
  };
  return commands;
}

}  // namespace

Result<Json> Call(App& app, std::string_view method, const Json& args) {
  const auto& commands = table();
  auto it = commands.find(method);
  // The name is matched exactly, upper and lower case included, and before the arguments are
  // looked at.
  if (it == commands.end()) return Fail(fmt::format("There is no command named \"{}\".", method));
  Args a(method, args);
  // The handlers count on this: each reads its positions without asking whether they exist.
  SOLVANE_TRY(a.Count(it->second.first));
  return it->second.second(app, a);
}

// A name that isn't in the set, even one that is no command at all, answers false.
bool RunsInOrder(std::string_view method) {
  // ChooseFolder belongs here because it stores the folder picked. Leaving out a command that
  // changes state would let it run beside the others.
  static const std::set<std::string, std::less<>> ordered = {
      "Start",           "Pause",         "Resume",       "Stop",         "RetryFailed",
      "SetSpeedLimit",   "SetParallel",   "AcceptTerms",  "SaveSettings", "ChooseFolder",
      "MarkNoticesSeen", "DismissNotice", "InstallUpdate"};
  return ordered.contains(method);
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  // The map is sorted by name, which makes the order stable: AcceptTerms comes first, then
  // AppInfo, wherever they stand in the table.
  for (const auto& [name, entry] : table()) names.push_back(name);
  return names;
}

}  // namespace solvane::app
