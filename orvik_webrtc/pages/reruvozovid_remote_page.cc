/*
 * Shows a remote session inside a GTK page and feeds local input to it. The page owns the service
 * scope and the body; the body owns the state, the widgets and the overlays, and rebuildView picks
 * one of three views from the state and the connection service. Service notifications are gathered
 * into one idle rebuild, while cursor changes go straight to the cursor layer and the pointer
 * shape. GDK events become KeyEvent or SessionPointerEvent values for the state's handlers. Setup
 * runs in the constructor, then in an idle callback once the body is in the tree, and _teardown
 * ends it once.
 */
#include "orvik_webrtc/pages/reruvozovid_remote_page.h"

#include <gdkmm/general.h>
#include <gdkmm/pixbufloader.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <orvik_log/log_service.h>
#include <pointer_lock/pointer_lock.h>
#include <screen_info/screen_info.h>
#include <toolkit/client_view.h>
#include <toolkit/focus.h>
#include <window_manager/window_manager.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "orvik/utils/dialog_utils.h"
#include "orvik_webrtc/pages/session_dialogs.h"
#include "orvik_webrtc/pages/session_services.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik_webrtc/widgets/file_manager_panel.h"
#include "orvik_webrtc/widgets/hierarchical_floating_menu.h"
#include "orvik_webrtc/widgets/on_screen_keyboard.h"
#include "orvik_webrtc/widgets/secure_keyboard.h"
#include "orvik_webrtc/widgets/stats_floating_window.h"
#include "orvik_webrtc/widgets/usb_manager_panel.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

std::string bodyCss(const toolkit::Scale& s) {
  using D = orvik::DialogUtils;
  std::string css;
  css += ".orvik-session { background-color: #000000; }\n";
  // The session covers its window: the window's own ground, drawn under the
  // picture with every frame, would only cost the X server a fill.
  css += "window.orvik-session-window { background-color: transparent; background-image: none; }\n";
  css += ".orvik-session-status label { color: #ffffff; font-size: " + D::font(s, 18) + "; }\n";
  // The extra class on the label makes this selector more specific than the one above, so an error
  // is red and smaller although both rules match it.
  css += ".orvik-session-status label.orvik-session-error { color: #e53935; font-size: " + D::font(s, 15) + "; }\n";
  css += ".orvik-session-busy { min-width: " + D::length(s, 40) + "; min-height: " + D::length(s, 40) + "; }\n";
  css += ".orvik-session-preparing { background-color: rgba(0,0,0,0.8); }\n";
  css += ".orvik-session-preparing label { color: #ffffff; font-size: " + D::font(s, 16) + "; }\n";
  css += ".orvik-session-preparing label.orvik-session-title { font-size: " + D::font(s, 20) + "; }\n";
  css += "button.orvik-session-exit-button { background-image: none; background-color: #e53935; border-color: "
         "#e53935; color: #ffffff; padding: " + D::length(s, 6) + " " + D::length(s, 18) + "; }\n";
  css += "button.orvik-session-exit-button label { color: #ffffff; font-size: " + D::font(s, 15) + "; }\n";
  return css;
}

// Stops key events here: no key of the session reaches the toolkit's
// shortcuts or its focus traversal.
constexpr bool kHandled = true;

// Asks for the source device, the physical one, because the event's own device may be the master
// pointer that merges several. An event without a source device counts as a mouse.
PointerKind kindOf(GdkEvent* event) {
  GdkDevice* device = gdk_event_get_source_device(event);
  if (!device) return PointerKind::mouse;
  switch (gdk_device_get_source(device)) {
    case GDK_SOURCE_MOUSE:
    case GDK_SOURCE_TOUCHPAD:
    case GDK_SOURCE_TRACKPOINT:
    case GDK_SOURCE_KEYBOARD:
      return PointerKind::mouse;
    case GDK_SOURCE_TOUCHSCREEN:
      return PointerKind::touch;
    case GDK_SOURCE_PEN:
    case GDK_SOURCE_ERASER:
    case GDK_SOURCE_TABLET_PAD:
      return PointerKind::stylus;
    default:
      return PointerKind::other;
  }
}

Gtk::Button* exitButton(const std::string& label, std::function<void()> onClick) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* icon = Gtk::make_managed<orvik::OutlineIcon>(orvik::OutlineIcon::Shape::close, 0xFFFFFFFF);
  icon->set_size_request(14, 14);
  icon->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*icon, false, false);
  auto* text = Gtk::make_managed<Gtk::Label>(label);
  text->set_name("exit-label");
  // forEachExitLabel finds the label by this style class, so a button built without it would keep
  // the text it was created with.
  text->get_style_context()->add_class("orvik-session-exit-label");
  row->pack_start(*text, false, false);
  button->add(*row);
  button->set_name("session-exit");
  button->get_style_context()->add_class("orvik-session-exit-button");
  button->set_halign(Gtk::ALIGN_CENTER);
  button->signal_clicked().connect(std::move(onClick));
  return button;
}

