/*
 * Builds and runs a registration dialog in one of two forms, picked once from the configuration:
 * an account form with user name, password and domain, or a device form whose only text field is
 * the nickname. The constructor first builds the widgets and then calls rebuild, which copies the
 * state members into them. Handlers and coroutines change that state and call rebuild again to
 * show it. A submission passes the checks, sends one request and shows a message; success closes
 * the card, while a failure leaves it open with the typed text.
 */
#include "orvik/pages/register_page.h"

#include <glibmm/markup.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/inherited.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "orvik/pages/privacy_policy_page.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/privacy_policy.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

LogService& log() { return LogService::instance(); }

std::string trim(const std::string& s) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which
  // the bytes of UTF-8 text can be where char is signed.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), notSpace);
  // base() of the reverse iterator points one past the last character that is not a blank, which
  // makes it a ready end iterator.
  auto e = std::find_if(s.rbegin(), s.rend(), notSpace).base();
  // With blanks alone, b is the end and e the beginning, so the comparison fails and the result is
  // empty instead of a reversed range.
  return b < e ? std::string(b, e) : std::string();
}

// Works byte by byte, which is enough for the hexadecimal digits of a MAC address; the separators
// stay as they are.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The MAC address is the MAC-mode password, so a log line names only its
// vendor half.
std::string maskedMac(const std::string& mac) { return mac.size() >= 8 ? mac.substr(0, 8) + ":**:**:**" : "**"; }

// The answer's "message" as text; none when it is missing, null or empty.
std::optional<std::string> messageOf(const Json& answer) {
  // Anything but an object counts as having no message, so callers can pass on whatever the server
  // answered and supply their own text with value_or.
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("message");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  // A message that is not a string is shown as its JSON text: the number 42 becomes "42".
  std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  if (text.empty()) return std::nullopt;
  return text;
}

// Negative lengths are raised to zero, since a small scale minus the borders could fall below it
// and CSS has no negative min-height. An input of 40 gives "40.00px".
std::string cssPxOf(double px) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fpx", std::max(0.0, px));
  return buf;
}

