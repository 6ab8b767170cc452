/*
 * Builds the sign-in screen once and afterwards updates its widgets in place. Input goes from the
 * widgets to the state object, whose notifications lead to rebuild(), which copies flags and
 * translated texts back; changes of screen scale go to applyScale() for the sizes that the style
 * sheet cannot set. The state's requests for dialogs, pages and focus return through the host
 * methods at the end. The widgets have to exist before the first applyScale() and before the state
 * starts. Link rows that may outgrow the card measure themselves and shrink or wrap.
 */
#include "orvik/pages/login/login_page.h"

#include "orvik/components/eye_icon.h"

#include <gdkmm/general.h>
#include <glibmm/main.h>
#include <gtkmm/grid.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/viewport.h>
#include <toolkit/focus.h>
#include <toolkit/window_surface.h>
#include <toolkit/provider.h>
#include <toolkit/router.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "orvik/components/app_footer.h"
#include "orvik/components/qr_code_dialog.h"
#include "orvik/pages/privacy_policy_page.h"
#include "orvik/pages/register_page.h"
#include "orvik/pages/settings/direct_connect_page.h"
#include "orvik/pages/settings/settings_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik/utils/embedded_assets.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

LogService& log() { return LogService::instance(); }

// Sizes in design units; each is multiplied by cardScale() before use.
constexpr double kCardWidth = 291;
constexpr double kLogoWidth = 60;
constexpr double kLogoHeight = 58;
constexpr double kButtonHeight = 42;

// The card grows with the screen from the design size up, but is never drawn
// smaller than that: below it the texts would no longer fit its width.
constexpr double kMinCardScale = 1.0;
// Below this a Chinese glyph is no longer legible.
constexpr double kMinFontPixels = 12;

// The smaller of the two axis scales is taken so that the card suits both directions. Scales of
// 1.5 and 1.2 give 1.2, while 0.8 and 0.9 give 1.0.
double cardScale(const toolkit::Scale& s) {
  return std::max(std::min(s.scaleWidth(), s.scaleHeight()), kMinCardScale);
}

// Negative lengths are raised to zero, as CSS accepts no negative minimum size.
std::string px(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fpx", std::max(0.0, v));
  return buf;
}

// Shows page above the screen of from; a page that finds no navigator is dropped.
void pushPage(Gtk::Widget& from, Gtk::Widget* page) {
  if (auto* nav = toolkit::Navigator::of(from))
    nav->push(page);
  else
    delete page;
}

// rebuild() passes its labels through here on each notification. Skipping equal text spares an
// unchanged label from asking for a new layout.
void setText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
}

// Works on buttons whose direct child is a label, as linkButton() makes them; on others, such as
// the check boxes with their inner row, it does nothing.
void setButtonText(Gtk::Button& button, const std::string& text) {
  if (auto* label = dynamic_cast<Gtk::Label*>(button.get_child())) setText(*label, text);
}

// Produces the whole sheet for one scale; the ScaledStyleSheet made in the page's constructor
// holds this function as its source.
std::string loginCss(const toolkit::Scale& s) {
  const double k = cardScale(s);
  // With k at 1.5, d(14) gives 21.00px, f(20) gives 30.00px, and outer(42) gives 61.00px, which
  // the two borders bring to 63. The font floor is the lesser of the design size and 12 pixels, so
  // it does not enlarge a text designed smaller than that.
  auto d = [k](double units) { return px(units * k); };
  auto f = [k](double size) { return px(std::max(size * k, std::min(size, kMinFontPixels))); };
  // GTK 3 adds the 1-pixel borders to a min-height: the outer height is the one given.
  auto outer = [k](double units) { return px(units * k - 2); };
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-login-scroll, .orvik-login-scroll viewport { background-color: transparent; border: none; }\n";
  css += ".orvik-login-card { background-image: linear-gradient(to bottom, #ffffff, #e9eff9); border-radius: " +
         d(14) + "; padding: " + d(26) + " " + d(18) + " " + d(22) + " " + d(18) +
         "; box-shadow: 0 8px 36px rgba(0,0,0,0.45); margin: " + d(24) + " 0; }\n";
  css += ".orvik-login-logo { margin-bottom: " + d(10) + "; }\n";
  css += ".orvik-login-logo-missing { background-color: #e0e0e0; border-radius: " + d(6) + "; color: #9e9e9e; }\n";
  css += ".orvik-login-title { font-size: " + f(20) + "; font-weight: 600; color: #1f2733; margin-bottom: " + d(20) +
         "; }\n";
  // The vertical padding is zero, which leaves the minimum height and the borders to fix the
  // height of the field, the same as the login button's.
  css += ".orvik-login-card entry { min-height: " + outer(kButtonHeight) + "; font-size: " + f(14) +
         "; border-radius: " + d(8) + "; padding: 0 " + d(12) +
         "; border: 1px solid #d3d8e0; background-image: none; background-color: #ffffff; box-shadow: none; "
         "color: #1f1f1f; }\n";
  css += ".orvik-login-card entry:focus { border-color: " + accent + "; }\n";
  css += ".orvik-login-field { margin-bottom: " + d(12) + "; }\n";
  css += ".orvik-login-checks { margin-top: " + d(2) + "; margin-bottom: " + d(18) + "; }\n";
  // Check boxes and links are real buttons, for focus and keyboard use, with the button look and
  // its minimum sizes taken away so that they occupy just the room of their content.
  css += ".orvik-login-card button.orvik-login-check, .orvik-login-card button.orvik-login-link { padding: 0; "
         "min-height: 0; min-width: 0; background-image: none; background-color: transparent; border-color: "
         "transparent; box-shadow: none; text-shadow: none; outline-offset: 1px; }\n";
  css += ".orvik-login-check label { font-size: " + f(13) + "; color: #4a4f57; }\n";
  css += ".orvik-login-checkmark { min-width: " + d(16) + "; min-height: " + d(16) + "; margin-right: " + d(6) +
         "; }\n";
  css += ".orvik-login-card button.orvik-login-button { min-height: " + outer(kButtonHeight) + "; border-radius: " +
         d(8) + "; padding: 0 " + d(12) + "; }\n";
  css += ".orvik-login-card button.orvik-login-button label { font-size: " + f(16) +
         "; font-weight: 600; }\n";
  css += ".orvik-login-card button.orvik-login-button spinner { min-width: " + d(20) + "; min-height: " + d(20) +
         "; }\n";
  css += ".orvik-login-links { margin-top: " + d(16) + "; }\n";
  css += ".orvik-login-thin { margin-top: " + d(16) + "; }\n";
  css += ".orvik-login-thin-second { margin-top: " + d(10) + "; }\n";
  css += ".orvik-login-card .orvik-login-links label, .orvik-login-card .orvik-login-thin label { font-size: " +
         f(12.5) + "; }\n";
  css += ".orvik-login-muted { color: #6b7280; }\n";
  css += ".orvik-login-card button.orvik-login-link label { color: " + accent + "; }\n";
  css += ".orvik-login-card button.orvik-login-link:hover label { color: shade(" + accent + ", 0.8); }\n";
  css += ".orvik-login-sep { color: #aab1bb; }\n";
  return css;
}

