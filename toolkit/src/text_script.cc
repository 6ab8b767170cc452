#include "toolkit/text_script.h"

#include <gtk/gtk.h>
#include <gtkmm/clipboard.h>
#include <pango/pango.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace toolkit {
namespace {

std::string languageOf(const std::string& code) {
  std::string lang;
  for (char c : code) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    lang += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lang;
}

// What the toolkit adds to a label's own attributes, kept on the label.
struct LabelAttributes {
  bool spacingSet = false;  // setLetterSpacing was called: its attribute is ours
  double spacing = 0;
  bool keepWords = false;
  bool applying = false;
};

const char* kAttributesKey = "toolkit-label-attributes";

void applyAttributes(GtkLabel* label);

LabelAttributes& attributesOf(GtkLabel* label) {
  auto* stored = static_cast<LabelAttributes*>(g_object_get_data(G_OBJECT(label), kAttributesKey));
  if (stored) return *stored;
  stored = new LabelAttributes;
  g_object_set_data_full(G_OBJECT(label), kAttributesKey, stored,
                         [](gpointer p) { delete static_cast<LabelAttributes*>(p); });
  // A later text is looked at again, and attributes the label's owner sets
  // later get ours added back.
  auto again = +[](GObject* o, GParamSpec*, gpointer) { applyAttributes(GTK_LABEL(o)); };
  g_signal_connect(label, "notify::label", G_CALLBACK(again), nullptr);
  g_signal_connect(label, "notify::attributes", G_CALLBACK(again), nullptr);
  return *stored;
}

// "No line break inside": Pango's own attribute, but each one equal only to
// one of the same range. GTK merges a label's attributes into those of its
// style with pango_attr_list_change, which joins equal attributes that
// touch: two words side by side would become one, with no break between.
gboolean sameWholeRange(const PangoAttribute* a, const PangoAttribute* b) {
  return a->start_index == b->start_index && a->end_index == b->end_index &&
         reinterpret_cast<const PangoAttrInt*>(a)->value == reinterpret_cast<const PangoAttrInt*>(b)->value;
}

PangoAttribute* copyWhole(const PangoAttribute* a);

void destroyWhole(PangoAttribute* a) { delete reinterpret_cast<PangoAttrInt*>(a); }

const PangoAttrClass kWholeClass = {PANGO_ATTR_ALLOW_BREAKS, copyWhole, destroyWhole, sameWholeRange};

PangoAttribute* copyWhole(const PangoAttribute* a) {
  auto* copy = new PangoAttrInt(*reinterpret_cast<const PangoAttrInt*>(a));
  return &copy->attr;
}

PangoAttribute* wholeAttribute(int from, int to) {
  auto* a = new PangoAttrInt{};
  pango_attribute_init(&a->attr, &kWholeClass);
  a->value = FALSE;
  a->attr.start_index = static_cast<guint>(from);
  a->attr.end_index = static_cast<guint>(to);
  return &a->attr;
}

void applyAttributes(GtkLabel* label) {
  auto& ours = attributesOf(label);
  if (ours.applying) return;
  const char* text = gtk_label_get_text(label);
  PangoAttrList* current = gtk_label_get_attributes(label);
  PangoAttrList* attrs = current ? pango_attr_list_copy(current) : pango_attr_list_new();
  // What we added the last time goes; the owner's attributes stay.
  PangoAttrList* gone = pango_attr_list_filter(
      attrs,
      [](PangoAttribute* a, gpointer data) -> gboolean {
        const auto* o = static_cast<const LabelAttributes*>(data);
        return (o->spacingSet && a->klass->type == PANGO_ATTR_LETTER_SPACING) ||
               (o->keepWords && a->klass->type == PANGO_ATTR_ALLOW_BREAKS);
      },
      &ours);
  if (gone) pango_attr_list_unref(gone);
  if (ours.spacing != 0 && !scriptJoins(text))
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(std::lround(ours.spacing * PANGO_SCALE))));
  if (ours.keepWords) {
    for (auto [from, to] : unbreakableWords(text)) pango_attr_list_insert(attrs, wholeAttribute(from, to));
  }
  // Setting the same again would only notify again: GLib may hand that
  // notification over after this call, which would come back here for ever.
  if (!current || !pango_attr_list_equal(current, attrs)) {
    ours.applying = true;
    gtk_label_set_attributes(label, attrs);
    ours.applying = false;
  }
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
  auto& ours = attributesOf(label.gobj());
  ours.spacingSet = true;
  ours.spacing = pixels;
  applyAttributes(label.gobj());
}

