/*
 * Turns errors into dated one-line texts and keeps a bounded run of them in memory. The error's
 * message goes through maskKeys before the lock is taken, so mu_ covers just the queue, and text()
 * returns messages that were masked when they were added.
 */
#include "feedback/diag_log.h"

#include "base/context.h"
#include "cloud/codec.h"

namespace solvane::feedback {
namespace {

bool EndsValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r';
}

// Punctuation that closes a sentence or a bracket after a URL rather than belonging to it.
bool TrailingPunct(char c) {
  return c == '.' || c == ',' || c == ':' || c == ';' || c == ')' || c == ']' || c == '}';
}

// The length check comes first, so the four index reads stay inside the text.
bool KeyAt(std::string_view text, size_t i) {
  return i + 4 <= text.size() && (text[i] == 'k' || text[i] == 'K') &&
         (text[i + 1] == 'e' || text[i + 1] == 'E') && (text[i + 2] == 'y' || text[i + 2] == 'Y') &&
         text[i + 3] == '=';
}

}  // namespace

std::string maskKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    // The name must follow '?' or '&' directly: "?key=" and "&KEY=" match, "?apikey=" doesn't.
    if ((c != '?' && c != '&') || !KeyAt(text, i)) continue;
    out.append(text.substr(i, 4));
    i += 4;
    size_t end = i;
    while (end < text.size() && !EndsValue(text[end])) ++end;
    // Closing punctuation goes back to the sentence: in "?key=abc)." the value is "abc", and ")."
    // is copied after the mask.
    size_t valueEnd = end;
    while (valueEnd > i && TrailingPunct(text[valueEnd - 1])) --valueEnd;
    if (valueEnd > i) out.append(kKeyMask);
    out.append(text.substr(valueEnd, end - valueEnd));
    // The ending character is left for the next round, since an '&' there may introduce another
    // key.
    i = end;
  }
  return out;
}

void DiagLog::add(std::string_view context, const Error& error) {
  if (error.Is(kCanceled)) return;
  std::string entry = cloud::codec::FormatLocalDateTime(std::chrono::system_clock::now());
  entry += "  ";
  entry += context;
  entry += ": ";
  entry += maskKeys(error.message());
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

void DiagLog::add(std::string_view context, const std::optional<Error>& error) {
  if (error) add(context, *error);
}

std::string DiagLog::text() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return "(none)\n";
  std::string out;
  for (const auto& e : entries_) {
    out += e;
    out += '\n';
  }
  return out;
}

}  // namespace solvane::feedback
