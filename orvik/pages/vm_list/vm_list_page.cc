/*
 * Builds the desktop list screen once and then only refreshes it from VmListPageState. The state
 * is made when the page first lands in a window; each change it announces runs rebuild(), which
 * updates texts, cards, pager and the busy overlay. Taps, stars, menu choices and pager dots
 * travel the other way, into the state. The state is handed the page itself, whose methods show
 * messages, ask questions and open other screens, so it has to end before the widgets do.
 */
#include "orvik/pages/vm_list/vm_list_page.h"

#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>
#include <orvik_sdk/api/system.h>
#include <toolkit/main_loop.h>
#include <toolkit/provider.h>
#include <toolkit/router.h>
#include <toolkit/focus.h>
#include <toolkit/theme.h>
#include <toolkit/window_surface.h>

#include <algorithm>
#include <cmath>

#include "orvik/components/app_footer.h"
#include "orvik/components/auth_retry_dialog.h"
#include "orvik/components/loading_widget.h"
#include "orvik/pages/profile_page.h"
#include "orvik/pages/snapshot_page.h"
#include "orvik/pages/vm_list/pager_dots.h"
#include "orvik/pages/vm_list/vm_card_menus.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/assets_manager.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik/utils/embedded_assets.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

LogService& log() { return LogService::instance(); }

constexpr std::uint32_t kAmber = 0xFFFFB300;
constexpr std::uint32_t kStarGrey = 0xFFB0B5BD;
constexpr std::uint32_t kDark = 0xFF2B2F36;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// Splits 0xAARRGGBB into cairo's channels from 0 to 1: 0xFFFFB300 gives alpha 1, red 1, green 179
// / 255 (about 0.70) and blue 0.
void setColour(const Cairo::RefPtr<Cairo::Context>& cr, std::uint32_t argb) {
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                      ((argb >> 24) & 0xFF) / 255.0);
}

}  // namespace

// The screen's own line icons, on the 24-unit grid, sized by a size request.
class ListIcon : public Gtk::DrawingArea {
 public:
  enum class Shape { star, starOutline, person, power, lock, restart };
  ListIcon(Shape shape, std::uint32_t argb, int side) : _shape(shape), _color(argb) {
    // Without a window of its own the icon draws on its parent's, and clicks on it reach the
    // button around it.
    set_has_window(false);
    set_size_request(side, side);
  }
  Shape shape() const { return _shape; }
  void set(Shape shape, std::uint32_t argb) {
    // The same shape and colour again cost no redraw, so fillCard() can call this for every card
    // it fills.
    if (shape == _shape && argb == _color) return;
    _shape = shape;
    _color = argb;
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double side = std::min(get_allocated_width(), get_allocated_height());
    if (side <= 0) return true;
    // The drawing is centred in the allocation and then scaled, so the coordinates and the line
    // width below are grid units: at 48 pixels the width of 2 comes out as 4.
    cr->translate((get_allocated_width() - side) / 2, (get_allocated_height() - side) / 2);
    cr->scale(side / 24.0, side / 24.0);
    setColour(cr, _color);
    cr->set_line_width(2);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    switch (_shape) {
      case Shape::star:
      case Shape::starOutline: {
        // Ten points, 36 degrees apart, alternate between the tips at radius 9.5 and the notches
        // at 4.2. The first tip points straight up, at (12, 3.1).
        for (int i = 0; i < 10; ++i) {
          double r = i % 2 ? 4.2 : 9.5;
          double a = -M_PI / 2 + i * M_PI / 5;
          double x = 12 + r * std::cos(a), y = 12.6 + r * std::sin(a);
          if (i == 0)
            cr->move_to(x, y);
          else
            cr->line_to(x, y);
        }
        cr->close_path();
        if (_shape == Shape::star)
          cr->fill();
        else
          cr->stroke();
        break;
      }
      case Shape::person:
        cr->arc(12, 8, 4, 0, 2 * M_PI);
        cr->stroke();
        cr->move_to(4.5, 20.5);
        cr->curve_to(5.5, 15.5, 18.5, 15.5, 19.5, 20.5);
        cr->stroke();
        break;
      case Shape::power:
        // The circle stays open for 0.75 radians on either side of the top, where the upright
        // stroke passes through.
        cr->arc(12, 13, 7.5, -M_PI / 2 + 0.75, 3 * M_PI / 2 - 0.75);
        cr->stroke();
        cr->move_to(12, 3.5);
        cr->line_to(12, 12);
        cr->stroke();
        break;
      case Shape::lock:
        cr->move_to(8, 10.5);
        cr->line_to(8, 7.5);
        // The arc begins at (8, 7.5), where the line before it ended, and runs over the top to
        // (16, 7.5), so the shackle is one unbroken path.
        cr->arc(12, 7.5, 4, M_PI, 2 * M_PI);
        cr->line_to(16, 10.5);
        cr->stroke();
        cr->rectangle(5, 10.5, 14, 10);
        cr->stroke();
        break;
      case Shape::restart:
        // The arc covers 306 degrees and leaves its gap at the top; the bent line near its
        // starting point forms the arrow head.
        cr->arc(12, 12, 7.5, -0.3 * M_PI, 1.4 * M_PI);
        cr->stroke();
        cr->move_to(17.5, 3.5);
        cr->line_to(18.4, 7.6);
        cr->line_to(14.3, 8.2);
        cr->stroke();
        break;
    }
    return true;
  }