// Produces the whole sheet from a scale. The constructor hands this function itself to
// ScaledStyleSheet, so every length that should follow the scale has to be computed in here from
// s, not stored outside.
std::string registerCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  const std::string red = toolkit::theme::cssColor(DialogUtils::kRed);
  // GTK 3 adds the 1-pixel borders to a min-height: the outer height is the one given.
  const std::string fieldHeight = cssPxOf(D::pixels(s, 42) - 2);
  std::string css;
  css += ".orvik-register { background-image: linear-gradient(to bottom, #ffffff, #eaf0fb); border-radius: " +
         D::length(s, 16) + "; min-width: " + D::length(s, 291) + "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-register-header { padding: " + D::length(s, 14) + " " + D::length(s, 10) + " " + D::length(s, 2) +
         " " + D::length(s, 16) + "; }\n";
  css += ".orvik-register-body { padding: " + D::length(s, 2) + " " + D::length(s, 16) + "; }\n";
  css += ".orvik-register-footer { padding: " + D::length(s, 10) + " " + D::length(s, 16) + " " + D::length(s, 16) +
         "; }\n";
  css += ".orvik-register-title { font-size: " + D::font(s, 18) + "; font-weight: 600; color: #1f1f1f; }\n";
  css += ".orvik-register button.orvik-register-close { min-width: " + D::length(s, 30) + "; min-height: " +
         D::length(s, 30) + "; padding: 0; border-radius: " + D::length(s, 15) +
         "; background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; }\n";
  css += ".orvik-register button.orvik-register-close:hover { background-color: rgba(0,0,0,0.06); }\n";
  css += ".orvik-register-close-icon { min-width: " + D::length(s, 16) + "; min-height: " + D::length(s, 16) + "; }\n";
  // Vertical padding is zero so that min-height and the two borders alone decide the height: if 42
  // scales to 42 pixels, min-height is 40 and the borders bring it back to 42.
  css += ".orvik-register entry { min-height: " + fieldHeight + "; font-size: " + D::font(s, 14) +
         "; border-radius: " + D::length(s, 8) + "; padding: 0 " + D::length(s, 12) +
         "; border: 1px solid #d3d8e0; background-color: #ffffff; box-shadow: none; }\n";
  css += ".orvik-register entry:focus { border-color: " + accent + "; }\n";
  // Has the same specificity as the :focus rule before it, so the later one wins: an invalid field
  // keeps its red border while it has the focus. Swapping the two rules would turn it to the
  // accent colour.
  css += ".orvik-register entry.orvik-field-invalid { border-color: " + red + "; }\n";
  css += ".orvik-register-field { margin-top: " + D::length(s, 8) + "; }\n";
  css += ".orvik-register .orvik-field-message { font-size: " + D::font(s, 12) + "; color: " + red +
         "; margin-top: " + D::length(s, 4) + "; margin-left: " + D::length(s, 4) + "; }\n";
  css += ".orvik-register-domain { margin-top: " + D::length(s, 8) + "; min-height: " + D::length(s, 42) + "; }\n";
  css += ".orvik-register-busy { min-width: " + D::length(s, 22) + "; min-height: " + D::length(s, 22) +
         "; }\n";
  // Repeats the height, radius, padding and border of the entry rule, so that the domain button
  // looks like one more field. Change both together.
  css += ".orvik-register button.orvik-register-choice { min-height: " + fieldHeight + "; font-size: " +
         D::font(s, 14) + "; border-radius: " + D::length(s, 8) + "; padding: 0 " + D::length(s, 12) +
         "; background-image: none; background-color: #ffffff; border: 1px solid #d3d8e0; box-shadow: none; "
         "text-shadow: none; }\n";
  css += ".orvik-register button.orvik-register-choice:focus { border-color: " + accent + "; }\n";
  css += ".orvik-register button.orvik-register-choice label { color: #1f1f1f; }\n";
  // The extra class makes this rule stronger than the label rule above it, so the prompt is grey
  // and a chosen domain dark. rebuild adds and removes the class.
  css += ".orvik-register button.orvik-register-choice label.orvik-hint { color: #9e9e9e; }\n";
  css += ".orvik-register-chevron { min-width: " + D::length(s, 10) + "; min-height: " + D::length(s, 10) + "; }\n";
  // Starts from the menu's own class rather than from the card's, because the menu is a popup and
  // is not packed into the card.
  css += "menu.orvik-register-menu menuitem { font-size: " + D::font(s, 14) + "; min-height: " + D::length(s, 34) +
         "; }\n";
  css += ".orvik-register-notice { background-color: #e7f0fd; border-radius: " + D::length(s, 8) +
         "; padding: " + D::length(s, 7) + " " + D::length(s, 9) + "; margin-top: " + D::length(s, 10) + "; }\n";
  css += ".orvik-register-notice label { font-size: " + D::font(s, 11.5) + "; color: #2b4a7d; }\n";
  css += ".orvik-register-notice label.orvik-notice-heading { font-weight: 600; }\n";
  css += ".orvik-notice-icon { min-width: " + D::length(s, 16) + "; min-height: " + D::length(s, 16) +
         "; margin-right: " + D::length(s, 6) + "; }\n";
  // More form below the visible part fades out at the bottom edge.
  css += ".orvik-register scrolledwindow undershoot.bottom { background-color: transparent; background-image: "
         "linear-gradient(to top, rgba(236,242,252,1), rgba(236,242,252,0)); background-size: 100% 100%; "
         "background-repeat: no-repeat; background-position: center bottom; border: none; padding: 0; }\n";
  // The counterpart for the top edge, seen once the form has been scrolled down.
  css += ".orvik-register scrolledwindow undershoot.top { background-color: transparent; background-image: "
         "linear-gradient(to bottom, rgba(252,253,255,1), rgba(252,253,255,0)); background-size: 100% 100%; "
         "background-repeat: no-repeat; background-position: center top; border: none; padding: 0; }\n";
  css += ".orvik-register-agree label { font-size: " + D::font(s, 12) + "; color: #555a63; }\n";
  css += ".orvik-register-agree label link { color: " + accent + "; }\n";
  css += ".orvik-agree-box { min-width: " + D::length(s, 16) + "; min-height: " + D::length(s, 16) +
         "; margin-right: " + D::length(s, 6) + "; }\n";
  // Its vertical padding is cleared for the same reason as in the fields: the button's height then
  // comes from the same min-height as theirs.
  css += ".orvik-register button.orvik-register-submit { min-height: " + fieldHeight + "; padding-top: 0; "
         "padding-bottom: 0; margin-top: " +
         D::length(s, 12) + "; border-radius: " + D::length(s, 8) + "; font-size: " + D::font(s, 15) + "; }\n";
  css += ".orvik-register-submit-busy { min-width: " + D::length(s, 18) + "; min-height: " +
         D::length(s, 18) + "; }\n";
  return css;
}

