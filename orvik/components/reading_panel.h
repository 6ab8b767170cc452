#pragma once
// The frame of the client's reading dialogs (the privacy policy, the
// open-source licences): a white rounded panel that asks for a fixed size in
// logical pixels and gives way to the window's edges, a title bar with the
// accent marker, the caption and, where the dialog has one, a "×" that
// closes it, and a scrolled area below that takes the rest. Widget names
// start with the dialog's prefix ("<prefix>-titlebar", "<prefix>-scroller")
// and style classes with "orvik-<prefix>".

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <string>

namespace orvik {

class ReadingPanel : public Gtk::Box {
 public:
  struct Params {
    std::string prefix;
    int width = 0, height = 0;  // the size asked for
    int minimumWidth = 0;       // the least it takes from a narrow window
    int sideGap = 0, endGap = 0;
  };

 protected:
  explicit ReadingPanel(Params params);

  // The title bar, then the scrolled area holding content. Without onClose
  // the title bar has no "×".
  Gtk::ScrolledWindow& buildFrame(const std::string& caption, std::function<void()> onClose, Gtk::Widget& content);

  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;

 private:
  const Params _params;
};

}  // namespace orvik
