// The stream plug-in's native side in a real window on a private Xvfb: the
// window's cursor from PNG bytes, hidden, shown and reset, and the
// input-method switch; then the engine's cursor and input-method services
// through the registered plug-in.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <orvik_webrtc/orvik_webrtc.h>
#include <orvik_webrtc/orvik_webrtc_plugin.h>
#include <toolkit/client_view.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "orvik_webrtc/services/ime_service.h"
#include "orvik_webrtc/services/native_system_cursor_io.h"
#include "orvik_webrtc/services/remote_cursor.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "support/stream_test_support.h"
#include "xvfb.h"

// Xlib last: its macros clash with gtkmm and GoogleTest.
#include <gdk/gdkx.h>
#include <X11/extensions/Xfixes.h>

using namespace orvik_webrtc;
using toolkit::MethodResult;

namespace {

// A window holding a client view with the plug-in registered, as the runner does.
struct Host {
  Host() : project(toolkit::EngineProject::create()) {
    // The path names no existing file, so the view runs without a client application and only the
    // plug-in answers.
    project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
    // Gtk::manage leaves ownership to the window; view is a plain pointer that is valid as long as
    // the window lives.
    view = Gtk::manage(new toolkit::ClientView(project));
    window.add(*view);
    window.set_default_size(200, 150);
    window.show_all();
    // Lets the window be realised and mapped, since cursor() and pointerCursor() need its
    // GdkWindow.
    toolkit::runLoopFor(100);
    auto registrar = view->registrarForPlugin("OrvikWebrtcPlugin");
    orvik_webrtc_plugin_register_with_registrar(registrar.get());
    // The binding is static, so only one Host can be in use at a time. The destructor body clears
    // it before the members go, so it never points at a destroyed registry.
    StreamingPlatform::bindRegistry(&view->registry());
  }
  ~Host() { StreamingPlatform::bindRegistry(nullptr); }

  MethodResult call(const char* channel, const char* method, const nlohmann::json& args = nullptr) {
    auto f = view->registry().channel(channel).invoke(method, args);
    // The reply may come through the main loop, so the loop has to run before the result is taken.
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return f.ready(); }, 2000));
    return f.get();
  }
  // Borrowed from GDK, not to be unreferenced. Null means the window sets no cursor of its own.
  GdkCursor* cursor() { return gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(window.gobj()))); }

  struct Shown {
    int width = 0, height = 0, xhot = 0, yhot = 0;
  };
  // Asks the X server, not GTK, what is displayed. XFixes reports the cursor at the pointer's
  // present place, so the pointer is first moved to 50,50 inside the window. XSync makes sure the
  // server has handled the move. If no image comes back, the zeros remain and the size checks
  // fail.
  Shown pointerCursor() {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.gobj())));
    XWarpPointer(dpy, None, xid, 0, 0, 0, 0, 50, 50);
    XSync(dpy, False);
    toolkit::runLoopFor(50);
    Shown out;
    if (XFixesCursorImage* img = XFixesGetCursorImage(dpy)) {
      out = {img->width, img->height, img->xhot, img->yhot};
      // The pixels belong to the same allocation, so a single XFree releases everything.
      XFree(img);
    }
    return out;
  }

  // Declared before the window and therefore destroyed after it, so the project outlives the view.
  std::shared_ptr<toolkit::EngineProject> project;
  Gtk::Window window;
  toolkit::ClientView* view = nullptr;
};

std::vector<int> pngBytes(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, 0xff0000ff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr);
  std::vector<int> out(buf, buf + size);
  // gchar can be signed: the first PNG byte, 0x89, would then arrive as -119. The mask turns it
  // into 137, the value the JSON array must carry.
  for (auto& b : out) b &= 0xff;
  g_free(buf);
  g_object_unref(p);
  return out;
}

TEST(StreamPlugin, SetsShowsHidesAndResetsTheWindowCursor) {
  Host host;
  auto plugin = host.view->registry().service<orvik_webrtc_plugin::OrvikWebrtcPlugin>();
  ASSERT_TRUE(plugin);
  for (const char* m : {"setCustomCursor", "showCursor", "hideCursor", "resetCursor"})
    EXPECT_TRUE(plugin->carriesOut("orvik/system_cursor", m)) << m;

  // The size asked for differs from the 16 by 16 image, to show that it is scaled. The hotspot
  // counts in the scaled size: 3 stays 3, and 40 lies below the 24 rows and becomes 23, the last
  // one.
  nlohmann::json args = {{"imageData", pngBytes(16, 16)}, {"hotspotX", 3}, {"hotspotY", 40}, {"width", 32}, {"height", 24}};
  ASSERT_TRUE(host.call("orvik/system_cursor", "setCustomCursor", args).ok());
  GdkCursor* custom = host.cursor();
  ASSERT_TRUE(custom);
  EXPECT_EQ(gdk_cursor_get_cursor_type(custom), GDK_CURSOR_IS_PIXMAP);
  // What the X server shows with the pointer over the window.
  auto shown = host.pointerCursor();
  EXPECT_EQ(shown.width, 32) << "drawn at the size asked for";
  EXPECT_EQ(shown.height, 24);
  EXPECT_EQ(shown.xhot, 3);
  EXPECT_EQ(shown.yhot, 23) << "a hotspot outside the image is kept inside it";

  ASSERT_TRUE(host.call("orvik/system_cursor", "hideCursor").ok());
  ASSERT_TRUE(host.cursor());
  // Hiding sets a blank cursor, not null, because with null the window would show its parent's
  // cursor.
  EXPECT_EQ(gdk_cursor_get_cursor_type(host.cursor()), GDK_BLANK_CURSOR);
  ASSERT_TRUE(host.call("orvik/system_cursor", "showCursor").ok());
  // The same object must return, which shows that hiding keeps the custom cursor.
  EXPECT_EQ(host.cursor(), custom);
  ASSERT_TRUE(host.call("orvik/system_cursor", "resetCursor").ok());
  EXPECT_EQ(host.cursor(), nullptr) << "the window's default arrow";

  // These arguments have the right form but their bytes are no image, which gives bad_image. The
  // string in the next call already fails on its type, which gives bad_args.
  auto bad = host.call("orvik/system_cursor", "setCustomCursor",
                       {{"imageData", {1, 2, 3}}, {"hotspotX", 0}, {"hotspotY", 0}, {"width", 8}, {"height", 8}});
  EXPECT_EQ(bad.kind, MethodResult::Kind::error);
  EXPECT_EQ(bad.errorCode, "bad_image");
  EXPECT_EQ(host.call("orvik/system_cursor", "setCustomCursor", {{"imageData", "x"}}).errorCode, "bad_args");
  EXPECT_EQ(host.call("orvik_webrtc", "noSuchMethod").kind, MethodResult::Kind::notImplemented);
}