// Walks the widget tree and stops at each marked label. The text is set only when it differs,
// which spares a new layout on each rebuild.
void forEachExitLabel(Gtk::Widget& root, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&root);
      label && label->get_style_context()->has_class("orvik-session-exit-label")) {
    if (label->get_text() != text) label->set_text(text);
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : container->get_children()) forEachExitLabel(*child, text);
}

}  // namespace

// ---- the page ------------------------------------------------------------------

ReruvozovidRemotePage::ReruvozovidRemotePage(ReruvozovidRemotePageParams params)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _params(std::move(params)) {
  set_name("reruvozovid-remote-page");
  _scope = toolkit::Provider::attach(*this);
  // The scope dies with the page, so its factories may ask the page.
  registerSessionServices(*_scope, [this] { return orvik::DialogUtils::catalogOf(*this); });
  // The scope is attached and filled before the body exists, so the services are registered by the
  // time the body's idle start looks them up.
  _content = Gtk::make_managed<ReruvozovidRemotePageContent>(_params);
  pack_start(*_content, true, true);
  _content->show();
}

ReruvozovidRemotePage::~ReruvozovidRemotePage() = default;

void ReruvozovidRemotePage::on_map() {
  Gtk::Box::on_map();
  // A widget can be mapped again after being hidden. Only the first mapping fits the window, so a
  // size the user chose later is kept.
  if (_windowFitted) return;
  _windowFitted = true;
  _fitWindow().detach();
}

toolkit::Task<void> ReruvozovidRemotePage::_fitWindow() {
  // The launcher's small window becomes a desktop-sized one: the session
  // is shown in the window it was started in.
  auto* view = toolkit::ClientView::of(*this);
  if (!view) co_return;
  auto wm = view->registry().service<window_manager::WindowManager>();
  auto screens = view->registry().service<screen_info::ScreenInfo>();
  if (!wm || !screens) co_return;
  auto size = wm->size();
  // Both sides must be large enough: a window of 1000x500 is still resized.
  if (size.width >= 800 && size.height >= 600) co_return;
  auto display = screens->primaryDisplay();
  // Three quarters of the display, but at least 800x600. A 1920x1080 display gives 1440x810, and a
  // 1024x600 one gives 800x600 because 768 and 450 are both too small.
  window_manager::Size wanted{std::max(800.0, 0.75 * display.width), std::max(600.0, 0.75 * display.height)};
  wm->setMinimumSize({800, 600});
  // Awaited before centring, since the centred position depends on the new size.
  co_await wm->setSize(wanted);
  wm->center();
}

// ---- the drawn cursor -------------------------------------------------------------

RemoteCursorLayer::RemoteCursorLayer(ReruvozovidRemotePageContentState& state) : _state(state) {
  set_name("remote-cursor");
  set_has_window(false);
}

void RemoteCursorLayer::refresh() {
  auto* provider = _state._streamProvider;
  if (provider) {
    auto& cursor = provider->remoteCursor();
    // The serial tells a new image from a mere move, so a cursor that only changes place is
    // redrawn without decoding its PNG again.
    if (cursor.pngData() && cursor.serial() != _serial) {
      // The previous image stays until the new one is decoded.
      try {
        auto loader = Gdk::PixbufLoader::create();
        const auto& png = *cursor.pngData();
        loader->write(png.data(), png.size());
        loader->close();
        if (auto image = loader->get_pixbuf()) {
          _image = image;
          // Recorded only together with a decoded image. After a failure the serials still differ,
          // and the next refresh tries again while the old image stays in use.
          _serial = cursor.serial();
        }
      } catch (...) {
        logger().debug("Remote cursor image could not be decoded");
      }
    }
  }
  queue_draw();
}

// The one place that decides whether and where the cursor is drawn; paintedArea and on_draw both
// ask it, so they agree. Relative mouse mode, a hidden cursor and a cursor shown natively all give
// none.
std::optional<RemoteCursorLayer::Placement> RemoteCursorLayer::placement() const {
  auto* provider = _state._streamProvider;
  if (!provider || !_image || _state._isRelativeMouseMode) return std::nullopt;
  auto& cursor = provider->remoteCursor();
  if (!cursor.enabled() || !cursor.pngData() || !cursor.shown() || cursor.usingSystemCursor()) return std::nullopt;
  // A size that is not positive falls back to the decoded image's own width or height, each side
  // on its own.
  double w = cursor.width() > 0 ? cursor.width() : _image->get_width();
  double h = cursor.height() > 0 ? cursor.height() : _image->get_height();
  return Placement{cursor.x(), cursor.y(), w, h};
}

std::optional<Gdk::Rectangle> RemoteCursorLayer::paintedArea() const {
  auto at = placement();
  if (!at) return std::nullopt;
  // A pixel more on each side: the scaled image's edge blends into it.
  const int x = static_cast<int>(std::floor(at->x)) - 1, y = static_cast<int>(std::floor(at->y)) - 1;
  // With x 10.4 and width 16 the left edge is 10 - 1 = 9 and the right edge 27 + 1 = 28, so the
  // area is 19 wide. Subtracting x last keeps the rounding of both edges outward.
  return Gdk::Rectangle(x, y, static_cast<int>(std::ceil(at->x + at->width)) + 1 - x,
                        static_cast<int>(std::ceil(at->y + at->height)) + 1 - y);
}

