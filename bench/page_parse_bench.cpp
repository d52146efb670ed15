// Reading a large embedded folder view: the page walk alone, without the
// network: the tokenizer with no reader, then the whole walk (fed in pieces
// of 64 KiB, as a page arrives), so a change to either shows in its figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/html.h"
#include "fake-google/internal.h"
#include "gdrive/web_parse.h"

namespace {

template <typename F>
double best(int rounds, F&& f) {
  double out = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    out = std::min(out, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  solvane::fakegoogle::Scenario s;
  const std::string root = "folderBenchFlat00";
  s.AddFolder("", root, "Flat");
  for (int f = 0; f < files; ++f) {
    s.AddFile(root, fmt::format("fileFlat{:08d}", f), fmt::format("IMG_{:06d}.jpg", f), 1000 + f);
  }
  const std::string page = solvane::fakegoogle::EmbeddedFolderView(s, *s.Find(root), false, false);
  const double mb = static_cast<double>(page.size()) / 1e6;
  struct Null : solvane::html::TokenVisitor {};
  size_t found = 0;
  const double tok = best(rounds, [&] {
    Null v;
    solvane::html::Tokenize(page, v);
  });
  const double walk = best(rounds, [&] {
    solvane::gdrive::EmbeddedViewReader reader("https://drive.google.com/embeddedfolderview?id=x");
    constexpr size_t kPiece = 64 << 10;
    for (size_t at = 0; at < page.size(); at += kPiece)
      reader.Feed(std::string_view(page).substr(at, kPiece));
    auto r = reader.Finish();
    found += r ? r->Entries.size() : 0;
  });
  fmt::print(
      "{} files, page {:.1f} MB: tokenize {:.3f} s ({:.0f} MB/s), whole walk {:.3f} s ({:.0f} MB/s); {} "
      "entries\n",
      files, mb, tok, mb / tok, walk, mb / walk, found / static_cast<size_t>(rounds));
  return 0;
}
