// QR codes as the PNG data URLs the sign-in dialog shows.
#pragma once

#include <string>

namespace devserver {

// PNG bytes of `text` as a QR code (error correction M, 6 px modules, a
// 4-module quiet zone). Throws std::runtime_error when it cannot be encoded.
std::string qrPng(const std::string& text);

// "data:image/png;base64," followed by the PNG of qrPng.
std::string qrDataUrl(const std::string& text);

}  // namespace devserver