// Makes a left-aligned label that takes the width it is given and grows downwards. The caller
// packs it into a container, which then owns it.
Gtk::Label* wrappingLabel(const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // Keeps the natural width request tiny; without it a long text would ask for its full line and
  // push the card wider. hexpand then lets the label fill the row.
  l->set_max_width_chars(1);
  l->set_hexpand(true);
  toolkit::keepWordsWhole(*l);
  return l;
}

}  // namespace

// Kept in an assignable function object, so another action can be put in place of the default one.
// The link handler tests it before the call, so an empty function makes the link do nothing.
std::function<void(Gtk::Widget& context)> RegisterPage::openPrivacyPolicy = [](Gtk::Widget& context) {
  (void)PrivacyPolicyPage::showForReading(context);
};

toolkit::Future<void> RegisterPage::show(Gtk::Widget& context) {
  // Catalog and scale are looked up here, from the opener's context, and captured by value, so the
  // builder does not depend on this call's locals.
  auto catalog = DialogUtils::catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  return toolkit::showDialog<void>(
      context,
      [=](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
        return Gtk::make_managed<RegisterPage>(handle, catalog, scale);
      },
      toolkit::DialogOptions{.barrierDismissible = true});
}

// A null catalog or scale is replaced by a fallback. The mode is read once, here, and the built
// widgets depend on it, so a later change in the configuration does not reach an open dialog.
RegisterPage::RegisterPage(toolkit::DialogHandle<void> handle, std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
                           std::shared_ptr<toolkit::Scale> scale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _handle(std::move(handle)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)),
      _scale(scale ? scale : toolkit::Scale::current()),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, registerCss)),
      _macMode(ConfigService::instance().macModeEnabled()) {
  set_name("register-dialog");
  get_style_context()->add_class("orvik-register");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  DialogUtils::provideCatalog(*this, _l10n);
  // Dialogs opened from this one find the same scale.
  toolkit::provideInherited<toolkit::Scale>(*this, _scale);
  // Has to come before any rebuild, which uses the agreement box and the submit button without
  // testing them for null.
  _buildRegisterCard();

  // The device form has a fixed domain and no domain control, so nothing is fetched and the form
  // is ready at once.
  if (_macMode) {
    _selectedDomain = "mac";
    _isLoadingDomains = false;
    rebuild();
  } else {
    rebuild();
    // Runs on its own after the constructor returns; the rebuild before it puts the widgets in
    // step with the state while the list is on its way.
    _loadDomains().detach();
  }
}

// The 291 is the same design width as the card's min-width in registerCss; the two belong
// together.
void RegisterPage::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  DialogUtils::pinWidth(*_scale, 291, minimum, natural);
}

RegisterPage::~RegisterPage() {
  // GTK warns when a menu without an attach widget is detached, hence the second test. The first
  // covers a dialog whose domain menu was never opened, as in the device form.
  if (_domainMenu && _domainMenu->get_attach_widget()) _domainMenu->detach();
}