// A box of an exact width, whatever its content asks for: the card.
class CardBox : public Gtk::Box {
 public:
  CardBox() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}
  // An unchanged width returns early, so repeated scale notifications cause no needless layout.
  void setWidth(int w) {
    if (w == _width) return;
    _width = w;
    queue_resize();
  }

 protected:
  // The base class is asked although its answer is dropped: GTK expects children to be measured
  // before they are allocated. Minimum and natural width are then both set to the fixed width, so
  // a long translation cannot widen the card.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    int childMin = 0, childNat = 0;
    Gtk::Box::get_preferred_width_vfunc(childMin, childNat);
    minimum = natural = std::max(_width, 1);
  }

 private:
  int _width = 291;
};

}  // namespace

// A row that never widens the card: when its content is wider than the room
// it is given, it is drawn smaller as a whole (texts, gaps and margins), as
// if scaled down. Down to shrinkFloor it shrinks before any text is cut;
// past that, texts that may be cut (ellipsized labels) give way first, and
// only what still does not fit shrinks further. Rows of one group are drawn
// at the same size, the smallest any shown one of them needs.
class LoginPage::FitRow : public Gtk::Box {
 public:
  using Group = std::vector<FitRow*>;

  FitRow(bool centred, double shrinkFloor = 0, std::shared_ptr<Group> group = {})
      : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
        _centred(centred),
        _shrinkFloor(shrinkFloor),
        _group(group ? std::move(group) : std::make_shared<Group>()) {
    // The group holds plain pointers, so each row enters itself here and takes itself out in its
    // destructor. A row created without a group gets one of its own, and the group code then needs
    // no special case.
    _group->push_back(this);
  }
  ~FitRow() override {
    // Both idle callbacks capture this and must not run after the row is gone.
    _idle.disconnect();
    _wrapIdle.disconnect();
    std::erase(*_group, this);
  }

  double factor() const { return _factor; }

  // Two groups of the row's grid that stand side by side while they fit at
  // no less than wrapFloor of their size; below that the second one stands
  // on a line of its own, under the first, rather than either being cut.
  void setWrapping(Gtk::Grid* grid, Gtk::Widget* first, Gtk::Widget* second, double wrapFloor) {
    // The widgets are borrowed, not owned, and must be children of the grid, with the first at
    // column 0, row 0 and the second at column 1, row 0, the places that scheduleWrap() switches
    // between.
    _grid = grid;
    _first = first;
    _second = second;
    _wrapFloor = wrapFloor;
  }
  bool wrapped() const { return _wrapped; }

