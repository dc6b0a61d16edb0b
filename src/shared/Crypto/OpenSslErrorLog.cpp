/*
 * Turns one OpenSSL error code into text in a shared static buffer and logs it, holding one mutex
 * for both steps.
 */
#include "shared/Crypto/OpenSslErrorLog.h"

#include <mutex>

#include <openssl/err.h>

#include "shared/ILogger.h"

namespace Crypto {

namespace {
std::mutex errorTextMutex;
char errorText[1024];  // guarded by errorTextMutex
}  // namespace

void logOpenSslError(unsigned long errorCode) {
  std::lock_guard<std::mutex> lock(errorTextMutex);
  ERR_error_string_n(errorCode, errorText, sizeof errorText);
  ZT_LOG_E("Crypto", "%s", errorText);
}

}  // namespace Crypto