// Fetches the domains and preselects the first. An empty list or a failed request leaves the
// selection as it was, and the loading state ends in both cases, so the circle gives way to the
// choice button.
toolkit::Task<> RegisterPage::_loadDomains() {
  try {
    auto domains = co_await ApiService::instance().getDomainList();
    _domains = std::move(domains);
    _isLoadingDomains = false;
    if (!_domains.empty()) _selectedDomain = _domains.front().domain;
  } catch (const toolkit::Cancelled&) {
    // Passed on before the rebuild below, so a cancelled load does not touch the widgets.
    throw;
  } catch (...) {
    log().error(LogCategory::login, "Failed to load domains", std::current_exception());
    _isLoadingDomains = false;
  }
  rebuild();
}

// ---- the form ----------------------------------------------------------------

void RegisterPage::_buildRegisterCard() {
  // The card has three parts from top to bottom: the header, a scroller that takes the spare
  // height, and the footer. Only the scroller is packed to expand.
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  header->get_style_context()->add_class("orvik-register-header");
  // The device form keeps its Chinese title in every language.
  auto* title = Gtk::make_managed<Gtk::Label>(_macMode ? std::string("设备注册") : _l10n->userRegistration());
  title->set_name("register-title");
  title->get_style_context()->add_class("orvik-register-title");
  title->set_xalign(0);
  title->set_hexpand(true);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  header->pack_start(*title, true, true);
  auto* close = Gtk::make_managed<Gtk::Button>();
  close->set_name("register-close");
  close->get_style_context()->add_class("orvik-register-close");
  close->set_valign(Gtk::ALIGN_CENTER);
  auto* closeIcon = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::close, 0xFF616161);
  closeIcon->get_style_context()->add_class("orvik-register-close-icon");
  close->add(*closeIcon);
  close->signal_clicked().connect([this] { _handle.close(); });
  toolkit::setCancelControl(*close);
  header->pack_end(*close, false, false);
  pack_start(*header, false, false);

  // The fields scroll when the card would be higher than it may be, without
  // a bar; the agreement and the button stay in sight below them.
  auto* scroller = Gtk::make_managed<FittedScroller>(false);
  scroller->set_name("register-scroller");
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  body->get_style_context()->add_class("orvik-register-body");
  scroller->add(*body);
  pack_start(*scroller, true, true);
  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  footer->get_style_context()->add_class("orvik-register-footer");
  pack_start(*footer, false, false);
  // The card is at most 600 high, and never higher than the window leaves
  // above its footer: the fields get what the header and the footer leave
  // at the card's width.
  scroller->room = [this, header, footer](int width) {
    // Gives the height left for the fields at a given width. With a card of 600 on a screen 660
    // high, the limit is 660 - 2 * 42 = 576; a header of 50 and a footer of 120 then leave 406.
    const auto& s = *_scale;
    double card = DialogUtils::pixels(s, 600);
    // Centred, it keeps clear of the footer (36 high) along the screen's
    // bottom, and so of the same band along its top.
    if (s.hasScreenSize()) card = std::min(card, s.screenHeight() - 2.0 * (36 + 6));
    int headerMin = 0, headerNat = 0, footerMin = 0, footerNat = 0;
    // Heights are asked for at the actual width because the agreement text wraps: a narrower card
    // makes the footer taller and leaves less for the fields.
    header->get_preferred_height_for_width(width, headerMin, headerNat);
    footer->get_preferred_height_for_width(width, footerMin, footerNat);
    return static_cast<int>(card) - headerNat - footerNat;
  };

  // Makes a validator that returns the message for an empty text and an empty string for a pass.
  // Blanks count as text here; a nickname made of them is stopped later, in _submitRegister.
  auto required = [](std::string message) {
    return [message](const std::string& text) { return text.empty() ? message : std::string(); };
  };
  // The one text field both forms have. In the device form the other fields are never built, and
  // neither is the domain box.
  _nickname = _buildInputField(*body, "register-nickname", _l10n->pleaseInputNickname(),
                               required(_l10n->pleaseInputNickname()));
  toolkit::setDefaultFocus(*_nickname.entry);
  if (!_macMode) {
    _username = _buildInputField(*body, "register-username", _l10n->pleaseInputUserName(),
                                 required(_l10n->pleaseInputUserName()));
    _password = _buildInputField(*body, "register-password", _l10n->password(),
                                 required(_l10n->inputRequired(_l10n->password())), true);
    // Its validator asks only that something was typed; whether it equals the password is checked
    // in _submitRegister.
    _confirmPassword = _buildInputField(*body, "register-confirm", _l10n->pleaseInputPasswordTwice(),
                                        required(_l10n->pleaseInputPasswordTwice()), true);

    // Holds the busy circle and the choice button under the names "loading" and "choice". rebuild
    // switches by these names, so they have to agree in both places.
    _domainBox = Gtk::make_managed<Gtk::Stack>();
    _domainBox->set_name("register-domain-box");
    _domainBox->get_style_context()->add_class("orvik-register-domain");
    _domainBox->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
    auto* spinner = Gtk::make_managed<BusyCircle>();
    spinner->set_name("register-domain-loading");
    spinner->get_style_context()->add_class(toolkit::theme::kBusyIndicatorClass);
    spinner->get_style_context()->add_class("orvik-register-busy");
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->set_valign(Gtk::ALIGN_CENTER);
    _domainBox->add(*spinner, "loading");
    auto* choice = Gtk::make_managed<Gtk::Button>();
    choice->set_name("register-domain");
    choice->get_style_context()->add_class("orvik-register-choice");
    auto* face = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    _domainText = Gtk::make_managed<Gtk::Label>();
    _domainText->set_name("register-domain-text");
    _domainText->set_xalign(0);
    _domainText->set_hexpand(true);
    _domainText->set_ellipsize(Pango::ELLIPSIZE_END);
    face->pack_start(*_domainText, true, true);
    auto* chevron = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::chevronDown, 0xFF757575);
    chevron->get_style_context()->add_class("orvik-register-chevron");
    chevron->set_valign(Gtk::ALIGN_CENTER);
    face->pack_end(*chevron, false, false);
    choice->add(*face);
    // Capturing the raw button pointer works because the handler belongs to that same button and
    // goes away with it.
    choice->signal_clicked().connect([this, choice] {
      // Assigning the new menu destroys the one from the previous opening; the member keeps the
      // current one alive after this handler returns.
      _domainMenu = std::make_unique<Gtk::Menu>();
      auto* menu = _domainMenu.get();
      menu->set_name("register-domain-menu");
      menu->get_style_context()->add_class("orvik-register-menu");
      for (const auto& d : _domains) {
        auto* item = Gtk::make_managed<Gtk::MenuItem>(d.domain);
        item->set_name("register-domain-item-" + d.domain);
        // The domain is copied into the handler, since d refers to an element of _domains and the
        // handler runs after the loop has ended.
        item->signal_activate().connect([this, domain = d.domain] {
          _selectedDomain = domain;
          rebuild();
        });
        menu->append(*item);
      }
      // Makes the menu at least as wide as the button; -1 leaves the height to its items.
      menu->set_size_request(choice->get_allocated_width(), -1);
      // GTK 3 widgets start hidden, so without this the menu would open without its items.
      menu->show_all();
      // Made anew at every opening, with the list as it is then.
      menu->attach_to_widget(*choice);
      // Puts the menu's top left corner on the button's bottom left one. A null trigger lets GTK
      // use the event being handled, here the click.
      menu->popup_at_widget(choice, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
    });
    _domainBox->add(*choice, "choice");
    body->pack_start(*_domainBox, false, false);

    // The heading beside the icon, the points below both at full width.
    auto* notice = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    notice->set_name("register-notice");
    notice->get_style_context()->add_class("orvik-register-notice");
    std::string hint = PrivacyPolicy::getRegisterHint(*this);
    // Every line of the notice ends in a line break; the last one would
    // show as an empty line.
    while (!hint.empty() && hint.back() == '\n') hint.pop_back();
    // The first line becomes the heading and the rest the points: "A\nB\nC" gives "A" and "B\nC".
    // With no break, substr takes the whole text as the heading and no second label is made.
    auto firstBreak = hint.find('\n');
    auto* headingRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    auto* info = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::infoCircle, toolkit::theme::kAccentColor);
    info->get_style_context()->add_class("orvik-notice-icon");
    info->set_valign(Gtk::ALIGN_CENTER);
    headingRow->pack_start(*info, false, false);
    auto* heading = wrappingLabel(hint.substr(0, firstBreak));
    heading->set_name("register-notice-heading");
    heading->get_style_context()->add_class("orvik-notice-heading");
    headingRow->pack_start(*heading, true, true);
    notice->pack_start(*headingRow, false, false);
    if (firstBreak != std::string::npos) {
      auto* points = wrappingLabel(hint.substr(firstBreak + 1));
      points->set_name("register-notice-text");
      notice->pack_start(*points, false, false);
    }
    body->pack_start(*notice, false, false);
  }

  // The agreement row: a tap anywhere on it toggles the box, a tap on the
  // link opens the policy instead.
  auto* agree = Gtk::make_managed<Gtk::EventBox>();
  agree->set_name("register-agree");
  // The event window stays without a surface of its own, so it catches taps on the row but does
  // not paint over the card's gradient.
  agree->set_visible_window(false);
  agree->get_style_context()->add_class("orvik-register-agree");
  agree->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  auto* agreeRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  _agreeBox = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::checkBoxOff, 0xFF9AA0A6);
  _agreeBox->set_name("register-agree-box");
  _agreeBox->get_style_context()->add_class("orvik-agree-box");
  // Aligned to the top, so that the box stays beside the first line when the text wraps.
  _agreeBox->set_valign(Gtk::ALIGN_START);
  agreeRow->pack_start(*_agreeBox, false, false);
  auto* agreeText = wrappingLabel("");
  agreeText->set_name("register-agree-text");
  // The link's name is one word: it goes to the next line whole.
  agreeText->set_markup(Glib::Markup::escape_text(_l10n->iHaveReadAndAgree()) + "<a href=\"privacy\">" +
                        "<span allow_breaks=\"false\">" + Glib::Markup::escape_text(_l10n->privacyPolicyDoc()) +
                        "</span></a>");
  // Keeps the link in its one colour after it has been opened.
  agreeText->set_track_visited_links(false);
  agreeText->signal_activate_link().connect(
      [this](const Glib::ustring&) {
        _linkTapped = true;
        // For reading only: the agreement box keeps its state.
        if (openPrivacyPolicy) openPrivacyPolicy(*this);
        // Tells GTK that the link is handled. Otherwise its default handler would try to open
        // "privacy" as an address; the false below connects this slot ahead of that handler.
        return true;
      },
      false);
  agreeRow->pack_start(*agreeText, true, true);
  agree->add(*agreeRow);
  // The label takes a press on its link for itself and has opened the
  // policy by the time the release gets here; any other tap toggles.
  agree->signal_button_press_event().connect([this](GdkEventButton*) {
    // A link opened from the keyboard sets the mark with no release to clear it, so each press
    // starts afresh. Returning false lets the press travel on.
    _linkTapped = false;
    return false;
  });
  agree->signal_button_release_event().connect([this](GdkEventButton* ev) {
    // Only the primary button toggles. The mark is cleared afterwards, so one tap on the link does
    // not swallow the next tap on the row.
    if (ev->button == 1 && !_linkTapped) toggleAgreement();
    _linkTapped = false;
    return true;
  });
  footer->pack_start(*agree, false, false);

  _submit = Gtk::make_managed<Gtk::Button>();
  _submit->set_name("register-submit");
  _submit->get_style_context()->add_class(toolkit::theme::kPrimaryButtonClass);
  _submit->get_style_context()->add_class("orvik-register-submit");
  // Both faces stay in the stack, which by default is sized for the larger one, so the button
  // keeps its size when the circle replaces the label.
  _submitFace = Gtk::make_managed<Gtk::Stack>();
  _submitFace->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  _submitFace->add(*Gtk::make_managed<Gtk::Label>(_l10n->register_()), "label");
  // A small white circle on the accent fill.
  auto* busy = Gtk::make_managed<BusyCircle>(0xFFFFFFFF);
  busy->set_name("register-submit-busy");
  busy->get_style_context()->add_class("orvik-register-submit-busy");
  busy->set_halign(Gtk::ALIGN_CENTER);
  busy->set_valign(Gtk::ALIGN_CENTER);
  _submitFace->add(*busy, "busy");
  _submit->add(*_submitFace);
  // The click handler returns at once; the coroutine goes on alone through the dialogs and the
  // request.
  _submit->signal_clicked().connect([this] { _submitRegister().detach(); });
  footer->pack_start(*_submit, false, false);
  // Shows the finished tree in one go, except for the error labels, which opt out through
  // set_no_show_all.
  show_all_children();
}

