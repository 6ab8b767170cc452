#pragma once
// What a language or a text needs of the layout: its direction, and whether
// its letters join (so must not be spaced apart).

#include <gtkmm/label.h>
#include <gtkmm/textview.h>

#include <string>
#include <utility>
#include <vector>

namespace toolkit {

// True for a language written right to left ("ar", "he", "fa", "ur", ...),
// given as a language code with or without a country ("ar", "ar_EG", "ar-EG").
bool isRightToLeftLanguage(const std::string& languageCode);

// Lays out every widget that has not chosen a direction of its own for the
// language: right to left for Arabic and the like, left to right for the
// others; the widgets already on screen follow at once. GTK takes its
// default from the process locale, which the client's language setting
// does not change.
void setDefaultTextDirection(const std::string& languageCode);

// True when text holds letters of a script whose letters join (Arabic,
// Syriac, N'Ko, Mongolian and the like): spacing them apart breaks the
// words.
bool scriptJoins(const Glib::ustring& text);

// Spaces the letters of label by pixels (as CSS letter-spacing would),
// unless its text is of a joining script; a later text that joins takes
// the spacing away again. Pixels of 0 remove it. Other attributes the
// label is given are kept.
void setLetterSpacing(Gtk::Label& label, double pixels);

// The stretches of text, as byte ranges [first, second) in order, that a
// line must not break inside: the Chinese and Japanese words of it, which
// no blank marks. The words are those of ICU's dictionary, with what it
// does not know kept together as a reader would: a run of lone Han
// characters (up to four: "二维码"), a katakana word it cut ("デスクトップ",
// up to twelve), Latin letters written onto the word after them
// ("QRコード", "IP地址"), in Chinese a lone suffix, particle or place word
// after a word ("管理员", "登录的", "设备上"), and in Japanese a lone
// kanji before a word ("再起動"), the hiragana that follow a word ("端末で",
// "確認してください") and the honorific "お" or "ご" before one, up to
// eight characters when guessed. Only stretches of two or more
// characters with Han or kana in them are given; text without either
// gives none. Marks written onto a stretch go with it, closing ones after
// ("，", "。", "...") and opening ones before ("《", "「"), so no line starts
// with a closing mark or ends with an opening one.
std::vector<std::pair<int, int>> unbreakableWords(const Glib::ustring& text);

// Lets label's lines break only between the words of its Chinese and
// Japanese text (unbreakableWords), now and for every text it is given
// later, whatever other attributes it is given too. Pango breaks between
// any two Han characters otherwise. The text itself is left as it is, so
// selecting, copying and reading it aloud are unchanged.
void keepWordsWhole(Gtk::Label& label);

// The same for a text view whose text is given once, before this call:
// GTK 3's text views know no attribute against breaks, so the characters
// of each word are joined in its buffer with U+2060 WORD JOINER, which is
// not drawn. What the user copies (Ctrl+C, the menu, the primary
// selection) is without them.
void keepWordsWhole(Gtk::TextView& view);

// text without the joiners keepWordsWhole(Gtk::TextView&) puts in.
Glib::ustring withoutWordJoiners(const Glib::ustring& text);

// A wrapping label whose lines come out even: it takes the narrowest width
// that keeps the number of lines the room it is given needs, so no word or
// character is left alone on its last line; and within the room it prefers
// a width at which every line starts after a blank or a punctuation mark,
// or, in Japanese, where one kind of script (kanji, hiragana, katakana,
// Latin) gives way to another. Its Chinese and Japanese words are kept
// whole (keepWordsWhole).
class BalancedLabel : public Gtk::Label {
 public:
  explicit BalancedLabel(const Glib::ustring& text = {});

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
};

// Where a line may well start in text, as byte offsets in order: after a
// blank or a punctuation mark, and in Japanese text (text with kana) where
// one kind of script gives way to another.
std::vector<int> preferredBreaks(const Glib::ustring& text);

// CSS in GTK 3 knows only physical sides. For every rule of css that sets a
// left or right margin or padding (one side, or all four sides with the two
// differing), the answer adds the same rule for right-to-left widgets
// (":dir(rtl)") with the sides swapped; everything else is left as it is.
// Scaled style sheets apply it by themselves.
std::string withRightToLeftRules(const std::string& css);

}  // namespace toolkit