 protected:
  // Reporting a minimum of 1 lets the parent hand out less room than the content needs. The
  // shortage then shows in on_size_allocate(), where it is answered by shrinking.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    minimum = 1;
  }

  // Decides the row's size from the room given, but applies nothing at once: a new factor or a
  // wrap is scheduled for after the layout, which then runs again and settles.
  void on_size_allocate(Gtk::Allocation& allocation) override {
    // The measurements include the shrinking already in force, so they are divided by the current
    // factor: 240 pixels at 0.8 mean 300 at full size. Without this a shrunken row would seem to
    // fit, grow back, and swing between two sizes.
    int minimum = 0, natural = 0;
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    // What the content needs at full size, from what it needs now.
    const double fullNatural = natural / _factor, fullMinimum = minimum / _factor;
    const double room = allocation.get_width();
    if (_grid) {
      int fm = 0, fn = 0, sm = 0, sn = 0;
      _first->get_preferred_width(fm, fn);
      _second->get_preferred_width(sm, sn);
      // Groups of 150 and 130 pixels with a gap of 12 need 292; at a floor of 0.85 that is 248.2,
      // so they share a line in 255 pixels of room and wrap in 240. Both groups are measured
      // separately, so the answer does not depend on whether the row is wrapped now.
      const double oneLine = (fn + sn + _grid->get_column_spacing()) / _factor;
      const bool wrap = oneLine * _wrapFloor > room;
      if (wrap != _wrapped) scheduleWrap(wrap);
    }
    _wanted = 1.0;
    if (fullNatural > room && fullNatural > 0) {
      // A pixel or two to spare: text widths do not shrink exactly in step.
      _wanted = std::max(0.0, room - 2) / fullNatural;
      // With 300 pixels wanted, 255 given and a floor of 0.85, the first result is 253 / 300,
      // about 0.843. If the minimum width fits, the factor stops at 0.85 and ellipsized labels
      // absorb the rest. If the minimum is 320, the factor becomes 253 / 320, about 0.79. A floor
      // of 0 skips this branch.
      if (_wanted < _shrinkFloor)
        _wanted = std::min(_shrinkFloor, fullMinimum > room ? std::max(0.0, room - 2) / fullMinimum : 1.0);
    }
    // A centred row narrower than its room is given just its natural width, with the spare pixels
    // halved to find its start.
    Gtk::Allocation inner = allocation;
    if (_centred && natural < room) {
      inner.set_x(allocation.get_x() + (allocation.get_width() - natural) / 2);
      inner.set_width(natural);
    }
    Gtk::Box::on_size_allocate(inner);

    // Hidden rows are left out, so a collapsed second row does not make the first one smaller. The
    // result is scheduled on the other shown rows too, because a change in this row can alter the
    // size they share.
    double target = _wanted;
    for (auto* row : *_group)
      if (row != this && row->get_visible()) target = std::min(target, row->_wanted);
    for (auto* row : *_group)
      if (row->get_visible() || row == this) row->scheduleFactor(target);
  }

 private:
  struct Margins {
    int start, end;
  };

  void scheduleWrap(bool wrap) {
    // The flag changes at once, so further allocations compare against the layout already asked
    // for. The idle callback reads the flag when it runs, so several changes before then end in
    // one move to the latest choice.
    _wrapped = wrap;
    if (_wrapIdle.connected()) return;
    _wrapIdle = Glib::signal_idle().connect(
        [this] {
          // Moves the second group between column 1 of the first line and column 0 of the second;
          // the first group stays where it is.
          gtk_container_child_set(GTK_CONTAINER(_grid->gobj()), GTK_WIDGET(_second->gobj()), "left-attach",
                                  _wrapped ? 0 : 1, "top-attach", _wrapped ? 1 : 0, nullptr);
          queue_resize();
          return false;
        },
        Glib::PRIORITY_HIGH_IDLE);
  }

  void scheduleFactor(double f) {
    // Differences up to 0.004 are ignored. Rounded text widths make the target waver slightly
    // after each change, and following it would keep layout and scaling chasing each other.
    if (std::abs(f - _factor) <= 0.004) return;
    _pending = f;
    if (_idle.connected()) return;
    // Not in the middle of an allocation: the new size comes with the next layout.
    _idle = Glib::signal_idle().connect(
        [this] {
          apply(_pending);
          return false;
        },
        Glib::PRIORITY_HIGH_IDLE);
  }

  // Applies one factor to the margins of the direct children and to labels at any depth, then asks
  // for a layout at the new size.
  void apply(double f) {
    _factor = f;
    for (auto* child : get_children()) {
      // The original margins are remembered the first time a child is seen, and scaling starts
      // from them each time. A margin of 6 becomes 5 at 0.85 and returns to 6 at 1.0, with no
      // rounding error building up.
      auto it = _margins.find(child);
      if (it == _margins.end())
        it = _margins.emplace(child, Margins{child->get_margin_start(), child->get_margin_end()}).first;
      child->set_margin_start(static_cast<int>(std::lround(it->second.start * f)));
      child->set_margin_end(static_cast<int>(std::lround(it->second.end * f)));
    }
    forEachLabel(*this, [f](Gtk::Label& l) {
      // The label's whole attribute list is replaced, so attributes set on it elsewhere are lost.
      // Near full size an empty list is set, which removes an earlier scale. The label keeps its
      // own reference, hence the unref.
      PangoAttrList* attrs = pango_attr_list_new();
      if (f < 0.999) pango_attr_list_insert(attrs, pango_attr_scale_new(f));
      gtk_label_set_attributes(l.gobj(), attrs);
      pango_attr_list_unref(attrs);
    });
    queue_resize();
  }
  static void forEachLabel(Gtk::Widget& w, const std::function<void(Gtk::Label&)>& fn) {
    if (auto* l = dynamic_cast<Gtk::Label*>(&w)) fn(*l);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* child : c->get_children()) forEachLabel(*child, fn);
  }

  bool _centred;
  double _shrinkFloor;
  std::shared_ptr<Group> _group;
  // The factor now in force, against which measurements are undone; _wanted is what this row alone
  // would need, and _pending is the agreed size waiting for the idle callback.
  double _factor = 1.0;
  double _wanted = 1.0;
  double _pending = 1.0;
  std::map<Gtk::Widget*, Margins> _margins;
  sigc::connection _idle;
  Gtk::Grid* _grid = nullptr;
  Gtk::Widget* _first = nullptr;
  Gtk::Widget* _second = nullptr;
  double _wrapFloor = 0;
  bool _wrapped = false;
  sigc::connection _wrapIdle;
};

