/*
 * Checks a scope that makes shared objects on demand and disposes them, both by itself and
 * attached to GTK widgets. Factories, disposers and destructors write to one global list, and
 * tests that care about order clear it first and then compare it whole. A factory receives the
 * scope and can look up what its object needs, so one lookup may create several objects. Lookups
 * from a widget go outwards through the scopes attached to the widgets around it.
 */
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <toolkit/provider.h>

#include <memory>
#include <string>
#include <vector>

#include "ui_support.h"

using namespace toolkit;

namespace {

std::vector<std::string> events;

// Disposal clears open, while destruction waits for the last shared pointer, so an object can be
// closed and still be in memory. The tests watch the two steps separately.
struct Connection {
  bool open = true;
  ~Connection() { events.push_back("~Connection"); }
};
// The shared pointer keeps the connection's memory valid but not its open state, so the order of
// disposal still matters here.
struct StreamProvider {
  std::shared_ptr<Connection> connection;
  explicit StreamProvider(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  ~StreamProvider() { events.push_back("~StreamProvider"); }
};
struct FileManager {
  ~FileManager() { events.push_back("~FileManager"); }
};
struct Catalog {
  std::string language;
};

void registerSession(Provider& p) {
  p.registerFactory<Connection>(
      [](Provider&) {
        events.push_back("make Connection");
        return std::make_shared<Connection>();
      },
      [](Connection& c) {
        events.push_back("dispose Connection");
        c.open = false;
      });
  p.registerFactory<StreamProvider>(
      [](Provider& scope) {
        // Logged before the dependency is looked up, so this entry precedes make Connection
        // although the connection is finished first.
        events.push_back("make StreamProvider");
        return std::make_shared<StreamProvider>(scope.get<Connection>());
      },
      [](StreamProvider& s) {
        // Disposed before what it was made from, which it may still use.
        events.push_back(s.connection->open ? "dispose StreamProvider (connection open)"
                                            : "dispose StreamProvider (connection closed)");
      });
  // Registered without a disposer, so only its destructor shows up in the list.
  p.registerFactory<FileManager>([](Provider&) {
    events.push_back("make FileManager");
    return std::make_shared<FileManager>();
  });
}

TEST(Provider, MakesObjectsOnFirstLookupAndDisposesThemInReverseOrder) {
  events.clear();
  {
    Provider scope;
    registerSession(scope);
    EXPECT_TRUE(events.empty()) << "nothing is made before it is asked for";
    EXPECT_FALSE(scope.created<Connection>());

    auto files = scope.get<FileManager>();
    auto stream = scope.get<StreamProvider>();
    EXPECT_EQ(scope.get<StreamProvider>(), stream) << "one object per type";
    EXPECT_EQ(stream->connection, scope.get<Connection>());
    // Five lookups, three objects: the connection was made by the lookup inside the stream
    // factory, and asking for it afterwards added no entry.
    EXPECT_EQ(events, (std::vector<std::string>{"make FileManager", "make StreamProvider", "make Connection"}));
    events.clear();
    // With the test's own references gone, the scope holds the last ones. Each object is then
    // destroyed right after its disposer, before the next one is disposed.
    files.reset();
    stream.reset();
  }
  // Creation order was FileManager, Connection (finished first), StreamProvider.
  EXPECT_EQ(events, (std::vector<std::string>{"dispose StreamProvider (connection open)", "~StreamProvider",
                                              "dispose Connection", "~Connection", "~FileManager"}));
}

TEST(Provider, LookupFailuresAreReportedAndDoNotPoisonTheScope) {
  Provider scope;
  EXPECT_EQ(scope.find<Catalog>(), nullptr);
  EXPECT_THROW(scope.get<Catalog>(), ProviderNotFound);

  // Only the first run of the factory throws, so the second lookup succeeds only if the failure
  // was not remembered.
  int attempts = 0;
  scope.registerFactory<Catalog>([&](Provider&) -> std::shared_ptr<Catalog> {
    if (++attempts == 1) throw std::runtime_error("catalog file unreadable");
    return std::make_shared<Catalog>(Catalog{"en"});
  });
  EXPECT_THROW(scope.get<Catalog>(), std::runtime_error);
  EXPECT_EQ(scope.get<Catalog>()->language, "en") << "a failed factory is tried again";

  // The nested lookup asks for the object being made. It has to end in an exception and not in
  // endless recursion.
  scope.registerFactory<Connection>([](Provider& p) {
    p.get<Connection>();  // needs itself
    return std::make_shared<Connection>();
  });
  EXPECT_THROW(scope.get<Connection>(), std::logic_error);

  scope.dispose();
  EXPECT_EQ(scope.find<Catalog>(), nullptr) << "a disposed scope hands nothing out";
  scope.registerFactory<FileManager>([](Provider&) { return std::make_shared<FileManager>(); });
  EXPECT_EQ(scope.find<FileManager>(), nullptr) << "nor can it be filled again";
}

TEST(Provider, ScopesServeTheirSubtreeAndInnerScopesShadowOuterOnes) {
  // The root holds session and sibling, and session holds panel. The panel is thus below both
  // scopes, the sibling only below the outer one.
  Gtk::Box rootBox;
  auto* root = &rootBox;
  auto* session = Gtk::make_managed<Gtk::Box>();
  auto* panel = Gtk::make_managed<Gtk::Label>("panel");
  auto* sibling = Gtk::make_managed<Gtk::Label>("sibling");
  root->add(*session);
  root->add(*sibling);
  session->add(*panel);

  auto outer = Provider::attach(*root);
  outer->provideValue(std::make_shared<Catalog>(Catalog{"zh"}));
  outer->registerFactory<Connection>([](Provider&) { return std::make_shared<Connection>(); });
  auto inner = Provider::attach(*session);
  inner->provideValue(std::make_shared<Catalog>(Catalog{"en"}));

  EXPECT_EQ(Provider::of<Catalog>(*panel)->language, "en") << "the inner scope shadows the outer one";
  EXPECT_EQ(Provider::of<Catalog>(*sibling)->language, "zh");
  // The inner scope has no entry for Connection, so the lookup must pass through it and give the
  // very object the outer scope holds.
  EXPECT_EQ(Provider::of<Connection>(*panel), outer->find<Connection>()) << "other types come from further out";
  EXPECT_EQ(Provider::scopeOf(*panel), inner);

  Gtk::Label outside("outside");
  EXPECT_EQ(Provider::maybeOf<Catalog>(outside), nullptr);
  EXPECT_THROW(Provider::of<Catalog>(outside), ProviderNotFound);
}

// A widget that uses a service of its scope until its very end.
struct UsesConnection : Gtk::Label {
  std::shared_ptr<Connection> connection;
  // The body runs before the member is released, so the connection is still in memory here; the
  // open flag tells whether it was already disposed.
  ~UsesConnection() override { events.push_back(connection->open ? "widget gone, connection open" : "widget gone, connection closed"); }
};

TEST(Provider, AScopeIsDisposedWithItsWidgetAfterTheWidgetsBelowIt) {
  events.clear();
  Gtk::Box navigator;
  auto* page = Gtk::make_managed<Gtk::Box>();
  navigator.add(*page);
  // Holding this pointer keeps the scope object readable after the page is deleted. It must not
  // delay the disposal, which follows the widget and not the last reference.
  auto scope = Provider::attach(*page);
  scope->registerFactory<Connection>([](Provider&) { return std::make_shared<Connection>(); },
                                     [](Connection& c) {
                                       c.open = false;
                                       events.push_back("dispose Connection");
                                     });
  auto* child = Gtk::make_managed<UsesConnection>();
  page->add(*child);
  child->connection = Provider::of<Connection>(*child);
  // The child is deleted together with the page, so the pointer is cleared before it could dangle.
  child = nullptr;

  // The page goes away as a navigator lets it go.
  navigator.remove(*page);
  delete page;
  EXPECT_TRUE(scope->disposed());
  EXPECT_EQ(events, (std::vector<std::string>{"widget gone, connection open", "dispose Connection", "~Connection"}));
}

}  // namespace