bool RemoteCursorLayer::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Cleared first, so that after any early return it says that the latest draw painted nothing.
  _drawn = false;
  auto at = placement();
  if (!at) return true;
  cr->save();
  // Moved before scaling, so the position stays in widget units. An image 32 pixels wide shown at
  // 16 is then scaled by 0.5.
  cr->translate(at->x, at->y);
  cr->scale(at->width / _image->get_width(), at->height / _image->get_height());
  Gdk::Cairo::set_source_pixbuf(cr, _image, 0, 0);
  // The filter belongs to the current source pattern, so it has to be set after the pixbuf has
  // become the source.
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_BEST);
  cr->paint();
  cr->restore();
  _drawn = true;
  return true;
}

// ---- the body ------------------------------------------------------------------

ReruvozovidRemotePageContent::ReruvozovidRemotePageContent(ReruvozovidRemotePageParams params) {
  set_name("reruvozovid-remote-content");
  get_style_context()->add_class("orvik-session");
  auto renderer = StreamingPlatform::peerConnectionFactory()->createVideoRenderer();
  // The state takes the renderer and this body as its host, and must exist before the widgets:
  // _buildWidgets asks it for the renderer's view and hands it to the cursor layer.
  _state = std::make_unique<ReruvozovidRemotePageContentState>(std::move(params), static_cast<SessionHost&>(*this), renderer);
  _style = std::make_unique<toolkit::ScaledStyleSheet>(toolkit::Scale::of(*this), bodyCss);
  _buildWidgets();
  // The actions come before the overlays, which receive the group when constructed, and after the
  // widgets. The overlays come last because they are added to _connected.
  _installActions();
  _addOverlays();
  // While the tree is still whole: the state lets go of the services, and
  // the renderer's view, which the renderer owns, leaves the video box
  // before the box is destroyed with its children.
  g_signal_connect(gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<ReruvozovidRemotePageContent*>(self)->_teardown();
                   }),
                   this);
  g_signal_connect(_videoBox->gobj(), "destroy", G_CALLBACK(+[](GtkWidget* box, gpointer) {
                     if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(box)))
                       gtk_container_remove(GTK_CONTAINER(box), child);
                   }),
                   nullptr);
  // After the first frame, as the screen's own start: the services are found
  // from the page's scope, which holds this body by then.
  _start = Glib::signal_idle().connect([this] {
    // The order matters: the state is initialised first, then the listeners are attached, and the
    // explicit rebuild shows whatever was already set before anyone was listening.
    _state->initState();
    _watchServices();
    rebuildView();
    return false;
  });
}

ReruvozovidRemotePageContent::~ReruvozovidRemotePageContent() { _teardown(); }

void ReruvozovidRemotePageContent::_teardown() {
  // Reached from the destroy signal and again from the destructor, so the second call must do
  // nothing.
  if (_tornDown) return;
  _tornDown = true;
  // Idle callbacks and listeners are cut off before the state is disposed, because each of them
  // would otherwise use the state or the widgets afterwards.
  _start.disconnect();
  _pendingRebuild.disconnect();
  _serviceWatch.cancel();
  _providerWatch.cancel();
  _cursorWatch.cancel();
  _state->dispose();
}

