#include "toolkit/timer.h"

namespace toolkit {

void Timer::start(unsigned ms, std::function<void()> fn) {
  cancel();
  _fn = std::move(fn);
  _source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &Timer::fire, this, nullptr);
}

void Timer::cancel() {
  if (_source) g_source_remove(_source);
  _source = 0;
}

gboolean Timer::fire(gpointer self) {
  auto* t = static_cast<Timer*>(self);
  t->_source = 0;
  // The callback may destroy or restart the timer: take it out first.
  auto fn = std::move(t->_fn);
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void PeriodicTimer::start(unsigned ms, std::function<void()> fn) {
  cancel();
  _fn = std::move(fn);
  _source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &PeriodicTimer::fire, this, nullptr);
}

void PeriodicTimer::cancel() {
  if (_source) g_source_remove(_source);
  _source = 0;
}

gboolean PeriodicTimer::fire(gpointer self) {
  auto* t = static_cast<PeriodicTimer*>(self);
  auto fn = t->_fn;  // copy: fn may cancel or destroy the timer
  if (fn) fn();
  // When fn cancelled the timer, GLib has destroyed this source already and
  // ignores the answer; `t` may be gone, so it is not touched again.
  return G_SOURCE_CONTINUE;
}

}  // namespace toolkit
