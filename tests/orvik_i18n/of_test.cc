// AppLocalizations::of finds the catalog that a view above provides.

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <toolkit/inherited.h>

#include <cstdlib>
#include <memory>

#include "orvik_i18n/l10n/app_localizations.h"
#include "xvfb.h"

namespace {

using orvik_i18n::AppLocalizations;
using orvik_i18n::lookupAppLocalizations;

// A window with the label four levels down. Members are destroyed in reverse order, so the label
// goes first and the window, which contains the rest, last.
struct Tree {
  Gtk::Window window;
  Gtk::Box root;
  Gtk::Box screen;
  Gtk::Box row;
  Gtk::Label label{"text"};
  Tree() {
    window.add(root);
    root.add(screen);
    screen.add(row);
    row.add(label);
  }
};

TEST(Of, FindsTheRootCatalogFromANestedWidget) {
  Tree tree;
  auto catalog = lookupAppLocalizations({"en", "", ""});
  toolkit::provideInherited(tree.root, catalog);
  EXPECT_EQ(AppLocalizations::of(tree.label), catalog);
  // The widget that provides the catalog finds it too, not just those below it.
  EXPECT_EQ(AppLocalizations::of(tree.root), catalog);
  EXPECT_EQ(AppLocalizations::of(tree.label)->login(), "Login");
}

TEST(Of, AnswersNoneAboveTheScopeAndWithoutOne) {
  Tree tree;
  toolkit::provideInherited(tree.root, lookupAppLocalizations({"en", "", ""}));
  // The search runs upwards from the widget, so the window above the providing root gets nothing.
  EXPECT_EQ(AppLocalizations::of(tree.window), nullptr);
  // A widget without a parent gets null as well, not an exception.
  Gtk::Label loose;
  EXPECT_EQ(AppLocalizations::of(loose), nullptr);
}

TEST(Of, TheNearestScopeWins) {
  Tree tree;
  auto outer = lookupAppLocalizations({"en", "", ""});
  auto inner = lookupAppLocalizations({"zh", "TW", ""});
  toolkit::provideInherited(tree.root, outer);
  toolkit::provideInherited(tree.screen, inner);
  // The walk from the label meets screen before root, so the inner catalog hides the outer one;
  // root itself still finds its own.
  EXPECT_EQ(AppLocalizations::of(tree.label), inner);
  EXPECT_EQ(AppLocalizations::of(tree.root), outer);
}

TEST(Of, AReplacedCatalogIsFoundAtOnce) {
  Tree tree;
  toolkit::provideInherited(tree.root, lookupAppLocalizations({"en", "", ""}));
  auto german = lookupAppLocalizations({"de", "", ""});
  // Providing again on the same widget replaces the first catalog.
  toolkit::provideInherited(tree.root, german);
  EXPECT_EQ(AppLocalizations::of(tree.label), german);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Widgets need a running display, so this comes before the tests; the variable keeps it until
  // main returns.
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 640, 480);
  return RUN_ALL_TESTS();
}
