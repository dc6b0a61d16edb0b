#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "shared/Crypto/CryptoInit.h"
#include "support/TestPki.h"

// Base of test suites that share one run-time PKI: making it costs several key
// generations, so a suite makes it once. The crypto library is initialised first,
// as the daemon does before it loads any certificate.
class TestPkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Crypto::initialize(nullptr, nullptr);
    pki_ = std::make_unique<TestPki>();
  }
  static void TearDownTestSuite() { pki_.reset(); }

  static inline std::unique_ptr<TestPki> pki_;
};
