/*
 * Shows a scrolling dialog of the third-party components, one card each with name, licence,
 * version, description and address. show() takes the text catalog from the calling widget and
 * hands it to the page, whose constructor derives a single Chinese-or-English flag from it. That
 * flag picks the note at the top and the description column of a fixed table, which
 * _buildLicensesList() turns into records for the cards. The style sheet is installed for the
 * whole screen by the first dialog and serves later ones. Closing, by any route, returns no value.
 */
#include "orvik/pages/settings/open_source_licenses_page.h"

#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/theme.h>

#include <algorithm>

#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"
#include "orvik_i18n/l10n/app_localizations_zh.h"

namespace orvik {
namespace {

// What the licences dialog adds to the reading frame's style: the note and
// the cards, in logical pixels as the frame.
void installStyle() {
  // Doubles as the "already installed" mark, shared by all dialogs of the process.
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider) return;
  auto screen = Gdk::Screen::get_default();
  // With no screen the mark stays null, so the next dialog tries again.
  if (!screen) return;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-licenses button.orvik-licenses-close:hover, .orvik-licenses button.orvik-licenses-close:focus "
         "{ background-color: rgba(0,0,0,0.08); }\n";
  // Side margins of 16 match the cards', so their edges line up. Vertical margins add up in a GTK
  // box: 8 below the note and 4 above a card leave 12 between them, the same as between two cards.
  css += ".orvik-licenses-info { background-color: #eef4ff; border: 1px solid #9dbcf7; border-radius: 8px; "
         "padding: 12px 14px; margin: 14px 16px 8px 16px; }\n";
  css += ".orvik-licenses-info-title { font-size: 15px; font-weight: 600; color: #1d4ed8; }\n";
  css += ".orvik-licenses-info-text { font-size: 13px; color: #3c4043; margin-top: 6px; }\n";
  css += ".orvik-licenses-card { background-color: #ffffff; border-radius: 8px; border: 1px solid #eceff3; "
         "box-shadow: 0 1px 4px rgba(0,0,0,0.12); padding: 10px 14px; margin: 4px 16px 8px 16px; }\n";
  css += ".orvik-licenses-name { font-size: 15px; font-weight: 600; color: #1f2733; }\n";
  css += ".orvik-licenses-badge { background-color: #e8f5e9; border: 1px solid #66bb6a; border-radius: 4px; "
         "padding: 1px 6px; }\n";
  // The font is set on the label inside, since the badge class sits on the surrounding box that
  // draws the border.
  css += ".orvik-licenses-badge label { font-size: 11px; color: #1b5e20; }\n";
  css += ".orvik-licenses-version { font-size: 12px; color: #80868b; margin-top: 2px; }\n";
  css += ".orvik-licenses-description { font-size: 13px; color: #3c4043; margin-top: 4px; }\n";
  // Takes away the look of a button, padding and minimum height included, so that the link lines
  // up with the text above it.
  css += ".orvik-licenses button.orvik-licenses-link { padding: 0; min-height: 0; margin-top: 4px; "
         "background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; "
         "text-shadow: none; }\n";
  css += ".orvik-licenses button.orvik-licenses-link:active { background-color: rgba(52,104,239,0.12); }\n";
  // The accent comes from the theme constant, so the links follow it when it changes; the other
  // colours here are fixed.
  css += ".orvik-licenses button.orvik-licenses-link label { font-size: 12px; color: " + accent + "; }\n";
  provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(css);
  } catch (const Glib::Error& e) {
    // A style error is only logged and the dialog still opens. The mark is already set by then, so
    // the error is not repeated for each dialog.
    LogService::instance().error(LogCategory::system, "Licences dialog style rejected", std::string(e.what()));
  }
  // Applies to every window on the screen, which is why all selectors carry the orvik-licenses
  // prefix. Application priority puts these rules above the desktop theme's.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// One row of the table below. The pointers refer to string literals, so nothing is owned or freed.
// Rows are filled by position: swapping two fields here would still compile and put texts in the
// wrong place.
struct Entry {
  const char* name;
  const char* version;
  const char* en;
  const char* zh;
  const char* license;
  const char* url;
};

// What the client links or loads, at the versions of the Debian packages it
// is built against (scripts/setup).
const Entry kEntries[] = {
    {"GTK / gtkmm", "SDK", "Cross-platform widget toolkit of the GNOME Project, used through its C++ binding gtkmm",
     "GNOME 项目的跨平台界面工具包，通过其 C++ 绑定 gtkmm 使用", "LGPL-2.1-or-later", "https://www.gtk.org"},
    {"GLib / glibmm", "^2.74.6", "Main loop, objects and I/O", "主循环、对象系统与输入输出", "LGPL-2.1-or-later",
     "https://gitlab.gnome.org/GNOME/glib"},
    {"libsigc++", "^2.12.0", "Type-safe signals and callbacks", "类型安全的信号与回调", "LGPL-3.0-or-later",
     "https://libsigcplusplus.github.io/libsigcplusplus/"},
    {"GStreamer", "^1.22.0", "Media pipeline for the streaming session (webrtcbin)", "流媒体会话的多媒体管线（webrtcbin）",
     "LGPL-2.1-or-later", "https://gstreamer.freedesktop.org"},
    {"libnice", "^0.1.21", "ICE connectivity for WebRTC", "WebRTC 的 ICE 连通性", "MPL-1.1 OR LGPL-2.1-only",
     "https://libnice.freedesktop.org"},
    {"libsoup", "^3.2.3", "Secure WebSocket signalling", "安全 WebSocket 信令", "LGPL-2.1-or-later",
     "https://libsoup.org"},
    {"glib-networking", "^2.74.0", "TLS for GIO connections", "GIO 连接的 TLS 支持", "LGPL-2.1-or-later",
     "https://gitlab.gnome.org/GNOME/glib-networking"},
    {"libcurl", "^7.88.1", "HTTPS requests to the management server", "访问管理服务器的 HTTPS 请求", "curl",
     "https://curl.se"},
    {"OpenSSL", "^3.0.19", "Cryptography for stored secrets and links", "保存的密钥与链接的加密", "Apache-2.0",
     "https://www.openssl.org"},
    {"nlohmann/json", "^3.11.2", "JSON for Modern C++", "现代 C++ 的 JSON 库", "MIT", "https://github.com/nlohmann/json"},
    {"spice-gtk (spice-client-glib)", "^0.42.0", "SPICE client for USB redirection", "用于 USB 重定向的 SPICE 客户端",
     "LGPL-2.1-or-later", "https://www.spice-space.org"},
    {"usbredir", "^0.13.0", "USB redirection protocol", "USB 重定向协议", "LGPL-2.1-or-later",
     "https://www.spice-space.org/usbredir.html"},
    {"libsecret", "^0.20.5", "Password storage in the Secret Service", "在 Secret Service 中保存密码",
     "LGPL-2.1-or-later", "https://gitlab.gnome.org/GNOME/libsecret"},
    {"cairo", "^1.16.0", "2D graphics", "二维图形库", "LGPL-2.1-only OR MPL-1.1", "https://www.cairographics.org"},
    {"Pango", "^1.50.12", "Text layout for every script", "多文种文本排版", "LGPL-2.0-or-later", "https://pango.gnome.org"},
    {"gdk-pixbuf", "^2.42.10", "Image decoding", "图片解码", "LGPL-2.1-or-later",
     "https://gitlab.gnome.org/GNOME/gdk-pixbuf"},
    {"WebRTC", "Custom", "Real-time communication (customized)", "实时通信协议（定制版）", "BSD-3-Clause",
     "https://webrtc.org"},
};

}  // namespace

