#include "orvik/pages/privacy_policy_page.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>

#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik/utils/privacy_policy.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

// What the privacy dialog adds to the reading frame's style: the text and
// the decision footer.
void installStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  if (provider) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-privacy button.orvik-privacy-close:hover { background-color: rgba(0,0,0,0.06); }\n";
  css += ".orvik-privacy textview, .orvik-privacy textview text { background-color: #ffffff; color: #3c4043; "
         "font-size: 14px; }\n";
  css += ".orvik-privacy textview text selection { background-color: alpha(" + accent + ", 0.28); color: #1f1f1f; }\n";
  // Without the decision footer the text would run into the rounded bottom corners.
  css += ".orvik-privacy-reading { padding-bottom: 10px; }\n";
  css += ".orvik-privacy-footer { border-top: 1px solid #e6e8ec; padding: 12px 16px 14px 16px; }\n";
  css += ".orvik-privacy button { min-height: 40px; border-radius: 6px; font-size: 15px; }\n";
  css += ".orvik-privacy button.orvik-privacy-disagree { background-image: none; background-color: #ffffff; "
         "border: 1px solid #c9ced6; box-shadow: none; text-shadow: none; }\n";
  css += ".orvik-privacy button.orvik-privacy-disagree:hover { background-color: #f4f6f9; }\n";
  css += ".orvik-privacy button.orvik-privacy-disagree label { color: #4a4f57; }\n";
  css += ".orvik-privacy button.orvik-privacy-agree label { font-weight: 600; }\n";
  provider = Gtk::CssProvider::create();
  try {
    provider->load_from_data(toolkit::withRightToLeftRules(css));
  } catch (const Glib::Error& e) {
    LogService::instance().error(LogCategory::system, "Privacy dialog style rejected", std::string(e.what()));
  }
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A numbered section's heading line: a number and ". " or a Chinese numeral
// and "、", then a short title without a full stop.
bool isSectionHeading(const Glib::ustring& line) {
  if (line.empty() || line.size() > 40) return false;
  size_t i = 0;
  while (i < line.size() && g_unichar_isdigit(line[i])) ++i;
  bool numbered = i > 0 && i + 1 < line.size() && line[i] == '.' && line[i + 1] == ' ';
  if (!numbered) {
    static const Glib::ustring numerals = "一二三四五六七八九十";
    i = 0;
    while (i < line.size() && numerals.find(line[i]) != Glib::ustring::npos) ++i;
    numbered = i > 0 && i < line.size() && line[i] == 0x3001;  // "、"
  }
  if (!numbered) return false;
  const gunichar last = line[line.size() - 1];
  return last != '.' && last != 0x3002 && last != ':' && last != 0xFF1A;
}

}  // namespace

PrivacyPolicyPage::PrivacyPolicyPage(bool isDialog, std::function<void()> onAgree, toolkit::DialogHandle<void> handle,
                                     std::shared_ptr<orvik_i18n::AppLocalizations> catalog)
    : ReadingPanel({.prefix = "privacy",
                    .width = kPanelWidth,
                    .height = kPanelHeight,
                    .minimumWidth = 160,
                    .sideGap = kSideGap,
                    .endGap = kEndGap}),
      isDialog(isDialog),
      onAgree(std::move(onAgree)),
      _handle(std::move(handle)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)) {
  installStyle();
  DialogUtils::provideCatalog(*this, _l10n);
  _buildDesktopDialogStyle();
  show_all_children();
}

PrivacyPolicyPage::~PrivacyPolicyPage() = default;

