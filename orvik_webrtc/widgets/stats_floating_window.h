#pragma once
// The statistics window: present while _showStats and fully ready, at the
// top right (top left when laid out right to left); redrawn whenever
// _statsNotifier changes. Its buttons run the state's refresh and close;
// the 2-s refresh stops when the overlay goes.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <toolkit/change_notifier.h>

#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class StatsFloatingWindow : public SessionOverlay {
 public:
  StatsFloatingWindow(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions);
  ~StatsFloatingWindow() override;
  Gtk::Widget* build() override;
  void rebuild() override;

 private:
  void _redraw();
  Gtk::Widget* _buildStatItem(const std::string& icon, const std::string& colour, const std::string& label,
                              const std::string& value);

  Gtk::EventBox* _panel = nullptr;
  Gtk::Box* _body = nullptr;
  Gtk::Label* _title = nullptr;
  Gtk::Button* _refresh = nullptr;
  Gtk::Button* _close = nullptr;
  Glib::RefPtr<Gtk::CssProvider> _css;
  toolkit::Subscription _statsWatch;
};

}  // namespace orvik_webrtc