// Packs an entry with its error label below it into parent and returns pointers to both along with
// the validator. The widgets are managed by their containers, so the Field owns neither. The
// label's widget name is the entry's with "-error" added.
RegisterPage::Field RegisterPage::_buildInputField(Gtk::Box& parent, const char* name, const std::string& hintText,
                                                   std::function<std::string(const std::string&)> validator,
                                                   bool obscureText) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  box->get_style_context()->add_class("orvik-register-field");
  Field f;
  f.entry = Gtk::make_managed<Gtk::Entry>();
  f.entry->set_name(name);
  f.entry->set_placeholder_text(hintText);
  f.entry->set_visibility(!obscureText);
  // The card gives the field its width; the stock minimum would widen it.
  f.entry->set_width_chars(1);
  f.entry->set_activates_default(false);
  box->pack_start(*f.entry, false, false);
  f.error = Gtk::make_managed<Gtk::Label>();
  f.error->set_name(std::string(name) + "-error");
  f.error->get_style_context()->add_class("orvik-field-message");
  f.error->set_xalign(0);
  f.error->set_line_wrap(true);
  // As in wrappingLabel, a long message wraps within the card instead of widening it.
  f.error->set_max_width_chars(1);
  toolkit::keepWordsWhole(*f.error);
  // Keeps the label hidden, and its row without a gap, until validateForm shows it.
  f.error->set_no_show_all(true);
  box->pack_start(*f.error, false, false);
  f.validator = std::move(validator);
  parent.pack_start(*box, false, false);
  return f;
}

