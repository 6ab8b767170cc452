#pragma once
// The session page: ReruvozovidRemotePage offers the session's services by
// type to everything below it and holds the body, ReruvozovidRemotePageContent,
// which draws the session state (ReruvozovidRemotePageContentState) and
// forwards keys and pointer events to it. The body's views: a bare progress
// indicator until the video renderer is set up, the connecting or failed
// view until the signalling link is connected, then the video with the drawn
// remote cursor and, until the session is fully ready, the preparing overlay.
//
// The screen's commands are one action group, "session", inserted on the
// body: a menu entry and a hot-key run the same action.

#include <giomm/simpleactiongroup.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/stack.h>
#include <toolkit/provider.h>
#include <toolkit/scale.h>

#include <map>
#include <memory>
#include <set>

#include "orvik_webrtc/pages/reruvozovid_remote_page_params.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/pages/session_host.h"
#include "orvik_webrtc/widgets/session_overlay.h"
#include "orvik_webrtc/widgets/window_back_buffer.h"

namespace orvik {
class BusyCircle;
}

namespace orvik_webrtc {

class ReruvozovidRemotePageContent;

class ReruvozovidRemotePage : public Gtk::Box {
 public:
  explicit ReruvozovidRemotePage(ReruvozovidRemotePageParams params);
  ~ReruvozovidRemotePage() override;

  const ReruvozovidRemotePageParams& params() const { return _params; }
  ReruvozovidRemotePageContent& content() { return *_content; }
  const std::shared_ptr<toolkit::Provider>& scope() const { return _scope; }

 protected:
  void on_map() override;

 private:
  toolkit::Task<void> _fitWindow();

  bool _windowFitted = false;
  ReruvozovidRemotePageParams _params;
  std::shared_ptr<toolkit::Provider> _scope;
  ReruvozovidRemotePageContent* _content = nullptr;
};

// The drawn remote cursor: the server's image at its place, never taking
// pointer input.
class RemoteCursorLayer : public Gtk::DrawingArea, public PaintsPartOfItself {
 public:
  explicit RemoteCursorLayer(ReruvozovidRemotePageContentState& state);
  void refresh();
  std::optional<Gdk::Rectangle> paintedArea() const override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ReruvozovidRemotePageContentState& _state;
  struct Placement {
    double x, y, width, height;
  };
  // Where the image goes in its next drawing; none when it is not drawn.
  std::optional<Placement> placement() const;

  Glib::RefPtr<Gdk::Pixbuf> _image;
  int64_t _serial = -1;
  bool _drawn = false;
};

class ReruvozovidRemotePageContent : public Gtk::Overlay, public SessionHost {
 public:
  explicit ReruvozovidRemotePageContent(ReruvozovidRemotePageParams params);
  ~ReruvozovidRemotePageContent() override;

  ReruvozovidRemotePageContentState& state() { return *_state; }
  const Glib::RefPtr<Gio::SimpleActionGroup>& actions() const { return _actions; }
  // Where the next overlays go: above the video, the preparing overlay and
  // the drawn cursor.
  Gtk::Overlay& sessionLayers() { return *_connected; }
  Gtk::Widget& videoContainer() { return *_videoBox; }

  // Re-applies the state to the widgets.
  void rebuildView();

 protected:
  void on_realize() override;
  void on_unrealize() override;

 private:
  // SessionHost.
  ReruvozovidConnectionService& connectionService() override;
  ReruvozovidProvider& streamProvider() override;
  std::shared_ptr<SessionClipboard> clipboard() override;
  std::shared_ptr<SessionFileManager> fileManager() override;
  std::shared_ptr<SessionUsb> spiceUsbredir() override;
  pointer_lock::PointerLock* pointerLock() override;
  void rebuild() override;
  toolkit::Future<DialogChoice> showDialog(SessionDialog dialog) override;
  void runCommand(SessionCommand command) override;
  std::optional<std::pair<double, double>> videoBoxSize() override;
  std::string websocketDisconnectedWarning() override;
  toolkit::Future<void> destroyWindow() override;
  std::function<void(int status)> processExit() override;

  void _buildWidgets();
  void _teardown();
  void _installActions();
  void _addOverlays();
  void _watchServices();
  void _applyPointerShape();
  void _scheduleRebuild();
  SessionPointerEvent _pointerEvent(GdkEvent* event, double x, double y);
  bool _onKey(GdkEventKey* event);
  bool _onButtonPress(GdkEventButton* event);
  bool _onButtonRelease(GdkEventButton* event);
  bool _onMotion(GdkEventMotion* event);
  bool _onScroll(GdkEventScroll* event);
  bool _onTouch(GdkEventTouch* event);

  std::unique_ptr<ReruvozovidRemotePageContentState> _state;
  Glib::RefPtr<Gio::SimpleActionGroup> _actions;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;

  Gtk::Stack* _views = nullptr;
  Gtk::Box* _statusView = nullptr;
  orvik::BusyCircle* _statusBusy = nullptr;
  Gtk::Label* _statusText = nullptr;
  Gtk::Label* _statusError = nullptr;
  Gtk::Overlay* _connected = nullptr;
  Gtk::EventBox* _ground = nullptr;
  // The toplevel's, while this page is in one: on while the picture shows.
  std::unique_ptr<WindowBackBuffer> _backBuffer;
  Gtk::EventBox* _videoBox = nullptr;
  Gtk::EventBox* _preparing = nullptr;
  Gtk::Label* _preparingStatus = nullptr;
  Gtk::Label* _preparingTitle = nullptr;
  RemoteCursorLayer* _cursorLayer = nullptr;
  // Above the cursor, bottom to top: menu, soft keyboard, statistics, file
  // panel, USB panel, secure keyboard.
  std::vector<std::unique_ptr<SessionOverlay>> _overlays;

  toolkit::Subscription _serviceWatch, _providerWatch, _cursorWatch;
  ButtonTracker _buttons;
  std::set<guint16> _heldKeycodes;
  double _lastX = 0, _lastY = 0;
  bool _hasLast = false;
  std::map<GdkEventSequence*, int> _touchPointers;
  int _nextTouchPointer = 1;
  sigc::connection _start, _pendingRebuild;
  std::string _pointerShape;
  bool _tornDown = false;
};

}  // namespace orvik_webrtc
