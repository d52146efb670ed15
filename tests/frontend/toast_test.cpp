// Toasts: kinds, text, the action, dismissing, closing by themselves, stacking.
#include <string>
#include <thread>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

// Calls the page's own toast() through script and checks what lands under #toasts, so no download
// or failure has to be staged. The fixture first waits for loaded settings and a page past its
// setup, and each test then raises its own toasts. A last argument of 0 keeps a toast up until
// something closes it. Checks on lastElementChild rely on a new toast being appended after the
// older ones.
class ToastTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
    ASSERT_TRUE(Until("S.settings && !setupNeeded()"));
  }

  // Counts a toast that is still playing its exit too, since it keeps the toast class while
  // leaving.
  Json Count() { return Eval("document.querySelectorAll('#toasts .toast').length"); }
};

TEST_F(ToastTest, KindsPickTheirIconAndColour) {
  // kind → the icon drawn and the theme colour it is painted in.
  const std::pair<const char*, const char*> kinds[] = {
      {"ok", "--ok"}, {"err", "--err"}, {"warn", "--warn"}, {"info", "--info"}, {"bogus", "--info"}};
  for (const auto& [kind, colour] : kinds) {
    SCOPED_TRACE(kind);
    // The probe span lets the browser resolve the theme variable to a computed colour, so both
    // sides compare in the same form. It has to be in the document for its style to resolve, and
    // is removed again before the next kind.
    Json v = Eval(R"((() => {
        toast(arguments[0], 'Title', 'Message', null, 0);
        const el = $('toasts').lastElementChild;
        const probe = document.createElement('span');
        probe.style.color = 'var(' + arguments[1] + ')';
        document.body.appendChild(probe);
        const want = getComputedStyle(probe).color;
        probe.remove();
        return [getComputedStyle(el.querySelector('.toast-icon')).color === want,
                el.querySelector('.toast-icon').innerHTML];
      })())",
                  Json::array({kind, colour}));
    EXPECT_TRUE(v[0].get<bool>()) << v;
  }
  // Each of the four kinds draws its own icon.
  EXPECT_EQ(Eval("new Set([...document.querySelectorAll('#toasts .toast-icon')].slice(0, 4).map((i) => "
                 "i.innerHTML)).size"),
            4);
  // The last toast is the bogus kind, which falls back to info. The expected icon goes through
  // innerHTML as well, so both strings are serialised alike.
  EXPECT_EQ(Eval("(() => { const d = document.createElement('span'); d.innerHTML = icon('info');"
                 " return $('toasts').lastElementChild.querySelector('.toast-icon').innerHTML === "
                 "d.innerHTML; })()"),
            true);
  Shot("toasts");
}

TEST_F(ToastTest, TextIsShownAsTextAndMessageIsOptional) {
  // The trailing 0 makes the script return a plain number instead of whatever toast() returns.
  Eval("toast('err', '<b>bold?</b>', 'a & b', null, 0), 0");
  EXPECT_EQ(Str("$('toasts').lastElementChild.querySelector('.toast-title').textContent"), "<b>bold?</b>");
  EXPECT_EQ(Str("$('toasts').lastElementChild.querySelector('.toast-msg').textContent"), "a & b");
  // No b element exists, so the title's markup was not parsed.
  EXPECT_EQ(Eval("$('toasts').querySelectorAll('b').length"), 0);

  Eval("toast('ok', 'Only a title', undefined, undefined, 0), 0");
  // A missing element comes back as JSON null: without a message or action, no empty node is left
  // behind.
  EXPECT_EQ(Eval("$('toasts').lastElementChild.querySelector('.toast-msg')"), nullptr);
  EXPECT_EQ(Eval("$('toasts').lastElementChild.querySelector('.toast-action')"), nullptr);
  EXPECT_EQ(Str("$('toasts').lastElementChild.querySelector('.toast-close').title"), "Dismiss");
}

TEST_F(ToastTest, ActionRunsOnceAndClosesTheToast) {
  Eval(
      "(window.ran = 0, toast('info', 'New version', 'Fast', { label: 'See what\\'s new', run: () => ran++ "
      "}, 0), 0)");
  EXPECT_EQ(Str("document.querySelector('.toast-action').textContent"), "See what's new");
  ASSERT_TRUE(Click(".toast-action"));
  EXPECT_EQ(Eval("ran"), 1);
  // The count drops only once the exit has played, hence the wait.
  EXPECT_TRUE(Until("document.querySelectorAll('#toasts .toast').length === 0", 2s));
}

TEST_F(ToastTest, DismissPlaysTheExitThenRemoves) {
  Eval("toast('warn', 'Slow', 'Check the network', null, 0), 0");
  ASSERT_TRUE(Click(".toast-close"));
  // Still there while it leaves, gone after the 200 ms exit.
  EXPECT_TRUE(Eval("document.querySelector('#toasts .toast.leaving') !== null"));
  EXPECT_TRUE(Until("document.querySelectorAll('#toasts .toast').length === 0", 2s));
}

TEST_F(ToastTest, ClosesByItselfAfterItsDurationUnlessZero) {
  Eval("(toast('info', 'Stays', null, null, 0), toast('info', 'Short', null, null, 400), 0)");
  // Has to run within the short toast's 400 ms, so nothing may wait before it.
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(Until("document.querySelectorAll('#toasts .toast').length === 1", 3s));
  EXPECT_EQ(Str("document.querySelector('#toasts .toast-title').textContent"), "Stays");

  // The default is five seconds: still there after one.
  Eval("toast('ok', 'Default'), 0");
  std::this_thread::sleep_for(1s);
  // The two are "Stays" and "Default"; "Short" has already gone.
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(Until("document.querySelectorAll('#toasts .toast').length === 1", 8s));
}

TEST_F(ToastTest, StackInTheBottomRightNewestLowest) {
  Eval(
      "(toast('ok', 'First', null, null, 0), toast('err', 'Second', 'With a message that is long enough to "
      "wrap "
      "onto another line of the toast, so the width has to stay capped at its maximum', null, 0), 0)");
  // Bounding boxes include a running transform, so measuring mid-slide would give shifted edges.
  ASSERT_TRUE(Until("document.getAnimations().length === 0"));  // the entry slide
  // Each row holds the right gap, bottom gap, top and width, oldest toast first.
  Json r = Eval(R"([...document.querySelectorAll('#toasts .toast')].map((t) => {
        const b = t.getBoundingClientRect();
        return [Math.round(innerWidth - b.right), Math.round(innerHeight - b.bottom), Math.round(b.top),
                Math.round(b.width)];
      }))");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0], 20);  // right edge
  EXPECT_EQ(r[1][0], 20);
  EXPECT_EQ(r[1][1], 20);  // bottom edge of the newest
  EXPECT_GT(r[1][2].get<int>(), r[0][2].get<int>());
  // The gap between the two: with a first top of 600 and height of 60, the second top must be 670.
  EXPECT_EQ(
      r[1][2].get<int>() -
          (r[0][2].get<int>() +
           static_cast<int>(
               Eval("Math.round(document.querySelector('#toasts .toast').getBoundingClientRect().height)")
                   .get<int>())),
      10);
  // The short title tests the minimum width, the long message the maximum.
  for (const auto& t : r) {
    EXPECT_GE(t[3].get<int>(), 280);
    EXPECT_LE(t[3].get<int>(), 420);
  }
}

}  // namespace
}  // namespace solvane::testing
