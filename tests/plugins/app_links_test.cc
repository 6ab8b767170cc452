// The link service: the link a process is started with, and links handed to
// the running application through GApplication's "open".

#include <app_links/app_links.h>
#include <app_links/app_links_plugin.h>
#include <gtest/gtest.h>

#include "plugin_host.h"

using namespace plugintest;
using app_links::AppLinks;

namespace {

// Registers the plug-in on the view and then fetches the service, in that order, because the
// lookup expects the service to be in the view's registry. A missing service throws, so the
// running test fails with a message instead of going through a null pointer.
std::shared_ptr<AppLinks> linksFor(toolkit::ClientView& view) {
  auto registrar = view.registrarForPlugin("GtkApplicationEventsPlugin");
  gtk_application_events_plugin_register_with_registrar(registrar.get());
  auto links = view.registry().service<AppLinks>();
  if (!links) throw std::runtime_error("no link service");
  return links;
}

struct InitialCase {
  std::vector<std::string> arguments;
  // No value means that none of the arguments counts as a link.
  std::optional<std::string> link;
};

void PrintTo(const InitialCase& c, std::ostream* os) {
  *os << "[";
  for (size_t i = 0; i < c.arguments.size(); ++i) *os << (i ? ", " : "") << '"' << c.arguments[i] << '"';
  *os << "]";
}

class InitialLink : public testing::TestWithParam<InitialCase> {};

TEST_P(InitialLink, IsTheFirstArgumentThatIsAUri) {
  auto project = toolkit::EngineProject::create();
  project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  // The arguments are put on the project before the view is built from it, as they would be at
  // process start.
  project->setEntrypointArguments(GetParam().arguments);
  auto* view = new toolkit::ClientView(project);
  EXPECT_EQ(linksFor(*view)->initialLink(), GetParam().link);
  delete view;
}

// Options, paths, plain words and blank strings are passed over: in the fourth case two options
// come first and the third argument is the link. Surrounding blanks are trimmed off the result.
// The scheme need not be the product's own, so mailto wins over the orvik link after it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, InitialLink,
    testing::Values(InitialCase{{}, std::nullopt},
                    InitialCase{{"orvik://connect?payload=eyJhIjoxfQ"}, "orvik://connect?payload=eyJhIjoxfQ"},
                    InitialCase{{"  reruvozovid://connect?sealed=AAAA  "}, "reruvozovid://connect?sealed=AAAA"},
                    InitialCase{{"--verbose", "-x", "orvik://connect?payload=e30"}, "orvik://connect?payload=e30"},
                    InitialCase{{"/home/user/notes.txt", "plain words", "", "   "}, std::nullopt},
                    InitialCase{{"mailto:someone@example.org", "orvik://x"}, "mailto:someone@example.org"}));

class LaterLinks : public testing::Test {
 protected:
  void SetUp() override {
    // GApplication accepts an open call only with the handles-open flag. The non-unique flag makes
    // this process the primary instance, so the signal is emitted here and not passed to another
    // process.
    app = gtk_application_new("com.quillmor.orvik.linktest",
                              GApplicationFlags(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
    GError* error = nullptr;
    // Registration has to precede g_application_open. If it fails, the test body is skipped but
    // TearDown still runs, with an empty host.
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error)) << (error ? error->message : "");
    // The application's own handler, as a real one would have.
    g_signal_connect(app, "open", G_CALLBACK(+[](GApplication*, GFile**, gint, const gchar*, gpointer) {}), nullptr);
    host = std::make_unique<Host>();
    gtk_window_set_application(host->window().gobj(), app);
  }
  void TearDown() override {
    // The window belongs to the application, so it goes first.
    host.reset();
    g_object_unref(app);
  }

  // The signal is emitted before g_application_open returns, which is why the tests check results
  // without running the loop. The files remain the caller's and are released afterwards.
  void open(const std::vector<std::string>& uris) {
    std::vector<GFile*> files;
    for (auto& u : uris) files.push_back(g_file_new_for_uri(u.c_str()));
    g_application_open(G_APPLICATION(app), files.data(), static_cast<int>(files.size()), "");
    for (auto* f : files) g_object_unref(f);
  }

  GtkApplication* app = nullptr;
  std::unique_ptr<Host> host;
};

TEST_F(LaterLinks, ArriveInOrderWhileListenedTo) {
  auto links = linksFor(host->view());
  EXPECT_EQ(links->initialLink(), std::nullopt);
  std::vector<std::string> got;
  auto subscription = links->laterLinks().listen([&](const std::string& l) { got.push_back(l); });

  // One open call with two files must give two separate events, in the order of the array.
  open({"orvik://connect?payload=AAA", "reruvozovid://connect?sealed=BBB"});
  EXPECT_EQ(got, (std::vector<std::string>{"orvik://connect?payload=AAA", "reruvozovid://connect?sealed=BBB"}));

  subscription.cancel();
  open({"orvik://connect?payload=CCC"});
  EXPECT_EQ(got.size(), 2u) << "a cancelled listener hears nothing more";
}

TEST_F(LaterLinks, ServiceGoneBeforeTheApplicationStopsListening) {
  {
    // This pointer keeps the service alive while the view is destroyed. It is let go at the
    // closing brace, so the open below comes after both.
    auto links = linksFor(host->view());
    host.reset();  // the view and its registry go
  }
  open({"orvik://connect?payload=AAA"});  // must reach no freed service
  SUCCEED();
}

}  // namespace
