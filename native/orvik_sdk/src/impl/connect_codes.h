// Error codes a connect result carries as {"Error": code} when no viewer can
// serve the connection. Shared with the client, which matches each as a whole
// text and shows its own localized message for the first four.
#pragma once

namespace orvik::sdk::codes {

inline constexpr char kSpiceViewerNotFound[] = "orvik.spice.remote_viewer_not_found";
inline constexpr char kHorizonNotInstalled[] = "orvik.horizon.not_installed";
inline constexpr char kMoonlightNotInstalled[] = "orvik.moonlight.not_installed";
inline constexpr char kUnsupportedConnectionType[] = "orvik.error.unsupported_connection_type";
// No dedicated message in the client: shown as "Connection failed: " + code.
inline constexpr char kRdpClientNotInstalled[] = "orvik.rdp.not_installed";
inline constexpr char kOrvikClientNotFound[] = "orvik.orvik.client_not_found";
// The viewer ended at once with a failure that was not an authentication one.
inline constexpr char kViewerFailed[] = "orvik.viewer.failed";

}  // namespace orvik::sdk::codes