// Goes through all the fields instead of stopping at the first failure, so every message appears
// at once. A field that passes loses the mark and message of an earlier try.
bool RegisterPage::validateForm() {
  bool ok = true;
  for (Field* f : {&_nickname, &_username, &_password, &_confirmPassword}) {
    // Passes over a field that was not built.
    if (!f->entry) continue;
    std::string message = f->validator(f->entry->get_text());
    auto style = f->entry->get_style_context();
    if (message.empty()) {
      style->remove_class("orvik-field-invalid");
      f->error->hide();
    } else {
      ok = false;
      style->add_class("orvik-field-invalid");
      f->error->set_text(message);
      f->error->show();
    }
  }
  return ok;
}

// Flips the state first and lets rebuild redraw the box, so the icon cannot drift from the value
// that _submitRegister tests.
void RegisterPage::toggleAgreement() {
  _agreedToPrivacyPolicy = !_agreedToPrivacyPolicy;
  rebuild();
}

// Copies state into widgets and changes no state itself, so it may be called after any change and
// as often as needed. The widgets must exist; only the domain box may be missing, as in the device
// form.
void RegisterPage::rebuild() {
  if (_domainBox) {
    _domainBox->set_visible_child(_isLoadingDomains ? "loading" : "choice");
    // Nothing chosen: the prompt, in the grey of a hint.
    const bool none = _selectedDomain.empty();
    _domainText->set_text(none ? _l10n->selectDomainPrompt() : _selectedDomain);
    if (none)
      _domainText->get_style_context()->add_class("orvik-hint");
    else
      _domainText->get_style_context()->remove_class("orvik-hint");
  }
  _agreeBox->setShape(_agreedToPrivacyPolicy ? OutlineIcon::Shape::checkBoxOn : OutlineIcon::Shape::checkBoxOff);
  _agreeBox->setColor(_agreedToPrivacyPolicy ? toolkit::theme::kAccentColor : 0xFF9AA0A6);
  // An insensitive button takes no clicks, which keeps a second request from starting while one is
  // under way.
  _submit->set_sensitive(!_isSubmitting);
  _submitFace->set_visible_child(_isSubmitting ? "busy" : "label");
}