// Copies the table in its own order, which is therefore the order of the cards, and keeps just one
// of the two descriptions. A new component needs both languages in its row.
std::vector<LicenseInfo> OpenSourceLicensesPage::_buildLicensesList(bool chinese) {
  std::vector<LicenseInfo> out;
  for (const auto& e : kEntries) out.push_back({e.name, e.version, chinese ? e.zh : e.en, e.license, e.url});
  return out;
}

// The catalog is best passed in, as a widget under construction has no parent to find one through;
// the lookup on the page itself is the fallback for a null one. The base class is built first, so
// the page can already be used as a widget there.
OpenSourceLicensesPage::OpenSourceLicensesPage(bool isDialog, toolkit::DialogHandle<void> handle,
                                               std::shared_ptr<orvik_i18n::AppLocalizations> catalog)
    : ReadingPanel({.prefix = "licenses",
                    .width = kPanelWidth,
                    .height = kPanelHeight,
                    .minimumWidth = 200,
                    .sideGap = 20,
                    .endGap = 30}),
      isDialog(isDialog),
      _handle(std::move(handle)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)) {
  installStyle();
  // Comes before the content is built, so the page carries the same catalog its own texts are
  // taken from.
  DialogUtils::provideCatalog(*this, _l10n);
  // Both Chinese catalogs derive from the Simplified one.
  const bool chinese = dynamic_cast<const orvik_i18n::AppLocalizationsZh*>(_l10n.get()) != nullptr;
  // The flag is worked out once and passed down, so the note and the cards cannot differ in
  // language.
  _buildDesktopDialog(chinese);
  show_all_children();
}

