#pragma once
// The control menu's entries and the special keys, apart from any widget:
// which entries a session lists, in which order, with which marks, and the
// action of the screen's "session" action group each one runs.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvik_webrtc {

enum class MenuItemType { action, submenu };

// One entry of the floating menu. An action entry names the action of the
// "session" group it activates, with an optional text parameter (the
// combination of a special key).
struct HierarchicalMenuItem {
  std::string id;
  std::string label;
  std::string icon;  // a themed icon name
  MenuItemType type = MenuItemType::action;
  std::string action;
  std::optional<std::string> actionTarget;
  std::vector<HierarchicalMenuItem> children;
  bool isActive = false;
};

// The session's flags the entries follow.
struct ControlMenuFlags {
  bool thinMode = false;
  bool enableDrives = false;
  bool enableUsbRedirect = false;
  bool isUsbReady = false;
  bool remoteCursorEnabled = false;
  bool isRelativeMouseMode = false;
  bool isTouchMode = false;
  bool virtualKeyboardVisible = false;
};

// The catalog texts the entries use, in the language in force.
struct ControlMenuTexts {
  std::string fullscreenToggle = "Toggle Fullscreen";
  std::string hideMenu = "Hide Menu";
  std::string remoteCursor = "Remote Cursor";
  std::string touchInput = "Touch Input";
  std::string screenKeyboard = "Screen Keyboard";
  std::string specialKeys = "Special Keys";
  std::string fileManager = "File Manager";
  std::string usbRedirect = "USB Redirect";
  std::string secureKeyboard = "Secure Keyboard";
  std::string statisticsInfo = "Statistics";
  std::string exitProgram = "Exit Program";
  std::string winKey = "Win Key";
};

// Action names of the "session" group.
namespace menu_actions {
inline constexpr const char* fullscreen = "fullscreen";
inline constexpr const char* hideMenu = "hide-menu";
inline constexpr const char* remoteCursor = "remote-cursor";
inline constexpr const char* relativeMouse = "relative-mouse";
inline constexpr const char* touchMode = "touch-mode";
inline constexpr const char* softKeyboard = "soft-keyboard";
inline constexpr const char* specialKey = "special-key";  // parameter: the combination name
inline constexpr const char* fileManager = "file-manager";
inline constexpr const char* usbManager = "usb-manager";
inline constexpr const char* secureKeyboard = "secure-keyboard";
inline constexpr const char* stats = "stats";
inline constexpr const char* exit = "exit";
}  // namespace menu_actions

// Built anew on every rebuild, so marks and icons follow the flags.
std::vector<HierarchicalMenuItem> buildMenuItems(const ControlMenuFlags& flags, const ControlMenuTexts& texts);

struct SpecialKey {
  const char* combination;  // sent on the data channel
  const char* logName;
};
// The five special keys, in the menu's order.
const std::vector<SpecialKey>& specialKeys();
// The key of a combination name, or nullptr for a name that is none of them.
const SpecialKey* findSpecialKey(const std::string& combination);

enum class SpecialKeyOutcome { notReady, sent, refused };
struct SpecialKeyResult {
  SpecialKeyOutcome outcome;
  std::string logLine;  // info when sent, warning otherwise
};
// Sends nothing while the data channel is down; send answers whether the
// event was handed to the data channel.
SpecialKeyResult sendSpecialKey(const SpecialKey& key, bool dataChannelReady,
                                const std::function<bool(const std::string& combination)>& send);

}  // namespace orvik_webrtc
