#pragma once
// The USB device panel: while _showUsbManager and the SPICE binding exists,
// a backdrop over the whole session view with the panel box in its middle.
// UsbPanelView draws a UsbPanelModel and forwards the user's intents; a new
// showing starts from a new model, and closing it ends the model's
// subscription to the status stream at once.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik_webrtc/widgets/session_overlay.h"
#include "orvik_webrtc/widgets/usb_panel_model.h"

namespace orvik_webrtc {

class UsbPanelView : public SessionPanelView {
 public:
  UsbPanelView(std::shared_ptr<UsbPanelBinding> binding, std::function<void()> onClose);
  ~UsbPanelView() override;

  UsbPanelModel* model() { return _model.get(); }
  // Ends the model (its subscription and what its running work may still
  // change) before the widget itself goes.
  void shutDown() override;

 private:
  void _redraw();
  Gtk::Widget* _buildDeviceItem(const UsbDeviceInfo& device, int index);

  std::unique_ptr<UsbPanelModel> _model;
  std::function<void()> _onClose;
  std::string _drawn;  // what the content shows now, to skip same redraws
  Gtk::EventBox* _box = nullptr;
  Gtk::Label* _title = nullptr;
  Gtk::Button* _refresh = nullptr;
  Gtk::Button* _close = nullptr;
  Gtk::Label* _channelState = nullptr;
  Gtk::Box* _channelIcon = nullptr;
  Gtk::Label* _count = nullptr;
  Gtk::Box* _fullWarning = nullptr;
  Gtk::Label* _fullText = nullptr;
  Gtk::Box* _errorBox = nullptr;
  Gtk::Label* _errorText = nullptr;
  Gtk::Box* _content = nullptr;
  Glib::RefPtr<Gtk::CssProvider> _css;
};

class UsbManagerPanel : public PanelOverlay {
 public:
  UsbManagerPanel(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions)
      : PanelOverlay(state, std::move(actions), "usb-panel-layer") {}

  // Where the panel gets its binding; the process-wide one unless a test
  // sets it.
  static std::function<std::shared_ptr<UsbPanelBinding>()>& bindingSource();

 protected:
  bool wanted() const override;
  SessionPanelView* makeView() override;
};

}  // namespace orvik_webrtc