void PrivacyPolicyPage::_buildDesktopDialogStyle() {
  const bool decision = static_cast<bool>(onAgree);

  if (!decision) get_style_context()->add_class("orvik-privacy-reading");

  // A text view rather than a selectable label: the text can be selected
  // and copied, and taking the focus does not select all of it.
  auto* text = Gtk::make_managed<Gtk::TextView>();
  text->set_name("privacy-text");
  text->set_editable(false);
  text->set_cursor_visible(false);
  text->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  text->set_left_margin(20);
  text->set_right_margin(20);
  text->set_top_margin(14);
  text->set_bottom_margin(16);
  text->set_pixels_inside_wrap(3);
  text->set_pixels_below_lines(5);
  std::string policy = PrivacyPolicy::getFullText(*this);
  while (!policy.empty() && policy.back() == '\n') policy.pop_back();
  text->get_buffer()->set_text(policy);
  // The title line reads as a heading.
  auto buffer = text->get_buffer();
  auto heading = buffer->create_tag("heading");
  heading->property_weight() = Pango::WEIGHT_BOLD;
  heading->property_scale() = 1.15;
  heading->property_pixels_below_lines() = 8;
  buffer->apply_tag(heading, buffer->begin(), buffer->get_iter_at_line(1));
  // So do the section headings: "1. Scope of Application", "一、适用范围".
  auto section = buffer->create_tag("section");
  section->property_weight() = Pango::WEIGHT_BOLD;
  section->property_foreground() = "#1f2733";
  section->property_pixels_above_lines() = 6;
  for (int line = 1; line < buffer->get_line_count(); ++line) {
    auto from = buffer->get_iter_at_line(line);
    auto to = from;
    to.forward_to_line_end();
    if (isSectionHeading(buffer->get_text(from, to))) buffer->apply_tag(section, from, to);
  }
  // Chinese lines break between words, as the labels' do.
  toolkit::keepWordsWhole(*text);
  std::function<void()> close;
  if (!decision) close = [this] { _handle.close(); };
  buildFrame(_l10n->privacyPolicy(), std::move(close), *text);
  // The text first, in both forms: arrows and Page Down read on, Tab goes
  // on to the buttons; nothing is decided or closed by a stray Enter.
  toolkit::setDefaultFocus(*text);

  if (decision) _buildDesktopButtons();
}

void PrivacyPolicyPage::_buildDesktopButtons() {
  auto* footer = Gtk::make_managed<Gtk::Grid>();
  footer->set_name("privacy-footer");
  footer->get_style_context()->add_class("orvik-privacy-footer");
  // Three equal columns: disagree takes one, agree two.
  footer->set_column_homogeneous(true);
  footer->set_column_spacing(12);
  auto* disagree = Gtk::make_managed<Gtk::Button>(_l10n->disagree());
  disagree->set_name("privacy-disagree");
  disagree->get_style_context()->add_class("orvik-privacy-disagree");
  disagree->set_hexpand(true);
  disagree->signal_clicked().connect([this] { _handle.close(); });
  auto* agreeButton = Gtk::make_managed<Gtk::Button>(_l10n->agreeAndContinue());
  agreeButton->set_name("privacy-agree");
  agreeButton->get_style_context()->add_class(toolkit::theme::kPrimaryButtonClass);
  agreeButton->get_style_context()->add_class("orvik-privacy-agree");
  agreeButton->set_hexpand(true);
  agreeButton->signal_clicked().connect([this] { agree(); });
  for (auto* b : {disagree, agreeButton})
    if (auto* label = dynamic_cast<Gtk::Label*>(b->get_child())) label->set_ellipsize(Pango::ELLIPSIZE_END);
  // Its letters spaced out, except in a script whose letters join.
  if (auto* label = dynamic_cast<Gtk::Label*>(agreeButton->get_child())) toolkit::setLetterSpacing(*label, 2);
  footer->attach(*disagree, 0, 0, 1, 1);
  footer->attach(*agreeButton, 1, 0, 2, 1);
  pack_end(*footer, false, false);
}

void PrivacyPolicyPage::agree() {
  if (!_handle.isOpen()) return;
  // Closing takes this page down; the callback outlives it.
  auto callback = onAgree;
  _handle.close();
  if (callback) callback();
}

toolkit::Future<void> PrivacyPolicyPage::showForReading(Gtk::Widget& context) {
  auto catalog = DialogUtils::catalogOf(context);
  return toolkit::showDialog<void>(
      context,
      [catalog](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
        return Gtk::make_managed<PrivacyPolicyPage>(true, nullptr, handle, catalog);
      },
      toolkit::DialogOptions{.barrierDismissible = true});
}

toolkit::Future<void> showPrivacyPolicyDialog(Gtk::Widget& context, std::function<void()> onAgree) {
  auto catalog = DialogUtils::catalogOf(context);
  // Without a callback the page would be the reading form; the decision
  // form is asked for here.
  if (!onAgree) onAgree = [] {};
  return toolkit::showDialog<void>(
      context,
      [catalog, onAgree](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
        return Gtk::make_managed<PrivacyPolicyPage>(true, onAgree, handle, catalog);
      },
      toolkit::DialogOptions{.barrierDismissible = false});
}

}  // namespace orvik