 private:
  Shape _shape;
  std::uint32_t _color;
};

namespace {

// The OS picture in grey scale, for a desktop that is not running.
Glib::RefPtr<Gdk::Pixbuf> greyed(const Glib::RefPtr<Gdk::Pixbuf>& source) {
  // Pixbufs are shared by reference, so the pixels are changed in a copy; otherwise every holder
  // of the source would see it turn grey.
  auto copy = source->copy();
  if (!copy->get_has_alpha() && copy->get_n_channels() < 3) return copy;
  const int n = copy->get_n_channels(), stride = copy->get_rowstride();
  guint8* pixels = copy->get_pixels();
  for (int y = 0; y < copy->get_height(); ++y)
    for (int x = 0; x < copy->get_width(); ++x) {
      // Rows are found through the row stride, which can be larger than width times channels.
      guint8* p = pixels + y * stride + x * n;
      // The weights add up to 1, so white stays 255, while pure red (255, 0, 0) becomes 54 in all
      // three channels. An alpha channel is left as it is.
      double l = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      p[0] = p[1] = p[2] = static_cast<guint8>(std::clamp(std::lround(l), 0L, 255L));
    }
  return copy;
}

// Writes the style sheet for one scale. Sizes that follow the screen go through px(), which raises
// negative values to 0; the menu rules near the end use fixed pixels.
std::string listCss(const toolkit::Scale& s) {
  auto px = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fpx", std::max(0.0, v));
    return std::string(buf);
  };
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-vm-topbar { padding: " + px(s.h(16)) + " " + px(s.w(24)) + "; }\n";
  css += ".orvik-vm-topbar button { background-image: none; background-color: rgba(255,255,255,0.12); border: 1px solid "
         "rgba(255,255,255,0.25); box-shadow: none; text-shadow: none; border-radius: " +
         px(s.h(20)) + "; padding: " + px(s.h(6)) + " " + px(s.w(14)) + "; }\n";
  css += ".orvik-vm-topbar button:focus, .orvik-vm-topbar button:hover { background-color: rgba(255,255,255,0.24); }\n";
  css += ".orvik-vm-topbar label { color: #ffffff; font-size: " + px(s.sp(16)) + "; }\n";
  css += "button.orvik-vm-refresh { background-image: none; background-color: rgba(255,255,255,0.14); border: 1px solid "
         "rgba(255,255,255,0.3); box-shadow: none; text-shadow: none; border-radius: " +
         px(s.h(8)) + "; padding: " + px(s.h(6)) + " " + px(s.w(16)) + "; }\n";
  css += "button.orvik-vm-refresh:focus, button.orvik-vm-refresh:hover { background-color: rgba(255,255,255,0.26); }\n";
  css += "button.orvik-vm-refresh label { color: #ffffff; font-size: " + px(s.sp(15)) + "; }\n";
  css += ".orvik-vm-novm { color: #ffffff; font-size: " + px(s.sp(18)) + "; }\n";
  css += ".orvik-vm-card { background-color: #ffffff; border-radius: " + px(s.h(14)) +
         "; box-shadow: 0 2px 12px rgba(0,0,0,0.25); }\n";
  css += ".orvik-vm-card button { background-image: none; box-shadow: none; text-shadow: none; }\n";
  // The added class makes these rules more specific than the general button rules, so the tap area
  // and the star stay transparent on the card.
  css += ".orvik-vm-card button.orvik-vm-tap, .orvik-vm-card button.orvik-vm-star { background-color: transparent; "
         "border-color: transparent; padding: 0; }\n";
  css += ".orvik-vm-card button.orvik-vm-tap:focus, .orvik-vm-card button.orvik-vm-star:focus { border-color: " +
         accent + "; }\n";
  css += ".orvik-vm-card button.orvik-vm-tap:hover { background-color: rgba(52,104,239,0.06); }\n";
  css += ".orvik-vm-name { color: #1f1f1f; font-weight: 700; font-size: " + px(s.sp(16)) + "; }\n";
  css += ".orvik-vm-pool { color: #8a8f98; font-size: " + px(s.sp(12)) + "; }\n";
  css += ".orvik-vm-bar { padding: 0 " + px(s.w(10)) + " " + px(s.h(10)) + "; }\n";
  css += ".orvik-vm-bar button { border-radius: " + px(s.h(6)) + "; padding: " + px(s.h(2)) + " " + px(s.w(4)) +
         "; min-height: " + px(s.h(28)) + "; background-color: #f1f4f9; border: 1px solid #dde3ec; }\n";
  css += ".orvik-vm-bar button:focus { border-color: " + accent + "; }\n";
  css += ".orvik-vm-bar button label { color: #2b2f36; font-size: " + px(s.sp(12)) + "; }\n";
  // One class more than the plain bar button rule lets this colour win over the pale background
  // above.
  css += ".orvik-vm-bar button.orvik-vm-snapshot { background-color: " + accent + "; border-color: " + accent +
         "; }\n";
  css += ".orvik-vm-bar button.orvik-vm-snapshot label { color: #ffffff; }\n";
  css += "button.orvik-vm-dot { min-width: " + px(s.h(12)) + "; min-height: " + px(s.h(12)) +
         "; padding: 0; margin: 0 " + px(s.w(4)) + "; border-radius: 50%; border: none; background-image: none; "
         "box-shadow: none; background-color: rgba(255,255,255,0.4); }\n";
  css += "button.orvik-vm-dot.orvik-vm-dot-current { background-color: #ffffff; }\n";
  css += "button.orvik-vm-dot:focus { box-shadow: 0 0 0 2px " + accent + "; }\n";
  css += "menu.orvik-vm-menu { border-radius: 8px; padding: 4px 0; }\n";
  css += "menu.orvik-vm-menu menuitem { min-height: 36px; padding: 0 14px; }\n";
  css += "menu.orvik-vm-menu menuitem label { font-size: 14px; color: #2b2f36; }\n";
  css += "menu.orvik-vm-menu menuitem.orvik-vm-danger label { color: #e53935; }\n";
  css += ".orvik-vm-spinner { min-width: " + px(s.h(48)) + "; min-height: " + px(s.h(48)) + "; }\n";
  return css;
}