// Puts the note and the cards into a single list inside the frame, so the note scrolls away with
// them. The frame supplies the title and the close control and returns its scroller for the focus
// setting below.
void OpenSourceLicensesPage::_buildDesktopDialog(bool chinese) {
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  list->set_name("licenses-list");
  list->pack_start(*_buildHeader(chinese), false, false);
  for (const auto& info : _buildLicensesList(chinese)) list->pack_start(*_buildLicenseCard(info), false, false);
  // Adds to the last card's own 8, leaving 16 at the bottom, equal to the side margins.
  list->set_margin_bottom(8);
  // The close action goes through the dialog handle rather than destroying the page, so the future
  // returned by show() can complete.
  auto& scroller = buildFrame(_l10n->openSourceLicenses(), [this] { _handle.close(); }, *list);
  // The list first: arrows and Page Down read on; "×" and Escape close.
  scroller.set_can_focus(true);
  toolkit::setDefaultFocus(scroller);
}

// The two texts of the note are written here and not in the catalogs, so a change of wording has
// to be made in both languages in this method.
Gtk::Widget* OpenSourceLicensesPage::_buildHeader(bool chinese) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  box->set_name("licenses-info");
  box->get_style_context()->add_class("orvik-licenses-info");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::infoCircle, toolkit::theme::kAccentColor);
  icon->set_size_request(20, 20);
  // Keeps the icon at its own height, centred on the title, instead of stretched over the row.
  icon->set_valign(Gtk::ALIGN_CENTER);
  head->pack_start(*icon, false, false);
  auto* title = Gtk::make_managed<Gtk::Label>(chinese ? "关于开源组件" : "About Open Source");
  title->set_name("licenses-info-title");
  title->get_style_context()->add_class("orvik-licenses-info-title");
  title->set_xalign(0);
  head->pack_start(*title, true, true);
  box->pack_start(*head, false, false);
  auto* text = Gtk::make_managed<Gtk::Label>(
      chinese ? "ORVIK云桌面软件使用了以下优秀的开源组件，我们感谢这些开源项目及其贡献者。所有组件均遵循其各自的开源许可证。"
              : "ORVIK Cloud Desktop Software uses the following excellent open source components. We thank these "
                "open source projects and their contributors. All components comply with their respective open "
                "source licenses.");
  text->set_name("licenses-info-text");
  text->get_style_context()->add_class("orvik-licenses-info-text");
  text->set_xalign(0);
  // Wrapping alone would still let the label ask for a wide line; the limit of one character below
  // makes its natural width tiny, and it then fills whatever width the dialog gives it.
  text->set_line_wrap(true);
  text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  text->set_max_width_chars(1);
  box->pack_start(*text, false, false);
  return box;
}

