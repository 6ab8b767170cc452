// What the streaming side of the devserver is set up with: its own accounts
// and how it streams. Read from the scenario's "streaming" member at start and
// changed through the control endpoint.
#pragma once

#include "devserver/state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace devserver::streaming {

struct Account {
  std::string username;
  std::string password;
};

struct VideoSettings {
  std::string pattern = "smpte";  // a videotestsrc pattern nick
  uint32_t argb = 0xff00ff00;     // foreground of "solid-color"
  int width = 640;
  int height = 360;
  int fps = 30;  // when the client asks for no frame rate of its own
  bool stamp = false;  // the frame stamp for screen readers (frame_stamper.h)
};

// How the offer is shaped, as streaming servers on other WebRTC stacks
// shape theirs; the defaults are webrtcbin's own (docs/streaming-devserver.md).
struct OfferShape {
  bool perSectionIce = false;     // "iceCredentials": "shared" | "per-section"
  bool legacyDataChannel = false; // "dataChannelLine": "current" | "legacy"
  bool tcpCandidates = true;      // "tcpCandidates"
  bool candidatesAfterOffer = false;  // "candidates": "trickle" | "after-offer"
};

struct Settings {
  // The login the client falls back to when a link carries none.
  std::vector<Account> accounts{{"administrator", "wuvq"}};
  VideoSettings video;
  bool audio = true;
  std::string dataChannelLabel = "input";
  bool cursorOnOpen = true;
  bool answerGetInfo = true;
  double cpuUsage = 12.34;
  double memoryUsage = 45.6;
  int maxSessions = 4;
  OfferShape offerShape;
};

// Applies the members of `object` (those of the scenario's "streaming"
// member) to `settings`; throws ApiError 400 naming the first bad member,
// `where` being its owner's name in the message.
void applySettings(Settings& settings, const Json& object, const std::string& where);

// Takes the "streaming" member out of a scenario (the model's reader refuses
// members it does not know) and answers the settings it describes.
Settings takeScenarioSettings(Json& scenario);

// The settings without the accounts' passwords.
Json describe(const Settings& settings);

// "#rrggbb" or "#aarrggbb" as ARGB; throws ApiError 400.
uint32_t parseColor(const std::string& text, const std::string& name);
std::string colorText(uint32_t argb);

}  // namespace devserver::streaming
