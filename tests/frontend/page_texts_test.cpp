// The page's own sentences speak of this system: no text written for another
// one ("Windows", "Setup", "PC", "registry") in the frame or its scripts.
#include <string>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

using PageTextsTest = PageTest;

TEST_F(PageTextsTest, NoSentenceNamesAnotherSystem) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  // Every file the page is made of, as the window serves it: the frame and
  // each module the start-up imports (found in the frame and the modules).
  auto found = AwaitPage(R"JS((async () => {
      const files = ['index.html'];
      const hits = [];
      for (let k = 0; k < files.length; k++) {
        const text = await pageText(files[k]);
        for (const m of text.matchAll(/from '\.\/([a-z]+\.js)'|src="(js\/[a-z]+\.js)"/g)) {
          const f = m[2] || 'js/' + m[1];
          if (!files.includes(f)) files.push(f);
        }
        // Comments and code names aside: only quoted texts and the markup.
        const words = files[k].endsWith('.js') ? (text.match(/'[^'\n]*'|"[^"\n]*"|`[^`]*`/g) || []).join('\n') : text;
        for (const m of words.matchAll(/\b(Windows|Setup|PC|registry)\b/g)) hits.push(files[k] + ': ' + m[0]);
      }
      return {files: files.length, hits};
    })())JS");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_GE((*found)["files"].get<int>(), 10);
  EXPECT_EQ((*found)["hits"], Json::array());
}

}  // namespace
}  // namespace solvane::testing