// Searches depth first and returns the first match, or nullptr. Looking up by name instead of
// keeping a pointer matters because fillCard() gives a desktop's names to whichever card shows it
// now.
Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* found = findNamed(*child, name)) return found;
  return nullptr;
}

// A label given its own text again still lays the window out anew: a
// reload that changes nothing must not cost a frame.
void setText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
}

Gtk::Label* oneLine(const std::string& text, const char* cssClass) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->get_style_context()->add_class(cssClass);
  l->set_ellipsize(Pango::ELLIPSIZE_END);
  // Capped at one character, the label's natural width cannot widen the card; expanding then gives
  // it the room the card has, and longer text is cut with an ellipsis.
  l->set_max_width_chars(1);
  l->set_hexpand(true);
  return l;
}

std::string displayName(const std::string& raw) {
  try {
    return orvik_sdk::systemDecodeVmName(raw);
  } catch (...) {
    // A name that cannot be decoded is shown as it came, so one odd name does not stop the card
    // from being filled.
    return raw;
  }
}

bool thinMode() {
  try {
    return ConfigService::instance().thinMode();
  } catch (...) {
    // Settings that cannot be read count as off, which keeps the local power button hidden.
    return false;
  }
}

bool macMode() {
  try {
    return ConfigService::instance().macModeEnabled();
  } catch (...) {
    // Counts as off when the settings cannot be read, so the user menu then still offers the
    // password change.
    return false;
  }
}

// A button holding a label and a drop-down mark.
Gtk::Button* dropButton(const std::string& label, const std::string& name, int markSide, std::uint32_t colour,
                        Gtk::Widget* icon = nullptr, Gtk::Label** labelOut = nullptr) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  row->set_spacing(std::max(2, markSide / 3));
  row->set_halign(Gtk::ALIGN_CENTER);
  if (icon) row->pack_start(*icon, false, false);
  // An empty text leaves out the label and does not touch labelOut. Callers that set the text
  // later therefore pass a single blank, which makes the label exist.
  if (!label.empty()) {
    auto* l = Gtk::make_managed<Gtk::Label>(label);
    l->set_name(name + "-label");
    l->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*l, false, false);
    if (labelOut) *labelOut = l;
  }
  auto* mark = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::chevronDown, colour);
  mark->set_size_request(markSide, markSide);
  mark->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*mark, false, false);
  b->add(*row);
  return b;
}

}  // namespace

VmListPage::VmListPage(std::shared_ptr<AuthProvider> auth) : _auth(std::move(auth)) {
  set_name("vm-list-page");
  _scale = toolkit::Scale::current();
  _style = std::make_unique<toolkit::ScaledStyleSheet>(_scale, listCss);
  build();
  // The state starts its loads once the screen has its surroundings (the
  // sign-in state and the catalog); see on_hierarchy_changed.
}

VmListPage::~VmListPage() {
  // The subscription goes first, so that nothing the state announces while it ends can run
  // rebuild().
  _stateSub = {};
  // The state's flows end before the widgets they would touch.
  _state.reset();
  // An attached menu is tied to a button of this page; the tie is cut while both still exist.
  for (auto& m : _menus)
    if (m->get_attach_widget()) m->detach();
}

// Looks the catalog up afresh on each call, so a replaced one is noticed, and falls back on the
// last one found. DialogUtils is asked only when none has been found so far.
std::shared_ptr<orvik_i18n::AppLocalizations> VmListPage::l10n() {
  if (auto found = orvik_i18n::AppLocalizations::of(*this)) _l10n = found;
  if (!_l10n) _l10n = DialogUtils::catalogOf(*this);
  return _l10n;
}

toolkit::Future<void> VmListPage::showSuccess(const std::string& message) {
  return DialogUtils::showSuccess(*this, message);
}
toolkit::Future<void> VmListPage::showError(const std::string& message, const std::optional<std::string>& title) {
  return DialogUtils::showError(*this, message, title);
}
toolkit::Future<bool> VmListPage::confirm(const std::string& message, const std::string& title) {
  return DialogUtils::showConfirm(*this, message, title);
}
toolkit::Future<std::optional<Credentials>> VmListPage::askCredentials(const VmModel& vm,
                                                                       const std::string& username) {
  return AuthRetryDialog::show(*this, vm, username);
}
void VmListPage::showLoginPage() {
  // With no router above the page the call does nothing.
  if (auto* router = toolkit::Router::of(*this)) router->go("/");
}
void VmListPage::openChangePassword() { (void)ProfilePage::show(*this); }
void VmListPage::openSnapshots(const VmModel& vm) { (void)SnapshotPage::show(*this, vm); }

