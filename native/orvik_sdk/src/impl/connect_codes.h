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
// The connection data cannot be handed to a viewer safely (a value that
// would change the viewer's command or connection file).
inline constexpr char kInvalidConnectionData[] = "orvik.error.invalid_connection_data";
// Answered for kind "orvik" inside the client process that the SDK started
// for that very session: the session runs here, in the launcher's session
// page, instead of starting yet another process.
inline constexpr char kOrvikSessionInProcess[] = "orvik.orvik.session_in_process";

// Texts of the common ways an RDP connection fails, as {"Error": text}.
inline constexpr char kRdpCertificateChanged[] =
    "The desktop's certificate has changed since the last connection; the connection was refused";
inline constexpr char kRdpHostUnreachable[] = "The desktop cannot be reached";
inline constexpr char kRdpTlsFailed[] = "The secure (TLS) connection to the desktop failed";

}  // namespace orvik::sdk::codes