LoginPage::LoginPage()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _state(std::make_unique<LoginPageState>(static_cast<LoginHost&>(*this))),
      _scale(toolkit::Scale::of(*this)),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, loginCss)) {
  set_name("login-page");
  // The page paints its own background in on_draw(), so GTK is told not to draw one.
  set_app_paintable(true);
  // The widgets come first: applyScale() sizes the card and logo and redraws the eye in the
  // password field, and rebuild() touches nearly all of them.
  _buildPortraitLayout();
  _scaleSubscription = _scale->addListener([this] { applyScale(); });
  applyScale();

  // The sign-in state, the catalog and the router are found once the screen
  // is in its window.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    // This signal also fires while the page is being put into containers that are not yet in a
    // window. Lookups through the ancestors would then stop short, so those calls are ignored.
    auto* top = get_toplevel();
    if (!top || !top->get_is_toplevel()) return;
    _state->setAuth(findAuth());
    rebuild();
  });

  // The listener is in place before start(), so notifications from the very beginning of the flow
  // reach rebuild().
  _stateSubscription = _state->addListener([this] { rebuild(); });
  _state->start();
  // The privacy gate waits for the first frame, so that its dialog opens
  // over a drawn screen.
  _firstFrame = signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        // The draw handler stays connected, and the flag limits the check to the first frame. It
        // is posted rather than run here, because opening a dialog does not belong inside a draw;
        // the token covers a page that is closed in between.
        if (!_privacyScheduled) {
          _privacyScheduled = true;
          toolkit::postToMain([t = token(), this] {
            if (t.alive()) _state->_checkPrivacyPolicy();
          });
        }
        // False lets the normal drawing go on.
        return false;
      },
      true);
}

LoginPage::~LoginPage() {
  _firstFrame.disconnect();
  // Cancelled before the state is reset, so that nothing it announces while ending can call
  // rebuild() on a page being destroyed.
  _stateSubscription.cancel();
  // The state's flows end before the widgets they would draw on.
  _state.reset();
  _scaleSubscription.cancel();
}

// The catalog found through the ancestors is remembered, so a page momentarily without them keeps
// its language. If none has been found yet, the dialog helper's catalog is used.
std::shared_ptr<orvik_i18n::AppLocalizations> LoginPage::l10n() {
  if (auto found = orvik_i18n::AppLocalizations::of(*this)) _l10n = found;
  if (!_l10n) return DialogUtils::catalogOf(*this);
  return _l10n;
}

// ---- layout -------------------------------------------------------------------

bool LoginPage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Painted before the base class draws, so that the card and footer lie on top.
  _background.paint(*this, cr);
  return Gtk::Box::on_draw(cr);
}

// Nests the card in a scroller that scrolls vertically only, for screens lower than the card. The
// footer is packed outside it and therefore stays at the bottom.
void LoginPage::_buildPortraitLayout() {
  _scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  _scroller->set_name("login-scroller");
  _scroller->get_style_context()->add_class("orvik-login-scroll");
  _scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller->set_shadow_type(Gtk::SHADOW_NONE);
  _scroller->set_vexpand(true);
  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* card = Gtk::make_managed<CardBox>();
  _card = card;
  _card->set_name("login-card");
  _card->get_style_context()->add_class("orvik-login-card");
  _card->set_halign(Gtk::ALIGN_CENTER);
  _card->set_valign(Gtk::ALIGN_CENTER);
  _card->set_vexpand(true);
  _buildLoginCard(*_card);
  area->pack_start(*_card, true, true);
  _scroller->add(*area);
  // A box cannot scroll by itself, so GTK puts a viewport around it, and that viewport brings its
  // own frame, removed here.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(_scroller->get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  pack_start(*_scroller, true, true);
  pack_end(*Gtk::make_managed<AppFooter>(), false, false);
  // Widgets marked no-show-all are passed over; rebuild() and applyScale() decide when those
  // appear.
  show_all_children();
}

Gtk::Button* LoginPage::linkButton(const char* name) {
  // The empty text still gives the button a label child, which setButtonText() needs in order to
  // fill in the translation.
  auto* b = Gtk::make_managed<Gtk::Button>("");
  b->set_name(name);
  b->get_style_context()->add_class("orvik-login-link");
  b->set_relief(Gtk::RELIEF_NONE);
  b->set_valign(Gtk::ALIGN_CENTER);
  return b;
}

Gtk::Label* LoginPage::separator(const char* name) {
  auto* l = Gtk::make_managed<Gtk::Label>("|");
  l->set_name(name);
  l->get_style_context()->add_class("orvik-login-sep");
  return l;
}

