#pragma once
// In-window modal dialogs.
//
// A ModalHost lives on a Gtk::Overlay (the client view, or any overlay) and
// lays each dialog over everything else on a dimmed barrier that takes every
// pointer event below it; while a dialog is open, key events reach only the
// top dialog and keyboard focus stays in it. Dialogs stack: a dialog may open
// another, which shows above it.
//
//   auto answer = co_await showDialog<bool>(*this, [](DialogHandle<bool> h) {
//     auto* box = Gtk::make_managed<ConfirmBox>();
//     box->onOk = [h] { h.close(true); };
//     return box;
//   });
//   // answer: std::optional<bool>; empty when the dialog was dismissed
//
// A dialog closes with a value through its handle (from a button or from
// code), or without one: when its anchor widget is destroyed (the screen
// that opened it went away), when the barrier is tapped and the dialog
// allows that, or when the host goes away.

#include <gtkmm/overlay.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "toolkit/future.h"

namespace toolkit {

struct DialogOptions {
  // A tap on the dimmed area outside the dialog closes it without a value.
  bool barrierDismissible = false;
};

namespace detail {
struct DialogEntry;
}

class ModalHost {
 public:
  // Puts a modal layer on overlay (once; later calls answer the same host).
  static std::shared_ptr<ModalHost> install(Gtk::Overlay& overlay);
  // The host of the nearest overlay with one at or above w; inside a client
  // view without one, the client view gets one. nullptr elsewhere.
  static std::shared_ptr<ModalHost> of(const Gtk::Widget& w);

  ModalHost(const ModalHost&) = delete;
  ModalHost& operator=(const ModalHost&) = delete;
  ~ModalHost();

  size_t dialogCount() const;
  // The content widget of the top dialog, or nullptr.
  Gtk::Widget* topDialog() const;
  // Closes every dialog without a value.
  void dismissAll();

  // Underneath showDialog. open() reserves a place above the current top and
  // watches the anchor; present() shows the content there. onDismiss runs
  // once when the dialog closes without a value.
  std::shared_ptr<detail::DialogEntry> open(Gtk::Widget& anchor, const DialogOptions& options,
                                            std::function<void()> onDismiss);
  void present(const std::shared_ptr<detail::DialogEntry>& entry, Gtk::Widget* content);
  // Takes the dialog away (without running onDismiss). Harmless when it is
  // gone already.
  void close(const std::shared_ptr<detail::DialogEntry>& entry);
  void dismiss(const std::shared_ptr<detail::DialogEntry>& entry);

 private:
  struct Impl;
  explicit ModalHost(Gtk::Overlay& overlay);
  std::unique_ptr<Impl> _impl;
};

// What a dialog answers: its value, or none when it was dismissed. A dialog
// without a value (T = void) answers nothing either way.
template <class T>
using DialogResult = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;

template <class T = void>
class DialogHandle {
 public:
  struct State {
    Promise<DialogResult<T>> promise;
    std::weak_ptr<ModalHost> host;
    std::shared_ptr<detail::DialogEntry> entry;
  };

  DialogHandle() = default;
  explicit DialogHandle(std::shared_ptr<State> s) : _state(std::move(s)) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void close(U value) const {
    if (!_state || !_state->promise.setValue(DialogResult<T>(std::move(value)))) return;
    takeDown();
  }
  template <class U = T>
    requires std::is_void_v<U>
  void close() const {
    if (!_state || !_state->promise.setValue()) return;
    takeDown();
  }
  // Closes without a value.
  void dismiss() const {
    if (!_state) return;
    if (auto host = _state->host.lock(); host && _state->entry) host->dismiss(_state->entry);
  }
  bool isOpen() const { return _state && !_state->promise.isCompleted(); }

 private:
  void takeDown() const {
    if (auto host = _state->host.lock(); host && _state->entry) host->close(_state->entry);
  }
  std::shared_ptr<State> _state;
};

// Opens a dialog above the screen of anchor; builder makes its content (a
// managed widget, shown by the host; a content left at the default FILL
// alignment is centred). Throws std::logic_error when anchor has no modal
// host above it.
template <class T = void>
Future<DialogResult<T>> showDialog(Gtk::Widget& anchor, std::function<Gtk::Widget*(DialogHandle<T>)> builder,
                                   DialogOptions options = {}) {
  auto host = ModalHost::of(anchor);
  if (!host) throw std::logic_error("showDialog: the anchor widget is not inside an overlay with a modal layer");
  using State = typename DialogHandle<T>::State;
  auto state = std::make_shared<State>();
  auto future = state->promise.future();
  state->host = host;
  state->entry = host->open(anchor, options, [promise = state->promise]() mutable {
    if constexpr (std::is_void_v<T>) {
      promise.setValue();
    } else {
      promise.setValue(DialogResult<T>{});
    }
  });
  DialogHandle<T> handle(state);
  Gtk::Widget* content = nullptr;
  try {
    content = builder(handle);
  } catch (...) {
    host->close(state->entry);
    throw;
  }
  host->present(state->entry, content);
  return future;
}

}  // namespace toolkit
