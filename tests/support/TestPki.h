#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small certificate authority made at run time for tests (EC P-256 keys, SHA-256
// signatures), written as PEM files into a temporary folder that lives as long as the
// object. Every identity has its PEM texts and file paths, so a test can hand either
// form (or "@<path>" references) to the code under test.
//
//   root            self-signed CA "Test Root CA"
//   intermediate    CA issued by root
//   leaf            "leaf.test", issued by intermediate (server and client use)
//   expiredLeaf     issued by intermediate, validity ended a day ago
//   notYetValidLeaf issued by intermediate, validity starts in a day
//   selfSigned      "selfsigned.test", a self-signed end-entity certificate
//   rogueCa         self-signed CA that nothing trusts
//   rogueLeaf       "leaf.test" again, but issued by rogueCa
//
// Not thread-safe; make one per test (or per suite) on the test's thread.
struct TestIdentity {
  std::string name;
  std::string certificatePem;
  std::string keyPem;
  std::string certificatePath;
  std::string keyPath;
};

struct TestCertificateOptions {
  std::string commonName;
  std::string organization = "Zentrail Test";
  bool isCa = false;
  long notBeforeOffsetSeconds = -3600;      // relative to now
  long notAfterOffsetSeconds = 30 * 86400;  // relative to now
  std::vector<uint8_t> serial;              // big-endian bytes; empty: random
  std::string dnsName;                      // subjectAltName of an end entity; empty: commonName
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& directory() const { return directory_; }

  const TestIdentity& root() const { return root_; }
  const TestIdentity& intermediate() const { return intermediate_; }
  const TestIdentity& leaf() const { return leaf_; }
  const TestIdentity& expiredLeaf() const { return expiredLeaf_; }
  const TestIdentity& notYetValidLeaf() const { return notYetValidLeaf_; }
  const TestIdentity& selfSigned() const { return selfSigned_; }
  const TestIdentity& rogueCa() const { return rogueCa_; }
  const TestIdentity& rogueLeaf() const { return rogueLeaf_; }

  // A new certificate signed by `issuer`, written as <name>.pem and <name>.key.
  TestIdentity issue(const std::string& name, const TestCertificateOptions& options, const TestIdentity& issuer);
  // A new self-signed certificate (a CA when options.isCa).
  TestIdentity makeSelfSigned(const std::string& name, const TestCertificateOptions& options);

  // Writes `content` to <directory>/<fileName> and returns the path.
  std::string writeFile(const std::string& fileName, const std::string& content) const;

  // The certificate PEMs of the given identities, concatenated in order (a leaf
  // followed by its intermediates is what a server presents).
  static std::string chainPem(const std::vector<const TestIdentity*>& identities);

 private:
  TestIdentity make(const std::string& name, const TestCertificateOptions& options, const TestIdentity* issuer);

  std::string directory_;
  TestIdentity root_, intermediate_, leaf_, expiredLeaf_, notYetValidLeaf_, selfSigned_, rogueCa_, rogueLeaf_;
};