// Creates the card's parts from top to bottom and connects their signals to the state. No
// translated text is set here; that is left to rebuild().
void LoginPage::_buildLoginCard(Gtk::Box& card) {
  _logo = Gtk::make_managed<Gtk::Image>();
  _logo->set_name("login-logo");
  _logo->get_style_context()->add_class("orvik-login-logo");
  _logo->set_halign(Gtk::ALIGN_CENTER);
  // Logo and placeholder are both kept out of show-all, since applyScale() shows exactly one of
  // them, depending on whether the image loads.
  _logo->set_no_show_all(true);
  card.pack_start(*_logo, false, false);
  auto* missing = Gtk::make_managed<Gtk::Box>();
  missing->set_name("login-logo-missing");
  missing->get_style_context()->add_class("orvik-login-logo");
  missing->get_style_context()->add_class("orvik-login-logo-missing");
  missing->set_halign(Gtk::ALIGN_CENTER);
  auto* missingIcon = Gtk::make_managed<Gtk::Image>();
  missingIcon->set_from_icon_name("image-missing-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  missingIcon->set_halign(Gtk::ALIGN_CENTER);
  missingIcon->set_valign(Gtk::ALIGN_CENTER);
  missing->pack_start(*missingIcon, true, true);
  missing->set_no_show_all(true);
  // Shown by hand, because show-all does not descend into a widget that is marked no-show-all.
  missingIcon->show();
  _logoPlaceholder = missing;
  card.pack_start(*missing, false, false);

  // A long title wraps into even lines, between words.
  _title = Gtk::make_managed<toolkit::BalancedLabel>();
  _title->set_name("login-title");
  _title->get_style_context()->add_class("orvik-login-title");
  _title->set_line_wrap(true);
  _title->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _title->set_justify(Gtk::JUSTIFY_CENTER);
  card.pack_start(*_title, false, false);

  _fields = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  _fields->set_name("login-fields");
  _fields->set_no_show_all(true);
  _username = Gtk::make_managed<Gtk::Entry>();
  _username->set_name("login-username");
  _username->get_style_context()->add_class("orvik-login-field");
  // A width of one character lets the field shrink below GTK's default entry width, so that the
  // card alone decides how wide it is.
  _username->set_width_chars(1);
  _username->signal_activate().connect([this] { _state->_handleLogin().detach(); });
  // Typed text goes to the state at once. In the other direction fieldsLoaded() writes only text
  // that differs, so the two do not echo each other.
  _username->signal_changed().connect([this] { _state->setUsername(_username->get_text()); });
  _fields->pack_start(*_username, false, false);
  _password = Gtk::make_managed<Gtk::Entry>();
  _password->set_name("login-password");
  _password->get_style_context()->add_class("orvik-login-field");
  _password->set_width_chars(1);
  _password->set_visibility(false);
  _password->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _password->signal_activate().connect([this] { _state->_handleLogin().detach(); });
  _password->signal_changed().connect([this] { _state->setPassword(_password->get_text()); });
  _password->signal_icon_release().connect([this](Gtk::EntryIconPosition pos, const GdkEventButton*) {
    if (pos == Gtk::ENTRY_ICON_SECONDARY) _state->toggleObscure();
  });
  _fields->pack_start(*_password, false, false);

  // Both boxes on one line, each label whole: a row that is too wide for the
  // card in a long language is drawn a little smaller instead of wrapping.
  auto* checks = Gtk::make_managed<FitRow>(false);
  checks->set_name("login-checks");
  checks->get_style_context()->add_class("orvik-login-checks");
  // Builds a check box from a plain button, handing the mark and label back through the reference
  // parameters. The button holds no checked state: a click asks the state to invert its flag, and
  // rebuild() then draws the mark from it, so the two cannot disagree.
  auto makeCheck = [](const char* name, OutlineIcon*& mark, Gtk::Label*& text) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_name(name);
    button->get_style_context()->add_class("orvik-login-check");
    button->set_relief(Gtk::RELIEF_NONE);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    mark = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::checkBoxOff, 0xFF9AA0A6);
    mark->get_style_context()->add_class("orvik-login-checkmark");
    mark->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*mark, false, false);
    text = Gtk::make_managed<Gtk::Label>();
    text->set_xalign(0);
    row->pack_start(*text, true, true);
    button->add(*row);
    return button;
  };
  _savePasswordBox = makeCheck("login-save-password", _savePasswordMark, _savePasswordText);
  _savePasswordBox->signal_clicked().connect([this] { _state->setSavePassword(!_state->savePassword()); });
  _autoLoginBox = makeCheck("login-auto-login", _autoLoginMark, _autoLoginText);
  _autoLoginBox->signal_clicked().connect([this] { _state->setAutoLogin(!_state->autoLogin()); });
  _savePasswordBox->set_halign(Gtk::ALIGN_START);
  _autoLoginBox->set_halign(Gtk::ALIGN_END);
  checks->pack_start(*_savePasswordBox, false, false);
  checks->pack_end(*_autoLoginBox, false, false);
  _fields->pack_start(*checks, false, false);
  // The container is excluded from show-all, so its children are made visible here; rebuild() then
  // only has to switch _fields itself.
  for (auto* w : std::initializer_list<Gtk::Widget*>{_username, _password, checks}) w->show_all();
  card.pack_start(*_fields, false, false);

  _loginButton = Gtk::make_managed<Gtk::Button>();
  _loginButton->set_name("login-button");
  _loginButton->get_style_context()->add_class(toolkit::theme::kPrimaryButtonClass);
  _loginButton->get_style_context()->add_class("orvik-login-button");
  // Label and spinner share a stack, which reserves room for the larger of them, so the button
  // keeps its size when it turns busy.
  _loginFace = Gtk::make_managed<Gtk::Stack>();
  _loginFace->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  _loginText = Gtk::make_managed<Gtk::Label>();
  _loginText->set_ellipsize(Pango::ELLIPSIZE_END);
  toolkit::setLetterSpacing(*_loginText, 1);
  _loginFace->add(*_loginText, "label");
  _loginSpinner = Gtk::make_managed<Gtk::Spinner>();
  _loginSpinner->set_name("login-busy");
  _loginSpinner->set_halign(Gtk::ALIGN_CENTER);
  _loginSpinner->set_valign(Gtk::ALIGN_CENTER);
  _loginFace->add(*_loginSpinner, "busy");
  _loginButton->add(*_loginFace);
  _loginButton->signal_clicked().connect([this] { _state->_handleLogin().detach(); });
  card.pack_start(*_loginButton, false, false);

  // The normal row: the registration offer at the left, QR and settings at the right.
  // English and most other languages need a little more than the card's
  // width here: a slightly smaller text reads better than a cut one.
  _normalRow = Gtk::make_managed<FitRow>(false, 0.85);
  _normalRow->set_name("login-links");
  _normalRow->get_style_context()->add_class("orvik-login-links");
  _normalRow->set_no_show_all(true);
  _noAccount = Gtk::make_managed<Gtk::Label>();
  _noAccount->set_name("login-no-account");
  _noAccount->get_style_context()->add_class("orvik-login-muted");
  _noAccount->set_ellipsize(Pango::ELLIPSIZE_END);
  _noAccount->set_xalign(0);
  _register = linkButton("login-register");
  _register->signal_clicked().connect([this] { _state->_openRegistration(); });
  _qr = linkButton("login-qr");
  _qr->signal_clicked().connect([this] { _state->_showQrLoginDialog(); });
  _settingsSeparator = separator("login-settings-separator");
  _settings = linkButton("login-settings");
  _settings->signal_clicked().connect([this] { _state->_openSettings(); });
  _noAccount->set_margin_end(4);
  // The registration offer and the other links, side by side; in a language
  // too long for that, the other links stand below, at the end.
  auto* links = Gtk::make_managed<Gtk::Grid>();
  links->set_hexpand(true);
  links->set_column_spacing(12);  // the two groups never touch
  links->set_row_spacing(4);
  auto* offer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  offer->set_halign(Gtk::ALIGN_START);
  offer->set_hexpand(true);
  offer->pack_start(*_noAccount, false, false);
  offer->pack_start(*_register, false, false);
  auto* others = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  others->set_halign(Gtk::ALIGN_END);
  others->set_hexpand(true);
  others->pack_start(*_qr, false, false);
  others->pack_start(*_settingsSeparator, false, false);
  others->pack_start(*_settings, false, false);
  // These two cells are the unwrapped arrangement that scheduleWrap() returns to.
  links->attach(*offer, 0, 0, 1, 1);
  links->attach(*others, 1, 0, 1, 1);
  _normalRow->pack_start(*links, true, true);
  // The wrap floor equals the row's shrink floor, so the links move to a second line at about the
  // point where shrinking alone would no longer be enough.
  _normalRow->setWrapping(links, offer, others, 0.85);
  _settingsSeparator->set_margin_start(6);
  _settingsSeparator->set_margin_end(6);
  // Done before the no-show-all flags are set on the settings link and its separator. With the
  // flag already on, show-all would skip the link's inner label, and showing the link later would
  // reveal an empty button.
  for (auto* w : std::initializer_list<Gtk::Widget*>{_noAccount, _register, _qr, _settingsSeparator, _settings, offer,
                                                      others, links}) {
    w->show_all();
  }
  for (auto* w : std::initializer_list<Gtk::Widget*>{_settingsSeparator, _settings}) w->set_no_show_all(true);
  card.pack_start(*_normalRow, false, false);

  _buildThinModeButtonRow(card);
  // A stack can switch only to children that are visible, so both faces are shown before rebuild()
  // first picks one.
  _loginButton->show_all();
  _title->show();
}