// Builds one card from top to bottom: name with licence badge, version, description, address.
// Labels copy their text, so the record may go away once the card is made, as it does in the loop
// that calls this.
Gtk::Widget* OpenSourceLicensesPage::_buildLicenseCard(const LicenseInfo& info) {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  card->set_name("licenses-card");
  card->get_style_context()->add_class("orvik-licenses-card");
  auto* first = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* name = Gtk::make_managed<Gtk::Label>(info.name);
  name->set_name("licenses-name");
  name->get_style_context()->add_class("orvik-licenses-name");
  name->set_xalign(0);
  // The name gives way first when the row is too narrow; the badge is packed at its natural size
  // and keeps its full text.
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  first->pack_start(*name, true, true);
  auto* badge = Gtk::make_managed<Gtk::Box>();
  badge->get_style_context()->add_class("orvik-licenses-badge");
  // Without this the badge's border would stretch to the height of the row.
  badge->set_valign(Gtk::ALIGN_CENTER);
  auto* licence = Gtk::make_managed<Gtk::Label>(info.license);
  licence->set_name("licenses-license");
  badge->pack_start(*licence, false, false);
  first->pack_end(*badge, false, false);
  card->pack_start(*first, false, false);
  auto* version = Gtk::make_managed<Gtk::Label>(info.version);
  version->set_name("licenses-version");
  version->get_style_context()->add_class("orvik-licenses-version");
  version->set_xalign(0);
  card->pack_start(*version, false, false);
  auto* description = Gtk::make_managed<Gtk::Label>(info.description);
  description->set_name("licenses-description");
  description->get_style_context()->add_class("orvik-licenses-description");
  description->set_xalign(0);
  // Same arrangement as the note's text: wrap to the card's width without asking for more,
  // breaking inside a word if need be.
  description->set_line_wrap(true);
  description->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  description->set_max_width_chars(1);
  card->pack_start(*description, false, false);
  // Tapping the link gives feedback and opens nothing: the client reaches
  // no network beyond the organisation's servers.
  auto* link = Gtk::make_managed<Gtk::Button>();
  link->set_name("licenses-link");
  link->get_style_context()->add_class("orvik-licenses-link");
  link->set_relief(Gtk::RELIEF_NONE);
  // Limits the clickable area to the text instead of the card's full width.
  link->set_halign(Gtk::ALIGN_START);
  // Keeps Tab from stopping at every card on its way, and leaves the keyboard focus with the
  // scrolling list.
  link->set_can_focus(false);
  auto* linkText = Gtk::make_managed<Gtk::Label>();
  // The address has to be escaped, as an ampersand in it would make the markup invalid and leave
  // the label empty.
  linkText->set_markup("<u>" + Glib::Markup::escape_text(info.url) + "</u>");
  // A long address is shortened with dots rather than making the card wider.
  linkText->set_ellipsize(Pango::ELLIPSIZE_END);
  link->add(*linkText);
  link->signal_clicked().connect([] {});
  card->pack_start(*link, false, false);
  return card;
}

// Opens the dialog and returns a future for its closing. The catalog is looked up now, from the
// caller's widget, and captured by value, so the builder does not depend on that widget when it
// runs.
toolkit::Future<void> OpenSourceLicensesPage::show(Gtk::Widget& context) {
  auto catalog = DialogUtils::catalogOf(context);
  return toolkit::showDialog<void>(
      context,
      [catalog](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
        // The handle goes into the page, which closes the dialog through it; the managed widget
        // belongs to the container it is placed in.
        return Gtk::make_managed<OpenSourceLicensesPage>(true, handle, catalog);
      },
      toolkit::DialogOptions{.barrierDismissible = true});
}

}  // namespace orvik