void keepWordsWhole(Gtk::Label& label) {
  auto& ours = attributesOf(label.gobj());
  if (ours.keepWords) return;
  ours.keepWords = true;
  applyAttributes(label.gobj());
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

namespace {

// The most characters kept together by guess, where the dictionary has
// not said so: more would leave a narrow label no way to wrap.
constexpr int kMostGuessed = 8;
// A katakana word the dictionary cut into pieces ("デスク" "トップ") is
// put together again up to this length; longer runs are compounds of
// words and may break where ICU cut them.
constexpr int kLongestKatakana = 12;
// Particles this short go with the word before them however long it is:
// a line does not start with "を".
constexpr int kShortParticle = 2;
// Han characters that end the Chinese word before them ("管理员", "虚拟机",
// "服务器", "客户端"), and the particles and place words that go with it
// ("登录的", "设备上"), where the dictionary stands them alone: a line
// does not start with them.
constexpr const char* kChineseSuffixes = "员机器端者性化式率型的了着过地得们上中里内";
// And in Japanese, where ICU starts a word with them ("スキャン" "済み").
constexpr const char* kJapaneseSuffixes = "済者的性化式型率";

struct Segment {
  int from = 0, to = 0, chars = 0;
  RunKind kind = RunKind::other;  // of all its characters; other when they differ
  RunKind first = RunKind::other, last = RunKind::other;
  bool cjk = false;     // holds Han or kana
  bool prefix = false;  // the honorific "お" or "ご" before a word in Han
};

bool opens(gunichar c) {
  const GUnicodeType t = g_unichar_type(c);
  return t == G_UNICODE_OPEN_PUNCTUATION || t == G_UNICODE_INITIAL_PUNCTUATION;
}

bool closes(gunichar c) {
  const GUnicodeType t = g_unichar_type(c);
  return t == G_UNICODE_CLOSE_PUNCTUATION || t == G_UNICODE_FINAL_PUNCTUATION || t == G_UNICODE_OTHER_PUNCTUATION;
}

bool isCjk(RunKind k) { return k == RunKind::han || k == RunKind::hiragana || k == RunKind::katakana; }

// ICU's word iterator, with its dictionary for Chinese and Japanese; one for
// each thread, as an iterator holds its text. Null when ICU has no data.
icu::BreakIterator* wordIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getJapanese(), status));
    if (U_FAILURE(status)) {
      g_warning("no word break data (%s): Chinese and Japanese lines may break inside words", u_errorName(status));
      it.reset();
    }
    return it;
  }();
  return iterator.get();
}

// The word boundaries ICU finds, as byte offsets, first and last included.
std::vector<int> dictionaryBoundaries(const std::string& bytes) {
  std::vector<int> out;
  icu::BreakIterator* words = wordIterator();
  if (!words) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, bytes.data(), static_cast<int64_t>(bytes.size()), &status);
  words->setText(text, status);
  // Offsets into UTF-8 text are byte offsets.
  if (U_SUCCESS(status))
    for (int at = words->first(); at != icu::BreakIterator::DONE; at = words->next()) out.push_back(at);
  // The iterator must not keep the text past this call.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  words->setText(empty, status);
  utext_close(empty);
  utext_close(text);
  return out;
}

// The text cut at ICU's word boundaries and also where Latin letters meet
// Han or kana, which ICU at times leaves in one piece ("ORVIKクラ").
std::vector<Segment> segmentsOf(const std::string& bytes) {
  std::vector<Segment> out;
  const std::vector<int> bounds = dictionaryBoundaries(bytes);
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    Segment seg;
    seg.from = bounds[b];
    bool same = true;
    for (const char* p = bytes.data() + bounds[b]; p < bytes.data() + bounds[b + 1]; p = g_utf8_next_char(p)) {
      const RunKind k = kindOf(g_utf8_get_char(p));
      const int at = static_cast<int>(p - bytes.data());
      if (seg.chars > 0 && ((seg.last == RunKind::latin && isCjk(k)) || (isCjk(seg.last) && k == RunKind::latin))) {
        seg.to = at;
        if (!same) seg.kind = RunKind::other;
        out.push_back(seg);
        seg = Segment{};
        seg.from = at;
        same = true;
      }
      if (seg.chars == 0) seg.kind = seg.first = k;
      same = same && k == seg.kind;
      seg.last = k;
      seg.cjk = seg.cjk || isCjk(k);
      ++seg.chars;
    }
    seg.to = bounds[b + 1];
    if (!same) seg.kind = RunKind::other;
    if (seg.chars > 0) out.push_back(seg);
  }
  // Katakana pieces of one word, together again: a whole run or none of it.
  std::vector<Segment> joined;
  for (size_t i = 0; i < out.size();) {
    size_t j = i + 1;
    int chars = out[i].chars;
    while (out[i].kind == RunKind::katakana && j < out.size() && out[j].kind == RunKind::katakana) chars += out[j++].chars;
    if (chars <= kLongestKatakana) {
      Segment run = out[i];
      run.to = out[j - 1].to;
      run.chars = chars;
      joined.push_back(run);
    } else {
      joined.insert(joined.end(), out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(j));
    }
    i = j;
  }
  return joined;
}

}  // namespace

