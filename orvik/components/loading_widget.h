#pragma once
// The full-screen busy overlay: dims the area it is laid over, shows a busy
// circle and a short message on a white card, and takes every pointer event
// in its area, so nothing below it can be clicked while it is up. It has no
// timeout: its owner takes it away.
//
//   overlay.add_overlay(*Gtk::make_managed<LoadingWidget>(l10n->processingPower()));

#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <toolkit/scale.h>

#include "orvik/utils/dialog_utils.h"

#include <memory>
#include <string>

namespace orvik {

class LoadingWidget : public Gtk::EventBox {
 public:
  explicit LoadingWidget(std::string message);
  ~LoadingWidget() override;

  const std::string& message() const { return _message; }
  // Shown centred on at most two lines, cut with an ellipsis.
  void setMessage(std::string message);

 private:
  std::string _message;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  BusyCircle _spinner;
  Gtk::Label _label;
};

}  // namespace orvik
