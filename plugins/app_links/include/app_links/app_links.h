#pragma once
// The link service: look it up in the client view's registry with
// registry.service<app_links::AppLinks>(). What reaches it, and when, is
// written down in docs/app-links.md.
//
// The initial link is the link this process was started with. The desktop
// entry starts the program with the link as a command-line argument ("%u"),
// and the runner hands every argument after the program name to the view:
// the initial link is the first of those arguments that is a URI with a
// scheme, without surrounding blanks. Options ("-x", "--x") and file paths
// are not URIs. Whether the link is one the client acts on is the client's
// business: any scheme is reported.
//
// Later links are those that reach the running process through its
// GApplication's "open". The application is non-unique: every start,
// one with a link included, is a process of its own and gets its link as
// its own initial link; no second start forwards anything to a running one.
// So in this client nothing arrives on laterLinks(); it carries what an
// in-process g_application_open() hands over, and would carry remote opens
// if the application were ever made unique.

#include <toolkit/broadcast.h>

#include <optional>
#include <string>

namespace app_links {

class AppLinks {
 public:
  virtual ~AppLinks() = default;

  virtual std::optional<std::string> initialLink() const = 0;
  // Each link as the URI text of the opened file, on the main loop. Not
  // buffered: a link arriving while nobody listens is gone.
  virtual toolkit::Broadcast<std::string>& laterLinks() = 0;
};

}  // namespace app_links
