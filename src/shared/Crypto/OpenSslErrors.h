#pragma once

#include <openssl/err.h>

#include <string>

namespace Crypto {

// Empties the calling thread's OpenSSL error queue and returns its entries as one
// text ("" when it was empty), for the log line of the call that failed.
inline std::string takeOpenSslErrors() {
  std::string text;
  char buffer[256];
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

}  // namespace Crypto