void ReruvozovidRemotePageContent::_buildWidgets() {
  auto l10n = orvik::DialogUtils::catalogOf(*this);
  // The black ground of every view.
  _ground = Gtk::make_managed<Gtk::EventBox>();
  _ground->set_name("session-ground");
  _ground->get_style_context()->add_class("orvik-session");
  add(*_ground);
  _views = Gtk::make_managed<Gtk::Stack>();
  _views->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  _ground->add(*_views);
  _ground->show();

  // 1. The renderer is being set up.
  auto* busy = Gtk::make_managed<orvik::BusyCircle>(0xFFFFFFFF);
  busy->set_name("renderer-progress");
  busy->get_style_context()->add_class("orvik-session-busy");
  busy->set_halign(Gtk::ALIGN_CENTER);
  busy->set_valign(Gtk::ALIGN_CENTER);
  _views->add(*busy, "progress");

  // 2. Connecting, or failed.
  _statusView = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  _statusView->set_name("session-status");
  _statusView->get_style_context()->add_class("orvik-session-status");
  _statusView->set_halign(Gtk::ALIGN_CENTER);
  _statusView->set_valign(Gtk::ALIGN_CENTER);
  _statusBusy = Gtk::make_managed<orvik::BusyCircle>(0xFFFFFFFF);
  _statusBusy->get_style_context()->add_class("orvik-session-busy");
  _statusBusy->set_halign(Gtk::ALIGN_CENTER);
  _statusView->pack_start(*_statusBusy, false, false);
  _statusText = Gtk::make_managed<Gtk::Label>();
  _statusText->set_name("status-text");
  _statusView->pack_start(*_statusText, false, false);
  _statusError = Gtk::make_managed<Gtk::Label>();
  _statusError->set_name("status-error");
  _statusError->get_style_context()->add_class("orvik-session-error");
  _statusError->set_justify(Gtk::JUSTIFY_CENTER);
  _statusError->set_line_wrap(true);
  _statusError->set_max_width_chars(60);
  _statusView->pack_start(*_statusError, false, false);
  auto* statusExit = exitButton(l10n->exitProgram(), [this] { _state->_handleDisconnect().detach(); });
  toolkit::setDefaultFocus(*statusExit);
  _statusView->pack_start(*statusExit, false, false);
  _views->add(*_statusView, "status");

  // 3. Connected: the video, the preparing overlay, the drawn cursor.
  _connected = Gtk::make_managed<Gtk::Overlay>();
  _connected->set_name("session-layers");
  _videoBox = Gtk::make_managed<Gtk::EventBox>();
  _videoBox->set_name("video-container");
  // A window of its own, placed above the child's, lets the box take the pointer events instead of
  // the renderer's view. It is also the window on which _applyPointerShape sets the cursor.
  _videoBox->set_visible_window(true);
  // No ground of its own: the renderer's view, black or the picture, covers
  // the box, and a ground under it would cost the X server one more fill of
  // the whole picture with every frame.
  _videoBox->set_above_child(true);
  _videoBox->set_can_focus(true);
  // GDK delivers only the event types asked for here. With the smooth scroll mask, devices that
  // support it report fractional deltas, and _onScroll handles those as well as plain up and down.
  _videoBox->add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK | Gdk::BUTTON_PRESS_MASK |
                        Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::SCROLL_MASK |
                        Gdk::SMOOTH_SCROLL_MASK | Gdk::TOUCH_MASK | Gdk::FOCUS_CHANGE_MASK);
  _videoBox->add(_state->videoRenderer().widget());
  _state->videoRenderer().widget().show_all();
  // The false puts the handler before the widget's default one. As _onKey reports every key as
  // handled, GTK's own key handling does not get to see it.
  _videoBox->signal_key_press_event().connect([this](GdkEventKey* e) { return _onKey(e); }, false);
  _videoBox->signal_key_release_event().connect([this](GdkEventKey* e) { return _onKey(e); }, false);
  _videoBox->signal_button_press_event().connect([this](GdkEventButton* e) { return _onButtonPress(e); });
  _videoBox->signal_button_release_event().connect([this](GdkEventButton* e) { return _onButtonRelease(e); });
  _videoBox->signal_motion_notify_event().connect([this](GdkEventMotion* e) { return _onMotion(e); });
  _videoBox->signal_scroll_event().connect([this](GdkEventScroll* e) { return _onScroll(e); });
  _videoBox->signal_touch_event().connect([this](GdkEventTouch* e) { return _onTouch(e); });
  _videoBox->signal_focus_in_event().connect([this](GdkEventFocus*) {
    _state->_onFocusChanged(true);
    // False lets the default focus handling run after the state has been told.
    return false;
  });
  _videoBox->signal_focus_out_event().connect([this](GdkEventFocus*) {
    _state->_onFocusChanged(false);
    return false;
  });
  // The box has no GDK window until it is realised, and _applyPointerShape returns early without
  // one, so the shape is applied again at this point.
  _videoBox->signal_realize().connect([this] { _applyPointerShape(); });
  _connected->add(*_videoBox);

  _preparing = Gtk::make_managed<Gtk::EventBox>();
  _preparing->set_name("preparing-overlay");
  _preparing->get_style_context()->add_class("orvik-session-preparing");
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  auto* preparingBusy = Gtk::make_managed<orvik::BusyCircle>(0xFFFFFFFF);
  preparingBusy->get_style_context()->add_class("orvik-session-busy");
  preparingBusy->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*preparingBusy, false, false);
  _preparingTitle = Gtk::make_managed<Gtk::Label>(l10n->preparingRemoteDesktop());
  _preparingTitle->set_name("preparing-title");
  _preparingTitle->get_style_context()->add_class("orvik-session-title");
  column->pack_start(*_preparingTitle, false, false);
  _preparingStatus = Gtk::make_managed<Gtk::Label>();
  _preparingStatus->set_name("preparing-status");
  column->pack_start(*_preparingStatus, false, false);
  column->pack_start(*exitButton(l10n->exitProgram(), [this] { _state->_handleDisconnect().detach(); }), false,
                     false);
  _preparing->add(*column);
  _connected->add_overlay(*_preparing);

  _cursorLayer = Gtk::make_managed<RemoteCursorLayer>(*_state);
  _connected->add_overlay(*_cursorLayer);
  // The layer lies over the whole video. Without pass-through it could take the pointer input
  // meant for the box below.
  _connected->set_overlay_pass_through(*_cursorLayer, true);
  _views->add(*_connected, "connected");
  // Shown before a child is selected, because a Gtk::Stack switches only to a visible child. The
  // panels from _addOverlays are added after this call and so are not shown by it.
  _views->show_all();
  _views->set_visible_child("progress");
}

