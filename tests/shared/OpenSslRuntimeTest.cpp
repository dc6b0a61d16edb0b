/*
 * Checks the OpenSSL the tests run with. Both the headers compiled against and the library loaded
 * at run time must meet one minimum version number. Reading /proc/self/maps, exactly one libssl,
 * one libcrypto and one libevent_openssl must be mapped, so libevent's TLS layer uses the same
 * libssl as the rest of the process.
 */
#include <event2/bufferevent_ssl.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Distinct paths of every mapped file whose name starts with `prefix`.
std::set<std::string> mappedLibraries(const std::string& prefix) {
  std::set<std::string> paths;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A mapped path starts at the first '/' on the line. Anonymous mappings have none and are
    // skipped. A library mapped in several segments appears once because the result is a set.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string base = path.substr(path.rfind('/') + 1);
    // rfind(prefix, 0) == 0 means the file name starts with prefix.
    if (base.rfind(prefix, 0) == 0) paths.insert(path);
  }
  return paths;
}

TEST(OpenSslRuntime, HeadersAndLibraryAreAtLeast35) {
  static_assert(OPENSSL_VERSION_NUMBER >= 0x30500000L, "built against OpenSSL older than 3.5");
  EXPECT_GE(OpenSSL_version_num(), 0x30500000UL) << OpenSSL_version(OPENSSL_VERSION);
}

TEST(OpenSslRuntime, LibeventSharesTheOneLibssl) {
  // Referencing a libevent_openssl symbol keeps that library (and its libssl) loaded.
  volatile auto keep = &bufferevent_openssl_get_ssl;
  ASSERT_NE(keep, nullptr);
  const auto ssl = mappedLibraries("libssl.so");
  const auto eventSsl = mappedLibraries("libevent_openssl");
  ASSERT_EQ(eventSsl.size(), 1u);
  ASSERT_EQ(ssl.size(), 1u) << "more than one libssl mapped";
  EXPECT_EQ(mappedLibraries("libcrypto.so").size(), 1u);
}

}  // namespace