void VmListPage::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Overlay::on_hierarchy_changed(previous);
  // The rest runs only once, since a page that is moved later keeps its state. For a loose widget
  // tree get_toplevel() returns its topmost widget, which need not be a window, hence the second
  // test.
  if (_state || !get_toplevel() || !get_toplevel()->get_is_toplevel()) return;
  // The constructor could only take the current scale. If the surroundings provide another one,
  // the style sheet has to be made again for it, before the first cards are built.
  if (auto s = toolkit::Scale::of(*this); s && s != _scale) {
    _scale = s;
    _style = std::make_unique<toolkit::ScaledStyleSheet>(_scale, listCss);
  }
  if (!_auth) _auth = toolkit::Provider::maybeOf<AuthProvider>(*this);
  _state = std::make_unique<VmListPageState>(*this, _auth, false);
  // The listener is in place before _loadUsername() and start(), so no change they announce is
  // lost. The rebuild() at the end shows what the state holds by then.
  _stateSub = _state->addListener([this] { rebuild(); });
  // Cards are sized for the screen: a new size redraws them, after the
  // layout that brought it.
  _scaleSub = _scale->addListener([this] {
    toolkit::postToMain([token = token(), this] {
      // The page may be gone by the time the main loop runs this; the token tells, and it is
      // tested before the page is touched.
      if (token.alive()) rebuild();
    });
  });
  _state->_loadUsername();
  _state->start();
  rebuild();
}

bool VmListPage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The background is painted first, because the base class then draws the children over it.
  _background.paint(*this, cr);
  return Gtk::Overlay::on_draw(cr);
}

void VmListPage::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Overlay::on_size_allocate(allocation);
  // Runs at each allocation, so a resized window reaches the state without a listener: a page 1280
  // wide passes on 1180. Before the state exists the width is simply skipped.
  if (_state) _state->setGridWidth(allocation.get_width() - 100);
}

