#pragma once
// The session page in a top-level window, under a modal layer and the
// catalog of a language, as the launcher shows it, on the display the XTest
// input drives: what the tests of the session screen look at and click.
// Arabic lays the window out right to left; the direction goes back to left
// to right when the window goes.

#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <string>
#include <utility>

#include "orvik_webrtc/pages/reruvozovid_remote_page.h"
#include "support/devserver_session.h"

namespace streamtest {

struct SessionPageWindow {
  // Screenshots are named "<shotPrefix>-<name>.png".
  SessionPageWindow(const std::string& language, orvik_webrtc::ReruvozovidRemotePageParams params, int width,
                    int height, std::string shotPrefix);
  ~SessionPageWindow();
  SessionPageWindow(const SessionPageWindow&) = delete;
  SessionPageWindow& operator=(const SessionPageWindow&) = delete;

  orvik_webrtc::ReruvozovidRemotePageContentState& state() { return page->content().state(); }
  Gtk::Widget& video() { return page->content().videoContainer(); }
  Gtk::Widget* widget(const std::string& name);
  bool visible(const std::string& name);
  std::string text(const std::string& name);
  void click(const std::string& name);
  // Top-left of a widget in the window; (-1, -1) when there is none.
  std::pair<int, int> at(const std::string& name);
  // The name of the widget with the keyboard focus, "" for none.
  std::string focused();
  // Into <build>/screenshots; the file's path.
  std::string screenshot(const std::string& name);
  // Fully ready, a picture in the renderer and the preparing layer gone.
  bool waitLive(int ms = 30000);

  std::string language;
  int width, height;
  std::string shotPrefix;
  bool rtl;  // set before the widgets are made, so that they take it
  Gtk::Window window;
  Gtk::Overlay root;
  orvik_webrtc::ReruvozovidRemotePage* page = nullptr;
};

}  // namespace streamtest