std::vector<std::pair<int, int>> unbreakableWords(const Glib::ustring& text) {
  std::vector<std::pair<int, int>> out;
  bool cjk = false, kana = false;
  for (gunichar c : text) {
    const RunKind k = kindOf(c);
    cjk = cjk || isCjk(k);
    kana = kana || k == RunKind::hiragana || k == RunKind::katakana;
  }
  if (!cjk) return out;
  const std::string& bytes = text.raw();
  std::vector<Segment> segs = segmentsOf(bytes);
  auto textOf = [&](const Segment& s) { return bytes.substr(s.from, s.to - s.from); };
  for (size_t i = 0; kana && i + 1 < segs.size(); ++i) {
    const std::string s = textOf(segs[i]);
    segs[i].prefix = (s == "お" || s == "ご") && segs[i + 1].first == RunKind::han;
  }
  auto loneHan = [](const Segment& s) { return s.kind == RunKind::han && s.chars == 1; };
  auto hiragana = [](const Segment& s) { return s.kind == RunKind::hiragana && !s.prefix; };
  auto blankOrMark = [](const Segment& s) { return !s.cjk && s.kind != RunKind::latin; };
  for (size_t i = 0; i < segs.size();) {
    int chars = segs[i].chars;
    bool withCjk = segs[i].cjk, allLoneHan = loneHan(segs[i]);
    size_t j = i + 1;
    for (; j < segs.size(); ++j) {
      const Segment &a = segs[j - 1], &b = segs[j];
      const bool start = j == i + 1;
      bool join = false;
      if (blankOrMark(a) || blankOrMark(b)) {
        join = false;  // the usual rules for blanks and punctuation
      } else if (allLoneHan && loneHan(b)) {
        join = chars + 1 <= 4;  // a word the dictionary does not know: "已扫码", "二维码"
      } else if (kana && start && loneHan(a) && b.first == RunKind::han) {
        join = chars + b.chars <= kMostGuessed;  // "再起動", "未接続"
      } else if (!kana && loneHan(b) && a.last == RunKind::han &&
                 std::string(kChineseSuffixes).find(textOf(b)) != std::string::npos) {
        join = chars + 1 <= kMostGuessed;  // "管理员"
      } else if (kana && a.cjk && b.first == RunKind::han &&
                 std::string(kJapaneseSuffixes).find(textOf(b).substr(0, 3)) != std::string::npos) {
        join = chars + b.chars <= kMostGuessed;  // "スキャン済み"
      } else if (start && a.kind == RunKind::latin && (b.first == RunKind::han || b.first == RunKind::katakana)) {
        join = chars + b.chars <= kMostGuessed;  // "QRコード", "IP地址"
      } else if (a.prefix) {
        join = true;  // "お読み"
      } else if (kana && hiragana(b)) {
        if (hiragana(a)) {
          join = chars + b.chars <= kMostGuessed;
        } else {
          // The particles and endings after a word go with it, all or none.
          int tail = 0;
          for (size_t k = j; k < segs.size() && hiragana(segs[k]); ++k) tail += segs[k].chars;
          join = chars + tail <= kMostGuessed || tail <= kShortParticle;
        }
      }
      if (!join) break;
      chars += b.chars;
      withCjk = withCjk || b.cjk;
      allLoneHan = allLoneHan && loneHan(b);
    }
    if (withCjk && chars >= 2) {
      // The marks written onto the word go with it: a line may neither
      // start with a closing mark nor end with an opening one, and Pango
      // would break there when it falls back to breaking between
      // characters next to a stretch it must not break.
      int from = segs[i].from, to = segs[j - 1].to;
      const int before = out.empty() ? 0 : out.back().second;
      while (from > before) {
        const char* p = g_utf8_find_prev_char(bytes.data() + before, bytes.data() + from);
        if (!p || !opens(g_utf8_get_char(p))) break;
        from = static_cast<int>(p - bytes.data());
      }
      while (to < static_cast<int>(bytes.size()) && closes(g_utf8_get_char(bytes.data() + to)))
        to = static_cast<int>(g_utf8_next_char(bytes.data() + to) - bytes.data());
      out.emplace_back(from, to);
    }
    i = j;
  }
  return out;
}

