#include "screens_support.h"

#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/inherited.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/utils/embedded_assets.h"

// X11 last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/keysym.h>

namespace screens {

const std::string& display() { return testsupport::inputDisplay(); }

// A user scrolls what they want to click into view first.
void scrollIntoView(Gtk::Widget& widget) {
  for (GtkWidget* p = gtk_widget_get_parent(widget.gobj()); p; p = gtk_widget_get_parent(p)) {
    if (!GTK_IS_SCROLLED_WINDOW(p)) continue;
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(p));
    if (GTK_IS_VIEWPORT(content)) content = gtk_bin_get_child(GTK_BIN(content));
    int x = 0, y = 0;
    if (!content || !gtk_widget_translate_coordinates(widget.gobj(), content, 0, 0, &x, &y)) continue;
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(p));
    gtk_adjustment_clamp_page(adj, y, y + widget.get_allocated_height());
  }
  settle(30);
}

void clickAt(Gtk::Widget& widget, int x, int y) {
  scrollIntoView(widget);
  testsupport::clickAt(widget, x, y);
}

void click(Gtk::Widget& widget) {
  auto a = widget.get_allocation();
  clickAt(widget, a.get_width() / 2, a.get_height() / 2);
}

void pressKey(Gtk::Window& window, unsigned keysym, bool shift) {
  testsupport::pressKey(window, keysym, shift, false, {.afterFocusMs = 10, .afterKeyMs = 20});
}

void type(Gtk::Window& window, const std::string& asciiText) {
  for (char c : asciiText) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == ' ')
      pressKey(window, XK_space);
    else if (c == '@')
      pressKey(window, XK_2, true);
    else if (c == '_')
      pressKey(window, XK_minus, true);
    else if (std::isupper(u))
      pressKey(window, std::tolower(u), true);
    else
      pressKey(window, u);
  }
}

void typeInto(Gtk::Window& window, Gtk::Widget& field, const std::string& asciiText) {
  click(field);
  type(window, asciiText);
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) { return toolkit::runLoopUntil(pred, timeoutMs); }

// ---- TestScreen ---------------------------------------------------------------

TestScreen::TestScreen(int width, int height, const std::string& language, const std::string& country)
    : _width(width), _height(height) {
  toolkit::theme::apply();
  l10n = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, country, ""});
  // As the shell does when it installs the catalog.
  toolkit::setDefaultTextDirection(language);
  overlay = Gtk::make_managed<Gtk::Overlay>();
  auto* app = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  toolkit::provideInherited(*app, l10n);
  auto* view = Gtk::make_managed<toolkit::ScaledView>([this](toolkit::Scale& scale) -> Gtk::Widget* {
    auto* screen = Gtk::make_managed<Gtk::Overlay>();
    auto* background = Gtk::make_managed<Gtk::Image>(orvik::EmbeddedAssets::backgroundImage().scaled(
        scale.screenWidth(), scale.screenHeight(), orvik::ImageSource::Fit::cover));
    screen->add(*background);
    page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    page->set_name("test-page");
    screen->add_overlay(*page);
    screen->show_all();
    return screen;
  });
  app->pack_start(*view, true, true);
  overlay->add(*app);
  toolkit::ModalHost::install(*overlay);
  window.add(*overlay);
  window.set_resizable(false);
  if (!testsupport::showLaidOut(window, width, height, 5000, [&] { return page != nullptr; }))
    throw std::runtime_error("the test window did not come up");
  settle(80);
}

TestScreen::~TestScreen() {
  if (auto h = toolkit::ModalHost::of(*overlay)) h->dismissAll();
  window.hide();
  settle(20);
}

Gtk::Widget& TestScreen::waitForDialog(size_t count) {
  if (!waitFor([&] { return dialogs() == count && topDialog() && topDialog()->get_mapped(); }, 10000))
    throw std::runtime_error("the dialog did not come up");
  settle(80);
  return *topDialog();
}

void TestScreen::tapOutside() { clickAt(*page, 8, 8); }

std::string TestScreen::screenshot(const std::string& name) {
  settle(150);
  std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  if (!testsupport::screenshot(display(), path, _width, _height)) ADD_FAILURE() << "screenshot failed: " << path;
  return path;
}

devtest::DevServer& dev() { return coretest::CoreEnvironment::server(); }

void resetServer() {
  dev().ctl("POST", "/control/reset");
  coretest::CoreEnvironment::pointAtDevServer();
  orvik::ApiService::instance().clearAccessToken();
}

// The client's services, started as the client starts them.
class ServicesEnvironment : public testing::Environment {
 public:
  void SetUp() override { coretest::await(orvik::ConfigService::instance().init()); }
};

}  // namespace screens

// Each test process gets its own X server and devserver, so tests run in
// parallel without seeing each other's windows, pointer or data.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto xvfb = testsupport::startGtkOnOwnDisplay(argc, argv);
  if (xvfb) {
    testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
    testing::AddGlobalTestEnvironment(new screens::ServicesEnvironment);
  }
  return RUN_ALL_TESTS();
}