// ---- submission ----------------------------------------------------------------

toolkit::Task<> RegisterPage::_submitRegister() {
  // Each check that fails shows its message and returns before _isSubmitting is set, so the button
  // stays usable for the next try.
  std::string username, password;
  if (_macMode) {
    // The device form uses its address as both user name and password, in lower case, so the
    // spelling in the configuration makes no difference: "AA:BB" and "aa:bb" give the same
    // account.
    username = password = lower(ConfigService::instance().macAddress());
  } else {
    if (!validateForm()) co_return;
    // Compared exactly as typed: a trailing blank makes them differ.
    if (_password.entry->get_text() != _confirmPassword.entry->get_text()) {
      co_await DialogUtils::showError(*this, _l10n->passwordMismatch(), std::string("Error"));
      co_return;
    }
    if (!_agreedToPrivacyPolicy) {
      co_await DialogUtils::showError(*this, _l10n->pleaseAgreeToPrivacyPolicy(), std::string("Error"));
      co_return;
    }
    // Trimmed only now, after the comparison: " abc " typed twice passes it and is sent as "abc".
    username = trim(_username.entry->get_text());
    password = trim(_password.entry->get_text());
  }
  log().info(LogCategory::login, "Register attempt - Username: " + (_macMode ? maskedMac(username) : username) +
                                     ", Domain: " + _selectedDomain);
  // Applies to both forms. The device form has not run validateForm, and in the account form this
  // stops a nickname made of blanks, which had passed as typed.
  const std::string nickname = trim(_nickname.entry->get_text());
  if (nickname.empty()) {
    co_await DialogUtils::showError(*this, _l10n->pleaseInputNickname(), std::string("Error"));
    co_return;
  }

  // Set once nothing but the request is left to do; rebuild then disables the button and shows the
  // circle.
  _isSubmitting = true;
  rebuild();
  // Answers that come after the dialog has closed are dropped with it: this
  // coroutine is not resumed then.
  bool failedUnexpectedly = false;
  Json answer;
  try {
    answer = co_await ApiService::instance().registerUser(username, password, nickname, _selectedDomain);
  } catch (...) {
    log().error(LogCategory::login, "Register failed", std::current_exception());
    // A handler cannot contain co_await, so the flag carries the failure out and the dialog is
    // shown below.
    failedUnexpectedly = true;
  }
  if (failedUnexpectedly) {
    co_await DialogUtils::showError(*this, _l10n->registrationFailed(), std::string("Error"));
  } else if (answer.is_object() && answer.contains("success") && answer["success"] == true) {
    // The server's own message comes first; the catalog's text stands in when messageOf finds
    // none.
    co_await DialogUtils::showSuccess(*this, messageOf(answer).value_or(_l10n->registerSuccess()),
                                      std::string("Success"));
    _isSubmitting = false;
    // Reached after the success message has closed. No rebuild is needed, since the card goes away
    // with it.
    _handle.close();
    co_return;
  } else {
    // Taken by any answer without a success of true, including one that is not an object, for
    // which messageOf gives nothing and the catalog's text is used.
    co_await DialogUtils::showError(*this, messageOf(answer).value_or(_l10n->registerFailed()), std::string("Error"));
  }
  // Both failure paths meet here once their message has closed: until then the button shows the
  // circle, afterwards it can be pressed again with the fields as they were.
  _isSubmitting = false;
  rebuild();
}

}  // namespace orvik
