/*
 * Holds the start-up inputs and builds a State from them, through the same build() at construction
 * and on each reset.
 */
#include "devserver/world.h"

namespace devserver {

World::World(Json scenario, Overrides overrides, std::string caPem, Clock clock)
    : _scenario(std::move(scenario)),
      _overrides(std::move(overrides)),
      _caPem(std::move(caPem)),
      _clock(std::move(clock)),
      _state(build()) {}

std::unique_ptr<State> World::build() const {
  auto state = std::make_unique<State>(_scenario, _clock);
  Settings& s = state->settings();
  // The outer optional says whether an override was given; an inner none still replaces the
  // scenario's version.
  if (_overrides.version) s.version = *_overrides.version;
  if (_overrides.powerDelayMs) s.powerDelayMs = *_overrides.powerDelayMs;
  if (_overrides.tokenTtlSeconds) s.tokenTtlSeconds = *_overrides.tokenTtlSeconds;
  if (_overrides.qrTtlSeconds) s.qrTtlSeconds = *_overrides.qrTtlSeconds;
  state->setCaPem(_caPem);
  return state;
}

void World::reset() {
  // Building first means a throw leaves the old state and controls intact. References obtained
  // from state() dangle afterwards.
  _state = build();
  controls = TestControls{};
}

}  // namespace devserver