// Runs once, from the constructor. Texts from the catalog start empty and there are no cards yet;
// rebuild() supplies both when the state exists.
void VmListPage::build() {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  add(*page);

  _topBar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  _topBar->get_style_context()->add_class("orvik-vm-topbar");
  _topBar->set_halign(Gtk::ALIGN_END);
  _topBar->set_spacing(static_cast<int>(std::lround(_scale->w(12))));
  const int iconSide = std::max(12, static_cast<int>(std::lround(_scale->h(20))));
  _localPowerButton =
      dropButton("", "vm-list-local-power", iconSide * 2 / 3, kWhite,
                 Gtk::make_managed<ListIcon>(ListIcon::Shape::power, kWhite, iconSide));
  // A widget marked no-show-all ignores show_all(), its children included. They are shown here by
  // hand, so that later set_visible() alone decides whether the button appears.
  _localPowerButton->show_all_children();
  _localPowerButton->set_no_show_all(true);
  _localPowerButton->signal_clicked().connect([this] { showLocalPowerMenu(); });
  _topBar->pack_start(*_localPowerButton, false, false);
  _userButton = dropButton(" ", "vm-list-user", iconSide * 2 / 3, kWhite,
                           Gtk::make_managed<ListIcon>(ListIcon::Shape::person, kWhite, iconSide), &_userLabel);
  _userButton->signal_clicked().connect([this] { showUserMenu(); });
  _topBar->pack_start(*_userButton, false, false);
  page->pack_start(*_topBar, false, false);

  _column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  _column->set_halign(Gtk::ALIGN_CENTER);
  _column->set_valign(Gtk::ALIGN_CENTER);
  _column->set_vexpand(true);
  _column->set_spacing(20);
  _refreshButton = Gtk::make_managed<Gtk::Button>();
  _refreshButton->set_name("vm-list-refresh");
  _refreshButton->get_style_context()->add_class("orvik-vm-refresh");
  _refreshButton->set_halign(Gtk::ALIGN_START);
  {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    row->set_spacing(6);
    auto* icon = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::refresh, kWhite);
    icon->set_size_request(iconSide, iconSide);
    row->pack_start(*icon, false, false);
    _refreshLabel = Gtk::make_managed<Gtk::Label>("");
    row->pack_start(*_refreshLabel, false, false);
    _refreshButton->add(*row);
  }
  _refreshButton->signal_clicked().connect([this] {
    // Clicks during other work are ignored. The load is detached, so it runs on after this handler
    // has returned.
    if (_state && !_state->busy()) _state->_loadVmList().detach();
  });
  _column->pack_start(*_refreshButton, false, false);

  _gridArea = Gtk::make_managed<Gtk::Stack>();
  _gridArea->set_name("vm-list-grid-area");
  // The stack asks for the height of the child on view, not of the tallest of the three. Their
  // names, loading, grid and empty, are the ones rebuild() switches between.
  _gridArea->set_homogeneous(false);
  auto* spinnerBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  spinnerBox->set_size_request(-1, static_cast<int>(std::lround(_scale->h(200))));
  auto* spinner = Gtk::make_managed<BusyCircle>(kWhite);
  spinner->set_name("vm-list-spinner");
  spinner->get_style_context()->add_class("orvik-vm-spinner");
  spinner->set_halign(Gtk::ALIGN_CENTER);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  spinnerBox->pack_start(*spinner, true, true);
  _gridArea->add(*spinnerBox, "loading");
  _grid = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  _grid->set_name("vm-list-grid");
  _grid->set_spacing(20);
  _grid->set_halign(Gtk::ALIGN_CENTER);
  _gridArea->add(*_grid, "grid");
  _noVm = Gtk::make_managed<Gtk::Label>("");
  _noVm->set_name("vm-list-novm");
  _noVm->get_style_context()->add_class("orvik-vm-novm");
  _noVm->set_size_request(-1, static_cast<int>(std::lround(_scale->h(200))));
  _gridArea->add(*_noVm, "empty");
  // The cards never hold the window wider than it is: a narrower window
  // gets fewer cards a page once its width is known.
  auto* gridScroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  gridScroller->set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  // With room to spare the scroller asks for the full natural size of the cards, so they are seen
  // whole; only its minimum width is small.
  gridScroller->set_propagate_natural_width(true);
  gridScroller->set_propagate_natural_height(true);
  gridScroller->set_shadow_type(Gtk::SHADOW_NONE);
  gridScroller->add(*_gridArea);
  // Gtk::ScrolledWindow wraps a child that cannot scroll by itself in a viewport, which has a
  // frame of its own to remove.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(gridScroller->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  _column->pack_start(*gridScroller, false, false);

  _pagerScroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  _pagerScroller->set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  _pagerScroller->set_propagate_natural_width(true);
  _pagerScroller->set_halign(Gtk::ALIGN_CENTER);
  // Keeps the pager hidden through the show_all() below; rebuildPager() shows it once there is
  // more than one page. Its child is shown separately for the same reason as with the local power
  // button.
  _pagerScroller->set_no_show_all(true);
  _pager = Gtk::make_managed<PagerDots>(std::max(6, static_cast<int>(std::lround(_scale->h(12)))));
  _pager->set_name("vm-list-pager");
  _pager->onSelect = [this](int page) {
    if (_state) _state->setPage(page);
  };
  _pagerScroller->add(*_pager);
  _pagerScroller->show_all_children();
  _column->pack_start(*_pagerScroller, false, false);
  page->pack_start(*_column, true, true);
  page->pack_end(*Gtk::make_managed<AppFooter>(), false, false);
  page->show_all();

  _loading = Gtk::make_managed<LoadingWidget>("");
  _loading->set_name("vm-list-loading");
  // The busy overlay is laid over everything else and stays hidden until rebuild() finds the state
  // busy.
  _loading->set_no_show_all(true);
  add_overlay(*_loading);
}

// Brings the screen in line with the state, after each announced change and after a new scale. It
// can run any number of times: texts are compared before they are set, and cards are filled again
// only when needed.
void VmListPage::rebuild() {
  if (!_state) return;
  auto l = l10n();
  setText(*_userLabel, _state->username());
  setText(*_refreshLabel, l->refreshList());
  setText(*_noVm, l->noVm());
  _localPowerButton->set_visible(thinMode());
  // Loading is tested before the empty list, or the notice that there are no desktops would appear
  // while the list is still on its way.
  if (_state->isLoading())
    _gridArea->set_visible_child("loading");
  else if (_state->vms().empty())
    _gridArea->set_visible_child("empty");
  else
    _gridArea->set_visible_child("grid");
  rebuildGrid();
  rebuildPager();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (_state->busy()) {
    _loading->setMessage(_state->loadingMessage());
    // Only the step from idle to busy saves and moves the focus. A further change while busy just
    // updates the message; saving again would replace the remembered name with that of the overlay
    // itself.
    if (!_loading->get_visible()) {
      _loading->show();
      _loading->show_all_children();
      // Keys are taken away from the cards too, as the pointer is; the
      // focus comes back to where it was once the work is done.
      if (window && window->get_focus() && window->get_focus()->is_ancestor(*this))
        _focusBeforeBusy = window->get_focus()->get_name();
      _loading->set_can_focus(true);
      _loading->grab_focus();
    }
  } else if (_loading->get_visible()) {
    _loading->hide();
    if (!_focusBeforeBusy.empty()) {
      // The name is searched for anew, as the cards may have been filled differently meanwhile; if
      // the desktop has left the page, nothing takes the focus. A focus that has since gone to
      // some other widget is left there.
      if (auto* again = findNamed(*this, _focusBeforeBusy); again && again->get_can_focus() &&
                                                              (!window || !window->get_focus() ||
                                                               window->get_focus() == _loading))
        again->grab_focus();
      _focusBeforeBusy.clear();
    }
  }
}

