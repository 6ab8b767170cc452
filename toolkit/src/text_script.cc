#include "toolkit/text_script.h"

#include <gtk/gtk.h>
#include <pango/pango.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace toolkit {
namespace {

const char* kSpacingKey = "toolkit-letter-spacing";

std::string languageOf(const std::string& code) {
  std::string lang;
  for (char c : code) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    lang += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lang;
}

void applySpacing(GtkLabel* label) {
  auto* stored = static_cast<double*>(g_object_get_data(G_OBJECT(label), kSpacingKey));
  const double pixels = stored ? *stored : 0;
  const bool spaced = pixels != 0 && !scriptJoins(gtk_label_get_text(label));
  PangoAttrList* attrs = pango_attr_list_new();
  if (spaced) pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(std::lround(pixels * PANGO_SCALE))));
  gtk_label_set_attributes(label, attrs);
  pango_attr_list_unref(attrs);
}

}  // namespace

bool isRightToLeftLanguage(const std::string& languageCode) {
  static const char* const rtl[] = {"ar", "arc", "ckb", "dv", "fa", "he", "iw", "ks", "ku", "ps", "sd", "syr", "ug", "ur", "yi"};
  const std::string lang = languageOf(languageCode);
  return std::any_of(std::begin(rtl), std::end(rtl), [&](const char* l) { return lang == l; });
}

void setDefaultTextDirection(const std::string& languageCode) {
  const GtkTextDirection wanted = isRightToLeftLanguage(languageCode) ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
  // GTK tells every widget that follows the default when it changes.
  if (gtk_widget_get_default_direction() != wanted) gtk_widget_set_default_direction(wanted);
}

bool scriptJoins(const Glib::ustring& text) {
  for (gunichar c : text) {
    switch (g_unichar_get_script(c)) {
      case G_UNICODE_SCRIPT_ARABIC:
      case G_UNICODE_SCRIPT_SYRIAC:
      case G_UNICODE_SCRIPT_NKO:
      case G_UNICODE_SCRIPT_MONGOLIAN:
      case G_UNICODE_SCRIPT_MANDAIC:
      case G_UNICODE_SCRIPT_PHAGS_PA:
      case G_UNICODE_SCRIPT_MANICHAEAN:
      case G_UNICODE_SCRIPT_PSALTER_PAHLAVI:
      case G_UNICODE_SCRIPT_ADLAM:
      case G_UNICODE_SCRIPT_HANIFI_ROHINGYA:
      case G_UNICODE_SCRIPT_SOGDIAN:
        return true;
      default:
        break;
    }
  }
  return false;
}

void setLetterSpacing(Gtk::Label& label, double pixels) {
  GtkLabel* l = label.gobj();
  auto* stored = static_cast<double*>(g_object_get_data(G_OBJECT(l), kSpacingKey));
  if (!stored) {
    stored = new double(0);
    g_object_set_data_full(G_OBJECT(l), kSpacingKey, stored, [](gpointer p) { delete static_cast<double*>(p); });
    // Whatever text the label is given later is looked at again.
    g_signal_connect(l, "notify::label", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) { applySpacing(GTK_LABEL(o)); }),
                     nullptr);
  }
  *stored = pixels;
  applySpacing(l);
}

}  // namespace toolkit
