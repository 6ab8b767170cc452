#pragma once
// What the settings screens' widgets share: a page drawn over the built-in
// background, a card of a fixed design width, the card's header (accent bar,
// title, close cross), the outlined accent buttons, and the mapping of the
// flows' notices to the shared message dialogs.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/scale.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik/components/page_background.h"
#include "orvik/pages/settings/screen_host.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

// A page pushed above a route's page that the shell can build again around
// the same state, in the catalog in force then (after a language change).
class CarriedPage {
 public:
  virtual ~CarriedPage() = default;
  virtual std::function<Gtk::Widget*()> rebuilder() const = 0;
};

// The scale of the settings cards: the design size and up, never below it
// (below it the texts no longer fit).
double settingsCardScale(const toolkit::Scale& s);

// A full page with the built-in background image, cut to cover it.
class BackdropPage : public Gtk::Box, public toolkit::Lifetime {
 public:
  BackdropPage();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  std::shared_ptr<orvik_i18n::AppLocalizations> l10n() const;
  // Gives the keyboard to the page's first control when it is shown.
  virtual void focusFirst();

 private:
  PageBackground _background;
  bool _focusPending = false;
};

// A vertical box exactly `designWidth` wide at the card scale.
class FixedWidthBox : public Gtk::Box {
 public:
  FixedWidthBox(std::shared_ptr<toolkit::Scale> scale, double designWidth, double heightShare = 0);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  std::shared_ptr<toolkit::Scale> _scale;
  double _designWidth;
  double _heightShare;  // of the window's height; 0: as high as its content
};

// The header line of a card: accent bar, title, and a close cross at the end.
Gtk::Box* makeCardHeader(const std::string& name, const std::string& title, std::function<void()> onClose,
                         Gtk::Label** titleLabel = nullptr, Gtk::Button** closeButton = nullptr);

// The style sheet of every settings screen, in design units at the card scale.
std::string settingsCss(const toolkit::Scale& s);

// Shows a flow's notice with the shared dialog of its kind and its catalog text.
toolkit::Future<void> showSettingsNotice(Gtk::Widget& context, const orvik_i18n::AppLocalizations& l10n,
                                         SettingsNotice notice, const std::string& detail);

void setLabelText(Gtk::Label& label, const std::string& text);
// The widget of that name at or below root, or nullptr.
Gtk::Widget* find(Gtk::Widget& root, const std::string& name);
void setButtonLabel(Gtk::Button& button, const std::string& text);

}  // namespace orvik