// Builds the two rows used in thin mode instead of the normal links; the second appears only while
// the first is expanded.
void LoginPage::_buildThinModeButtonRow(Gtk::Box& card) {
  _thinRows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  _thinRows->set_name("login-thin-rows");
  _thinRows->set_no_show_all(true);
  // One group for both rows, so their texts shrink to the same size even when only one of them is
  // too wide. The lambda's copy and the rows share its ownership.
  auto group = std::make_shared<FitRow::Group>();
  auto makeRow = [group](const char* name) {
    auto* row = Gtk::make_managed<FitRow>(true, 0, group);
    row->set_name(name);
    return row;
  };
  // Puts a separator before each item except the first, so four items get three. These separators
  // are not kept in members, so they cannot be hidden one by one.
  auto addSeparated = [this](FitRow& row, std::initializer_list<Gtk::Widget*> items) {
    bool first = true;
    for (auto* item : items) {
      if (!first) {
        auto* sep = separator("login-thin-separator");
        sep->set_margin_start(6);
        sep->set_margin_end(6);
        row.pack_start(*sep, false, false);
        sep->show();
      }
      first = false;
      row.pack_start(*item, false, false);
      item->show_all();
    }
  };

  _thinRow = makeRow("login-thin-row");
  _thinRow->get_style_context()->add_class("orvik-login-thin");
  _thinSettings = linkButton("login-thin-settings");
  _thinSettings->signal_clicked().connect([this] { _state->_openSettings(); });
  _shutdown = linkButton("login-shutdown");
  _shutdown->signal_clicked().connect([this] { _state->_confirmPowerAction(false).detach(); });
  // The argument tells the two power actions apart: false shuts down, true reboots.
  _reboot = linkButton("login-reboot");
  _reboot->signal_clicked().connect([this] { _state->_confirmPowerAction(true).detach(); });
  _thinQr = linkButton("login-thin-qr");
  _thinQr->signal_clicked().connect([this] { _state->_showQrLoginDialog(); });
  _toggle = linkButton("login-thin-toggle");
  _toggle->signal_clicked().connect([this] { _state->toggleThinModeExpanded(); });
  // The settings button and its separator go together.
  _thinRow->pack_start(*_thinSettings, false, false);
  _thinSettings->show_all();
  // Made by hand and kept in a member, unlike those of addSeparated(), because it has to disappear
  // with the settings link; otherwise the row would begin with a bar.
  _thinSettingsSeparator = separator("login-thin-settings-separator");
  _thinSettingsSeparator->set_margin_start(6);
  _thinSettingsSeparator->set_margin_end(6);
  _thinRow->pack_start(*_thinSettingsSeparator, false, false);
  _thinSettingsSeparator->show();
  addSeparated(*_thinRow, {_shutdown, _reboot, _thinQr, _toggle});
  // Set after both were shown, for the same reason as in the normal row: the link's label has to
  // be visible already.
  _thinSettings->set_no_show_all(true);
  _thinSettingsSeparator->set_no_show_all(true);
  _thinRows->pack_start(*_thinRow, false, false);
  _thinRow->show();

  _thinRow2 = makeRow("login-thin-row2");
  _thinRow2->get_style_context()->add_class("orvik-login-thin-second");
  _networkSettings = linkButton("login-network-settings");
  _networkSettings->signal_clicked().connect([this] { _state->_openNetworkSettings(); });
  _restart = linkButton("login-restart");
  _restart->signal_clicked().connect([this] { _state->_restartApp(); });
  _directConnect = linkButton("login-direct");
  _directConnect->signal_clicked().connect([this] { _state->_openDirectConnect(); });
  addSeparated(*_thinRow2, {_networkSettings, _restart, _directConnect});
  _thinRow2->set_no_show_all(true);
  _thinRows->pack_start(*_thinRow2, false, false);
  card.pack_start(*_thinRows, false, false);
}

