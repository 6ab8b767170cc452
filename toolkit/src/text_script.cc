#include "toolkit/text_script.h"

#include <gtk/gtk.h>
#include <pango/pango.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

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

namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;  // commas inside (...) do not split
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == by && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if ((c == ' ' || c == '\t') && depth == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The declarations that mirror body's sides, or "" when nothing there has a side.
std::string mirroredDeclarations(const std::string& body) {
  std::string out;
  for (const char* box : {"margin", "padding"}) {
    std::optional<std::string> left, right;
    for (const auto& decl : split(body, ';')) {
      auto colon = decl.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = trimmed(decl.substr(0, colon)), value = trimmed(decl.substr(colon + 1));
      if (name == std::string(box) + "-left") left = value;
      if (name == std::string(box) + "-right") right = value;
      if (name == box) {
        auto v = words(value);
        if (v.size() == 4 && v[1] != v[3]) {
          out += std::string(box) + ": " + v[0] + " " + v[3] + " " + v[2] + " " + v[1] + "; ";
          left.reset();
          right.reset();
        } else {
          left.reset();
          right.reset();
        }
      }
    }
    if (left || right) {
      out += std::string(box) + "-left: " + right.value_or("0") + "; ";
      out += std::string(box) + "-right: " + left.value_or("0") + "; ";
    }
  }
  return out;
}

}  // namespace

namespace {

enum class RunKind { other, han, hiragana, katakana, latin };

RunKind kindOf(gunichar c) {
  if (c == 0x30FC || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F))
    return RunKind::katakana;
  if (c >= 0x3040 && c <= 0x309F) return RunKind::hiragana;
  if (g_unichar_get_script(c) == G_UNICODE_SCRIPT_HAN) return RunKind::han;
  if (c < 0x80 && g_ascii_isalnum(static_cast<gchar>(c))) return RunKind::latin;
  return RunKind::other;
}

}  // namespace

std::vector<int> preferredBreaks(const Glib::ustring& text) {
  std::vector<int> out;
  bool kana = false;
  for (gunichar c : text)
    if (kindOf(c) == RunKind::hiragana || kindOf(c) == RunKind::katakana) kana = true;
  const std::string& bytes = text.raw();
  RunKind previous = RunKind::other;
  bool afterMark = false;
  for (auto it = text.begin(); it != text.end(); ++it) {
    const int at = static_cast<int>(it.base() - bytes.begin());
    const RunKind kind = kindOf(*it);
    if (at > 0 && (afterMark || (kana && kind != previous && kind != RunKind::other))) out.push_back(at);
    afterMark = g_unichar_isspace(*it) || g_unichar_ispunct(*it);
    previous = kind;
  }
  return out;
}

BalancedLabel::BalancedLabel(const Glib::ustring& text) : Gtk::Label(text) {
  set_line_wrap(true);
  set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  set_max_width_chars(1);
}

void BalancedLabel::on_size_allocate(Gtk::Allocation& allocation) {
  const int room = allocation.get_width();
  const Glib::ustring text = get_text();
  auto layout = create_pango_layout(text);
  layout->set_wrap(Pango::WRAP_WORD_CHAR);
  layout->set_width(room * PANGO_SCALE);
  const int lines = layout->get_line_count();
  if (lines <= 1 || room <= 1) {
    Gtk::Label::on_size_allocate(allocation);
    return;
  }
  // The narrowest width with as many lines as the room needs.
  int lo = room / lines, hi = room;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    layout->set_width(mid * PANGO_SCALE);
    if (layout->get_line_count() <= lines)
      hi = mid;
    else
      lo = mid + 1;
  }
  // From there, the first width at which every line starts where a line
  // may well start: after a blank or a punctuation mark, or (in Japanese)
  // where one kind of script gives way to another.
  const auto preferred = preferredBreaks(text);
  int width = hi;
  for (int w = hi; w <= room; w += 2) {
    layout->set_width(w * PANGO_SCALE);
    if (layout->get_line_count() != lines) continue;
    bool clean = true;
    GSList* all = pango_layout_get_lines_readonly(layout->gobj());
    for (GSList* line = all ? all->next : nullptr; line && clean; line = line->next)
      clean = std::binary_search(preferred.begin(), preferred.end(),
                                 static_cast<PangoLayoutLine*>(line->data)->start_index);
    if (clean) {
      width = w;
      break;
    }
  }
  width = std::min(room, width + 2);
  Gtk::Allocation narrower = allocation;
  narrower.set_width(width);
  // Where the narrower block stands: as the label aligns its text.
  double place = get_justify() == Gtk::JUSTIFY_CENTER ? 0.5 : get_xalign();
  if (get_direction() == Gtk::TEXT_DIR_RTL && get_justify() != Gtk::JUSTIFY_CENTER) place = 1 - place;
  narrower.set_x(allocation.get_x() + static_cast<int>(std::lround((room - width) * place)));
  Gtk::Label::on_size_allocate(narrower);
}

std::string withRightToLeftRules(const std::string& css) {
  std::string added;
  size_t at = 0;
  while (at < css.size()) {
    const auto open = css.find('{', at);
    if (open == std::string::npos) break;
    const auto close = css.find('}', open);
    if (close == std::string::npos) break;
    // The selector list starts after the previous rule or statement.
    auto start = css.find_last_of(";}", open);
    start = (start == std::string::npos || start < at) ? at : start + 1;
    const std::string prelude = trimmed(css.substr(start, open - start));
    const std::string body = css.substr(open + 1, close - open - 1);
    at = close + 1;
    if (prelude.empty() || prelude[0] == '@' || body.find('{') != std::string::npos) continue;
    const std::string mirrored = mirroredDeclarations(body);
    if (mirrored.empty()) continue;
    std::string selectors;
    for (const auto& sel : split(prelude, ',')) {
      const std::string one = trimmed(sel);
      if (one.empty()) continue;
      if (!selectors.empty()) selectors += ", ";
      selectors += one + ":dir(rtl)";
    }
    added += selectors + " { " + mirrored + "}\n";
  }
  return added.empty() ? css : css + added;
}

}  // namespace toolkit
