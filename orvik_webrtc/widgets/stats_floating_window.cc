/*
 * Draws a floating panel of stream statistics over the remote picture and keeps it current. build
 * creates the panel hidden and subscribes to the state's _statsNotifier; rebuild shows or hides it
 * from the state's flags, and both a notification and rebuild end in _redraw, which replaces the
 * body with a spinner or with the rows from statRows. The buttons and Escape just call the state,
 * so visibility changes come back through rebuild. _panel is null before build and after the
 * widget is destroyed, and the methods that redraw check it first.
 */
#include "orvik_webrtc/widgets/stats_floating_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <orvik_i18n/l10n/app_localizations.h>

#include "orvik/utils/dialog_utils.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/widgets/cached_drawing.h"
#include "orvik_webrtc/widgets/stats_rows.h"

namespace orvik_webrtc {

namespace {

constexpr const char* kCss = R"(
.orvik-stats-window { background-color: rgba(28,28,32,0.96); border-radius: 12px;
  box-shadow: 0 4px 16px rgba(0,0,0,0.5); }
.orvik-stats-window label { color: #ffffff; font-size: 13px; }
.orvik-stats-window label.orvik-stats-title { font-weight: bold; font-size: 14px; }
.orvik-stats-window label.orvik-stats-label { color: rgba(255,255,255,0.7); }
.orvik-stats-window label.orvik-stats-value { font-weight: 500; }
.orvik-stats-window button { background-image: none; background-color: transparent; border-color: transparent;
  color: #ffffff; padding: 2px; min-width: 24px; min-height: 24px; }
.orvik-stats-window button:hover, .orvik-stats-window button:focus { background-color: rgba(255,255,255,0.15); }
.orvik-stats-window separator { background-color: rgba(255,255,255,0.2); min-height: 1px; }
)";

// No default case, so a compiler can warn when a new StatLabel lacks a text; the empty string
// after the switch serves values outside the enumeration.
std::string labelText(orvik_i18n::AppLocalizations& l, StatLabel label) {
  switch (label) {
    case StatLabel::videoBitrate: return l.videoBitrate();
    case StatLabel::audioBitrate: return l.audioBitrate();
    case StatLabel::encoder: return l.videoCodec();
    case StatLabel::decoder: return l.decoderInfo();
    case StatLabel::frameRate: return l.frameRate();
    case StatLabel::cpuMemory: return l.cpuMemory();
    case StatLabel::networkLatency: return l.networkLatency();
  }
  return {};
}

// The button is managed: the container it is packed into takes over its lifetime.
Gtk::Button* iconButton(const char* name, const char* icon) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  b->set_relief(Gtk::RELIEF_NONE);
  b->add(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU));
  return b;
}

}  // namespace

StatsFloatingWindow::StatsFloatingWindow(ReruvozovidRemotePageContentState& state,
                                         Glib::RefPtr<Gio::SimpleActionGroup> actions)
    : SessionOverlay(state, std::move(actions)) {}

StatsFloatingWindow::~StatsFloatingWindow() {
  // The subscription goes first, so that a notification raised while the refresh stops cannot
  // reach an object being destroyed.
  _statsWatch.cancel();
  // The refresh belongs to the open window: it does not outlive it.
  _state._stopStatsAutoRefresh();
  // The style sheet was added to the whole screen and would outlast this object there. _css is
  // null when build never ran.
  if (_css) Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), _css);
}