// Sets what the style sheet does not cover: the card's exact width, the logo and the eye, which
// are drawn at a given pixel size. At a scale of 1.5 the card is 437 pixels wide, 436.5 rounded.
void LoginPage::applyScale() {
  const double k = cardScale(*_scale);
  // The cast holds because _buildPortraitLayout() stores a CardBox, and nothing else, in _card.
  static_cast<CardBox*>(_card)->setWidth(static_cast<int>(std::lround(kCardWidth * k)));
  const int logoW = std::max(1, static_cast<int>(std::lround(kLogoWidth * k)));
  const int logoH = std::max(1, static_cast<int>(std::lround(kLogoHeight * k)));
  try {
    _logo->set(EmbeddedAssets::loginLogoImage().scaled(logoW, logoH, ImageSource::Fit::contain));
    _logo->set_size_request(logoW, logoH);
    _logo->show();
    _logoPlaceholder->hide();
  } catch (...) {
    // Static, so a missing image is logged once per process and not again at each change of scale
    // or for each new page.
    static bool logged = false;
    if (!logged) {
      logged = true;
      log().error(LogCategory::system, "Failed to load logo image", std::current_exception(),
                  std::string("(no stack trace)"));
    }
    _logo->hide();
    _logoPlaceholder->set_size_request(logoW, logoH);
    _logoPlaceholder->show();
  }
  // The eye is a bitmap made for one size, so it has to be made again for the new scale.
  updateEye();
}