void VmListPage::rebuildGrid() {
  auto vms = _state->_currentPageVms();
  // The card widgets stay, so a page flip builds nothing; a card whose
  // desktop is the same as before is not touched at all, unless what every
  // card depends on changed (page size, scale, the favourite), so a reload
  // that changes one desktop lays out and redraws only its card.
  std::string head = std::to_string(_state->pageSize()) + "|" + std::to_string(_scale->scaleWidth()) + "x" +
                     std::to_string(_scale->scaleHeight()) + "|" + _state->favoriteVmId().value_or("") + "|";
  // The string gathers what all cards depend on, and any difference fills every card again. A new
  // favourite needs this because two cards change, the one losing its star and the one gaining it,
  // though their desktops stay equal.
  const bool all = head != _gridKey;
  _gridKey = head;
  const int w = static_cast<int>(std::lround(_scale->w(300))), h = static_cast<int>(std::lround(_scale->h(200)));
  // Cards are added but never removed. When the page size falls from 4 to 3, the card at index 3
  // is hidden below and serves again once the size rises.
  while (static_cast<int>(_cards.size()) < _state->pageSize()) {
    _cards.push_back(buildCard(_cards.size()));
    _grid->pack_start(*_cards.back()->slot, false, false);
  }
  for (size_t i = 0; i < _cards.size(); ++i) {
    auto& card = *_cards[i];
    card.slot->set_size_request(w, h);
    card.slot->set_visible(static_cast<int>(i) < _state->pageSize());
    if (i < vms.size()) {
      if (all || !card.vm || !(*card.vm == vms[i])) fillCard(card, vms[i]);
      card.slot->set_visible_child(*card.root);
    } else {
      // Slots past the last desktop keep their place: 7 desktops at 3 a page leave one card and
      // two empty slots on page 3. Without a desktop the card's click handlers do nothing, and the
      // next one to arrive is sure to fill it.
      card.vm.reset();
      card.slot->set_visible_child(*card.empty);
    }
  }
}

void VmListPage::rebuildPager() {
  const int pages = _state->_totalPages();
  _pagerScroller->set_visible(pages > 1);
  _pager->setDotSide(std::max(6, static_cast<int>(std::lround(_scale->h(12)))));
  // A single page is passed as 0, so the hidden pager has no dots to draw or to choose.
  _pager->setPages(pages > 1 ? pages : 0, _state->currentPage());
}

std::unique_ptr<VmListPage::Card> VmListPage::buildCard(size_t index) {
  auto card = std::make_unique<Card>();
  // The handlers capture the card and read its desktop only when clicked, so the same widgets
  // serve whichever desktop fillCard() put there last. The pointer stays good when _cards grows,
  // because the vector moves the unique_ptr and not the Card.
  Card* c = card.get();
  card->slot = Gtk::manage(new Gtk::Stack());
  // Both children get the same size, so a slot does not change its measure when it flips between
  // card and empty box.
  card->slot->set_homogeneous(true);
  card->empty = Gtk::make_managed<Gtk::Box>();
  card->empty->set_name("vm-empty-slot");
  card->root = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->root->get_style_context()->add_class("orvik-vm-card");

  auto* starRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  card->star = Gtk::make_managed<Gtk::Button>();
  card->star->get_style_context()->add_class("orvik-vm-star");
  const int starSide = std::max(12, static_cast<int>(std::lround(_scale->h(22))));
  card->starIcon = Gtk::make_managed<ListIcon>(ListIcon::Shape::starOutline, kStarGrey, starSide);
  card->star->add(*card->starIcon);
  card->star->signal_clicked().connect([this, c] {
    // A star clicked while the state is busy, or on a card without a desktop, has no effect.
    if (_state && c->vm && !_state->busy()) _state->_toggleFavorite(*c->vm).detach();
  });
  card->star->set_margin_top(static_cast<int>(std::lround(_scale->h(6))));
  card->star->set_margin_end(static_cast<int>(std::lround(_scale->w(6))));
  starRow->pack_end(*card->star, false, false);
  card->root->pack_start(*starRow, false, false);

  card->tap = Gtk::make_managed<Gtk::Button>();
  card->tap->get_style_context()->add_class("orvik-vm-tap");
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  inner->set_valign(Gtk::ALIGN_CENTER);
  card->image = Gtk::make_managed<Gtk::Image>();
  inner->pack_start(*card->image, false, false);
  card->name = oneLine("", "orvik-vm-name");
  inner->pack_start(*card->name, false, false);
  card->pool = oneLine("", "orvik-vm-pool");
  // Left out of the show_all() at the end of this method; fillCard() shows the label only for a
  // desktop that has a pool.
  card->pool->set_no_show_all(true);
  inner->pack_start(*card->pool, false, false);
  card->tap->add(*inner);
  // The first card takes the focus when the screen is shown.
  if (index == 0) toolkit::setDefaultFocus(*card->tap);
  card->tap->signal_clicked().connect([this, c] {
    if (_state && c->vm && !_state->busy()) _state->_handleConnect(*c->vm).detach();
  });
  card->root->pack_start(*card->tap, true, true);

  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  bar->get_style_context()->add_class("orvik-vm-bar");
  bar->set_homogeneous(true);
  bar->set_spacing(6);
  const int mark = std::max(8, static_cast<int>(std::lround(_scale->h(12))));
  // The blank text makes dropButton() create the label that fillCard() writes to through
  // kindLabel.
  card->kind = dropButton(" ", "vm-connect-type", mark, kDark, nullptr, &card->kindLabel);
  card->kind->signal_clicked().connect([this, c] {
    if (c->vm) showConnectionTypeMenu(*c->vm, *c->kind);
  });
  bar->pack_start(*card->kind, true, true);
  card->powerSlot = Gtk::make_managed<Gtk::Stack>();
  card->power = dropButton(" ", "vm-power", mark, kDark, nullptr, &card->powerLabel);
  card->power->signal_clicked().connect([this, c] {
    if (c->vm) showPowerMenu(*c->vm, *c->power);
  });
  card->powerSlot->add(*card->power, "button");
  // The empty box takes the button's place when there is no power menu, so the bar keeps its three
  // equal columns and the other buttons do not shift.
  card->powerSlot->add(*Gtk::make_managed<Gtk::Box>(), "none");
  bar->pack_start(*card->powerSlot, true, true);
  card->snapshotSlot = Gtk::make_managed<Gtk::Stack>();
  card->snapshot = Gtk::make_managed<Gtk::Button>(" ");
  card->snapshot->get_style_context()->add_class("orvik-vm-snapshot");
  card->snapshot->signal_clicked().connect([this, c] {
    if (c->vm) openSnapshots(*c->vm);
  });
  card->snapshotSlot->add(*card->snapshot, "button");
  card->snapshotSlot->add(*Gtk::make_managed<Gtk::Box>(), "none");
  bar->pack_start(*card->snapshotSlot, true, true);
  card->root->pack_end(*bar, false, false);

  card->slot->add(*card->root, "card");
  card->slot->add(*card->empty, "empty");
  // A Gtk::Stack switches only to a child that is itself shown, so everything is shown before
  // rebuildGrid() picks card or empty.
  card->slot->show_all();
  return card;
}

