// window-capture: a PNG of one X window as it is on screen (client-side
// header bar included), and the colours of an image at given points.
//
//   window-capture --display :N --window 0x1a00003 --out shot.png [--pixel X,Y]...
//   window-capture --in shot.png --pixel X,Y [--pixel X,Y]...
//
// Each --pixel prints one line "X,Y R G B". Exit 0 on success, 2 on a usage
// error, 1 when the window or the image can't be read.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "window-capture: %s\n"
               "usage: window-capture --display :N --window XID --out FILE.png [--pixel X,Y]...\n"
               "       window-capture --in FILE.png --pixel X,Y [--pixel X,Y]...\n",
               why);
  return 2;
}

bool parsePoint(const std::string& s, std::pair<int, int>& p) {
  int x = 0;
  int y = 0;
  char extra = 0;
  if (std::sscanf(s.c_str(), "%d,%d%c", &x, &y, &extra) != 2 || x < 0 || y < 0) return false;
  p = {x, y};
  return true;
}

// The window's pixels from the root window: what the screen shows there,
// which is the window itself when nothing covers it.
GdkPixbuf* grab(GdkDisplay* display, unsigned long xid) {
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (window == nullptr) return nullptr;
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  const int w = gdk_window_get_width(window);
  const int h = gdk_window_get_height(window);
  g_object_unref(window);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  const int rw = gdk_window_get_width(root);
  const int rh = gdk_window_get_height(root);
  // Only the part on screen can be read.
  const int x0 = std::max(x, 0);
  const int y0 = std::max(y, 0);
  const int x1 = std::min(x + w, rw);
  const int y1 = std::min(y + h, rh);
  if (x1 <= x0 || y1 <= y0) return nullptr;
  return gdk_pixbuf_get_from_window(root, x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string displayName;
  std::string windowText;
  std::string out;
  std::string in;
  std::vector<std::pair<int, int>> points;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--display") {
      displayName = v;
    } else if (a == "--window") {
      windowText = v;
    } else if (a == "--out") {
      out = v;
    } else if (a == "--in") {
      in = v;
    } else if (a == "--pixel") {
      std::pair<int, int> p;
      if (!parsePoint(v, p)) return usage(("not a point: " + v).c_str());
      points.push_back(p);
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }

  GdkPixbuf* image = nullptr;
  if (!in.empty()) {
    if (!windowText.empty() || !out.empty()) return usage("--in goes without --window and --out");
    GError* err = nullptr;
    image = gdk_pixbuf_new_from_file(in.c_str(), &err);
    if (image == nullptr) {
      std::fprintf(stderr, "window-capture: %s: %s\n", in.c_str(), err != nullptr ? err->message : "?");
      if (err != nullptr) g_error_free(err);
      return 1;
    }
  } else {
    if (windowText.empty() || out.empty()) return usage("--window and --out are needed");
    char* end = nullptr;
    const unsigned long xid = std::strtoul(windowText.c_str(), &end, 0);
    if (end == windowText.c_str() || *end != '\0' || xid == 0) return usage("--window takes an X window id");
    gdk_set_allowed_backends("x11");
    if (!displayName.empty()) g_setenv("DISPLAY", displayName.c_str(), TRUE);
    if (!gdk_init_check(&argc, &argv)) {
      std::fprintf(stderr, "window-capture: can't open display %s\n", displayName.c_str());
      return 1;
    }
    image = grab(gdk_display_get_default(), xid);
    if (image == nullptr) {
      std::fprintf(stderr, "window-capture: window %s can't be read\n", windowText.c_str());
      return 1;
    }
    GError* err = nullptr;
    if (!gdk_pixbuf_save(image, out.c_str(), "png", &err, nullptr)) {
      std::fprintf(stderr, "window-capture: %s: %s\n", out.c_str(), err != nullptr ? err->message : "?");
      if (err != nullptr) g_error_free(err);
      g_object_unref(image);
      return 1;
    }
  }

  const int w = gdk_pixbuf_get_width(image);
  const int h = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  int rc = 0;
  for (const auto& [x, y] : points) {
    if (x >= w || y >= h) {
      std::fprintf(stderr, "window-capture: %d,%d is outside the %dx%d image\n", x, y, w, h);
      rc = 1;
      continue;
    }
    const guchar* p = px + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * channels;
    std::printf("%d,%d %d %d %d\n", x, y, p[0], p[1], p[2]);
  }
  g_object_unref(image);
  return rc;
}