void ReruvozovidRemotePageContent::_installActions() {
  _actions = Gio::SimpleActionGroup::create();
  _actions->add_action("toggle-menu", [this] { _state->toggleMenu(); });
  // The new mode is worked out when the action is activated, so each activation flips whatever
  // mode holds at that moment.
  _actions->add_action("relative-mouse", [this] { _state->_toggleRelativeMouse(!_state->_isRelativeMouseMode).detach(); });
  _actions->add_action("exit", [this] { _state->_handleDisconnect().detach(); });
  _actions->add_action("fullscreen", [this] {
    // Looked up on activation, because the body is not yet inside a window when the actions are
    // created. Without a view the state is handed a null window manager.
    auto* view = toolkit::ClientView::of(*this);
    auto wm = view ? view->registry().service<window_manager::WindowManager>() : nullptr;
    _state->_toggleFullscreen(std::move(wm)).detach();
  });
  // Widgets below the body reach these actions with the prefix, as in "session.exit". runCommand
  // uses the group directly and therefore names them without it.
  insert_action_group("session", _actions);
}

void ReruvozovidRemotePageContent::_addOverlays() {
  // Later overlays are stacked above earlier ones, and all of them above the cursor layer, which
  // was added before. Reordering these lines changes what covers what.
  _overlays.push_back(std::make_unique<HierarchicalFloatingMenu>(*_state, _actions));
  _overlays.push_back(std::make_unique<OnScreenKeyboard>(*_state, _actions));
  _overlays.push_back(std::make_unique<StatsFloatingWindow>(*_state, _actions));
  _overlays.push_back(std::make_unique<FileManagerPanel>(*_state, _actions));
  _overlays.push_back(std::make_unique<UsbManagerPanel>(*_state, _actions));
  _overlays.push_back(std::make_unique<SecureKeyboard>(*_state, _actions));
  // An overlay may have no widget to add. It stays in the list all the same and is still told of
  // each rebuild.
  for (auto& overlay : _overlays)
    if (auto* w = overlay->build()) _connected->add_overlay(*w);
}

// Commands run through the same action group the overlays hold, so a shortcut and a menu entry
// take one path.
void ReruvozovidRemotePageContent::runCommand(SessionCommand command) {
  switch (command) {
    case SessionCommand::toggleMenu: _actions->activate_action("toggle-menu"); break;
    case SessionCommand::toggleRelativeMouse: _actions->activate_action("relative-mouse"); break;
    case SessionCommand::exitProgram: _actions->activate_action("exit"); break;
  }
}

void ReruvozovidRemotePageContent::_watchServices() {
  // The body follows the signalling service, the provider and the cursor.
  auto scope = toolkit::Provider::scopeOf(*this);
  if (!scope) return;
  // Each service is optional here: a missing one just leaves its watch empty. The watches are
  // members so that _teardown can cancel them.
  if (auto service = toolkit::Provider::maybeOf<ReruvozovidConnectionService>(*this))
    _serviceWatch = service->addListener([this] { _scheduleRebuild(); });
  if (auto provider = toolkit::Provider::maybeOf<ReruvozovidProvider>(*this)) {
    _providerWatch = provider->addListener([this] { _scheduleRebuild(); });
    // Cursor changes can come with each pointer move, so they skip the full rebuild and touch only
    // the pointer shape and the cursor layer.
    _cursorWatch = provider->remoteCursor().addListener([this] {
      _applyPointerShape();
      if (_cursorLayer) _cursorLayer->refresh();
    });
  }
}

void ReruvozovidRemotePageContent::_scheduleRebuild() {
  // Several notifications before the next idle moment become one rebuild. Returning false from the
  // callback removes the idle source, which allows the next one to be scheduled.
  if (_pendingRebuild.connected()) return;
  _pendingRebuild = Glib::signal_idle().connect([this] {
    rebuildView();
    return false;
  });
}

void ReruvozovidRemotePageContent::rebuild() { _scheduleRebuild(); }