void VmListPage::fillCard(Card& card, const VmModel& vm) {
  auto l = l10n();
  // The remembered desktop is what the click handlers use and what rebuildGrid() compares with
  // next time to leave an unchanged card alone.
  card.vm = vm;
  card.root->set_name("vm-card-" + vm.vmid);
  // With no favourite set, the empty optional equals no id and the star stays an outline.
  const bool favourite = _state->favoriteVmId() == vm.vmid;
  card.star->set_name("vm-star-" + vm.vmid);
  card.starIcon->set(favourite ? ListIcon::Shape::star : ListIcon::Shape::starOutline, favourite ? kAmber : kStarGrey);
  const std::string tip = favourite ? l->cancelFavorite() : l->favoriteAutoStart();
  if (card.star->get_tooltip_text() != tip) card.star->set_tooltip_text(tip);

  card.tap->set_name("vm-tap-" + vm.vmid);
  const int osSide = std::max(16, static_cast<int>(std::lround(_scale->h(52))));
  // Stays null when the picture cannot be had; the card then shows no picture, and the rest of it
  // is filled all the same.
  Glib::RefPtr<Gdk::Pixbuf> os;
  try {
    // Made once per picture, size and shade: a page flip only places them.
    const ImageSource& source = AssetsManager::getOsIcon(vm.ostype.value_or("windows"));
    const bool grey = vm.status != "running";
    // The address of the source stands for the picture, which relies on getOsIcon() returning the
    // same lasting object for the same system. A desktop that stops running moves to the grey
    // entry, and a new scale makes entries of a new size.
    auto key = std::make_tuple(static_cast<const void*>(&source), osSide, grey);
    auto cached = _osIcons.find(key);
    if (cached == _osIcons.end()) {
      auto made = source.scaled(osSide, osSide);
      if (grey) made = greyed(made);
      cached = _osIcons.emplace(key, made).first;
    }
    os = cached->second;
  } catch (...) {
  }
  card.image->set_name("vm-os-" + vm.vmid);
  // Pictures come from the cache, so comparing the pointers is enough to see that the same one is
  // already on view, and the image need not be laid out again.
  if (os != card.shownOs) {
    if (os)
      card.image->set(os);
    else
      card.image->clear();
    card.shownOs = os;
  }
  card.name->set_name("vm-name-" + vm.vmid);
  setText(*card.name, displayName(vm.vmname));
  if (auto pool = vm.pool()) {
    card.pool->set_name("vm-pool-" + vm.vmid);
    setText(*card.pool, "(" + *pool + ")");
    card.pool->show();
  } else {
    card.pool->hide();
  }

  card.kind->set_name("vm-connect-type-" + vm.vmid);
  setText(*card.kindLabel, l->connectionType());
  // A desktop without a vmtype does not equal external and keeps its power button.
  const bool external = vm.vmtype == std::optional<std::string>("external");
  // The name is cleared along with the button, so that findNamed() cannot come upon a hidden
  // button still named after the desktop this card showed before.
  card.power->set_name(external ? "" : "vm-power-" + vm.vmid);
  setText(*card.powerLabel, l->power());
  card.powerSlot->set_visible_child(external ? "none" : "button");
  // An external desktop gets no snapshot button even when it supports rollback.
  const bool snapshots = vm.supportRollback() && !external;
  card.snapshot->set_name(snapshots ? "vm-snapshot-" + vm.vmid : "");
  if (card.snapshot->get_label() != l->snapshot()) card.snapshot->set_label(l->snapshot());
  card.snapshotSlot->set_visible_child(snapshots ? "button" : "none");
  if (snapshots) log().debug(LogCategory::vm, "渲染快照按钮: " + vm.vmname);
}

