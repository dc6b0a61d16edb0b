#pragma once

// Logs one OpenSSL error code as the library's error string, at error level with the
// tag "Crypto". Any thread: the text is formatted in one process-wide buffer under its
// own mutex. (A failing call normally puts takeOpenSslErrors() into its own line.)
namespace Crypto {

void logOpenSslError(unsigned long errorCode);

}  // namespace Crypto