// Derives the whole display from the current state, so it can be called at any time and any number
// of times. Steps that must happen once, such as taking the focus, are tied to a change of view
// further down.
void ReruvozovidRemotePageContent::rebuildView() {
  auto l10n = orvik::DialogUtils::catalogOf(*this);
  auto service = toolkit::Provider::maybeOf<ReruvozovidConnectionService>(*this);
  auto& s = *_state;
  std::string view;
  // Renderer readiness is tested first: even a connected session shows the progress view until the
  // renderer can take a picture.
  if (!s._isRendererReady) {
    view = "progress";
  } else if (!service || service->state() != "connected") {
    view = "status";
    // A missing service counts as not connecting, so the view then shows the failure text without
    // the busy circle and with an empty, hidden error line.
    bool connecting = service && service->isConnecting();
    _statusBusy->set_visible(connecting);
    _statusText->set_text(connecting ? l10n->connecting() : l10n->connectionFailed());
    std::string error = service ? service->errorMessage() : "";
    _statusError->set_text(error);
    _statusError->set_visible(!error.empty());
  } else {
    view = "connected";
    auto provider = toolkit::Provider::maybeOf<ReruvozovidProvider>(*this);
    // The stream is attached only while the renderer has none, so later rebuilds do not attach it
    // again and disturb the picture.
    if (provider && provider->remoteStream && !s.videoRenderer().srcObject()) {
      s.videoRenderer().setSrcObject(provider->remoteStream);
      logger().info("RERUVOzovid Page: Video renderer srcObject set");
    }
    // The overlay covers the video until the state is fully ready, and the line below it shows
    // which of the two parts is still awaited.
    _preparing->set_visible(!s._isFullyReady);
    _preparingTitle->set_text(l10n->preparingRemoteDesktop());
    _preparingStatus->set_text(l10n->videoStream() + ": " + (s._isVideoReady ? "✅" : "⏳") + "  " +
                               l10n->dataChannel() + ": " + (s._isDataChannelReady ? "✅" : "⏳"));
    auto* cursor = provider ? &provider->remoteCursor() : nullptr;
    // The layer is for a cursor image drawn here. It is hidden when the cursor is off or when the
    // native cursor already shows the image.
    _cursorLayer->set_visible(cursor && cursor->enabled() && !cursor->usingSystemCursor());
    _cursorLayer->refresh();
  }
  // The catalog is the one above the page, known once it is in the tree.
  forEachExitLabel(*_views, l10n->exitProgram());
  for (auto& overlay : _overlays) overlay->rebuild();
  std::string was = _views->get_visible_child_name();
  if (was != view) {
    // The picture covers the ground: under it, the ground would be filled
    // anew with every frame.
    _ground->set_app_paintable(view == "connected");
    _views->set_visible_child(view);
    // Only on entering the view. Taking the focus on each rebuild would pull it away from a panel
    // the user is typing in.
    if (view == "connected") _videoBox->grab_focus();
    // The buffer exists only between realise and unrealise; on_realize reads the visible view
    // itself and so catches up with a switch made earlier.
    if (_backBuffer) _backBuffer->setOn(view == "connected");
  }
  _applyPointerShape();
}

void ReruvozovidRemotePageContent::on_realize() {
  // The base class comes first, since it creates the windows that the steps below work with.
  Gtk::Overlay::on_realize();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    window->get_style_context()->add_class("orvik-session-window");
    _backBuffer = std::make_unique<WindowBackBuffer>(*window, _state->videoRenderer().widget());
    _backBuffer->setOn(_views && _views->get_visible_child_name() == "connected");
  }
  _applyPointerShape();
}

void ReruvozovidRemotePageContent::on_unrealize() {
  // Released before the base class unrealises the body, while the toplevel and the renderer's view
  // it was built on are still there.
  _backBuffer.reset();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()))
    window->get_style_context()->remove_class("orvik-session-window");
  Gtk::Overlay::on_unrealize();
}

void ReruvozovidRemotePageContent::_applyPointerShape() {
  if (!_videoBox) return;
  auto window = _videoBox->get_window();
  if (!window) return;
  auto provider = toolkit::Provider::maybeOf<ReruvozovidProvider>(*this);
  bool arrow = true;
  if (provider) {
    auto& cursor = provider->remoteCursor();
    // The arrow appears for a native cursor, or when no remote cursor is drawn and the mouse is
    // not relative. Otherwise the local pointer is hidden, so that it does not double the drawn
    // one.
    arrow = cursor.usingSystemCursor() || (!cursor.enabled() && !_state->_isRelativeMouseMode);
  }
  // The native cursor, when the server's image is shown that way, is set
  // on the toplevel by the stream plug-in: the video leaves it alone.
  if (provider && provider->remoteCursor().usingSystemCursor()) {
    // Clearing the box's cursor makes its window inherit the toplevel's. The "system" mark does
    // this once, and also makes the later switch back to "default" or "none" count as a change.
    if (_pointerShape != "system") window->set_cursor();
    _pointerShape = "system";
    return;
  }
  std::string shape = arrow ? "default" : "none";
  if (shape == _pointerShape) return;
  _pointerShape = shape;
  window->set_cursor(Gdk::Cursor::create(get_display(), shape));
}

// ---- SessionHost ------------------------------------------------------------------

ReruvozovidConnectionService& ReruvozovidRemotePageContent::connectionService() {
  // The result is dereferenced at once, so the service has to be registered above the body. The
  // getters built on maybeOf can return an empty pointer instead.
  return *toolkit::Provider::of<ReruvozovidConnectionService>(*this);
}

ReruvozovidProvider& ReruvozovidRemotePageContent::streamProvider() {
  return *toolkit::Provider::of<ReruvozovidProvider>(*this);
}

std::shared_ptr<SessionClipboard> ReruvozovidRemotePageContent::clipboard() {
  return toolkit::Provider::maybeOf<SessionClipboard>(*this);
}