// Copies the state, the modes and the catalog into the existing widgets. It may run at any time
// and any number of times: nothing is created here, so typed text and focus survive a change of
// language.
void LoginPage::rebuild() {
  auto l = l10n();
  const auto& state = *_state;
  const bool mac = LoginPageState::macMode();
  const bool thin = LoginPageState::thinMode();
  const bool hideSettings = LoginPageState::hideSettings();

  setText(*_title, l->welcome());
  if (_username->get_placeholder_text() != l->username()) _username->set_placeholder_text(l->username());
  if (_password->get_placeholder_text() != l->password()) _password->set_placeholder_text(l->password());
  setText(*_savePasswordText, l->savePassword());
  setText(*_autoLoginText, l->autoLogin());
  const bool save = state.savePassword(), autoLogin = state.autoLogin();
  _savePasswordMark->setShape(save ? OutlineIcon::Shape::checkBoxOn : OutlineIcon::Shape::checkBoxOff);
  _savePasswordMark->setColor(save ? toolkit::theme::kAccentColor : 0xFF9AA0A6);
  _autoLoginMark->setShape(autoLogin ? OutlineIcon::Shape::checkBoxOn : OutlineIcon::Shape::checkBoxOff);
  _autoLoginMark->setColor(autoLogin ? toolkit::theme::kAccentColor : 0xFF9AA0A6);
  // Visible text and an obscured flag are opposites, so equality means that the field is out of
  // date. The eye is redrawn only then, as making the icon costs more than comparing two flags.
  if (_password->get_visibility() == state.obscurePassword()) {
    _password->set_visibility(!state.obscurePassword());
    updateEye();
  }
  // In MAC mode the name, password and check boxes disappear together, leaving the login button.
  _fields->set_visible(!mac);

  setText(*_loginText, l->login());
  const bool loading = state.isLoading();
  _loginButton->set_sensitive(!loading);
  _loginFace->set_visible_child(loading ? "busy" : "label");
  if (loading)
    _loginSpinner->start();
  else
    _loginSpinner->stop();

  _normalRow->set_visible(!thin);
  setText(*_noAccount, l->noAccount());
  // The label may be cut with an ellipsis in a narrow card; the tooltip keeps the whole text
  // reachable.
  _noAccount->set_tooltip_text(l->noAccount());
  setButtonText(*_register, l->registerNow());
  setButtonText(*_qr, l->qrLogin());
  setButtonText(*_settings, l->settings());
  _settingsSeparator->set_visible(!hideSettings);
  _settings->set_visible(!hideSettings);

  _thinRows->set_visible(thin);
  setButtonText(*_thinSettings, l->settings());
  _thinSettings->set_visible(!hideSettings);
  _thinSettingsSeparator->set_visible(!hideSettings);
  setButtonText(*_shutdown, l->shutdown());
  setButtonText(*_reboot, l->reboot());
  setButtonText(*_thinQr, l->qrLogin());
  setButtonText(*_toggle, state.thinModeExpanded() ? l->collapse() : l->more());
  // Hiding this row also takes it out of the shared size, since its group counts shown rows only.
  _thinRow2->set_visible(state.thinModeExpanded());
  setButtonText(*_networkSettings, l->networkSettings());
  setButtonText(*_restart, l->restartApp());
  setButtonText(*_directConnect, l->directConnect());
}

// Draws the eye for the present flag and scale, at 18 design units and no less than 12 pixels; a
// scale of 1.5 gives 27. Called when either of the two changes.
void LoginPage::updateEye() {
  // A crossed-out eye while the text is hidden, an open one while it shows.
  const int size = std::max(12, static_cast<int>(std::lround(18 * cardScale(*_scale))));
  _password->set_icon_from_pixbuf(eyeIcon(_state->obscurePassword(), size, 0xFF80868F), Gtk::ENTRY_ICON_SECONDARY);
  _password->set_icon_activatable(true, Gtk::ENTRY_ICON_SECONDARY);
}

// ---- what the state asks of the screen ----------------------------------------------

std::shared_ptr<AuthProvider> LoginPage::findAuth() { return toolkit::Provider::maybeOf<AuthProvider>(*this); }

toolkit::Future<void> LoginPage::showWarning(const std::string& message) {
  return DialogUtils::showWarning(*this, message);
}

toolkit::Future<void> LoginPage::showError(const std::string& message, const std::string& title) {
  return DialogUtils::showError(*this, message, title);
}

toolkit::Future<bool> LoginPage::confirm(const std::string& message, const std::string& title) {
  return DialogUtils::showConfirm(*this, message, title);
}

void LoginPage::showPrivacyPolicy(std::function<void()> onAgree) {
  (void)showPrivacyPolicyDialog(*this, std::move(onAgree));
}

void LoginPage::showQrLogin(QrSuccess onSuccess) { (void)QrCodeDialog::show(*this, std::move(onSuccess)); }

void LoginPage::openRegistration() { (void)RegisterPage::show(*this); }

void LoginPage::openSettings() { pushPage(*this, SettingsPage::create()); }

void LoginPage::openDirectConnect() { pushPage(*this, DirectConnectPage::create()); }

void LoginPage::showVmList() {
  // A sign-in can finish while the page is going away, so liveness is checked first; without a
  // router above the page the request has no effect.
  if (!alive()) return;
  if (auto* router = toolkit::Router::of(*this)) router->go("/vm_list");
}

// Carries loaded credentials from the state into the fields, then chooses where the focus begins.
void LoginPage::fieldsLoaded() {
  // Setting the text fires the changed signal, which writes back to the state. Comparing first
  // keeps fields that already agree, and their cursor, untouched.
  if (_username->get_text() != _state->username()) _username->set_text(_state->username());
  if (_password->get_text() != _state->password()) _password->set_text(_state->password());
  // The card opens on the first field to fill in: the password once the
  // name is known. In MAC mode the fields are hidden and the button is next.
  const bool named = !_username->get_text().empty();
  // A stored name sends the focus to the password, an empty one to the name field. The login
  // button is registered last and without a condition, so it is there when the fields are hidden.
  toolkit::setDefaultFocus(*_username, !named);
  toolkit::setDefaultFocus(*_password, named);
  toolkit::setDefaultFocus(*_loginButton);
}

// std::exit() runs exit handlers and static destructors but does not unwind the stack, so
// destructors of local objects further up do not run.
void LoginPage::exitProcess(int status) { std::exit(status); }

}  // namespace orvik
