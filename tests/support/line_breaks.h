#pragma once
// Where wrapped texts break their lines, as a reader would judge it:
// Chinese and Japanese have no blanks, so a line may start inside a word.

#include <gtkmm/textview.h>
#include <gtkmm/widget.h>
#include <pango/pango.h>

#include <string>
#include <vector>

namespace testsupport {

// What is wrong with the line starts of layout, one text for each fault: a
// line that starts inside one of words, a line that starts with a mark that
// closes ("，", "。", "、", ")"), or a line that holds one Han or kana
// character and nothing else. Empty when all is well.
std::vector<std::string> lineBreakFaults(PangoLayout* layout, const std::vector<std::string>& words);

// The same for every label shown at or below root that takes more than one
// line, each fault led by the label's text.
std::vector<std::string> lineBreakFaults(Gtk::Widget& root, const std::vector<std::string>& words);

// The same for the display lines of a text view, its text taken without
// the word joiners that keep its words whole.
std::vector<std::string> lineBreakFaults(Gtk::TextView& view, const std::vector<std::string>& words);

// Words of the Chinese and Japanese texts of the sign-in card, the
// registration form, the QR dialog, the message dialogs and the privacy
// policy that a line must not break inside.
const std::vector<std::string>& screenWords();

}  // namespace testsupport