std::shared_ptr<SessionFileManager> ReruvozovidRemotePageContent::fileManager() {
  return toolkit::Provider::maybeOf<SessionFileManager>(*this);
}

std::shared_ptr<SessionUsb> ReruvozovidRemotePageContent::spiceUsbredir() { return sessionSpiceUsbredir(); }

pointer_lock::PointerLock* ReruvozovidRemotePageContent::pointerLock() {
  auto* view = toolkit::ClientView::of(*this);
  if (!view) return nullptr;
  // A borrowed pointer: the caller gets no share in the ownership and must not delete it.
  return view->registry().service<pointer_lock::PointerLock>().get();
}

toolkit::Future<DialogChoice> ReruvozovidRemotePageContent::showDialog(SessionDialog dialog) {
  return showSessionDialog(*this, dialog);
}

std::optional<std::pair<double, double>> ReruvozovidRemotePageContent::videoBoxSize() {
  if (!_videoBox || !_videoBox->get_realized()) return std::nullopt;
  auto a = _videoBox->get_allocation();
  // GTK gives a widget that has not been laid out an allocation of 1x1. Such a size is reported as
  // none, so that no mapping is computed from it. The real size is in the same logical pixels as
  // the event positions.
  if (a.get_width() <= 1 || a.get_height() <= 1) return std::nullopt;
  return std::make_pair(static_cast<double>(a.get_width()), static_cast<double>(a.get_height()));
}

std::string ReruvozovidRemotePageContent::websocketDisconnectedWarning() {
  return orvik::DialogUtils::catalogOf(*this)->websocketDisconnectedWarning();
}

toolkit::Future<void> ReruvozovidRemotePageContent::destroyWindow() {
  auto* view = toolkit::ClientView::of(*this);
  auto wm = view ? view->registry().service<window_manager::WindowManager>() : nullptr;
  // The window manager closes the window when there is one. Without it the toplevel is only
  // hidden, and the returned future is already complete.
  if (wm) return wm->destroy();
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) top->hide();
  return toolkit::Future<void>::ofValue();
}

std::function<void(int)> ReruvozovidRemotePageContent::processExit() {
  // The session's pipeline threads are still running: the process ends
  // here without running static destructors under them.
  return [](int status) {
    // _exit does not flush the C streams, so output still buffered would be lost without these two
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  };
}

// ---- input --------------------------------------------------------------------

bool ReruvozovidRemotePageContent::_onKey(GdkEventKey* e) {
  bool press = e->type == GDK_KEY_PRESS;
  KeyEvent event;
  if (press) {
    // Auto-repeat shows up as further presses of a key that is already held. The set uses the
    // hardware keycode because the key value can change between press and release, for example
    // when Shift is let go first.
    event.kind = _heldKeycodes.count(e->hardware_keycode) ? KeyEventKind::repeat : KeyEventKind::down;
    _heldKeycodes.insert(e->hardware_keycode);
  } else {
    event.kind = KeyEventKind::up;
    _heldKeycodes.erase(e->hardware_keycode);
  }
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
  guint base = e->keyval;
  // Translating with no modifiers gives the base key of the current layout group: Shift with A
  // yields "a", not "A". The logical key and the label therefore stay the same whatever is held.
  gdk_keymap_translate_keyboard_state(keymap, e->hardware_keycode, static_cast<GdkModifierType>(0), e->group, &base,
                                      nullptr, nullptr, nullptr);
  uint32_t unicode = gdk_keyval_to_unicode(base);
  // X keycodes lie 8 above the evdev codes: the A key arrives as 38 and becomes 30.
  event.usbHidUsage = usbHidUsageForEvdev(static_cast<int>(e->hardware_keycode) - 8);
  event.logicalKey = logicalKeyFor(base, unicode, event.usbHidUsage);
  event.keyLabel = keyLabelFor(unicode);
  KeyboardState state;
  // The event's state holds the modifiers from before this event, so the press of Ctrl itself does
  // not count as held yet. The locks are read from the keymap instead, which gives their present
  // state.
  state.ctrlHeld = (e->state & GDK_CONTROL_MASK) != 0;
  state.shiftHeld = (e->state & GDK_SHIFT_MASK) != 0;
  state.capsLock = gdk_keymap_get_caps_lock_state(keymap);
  state.numLock = gdk_keymap_get_num_lock_state(keymap);
  _state->_handleKeyEventInternal(event, state);
  return kHandled;
}

SessionPointerEvent ReruvozovidRemotePageContent::_pointerEvent(GdkEvent* event, double x, double y) {
  SessionPointerEvent p;
  p.kind = kindOf(event);
  p.x = x;
  p.y = y;
  // Deltas are measured from the last button, motion or scroll event, since all three share the
  // stored position. After x 100, an event at 104 gives 4, and the very first gives 0. Call this
  // once per event: a second call would yield zero deltas.
  p.dx = _hasLast ? x - _lastX : 0;
  p.dy = _hasLast ? y - _lastY : 0;
  _lastX = x;
  _lastY = y;
  _hasLast = true;
  double pressure = 0;
  // The event's default pressure stays in place when the device has no pressure axis.
  if (gdk_event_get_axis(event, GDK_AXIS_PRESSURE, &pressure)) p.pressure = pressure;
  return p;
}

