/*
 * Builds the frame of a reading dialog: a centred panel with a title bar, an optional close button
 * and a scrolling area for content the caller supplies. The constructor sets up the style, name
 * and margins from the stored parameters, and buildFrame then fills the empty box. One prefix
 * links the widget names and style classes to the sheet installed for them. The size overrides
 * answer from the parameters, so the panel's natural size stays the same whatever it holds.
 */
#include "orvik/components/reading_panel.h"

#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/text_script.h>

#include <algorithm>
#include <set>

#include "orvik/components/accent_marker.h"
#include "orvik/services/sdk_log_service.h"

namespace orvik {
namespace {

// Logical pixels, not design units: the same size on every screen. One sheet
// for each prefix, made the first time a panel of it is shown.
void installFrameStyle(const std::string& prefix) {
  static std::set<std::string> installed;
  if (installed.count(prefix)) return;
  // Without a screen the prefix is not recorded, so a later panel tries again. Once recorded it is
  // never retried, even if the sheet fails to parse; that error is logged once.
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  installed.insert(prefix);
  // A prefix "notes" gives ".orvik-notes" here and ".orvik-notes-titlebar" below, which must match
  // the classes added in the constructor and buildFrame.
  const std::string p = ".orvik-" + prefix;
  std::string css;
  css += p + " { background-color: #ffffff; border-radius: 8px; box-shadow: 0 6px 28px rgba(0,0,0,0.30); }\n";
  css += p + "-titlebar { min-height: 40px; padding: 0 6px 0 16px; border-bottom: 1px solid #e6e8ec; }\n";
  css += p + "-caption { font-size: 16px; font-weight: 600; color: #1f1f1f; }\n";
  css += p + " button" + p + "-close { min-width: 30px; min-height: 30px; padding: 0; border-radius: 15px; "
         "background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; "
         "text-shadow: none; }\n";
  css += p + " button" + p + "-close label { font-size: 22px; color: #757575; }\n";
  css += p + " scrolledwindow, " + p + " scrolledwindow viewport { background-color: transparent; border: none; }\n";
  auto provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(toolkit::withRightToLeftRules(css));
  } catch (const Glib::Error& e) {
    LogService::instance().error(LogCategory::system, "Reading dialog style rejected", std::string(e.what()));
  }
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

// The argument is moved from, so the body reads only _params. GTK adds margins outside the
// requested size: a width of 600 with a sideGap of 20 asks the window for 640.
ReadingPanel::ReadingPanel(Params params) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _params(std::move(params)) {
  installFrameStyle(_params.prefix);
  set_name(_params.prefix + "-dialog");
  get_style_context()->add_class("orvik-" + _params.prefix);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  set_margin_start(_params.sideGap);
  set_margin_end(_params.sideGap);
  set_margin_top(_params.endGap);
  set_margin_bottom(_params.endGap);
}

// Call once for each panel, since every call packs another title bar and scroller. The returned
// scroller belongs to the panel. An empty onClose leaves out the button and registers no cancel
// control.
Gtk::ScrolledWindow& ReadingPanel::buildFrame(const std::string& captionText, std::function<void()> onClose,
                                              Gtk::Widget& content) {
  const std::string& prefix = _params.prefix;
  auto* titleBar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  titleBar->set_name(prefix + "-titlebar");
  titleBar->get_style_context()->add_class("orvik-" + prefix + "-titlebar");
  auto* marker = Gtk::make_managed<AccentMarker>();
  marker->get_style_context()->add_class("orvik-" + prefix + "-marker");
  marker->set_size_request(4, 18);
  marker->set_margin_end(10);
  marker->set_valign(Gtk::ALIGN_CENTER);
  titleBar->pack_start(*marker, false, false);
  auto* caption = Gtk::make_managed<Gtk::Label>(captionText);
  caption->set_name(prefix + "-caption");
  caption->get_style_context()->add_class("orvik-" + prefix + "-caption");
  caption->set_xalign(0);
  caption->set_ellipsize(Pango::ELLIPSIZE_END);
  titleBar->pack_start(*caption, true, true);
  if (onClose) {
    auto* close = Gtk::make_managed<Gtk::Button>("×");
    close->set_name(prefix + "-close");
    close->get_style_context()->add_class("orvik-" + prefix + "-close");
    close->set_valign(Gtk::ALIGN_CENTER);
    close->signal_clicked().connect(std::move(onClose));
    toolkit::setCancelControl(*close);
    titleBar->pack_end(*close, false, false);
  }
  pack_start(*titleBar, false, false);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_name(prefix + "-scroller");
  // Content scrolls only vertically, so its minimum width counts towards the panel's and is capped
  // in get_preferred_width_vfunc.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_vexpand(true);
  scroller->add(content);
  pack_start(*scroller, true, true);
  return *scroller;
}

// Width and height are negotiated independently, so wrapping text cannot change the panel's
// height.
Gtk::SizeRequestMode ReadingPanel::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_CONSTANT_SIZE; }

// Asks for the full panel and takes less when the window has less: the
// content scrolls, so little is needed at the least.
void ReadingPanel::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int childMin = 0, childNat = 0;
  Gtk::Box::get_preferred_width_vfunc(childMin, childNat);
  // With a minimumWidth of 320, a child minimum of 700 gives 320 and one of 200 stays 200. GTK
  // expects natural to be no less than minimum, so width should be at least minimumWidth.
  minimum = std::min(childMin, _params.minimumWidth);
  natural = _params.width;
}

void ReadingPanel::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int childMin = 0, childNat = 0;
  Gtk::Box::get_preferred_height_vfunc(childMin, childNat);
  // The same cap applies here, so height should be at least 160.
  minimum = std::min(childMin, 160);
  natural = _params.height;
}

void ReadingPanel::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

void ReadingPanel::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

}  // namespace orvik