TEST(StreamPlugin, TheRemoteCursorUsesTheNativeCursorThroughThePlugin) {
  Host host;
  NativeSystemCursor::available = true;
  RemoteCursor cursor;
  std::vector<uint8_t> png;
  for (int b : pngBytes(8, 8)) png.push_back(static_cast<uint8_t>(b));
  auto t = cursor.updateCursor(png, 1, 2, 2, 8, 8);
  ASSERT_TRUE(streamtest::finish(t, 3000));
  EXPECT_TRUE(cursor.usingSystemCursor());
  // The native cursor stands in for the drawn one, so the two are never visible together.
  EXPECT_FALSE(cursor.shown());
  ASSERT_TRUE(host.cursor());
  EXPECT_EQ(gdk_cursor_get_cursor_type(host.cursor()), GDK_CURSOR_IS_PIXMAP);
  auto off = cursor.setEnabled(false);
  ASSERT_TRUE(streamtest::finish(off, 3000));
  EXPECT_EQ(host.cursor(), nullptr);
}

TEST(StreamPlugin, InputMethodSwitchTakesContextsOffTheModuleAndBack) {
  Host host;
  // Sets a known module as the starting point, so the test can tell the switch and the return
  // apart.
  g_object_set(gtk_settings_get_default(), "gtk-im-module", "gtk-im-context-simple", nullptr);
  GdkWindow* client = gtk_widget_get_window(GTK_WIDGET(host.window.gobj()));
  auto idOf = [](GtkIMContext* ctx) {
    const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(ctx));
    // The id may be null, from which a std::string must not be built.
    return std::string(id ? id : "(none)");
  };
  // A context as a text widget of the window runs it.
  auto contextId = [&] {
    GtkIMContext* ctx = gtk_im_multicontext_new();
    gtk_im_context_set_client_window(ctx, client);
    // A multicontext picks its module when it is used, so without focus there might be no id to
    // read yet.
    gtk_im_context_focus_in(ctx);
    std::string id = idOf(ctx);
    gtk_im_context_set_client_window(ctx, nullptr);
    g_object_unref(ctx);
    return id;
  };
  // Stays alive and focused across the switch, to cover widgets that had their context before it.
  GtkIMContext* existing = gtk_im_multicontext_new();
  gtk_im_context_set_client_window(existing, client);
  gtk_im_context_focus_in(existing);
  EXPECT_EQ(contextId(), "gtk-im-context-simple");
  EXPECT_EQ(idOf(existing), "gtk-im-context-simple");
  auto& ime = IMEService::instance();
  auto off = ime.disableIME();
  ASSERT_TRUE(streamtest::finish(off, 3000));
  EXPECT_TRUE(ime.imeDisabled());
  EXPECT_EQ(contextId(), "gtk-im-context-none");
  // The focus has to leave and return, because the existing context picks its module anew only
  // then.
  gtk_im_context_focus_out(existing);
  gtk_im_context_focus_in(existing);
  EXPECT_EQ(idOf(existing), "gtk-im-context-none") << "a context made before takes it at its next focus";
  auto on = ime.enableIME();
  ASSERT_TRUE(streamtest::finish(on, 3000));
  EXPECT_FALSE(ime.imeDisabled());
  EXPECT_EQ(contextId(), "gtk-im-context-simple");
  gtk_im_context_set_client_window(existing, nullptr);
  g_object_unref(existing);
  EXPECT_EQ(host.call("orvik_webrtc", "disableIME", "yes").errorCode, "bad_args");

  // A module forced by the environment cannot be switched from here.
  setenv("GTK_IM_MODULE", "ibus", 1);
  // GTK puts GTK_IM_MODULE above the setting, so the call succeeds but answers false instead of
  // reporting an error.
  EXPECT_EQ(host.call("orvik_webrtc", "disableIME", true).value, false);
  unsetenv("GTK_IM_MODULE");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it returns before Xvfb is started. InitGoogleTest must
  // come first, as it parses this flag.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // A module inherited from the caller's environment would override the setting and make the
  // input-method test fail.
  unsetenv("GTK_IM_MODULE");
  // Held in a variable until main returns, so the display outlasts the tests.
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 800, 600);
  return RUN_ALL_TESTS();
}