bool ReruvozovidRemotePageContent::_onButtonPress(GdkEventButton* e) {
  // A double click's extra events and presses a touch screen emulates are
  // not presses of their own.
  if (e->type != GDK_BUTTON_PRESS || gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(e))) return true;
  // A click on the video brings the keyboard back to it after a panel or the menu had the focus.
  _videoBox->grab_focus();
  auto phase = _buttons.press(static_cast<int>(e->button));
  auto p = _pointerEvent(reinterpret_cast<GdkEvent*>(e), e->x, e->y);
  // The first button is sent alone as a down; further ones arrive as moves with the whole mask.
  // Left then right gives a down with 1, then a move with 3.
  p.buttons = phase == ButtonTracker::Phase::down ? ButtonTracker::buttonsForXButton(static_cast<int>(e->button))
                                                  : _buttons.buttons();
  if (phase == ButtonTracker::Phase::down) _state->_handlePointerDown(p);
  else _state->_handlePointerMove(p);
  return true;
}

bool ReruvozovidRemotePageContent::_onButtonRelease(GdkEventButton* e) {
  if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(e))) return true;
  // The bit is cleared before the mask is read, so the event carries what is still held. Letting
  // go of right while left is down gives a move with 1, and the last release an up with 0.
  auto phase = _buttons.release(static_cast<int>(e->button));
  auto p = _pointerEvent(reinterpret_cast<GdkEvent*>(e), e->x, e->y);
  p.buttons = _buttons.buttons();
  if (phase == ButtonTracker::Phase::up) _state->_handlePointerUp(p);
  else _state->_handlePointerMove(p);
  return true;
}

bool ReruvozovidRemotePageContent::_onMotion(GdkEventMotion* e) {
  if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(e))) return true;
  auto p = _pointerEvent(reinterpret_cast<GdkEvent*>(e), e->x, e->y);
  p.buttons = _buttons.buttons();
  // Motion with a mapped button held is a drag and goes out as a move; without one it is a hover.
  if (p.buttons) _state->_handlePointerMove(p);
  else _state->_handlePointerHover(p);
  return true;
}

bool ReruvozovidRemotePageContent::_onScroll(GdkEventScroll* e) {
  // One wheel notch is 20 logical pixels of scroll; smooth deltas are in notches.
  constexpr double kNotch = 20;
  double dy = 0;
  switch (e->direction) {
    case GDK_SCROLL_UP: dy = -kNotch; break;
    case GDK_SCROLL_DOWN: dy = kNotch; break;
    // One notch becomes 20, which wheelSteps counts as a single wheel step. A smooth delta of 0.25
    // becomes 5, falls below the touchpad limit and gives ceil(5 / 3) = 2 steps.
    case GDK_SCROLL_SMOOTH: dy = e->delta_y * kNotch; break;
    // Horizontal scrolling keeps a vertical delta of 0, though the event is still passed on.
    default: dy = 0; break;
  }
  auto p = _pointerEvent(reinterpret_cast<GdkEvent*>(e), e->x, e->y);
  p.buttons = _buttons.buttons();
  _state->_handlePointerSignal(p, dy);
  return true;
}

bool ReruvozovidRemotePageContent::_onTouch(GdkEventTouch* e) {
  auto* event = reinterpret_cast<GdkEvent*>(e);
  int pointer;
  // GDK names a finger only by its sequence pointer, so each new sequence gets the next integer.
  // The counter only goes up, which keeps a new touch apart from an ended one even when GDK uses
  // the same pointer value again.
  if (auto it = _touchPointers.find(e->sequence); it != _touchPointers.end()) {
    pointer = it->second;
  } else {
    pointer = _nextTouchPointer++;
    _touchPointers[e->sequence] = pointer;
  }
  // Built here rather than by _pointerEvent, so that fingers do not move the last position from
  // which mouse deltas are measured.
  SessionPointerEvent p;
  p.kind = PointerKind::touch;
  p.pointerId = pointer;
  p.x = e->x;
  p.y = e->y;
  double pressure = 0;
  if (gdk_event_get_axis(event, GDK_AXIS_PRESSURE, &pressure)) p.pressure = pressure;
  switch (e->type) {
    case GDK_TOUCH_BEGIN:
      p.buttons = PointerButton::primary;
      _state->_handlePointerDown(p);
      break;
    case GDK_TOUCH_UPDATE:
      p.buttons = PointerButton::primary;
      _state->_handlePointerMove(p);
      break;
    case GDK_TOUCH_END:
      _state->_handlePointerUp(p);
      // Removed after the handler has received the id. The entry must go, or a later touch with
      // the same sequence value would be taken for this finger.
      _touchPointers.erase(e->sequence);
      break;
    case GDK_TOUCH_CANCEL:
      _state->_handlePointerCancel(p);
      _touchPointers.erase(e->sequence);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace orvik_webrtc
