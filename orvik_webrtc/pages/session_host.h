#pragma once
// What the session state needs of the screen around it and of the session's
// services, as small interfaces: the widget implements SessionHost, the
// page's provider set fills the service hooks. Tests drive the state with a
// scripted host.
//
// The clipboard, file-manager and SPICE USB hooks are the places where those
// services join the session: a hook that answers nullptr means "not part of
// this build" and the state logs and goes on without it.

#include <toolkit/broadcast.h>
#include <toolkit/future.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pointer_lock {
class PointerLock;
}

namespace orvik_webrtc {

using Json = nlohmann::ordered_json;
class ReruvozovidConnectionService;
class ReruvozovidProvider;

// Local clipboard synchronisation as the session starts and feeds it.
class SessionClipboard {
 public:
  virtual ~SessionClipboard() = default;
  // Starts watching the local clipboard; each change arrives at onChanged
  // as the "clipboards" object of a set.
  virtual void startMonitoring(std::function<void(const Json& clipboards)> onChanged) = 0;
  // Applies a set from the server ("clipboards" object, as the server sent it).
  virtual toolkit::Task<void> setFromRemote(Json clipboards, std::string messageId) = 0;
};

// The file manager: it sends its own messages on the signalling link and
// sees every message that arrives there.
class SessionFileManager {
 public:
  virtual ~SessionFileManager() = default;
  virtual void attach(ReruvozovidConnectionService& connection) = 0;
};

// SPICE USB redirection.
class SessionUsb {
 public:
  virtual ~SessionUsb() = default;
  // The connection text carries the SPICE password: it is never logged.
  virtual toolkit::Task<bool> spiceUsbredirInit(std::string spiceConfig) = 0;
  virtual void reset() = 0;
};

// The session's dialogs, what each shows is decided by the widget from these
// values and the catalog.
enum class SessionDialogKind { connectionTimeout, serverError, linkLoss, streamError, dataChannelClosed };

struct SessionDialog {
  SessionDialogKind kind = SessionDialogKind::serverError;
  bool videoReady = false;
  bool dataChannelReady = false;
  std::string text;                 // server error text, link-loss reason, error key
  std::optional<std::string> code;  // server error code
};

enum class DialogChoice { continueSession, exitProgram, dismissed };

// Commands of the screen; the widget keeps them as one action group, so a
// menu entry and a hot-key run the same action.
enum class SessionCommand { toggleMenu, toggleRelativeMouse, exitProgram };

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // The session's services, by type from the page's provider set.
  virtual ReruvozovidConnectionService& connectionService() = 0;
  virtual ReruvozovidProvider& streamProvider() = 0;
  virtual std::shared_ptr<SessionClipboard> clipboard() = 0;
  virtual std::shared_ptr<SessionFileManager> fileManager() = 0;
  // Throws when the SPICE binding cannot be had.
  virtual std::shared_ptr<SessionUsb> spiceUsbredir() = 0;
  // nullptr when the platform has none.
  virtual pointer_lock::PointerLock* pointerLock() = 0;

  // Redraw from the state.
  virtual void rebuild() = 0;
  virtual toolkit::Future<DialogChoice> showDialog(SessionDialog dialog) = 0;
  virtual void runCommand(SessionCommand command) = 0;
  // The laid-out size of the video container; none before layout.
  virtual std::optional<std::pair<double, double>> videoBoxSize() = 0;
  // The catalog's websocketDisconnectedWarning.
  virtual std::string websocketDisconnectedWarning() = 0;
  // Destroys the window, and with it the screen and this host, possibly
  // before it returns; the future fails when the window cannot be destroyed.
  virtual toolkit::Future<void> destroyWindow() = 0;
  // How the process ends; it must not need the host, which may be gone by
  // the time it runs.
  virtual std::function<void(int status)> processExit() = 0;
};

}  // namespace orvik_webrtc