void VmListPage::popup(Gtk::Menu* menu, Gtk::Widget& anchor) {
  menu->get_style_context()->add_class("orvik-vm-menu");
  menu->show_all();
  // GTK refuses to attach a menu that is already attached, hence the detach first.
  if (menu->get_attach_widget()) menu->detach();
  menu->attach_to_widget(anchor);
  _openMenu = menu;
  menu->signal_deactivate().connect([this, menu] {
    // A newer menu may have taken over by the time this one closes, so the pointer is cleared only
    // if it still means this menu.
    if (_openMenu == menu) _openMenu = nullptr;
  });
  // The menu's upper left corner meets the anchor's lower left one, so it drops down from the
  // button.
  menu->popup_at_widget(&anchor, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  // Keyboard users land on the first entry.
  menu->select_first(false);
  // Old menus go once they can no longer be open.
  if (_menus.size() > 8) {
    auto& old = _menus.front();
    if (old.get() != menu) {
      if (old->get_attach_widget()) old->detach();
      _menus.erase(_menus.begin());
    }
  }
}

namespace {
// Appends one entry and returns it, so that the caller can connect its action; the menu owns the
// item. With an icon the entry gets a row of its own, and danger colours the icon here and the
// text through the style class.
Gtk::MenuItem* menuItem(Gtk::Menu& menu, const std::string& value, const std::string& label, bool danger = false,
                        std::optional<ListIcon::Shape> icon = std::nullopt) {
  Gtk::MenuItem* item;
  if (icon) {
    item = Gtk::make_managed<Gtk::MenuItem>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    row->set_spacing(10);
    row->pack_start(*Gtk::make_managed<ListIcon>(*icon, danger ? 0xFFE53935 : 0xFF5F6570, 18), false, false);
    auto* text = Gtk::make_managed<Gtk::Label>(label);
    text->set_xalign(0);
    row->pack_start(*text, true, true);
    item->add(*row);
  } else {
    item = Gtk::make_managed<Gtk::MenuItem>(label);
  }
  item->set_name("menu-" + value);
  if (danger) item->get_style_context()->add_class("orvik-vm-danger");
  menu.append(*item);
  return item;
}
}  // namespace

void VmListPage::showPowerMenu(const VmModel& vm, Gtk::Widget& anchor) {
  if (!_state || _state->busy()) return;
  auto menu = std::make_unique<Gtk::Menu>();
  // Each entry keeps its own copy of the desktop and of the value. The vm passed in belongs to the
  // card, which a reload can fill with another desktop while the menu is open.
  for (const auto& e : powerMenuEntries(vm, *l10n()))
    menuItem(*menu, e.value, e.label)->signal_activate().connect([this, vm, value = e.value] {
      if (_state) _state->_handlePowerAction(vm, value).detach();
    });
  // The list takes ownership before the menu opens; popup() returns while the menu is still on
  // screen, and a menu held only by this method would be destroyed with it.
  _menus.push_back(std::move(menu));
  popup(_menus.back().get(), anchor);
}

void VmListPage::showConnectionTypeMenu(const VmModel& vm, Gtk::Widget& anchor) {
  if (!_state || _state->busy()) return;
  auto menu = std::make_unique<Gtk::Menu>();
  for (const auto& e : connectionKindEntries(vm))
    menuItem(*menu, e.value, e.label)->signal_activate().connect([this, vm, value = e.value] {
      // The chosen kind is passed along and the connection starts at once, whereas a tap on the
      // card names no kind.
      if (_state) _state->_handleConnect(vm, value).detach();
    });
  _menus.push_back(std::move(menu));
  popup(_menus.back().get(), anchor);
}

void VmListPage::showUserMenu() {
  if (!_state) return;
  auto l = l10n();
  auto menu = std::make_unique<Gtk::Menu>();
  // In mac mode the entry is left out and the menu holds only the logout.
  if (!macMode())
    menuItem(*menu, "changePassword", l->changePassword(), false, ListIcon::Shape::lock)->signal_activate().connect([this] {
      if (_state) _state->_handleChangePassword();
    });
  menuItem(*menu, "logout", l->logout())->signal_activate().connect([this] {
    if (_state) _state->_handleLogout().detach();
  });
  _menus.push_back(std::move(menu));
  popup(_menus.back().get(), *_userButton);
}

// Unlike the card's power menu, these entries carry no desktop and their values only name the menu
// items; each one is wired to its own flow of the state.
void VmListPage::showLocalPowerMenu() {
  if (!_state) return;
  auto l = l10n();
  auto menu = std::make_unique<Gtk::Menu>();
  menuItem(*menu, "reboot", l->reboot(), false, ListIcon::Shape::restart)->signal_activate().connect([this] {
    if (_state) _state->_handleReboot().detach();
  });
  // Marked as dangerous, so both its text and its icon are red, unlike the reboot entry above.
  menuItem(*menu, "poweroff", l->shutdown(), true, ListIcon::Shape::power)->signal_activate().connect([this] {
    if (_state) _state->_handlePoweroff().detach();
  });
  _menus.push_back(std::move(menu));
  popup(_menus.back().get(), *_localPowerButton);
}

}  // namespace orvik
