/*
 * Hosts the small window that a launch link opens and gives the launch flow a screen to act on.
 * The flow lives in the state object: when it notifies, rebuild() asks it for the current page and
 * swaps that page into _holder, while requests for credentials, window closing and process exit
 * come back through the host methods. The launch is held back until the first paint has gone by.
 * Callbacks that may run late carry the state's token, because the state dies together with this
 * widget.
 */
#include "orvik/pages/deeplink/deeplink_app.h"

#include <gdkmm/frameclock.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/scale.h>
#include <toolkit/theme.h>
#include <toolkit/timer.h>

#include <algorithm>
#include <cstdlib>

#include "orvik/components/auth_retry_dialog.h"
#include "orvik/my_app.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/orvik_remote_page_factory.h"

namespace orvik {
namespace {

// Room for the credential dialog over the launcher.
constexpr int kDialogRoomWidth = 480;
constexpr int kDialogRoomHeight = 420;

// The function-local static makes the provider once per process, so constructing another launcher
// does not stack a second copy of the rules on the screen.
void installStyle() {
  static Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(
        ".orvik-launcher { background-color: white; }"
        ".orvik-launcher-text { color: #333333; font-size: 14px; }"
        ".orvik-launcher-error-icon { color: #f44336; }"
        ".orvik-launcher-error-title { color: #212121; font-weight: bold; font-size: 20px; }"
        ".orvik-launcher-error-message { color: #757575; font-size: 14px; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  (void)css;
}

Gtk::Box* column() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  return box;
}

// Serves both waiting pages, loading and connected, which differ in their widget name and text
// alone.
Gtk::Widget* progressPage(const std::string& name, const std::string& text) {
  auto* box = column();
  box->set_name(name);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_size_request(32, 32);
  spinner->start();
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_name("launcher-text");
  label->get_style_context()->add_class("orvik-launcher-text");
  box->pack_start(*spinner, Gtk::PACK_SHRINK);
  box->pack_start(*label, Gtk::PACK_SHRINK);
  return box;
}

}  // namespace

// The state receives *this as its host while the members are still being built. That works because
// its constructor stores the reference and calls nothing on it; the launch itself waits for
// start().
DeepLinkApp::DeepLinkApp(std::string link, std::function<void()> closeWindow)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _state(std::make_unique<DeepLinkAppState>(std::move(link), *this)),
      _closeWindow(std::move(closeWindow)),
      _exit([](int status) { std::exit(status); }) {
  set_name("deeplink-app");
  toolkit::theme::apply();
  installStyle();
  get_style_context()->add_class("orvik-launcher");
  _stateSubscription = _state->addListener([this] { rebuild(); });
  // A change of language redraws the launcher in it.
  _configSubscription = ConfigService::instance().addListener([this] {
    // The redraw is posted to the main loop instead of running inside the notification. By then
    // the launcher may have been destroyed, so the token is asked before any member is touched.
    toolkit::postToMain([token = _state->token(), this] {
      if (token.alive()) rebuild();
    });
  });
  rebuild();
  // The launch starts after the launcher's first frame, so the window is on
  // screen before a viewer or the credential dialog appears.
  signal_map().connect([this] {
    // A widget without a frame clock gets no paint signal to wait for, so the launch starts at
    // once.
    auto clock = get_frame_clock();
    if (!clock) {
      start();
      return;
    }
    // The handler disconnects itself on the first paint, then leaves start() to an idle callback
    // so that the frame is finished before the launch begins.
    _firstFrame = clock->signal_paint().connect([this] {
      _firstFrame.disconnect();
      Glib::signal_idle().connect_once([this, token = _state->token()] {
        if (token.alive()) start();
      });
    });
    // Asks for a paint phase explicitly; the signal would otherwise wait for something else to
    // need drawing.
    clock->request_phase(Gdk::FRAME_CLOCK_PHASE_PAINT);
  });
}

// The frame clock is not owned by this widget, and a sigc connection does not break itself when
// destroyed, so a pending paint handler is cut here.
DeepLinkApp::~DeepLinkApp() { _firstFrame.disconnect(); }

// Mapping the window can happen more than once, and callers may start the launch directly as well;
// the flag lets only the first call through. The task is detached because it reports its outcome
// through the state's notifications.
void DeepLinkApp::start() {
  if (_started) return;
  _started = true;
  _state->_parseDeepLink().detach();
}

// Brings the widget in line with the state and the language. The first call only installs the
// scaled view; its builder creates _holder and calls back here, and until then further calls end
// at the _holder check. Afterwards each call replaces the page, except once a session is showing.
void DeepLinkApp::rebuild() {
  auto locale = MyApp::_getAppLocale();
  if (!orvik_i18n::AppLocalizations::delegate.isSupported(locale)) locale = orvik_i18n::Locale{"zh", "", ""};
  // The catalog is provided before any page is built, so descendants and dialogs looking it up
  // from here find the current language. The text direction set next is GTK's process-wide
  // default, not this widget's own.
  toolkit::provideInherited(*this, orvik_i18n::AppLocalizations::delegate.load(locale).get());
  gtk_widget_set_default_direction(locale.languageCode == "ar" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);

  if (!_scaled) {
    // The design-size scaling of the shell, for the dialogs shown above it.
    auto* scaled = Gtk::make_managed<toolkit::ScaledView>([this](toolkit::Scale&) -> Gtk::Widget* {
      _holder = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      _holder->show();
      rebuild();
      return _holder;
    });
    _scaled = scaled;
    pack_start(*scaled, Gtk::PACK_EXPAND_WIDGET);
    scaled->show();
    return;
  }
  if (!_holder) return;
  // The session page lives as long as the session: never built again.
  if (_page && _page->get_name() == "launcher-session") return;
  if (_page) {
    // Removing a managed widget leaves it alive for possible reuse elsewhere, so the old page also
    // has to be deleted, and the pointer cleared before a new one is chosen.
    _holder->remove(*_page);
    delete _page;
    _page = nullptr;
  }
  Gtk::Widget* page = nullptr;
  switch (_state->page()) {
    case DeepLinkAppState::Page::loading:
      page = progressPage("launcher-loading", DeepLinkAppState::kLoadingText);
      break;
    case DeepLinkAppState::Page::connected:
      page = progressPage("launcher-connected", _state->connectedText());
      break;
    case DeepLinkAppState::Page::session:
      LogService::instance().info(LogCategory::system, "DeepLink payload parsed, showing the streaming session");
      // The dereference relies on page(): it answers session only after finding that the payload
      // is present.
      page = buildOrvikRemotePageFromPayload(*_state->deepLinkData());
      break;
    case DeepLinkAppState::Page::error:
    case DeepLinkAppState::Page::unknownError: {
      auto* box = column();
      box->set_name("launcher-error");
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
      icon->set_pixel_size(64);
      icon->get_style_context()->add_class("orvik-launcher-error-icon");
      auto* title = Gtk::make_managed<Gtk::Label>(_state->errorTitle());
      title->set_name("launcher-error-title");
      title->get_style_context()->add_class("orvik-launcher-error-title");
      auto* message = Gtk::make_managed<Gtk::Label>(_state->errorText());
      message->set_name("launcher-error-message");
      message->set_justify(Gtk::JUSTIFY_CENTER);
      message->set_line_wrap(true);
      message->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
      message->set_max_width_chars(40);
      message->set_margin_start(32);
      message->set_margin_end(32);
      message->get_style_context()->add_class("orvik-launcher-error-message");
      auto* button = Gtk::make_managed<Gtk::Button>(DeepLinkAppState::kCloseButton);
      button->set_name("launcher-close");
      button->set_halign(Gtk::ALIGN_CENTER);
      button->signal_clicked().connect([this] { _state->close(); });
      box->pack_start(*icon, Gtk::PACK_SHRINK);
      box->pack_start(*title, Gtk::PACK_SHRINK);
      box->pack_start(*message, Gtk::PACK_SHRINK);
      box->pack_start(*button, Gtk::PACK_SHRINK);
      page = box;
      // The page's one control has the focus: Enter or Space closes.
      button->signal_map().connect([button] { button->grab_focus(); });
      break;
    }
  }
  auto* frame = Gtk::make_managed<Gtk::EventBox>();
  if (_state->page() == DeepLinkAppState::Page::session) {
    // The early return near the top recognises a running session by this name; changing it in one
    // place only would tear down the session at the next rebuild.
    frame->set_name("launcher-session");
    // The session covers the launcher with its picture: the launcher's
    // white ground under it would cost the X server a fill of the whole
    // window with every frame.
    get_style_context()->remove_class("orvik-launcher");
  } else {
    frame->get_style_context()->add_class("orvik-launcher");
  }
  frame->add(*page);
  frame->show_all();
  _page = frame;
  _holder->pack_start(*frame, Gtk::PACK_EXPAND_WIDGET);
}

toolkit::Task<std::optional<Credentials>> DeepLinkApp::askCredentials(VmModel vm, std::string username) {
  // The launcher's window is far smaller than the dialog: it grows to hold
  // it, centred where it was, and goes back to its size afterwards.
  auto alive = _state->token();  // the launcher may go while this waits
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  int oldWidth = 0, oldHeight = 0;
  // An unrealized window has no size or position worth restoring. The old sizes then stay 0, which
  // later tells the restore step to do nothing.
  if (window && window->get_realized()) {
    window->get_size(oldWidth, oldHeight);
    int x = 0, y = 0;
    window->get_position(x, y);
    // A 320 by 200 window at (600, 400) becomes 480 by 420 at (520, 290): half of the growth goes
    // to each side. The position is held at 0 or more, so the window's top left corner stays on
    // the screen.
    int width = std::max(oldWidth, kDialogRoomWidth), height = std::max(oldHeight, kDialogRoomHeight);
    window->resize(width, height);
    window->move(std::max(0, x - (width - oldWidth) / 2), std::max(0, y - (height - oldHeight) / 2));
    // The dialog is placed in the launcher's area as it is when it opens.
    for (int i = 0; i < 50 && get_allocated_height() < height - 40; ++i) {
      // At most 50 waits of 10 ms, about half a second: a window manager that refuses the new size
      // delays the dialog but cannot block it.
      co_await toolkit::delay(10);
      if (!alive.alive()) co_return std::nullopt;
    }
  }
  auto answer = co_await AuthRetryDialog::show(*this, vm, username);
  // The liveness check comes first, since the window pointer may dangle once the launcher is gone.
  // The present position is read again, so a window the user dragged meanwhile shrinks around its
  // new centre: 480 wide at x 520 returns to 320 wide at x 600.
  if (alive.alive() && window && oldWidth > 0) {
    int x = 0, y = 0, width = 0, height = 0;
    window->get_position(x, y);
    window->get_size(width, height);
    window->resize(oldWidth, oldHeight);
    window->move(x + (width - oldWidth) / 2, y + (height - oldHeight) / 2);
  }
  co_return answer;
}

DialogCredentialHost::DialogCredentialHost(Gtk::Widget& anchor) : _anchor(anchor) {}

// Unlike the launcher's own version, this one resizes no window before showing the dialog.
toolkit::Task<std::optional<Credentials>> DialogCredentialHost::askCredentials(VmModel vm, std::string username) {
  co_return co_await AuthRetryDialog::show(_anchor, vm, username);
}

void DeepLinkApp::closeLauncherWindow() {
  // Throwing, rather than returning quietly, is what makes callers fall back to ending the
  // process.
  if (!_closeWindow) throw std::runtime_error("no window-management facility");
  _closeWindow();
}

void DeepLinkApp::exitProcess(int status) { _exit(status); }

// If the window cannot be closed, the process ends with status 0, so the close button does not
// leave the launcher standing.
void DeepLinkApp::closeApplication() {
  try {
    closeLauncherWindow();
  } catch (...) {
    LogService::instance().warn(LogCategory::system,
                                "Failed to close launcher window: " + describeError(std::current_exception()));
    exitProcess(0);
  }
}

}  // namespace orvik