Gtk::Widget* StatsFloatingWindow::build() {
  _css = Gtk::CssProvider::create();
  _css->load_from_data(kCss);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), _css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // An event box that takes the pointer, so clicks on it never reach the desktop.
  _panel = Gtk::make_managed<Gtk::EventBox>();
  // Over the picture: drawn from a copy between refreshes, not label by
  // label with every video frame.
  drawFromCache(*_panel);
  _panel->set_name("stats-window");
  _panel->set_halign(Gtk::ALIGN_END);
  _panel->set_valign(Gtk::ALIGN_START);
  _panel->set_margin_top(80);
  _panel->set_margin_end(20);
  _panel->set_size_request(280, -1);
  _panel->get_style_context()->add_class("orvik-stats-window");
  // Returning true ends the handling of the event, which would otherwise move on to the parent
  // widgets.
  _panel->signal_button_press_event().connect([](GdkEventButton*) { return true; });
  _panel->signal_button_release_event().connect([](GdkEventButton*) { return true; });
  // Key events travel up from the focused widget, so Escape closes the panel while the focus is
  // inside it. Other keys return false and travel on.
  _panel->signal_key_press_event().connect([this](GdkEventKey* e) {
    if (e->keyval != GDK_KEY_Escape) return false;
    _state._onStatsCloseClicked();
    return true;
  });

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  column->set_border_width(12);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  header->pack_start(*Gtk::make_managed<Gtk::Image>("utilities-system-monitor-symbolic", Gtk::ICON_SIZE_MENU),
                     Gtk::PACK_SHRINK);
  _title = Gtk::make_managed<Gtk::Label>();
  _title->set_name("stats-title");
  _title->get_style_context()->add_class("orvik-stats-title");
  header->pack_start(*_title, Gtk::PACK_SHRINK);
  _close = iconButton("stats-close", "window-close-symbolic");
  _refresh = iconButton("stats-refresh", "view-refresh-symbolic");
  header->pack_end(*_close, Gtk::PACK_SHRINK);
  header->pack_end(*_refresh, Gtk::PACK_SHRINK);
  _refresh->signal_clicked().connect([this] { _state._onStatsRefreshClicked(); });
  _close->signal_clicked().connect([this] { _state._onStatsCloseClicked(); });
  column->pack_start(*header, Gtk::PACK_SHRINK);
  column->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL), Gtk::PACK_SHRINK);
  _body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  _body->set_name("stats-body");
  column->pack_start(*_body, Gtk::PACK_SHRINK);
  _panel->add(*column);
  // The order matters: the contents are shown first, as rebuild later makes just the panel itself
  // visible. The no-show-all flag then keeps a show_all on a parent from revealing the panel
  // before rebuild decides.
  column->show_all();
  _panel->set_no_show_all(true);
  _panel->hide();

  _statsWatch = _state._statsNotifier.addListener([this] { _redraw(); });
  // The panel can go with the page's tree before the overlay object does.
  g_signal_connect(_panel->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<StatsFloatingWindow*>(self);
                     // After this, notifications no longer arrive, and the null _panel turns later
                     // calls of _redraw and rebuild into no-ops instead of touching freed widgets.
                     me->_statsWatch.cancel();
                     me->_panel = nullptr;
                   }),
                   this);
  return _panel;
}

Gtk::Widget* StatsFloatingWindow::_buildStatItem(const std::string& icon, const std::string& colour,
                                                 const std::string& label, const std::string& value) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* image = Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU);
  // The colour differs from row to row, so each icon gets a provider of its own, one priority step
  // above the panel's sheet so that it wins over it.
  auto css = Gtk::CssProvider::create();
  css->load_from_data("image { color: " + colour + "; }");
  image->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  row->pack_start(*image, Gtk::PACK_SHRINK);
  auto* name = Gtk::make_managed<Gtk::Label>(label);
  name->get_style_context()->add_class("orvik-stats-label");
  name->set_xalign(0);
  // The name takes the spare width and is shortened when space runs out, which leaves the value
  // whole.
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  auto* text = Gtk::make_managed<Gtk::Label>(value);
  text->get_style_context()->add_class("orvik-stats-value");
  // Figures read left to right in every language ("12.3% / 45.6%").
  text->set_direction(Gtk::TEXT_DIR_LTR);
  row->pack_end(*text, Gtk::PACK_SHRINK);
  return row;
}

void StatsFloatingWindow::_redraw() {
  // A hidden panel skips the work; rebuild redraws when it appears, so no stale figures are shown.
  if (!_panel || !_panel->get_visible()) return;
  auto l10n = orvik::DialogUtils::catalogOf(*_panel);
  // Without a catalogue the previous contents stay as they are, because nothing has been removed
  // yet.
  if (!l10n) return;
  _title->set_text(l10n->statisticsInfo());
  _refresh->set_tooltip_text(l10n->refresh());
  _close->set_tooltip_text(l10n->close());
  // get_children returns its own list, so deleting a child, which also takes it out of the box,
  // does not disturb the loop.
  for (auto* child : _body->get_children()) delete child;
  const auto& stats = _state._statsNotifier.value();
  // No snapshot has arrived yet: a spinner stands in until the next notification brings one.
  if (!stats) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_name("stats-progress");
    spinner->set_size_request(24, 24);
    spinner->start();
    _body->pack_start(*spinner, Gtk::PACK_SHRINK, 12);
  } else {
    int i = 0;
    for (const auto& row : statRows(*stats)) {
      auto* item = _buildStatItem(row.icon, row.colour, labelText(*l10n, row.label), row.value);
      // Names follow the position, from stats-row-0 for the first row.
      item->set_name("stats-row-" + std::to_string(i++));
      _body->pack_start(*item, Gtk::PACK_SHRINK);
    }
  }
  // New GTK 3 widgets start hidden, so the fresh children need showing after each redraw.
  _body->show_all();
}

void StatsFloatingWindow::rebuild() {
  if (!_panel) return;
  bool present = _state._showStats && _state._isFullyReady;
  // Visibility is unchanged: a visible panel is still redrawn, which also picks up changed texts,
  // and a hidden one is left alone.
  if (present == _panel->get_visible()) {
    if (present) _redraw();
    return;
  }
  // Visibility must come before the redraw, since _redraw returns at once for a hidden panel.
  _panel->set_visible(present);
  if (present) _redraw();
}

}  // namespace orvik_webrtc
