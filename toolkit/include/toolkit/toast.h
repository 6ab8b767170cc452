#pragma once
// Transient messages: a strip along the bottom of the window with a text,
// shown for a few seconds above everything (dialogs too) without taking any
// input. Messages shown while one is up wait their turn, in order.

// Marks the overlay child that holds the current message, so that other
// layers opened later can keep it on top.
inline constexpr const char* kToastStripKey = "toolkit-toast-strip";

#include <gtkmm/overlay.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "toolkit/timer.h"

namespace Gtk {
class Box;
class Label;
}  // namespace Gtk

namespace toolkit {

struct ToastOptions {
  std::uint32_t background = 0xFF323232;  // 0xAARRGGBB
  unsigned durationMs = 4000;
};

class ToastHost {
 public:
  static std::shared_ptr<ToastHost> install(Gtk::Overlay& overlay);
  // As ModalHost::of: the nearest overlay with one, else the client view.
  static std::shared_ptr<ToastHost> of(const Gtk::Widget& w);

  ToastHost(const ToastHost&) = delete;
  ToastHost& operator=(const ToastHost&) = delete;
  ~ToastHost();

  void show(const std::string& text, ToastOptions options = {});
  // The text on screen, empty when none.
  std::string currentText() const;
  size_t waiting() const { return _queue.size(); }
  // Takes the current message away and drops the waiting ones.
  void clear();

 private:
  explicit ToastHost(Gtk::Overlay& overlay);
  struct Item {
    std::string text;
    ToastOptions options;
  };
  void showNext();
  void hideCurrent();
  static void onOverlayDestroy(GtkWidget*, gpointer self);

  Gtk::Overlay* _overlay;  // null once the overlay is being destroyed
  gulong _destroyHandler = 0;
  Gtk::Box* _strip = nullptr;
  Gtk::Label* _label = nullptr;
  std::deque<Item> _queue;
  Timer _timer;
};

// Shows text in the window of anchor. Dropped, with a log line, when anchor
// is not in a window that can show it.
void showToast(const Gtk::Widget& anchor, const std::string& text, ToastOptions options = {});

}  // namespace toolkit