namespace {

constexpr gunichar kWordJoiner = 0x2060;

// What is selected in buffer, without the joiners; empty when nothing is.
Glib::ustring selectedText(const Glib::RefPtr<Gtk::TextBuffer>& buffer) {
  Gtk::TextIter from, to;
  if (!buffer->get_selection_bounds(from, to)) return {};
  return withoutWordJoiners(buffer->get_text(from, to, false));
}

}  // namespace

Glib::ustring withoutWordJoiners(const Glib::ustring& text) {
  Glib::ustring out;
  for (gunichar c : text)
    if (c != kWordJoiner) out += c;
  return out;
}

void keepWordsWhole(Gtk::TextView& view) {
  // Once: joiners put in twice would stand two in a row.
  if (g_object_get_data(G_OBJECT(view.gobj()), "toolkit-words-whole")) return;
  g_object_set_data(G_OBJECT(view.gobj()), "toolkit-words-whole", GINT_TO_POINTER(1));
  auto buffer = view.get_buffer();
  const Glib::ustring text = buffer->get_text(true);
  // From the end, so the offsets still to come stay where they were; each
  // word's characters but its first get a joiner before them.
  const auto words = unbreakableWords(text);
  const char* bytes = text.c_str();
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    const glong first = g_utf8_pointer_to_offset(bytes, bytes + word->first);
    const glong end = g_utf8_pointer_to_offset(bytes, bytes + word->second);
    for (glong at = end - 1; at > first; --at)
      buffer->insert(buffer->get_iter_at_offset(static_cast<int>(at)), Glib::ustring(1, kWordJoiner));
  }
  // Copying puts the text on the clipboard as it was given.
  g_signal_connect(view.gobj(), "copy-clipboard", G_CALLBACK(+[](GtkTextView* v, gpointer) {
                     const Glib::ustring selected = selectedText(Glib::wrap(gtk_text_view_get_buffer(v), true));
                     if (!selected.empty()) Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(selected);
                     g_signal_stop_emission_by_name(v, "copy-clipboard");
                   }),
                   nullptr);
  // So does selecting, for the primary selection: the view's own offer of
  // it, which a realized view makes, goes.
  auto dropOwnPrimary = [&view] {
    view.get_buffer()->remove_selection_clipboard(
        Gtk::Clipboard::get_for_display(view.get_display(), GDK_SELECTION_PRIMARY));
  };
  if (view.get_realized()) dropOwnPrimary();
  view.signal_realize().connect(dropOwnPrimary);
  buffer->signal_mark_set().connect([](const Gtk::TextIter&, const Glib::RefPtr<Gtk::TextMark>& mark) {
    auto b = mark->get_buffer();
    if (mark != b->get_insert() && mark != b->get_selection_bound()) return;
    const Glib::ustring selected = selectedText(b);
    if (!selected.empty()) Gtk::Clipboard::get(GDK_SELECTION_PRIMARY)->set_text(selected);
  });
}

BalancedLabel::BalancedLabel(const Glib::ustring& text) : Gtk::Label(text) {
  set_line_wrap(true);
  set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  set_max_width_chars(1);
  keepWordsWhole(*this);
}

void BalancedLabel::on_size_allocate(Gtk::Allocation& allocation) {
  const int room = allocation.get_width();
  const Glib::ustring text = get_text();
  // The label's own layout: its attributes (the words kept whole, letter
  // spacing) change where the lines break.
  auto layout = Glib::wrap(pango_layout_copy(gtk_label_get_layout(gobj())));
  layout->set_wrap(Pango::WRAP_WORD_CHAR);
  layout->set_ellipsize(Pango::ELLIPSIZE_NONE);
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
