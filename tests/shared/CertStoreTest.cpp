/*
 * Tests CertStore, which loads an encrypted store file into certificates, private keys and
 * key-value pairs and answers lookups by id and by tag. Store files come from CertStoreFileWriter,
 * fed goodDocument and the certificates of a suite-wide TestPki. Each load outcome is produced by
 * changing the writer before writing or the bytes after. CapturingLogger records log lines, so the
 * exact error, warning and info messages are checked. Other tests cover how the JSON reader drops
 * malformed lists, the key material built from password and salt, references resolved through the
 * store by the crypto callbacks, and lookups during reloads.
 */
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CertStoreFileWriter.h"
#include "shared/CertStore.h"
#include "shared/Crypto/Certificates.h"
#include "shared/Crypto/CryptoInit.h"
#include "support/CapturingLogger.h"
#include "support/TestPki.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CertStoreTest : public testing::Test {
 protected:
  // One TestPki serves every test in the suite; it is created before the first test and destroyed
  // after the last.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // Three entries: an identity with its key and a tag list using every separator, a
  // root CA, and an intermediate given as a file reference.
  static std::string goodDocument() {
    // The router tags are split on comma, semicolon, space and tab into a, b, c, d and -ztdefault,
    // which LookupsByIdAndTag checks one by one.
    nlohmann::json document = {
        {"id", "store-1"},
        {"certificates",
         {{{"id", "router"},
           {"certificatePem", pki_->leaf().certificatePem},
           {"privateKeyPem", pki_->leaf().keyPem},
           {"tags", "a,b; c\td -ztdefault"}},
          {{"id", "ca"}, {"certificatePem", pki_->root().certificatePem}, {"tags", "-ca -cadefault"}},
          {{"id", "inter"}, {"certificatePem", "@file://" + pki_->intermediate().certificatePath}, {"tags", "-ca"}}}},
        {"kvp", {{{"key", "k1"}, {"tags", "x"}}}},
    };
    return document.dump();
  }

  static CertStoreFileWriter goodWriter() {
    CertStoreFileWriter writer;
    writer.document = goodDocument();
    return writer;
  }

  static void loadGood(CertStore& store) {
    const auto bytes = goodWriter().bytes();
    // "A1B2C3D4" matches the writer's default password.
    ASSERT_TRUE(store.loadFromBuffer(bytes.data(), bytes.size(), "A1B2C3D4"));
  }

  static std::unique_ptr<TestPki> pki_;
};

std::unique_ptr<TestPki> CertStoreTest::pki_;

struct OutcomeCase {
  const char* name;
  // Either function may be empty; the loop only calls those that are set.
  std::function<void(CertStoreFileWriter&)> write;  // changes to the writer
  std::function<void(Bytes&)> damage;               // changes to the written bytes
  const char* password;
  bool ok;
  // Null when the load is expected to succeed.
  const char* expected;  // the one error line of a failure
};

// Flips the lowest bit of one byte; at() throws instead of writing past the end.
void flip(Bytes& bytes, size_t offset) { bytes.at(offset) ^= 0x01; }

std::string documentWith(const nlohmann::json& certificates) {
  // A store document with id "s", the given certificates, and no kvp list.
  return nlohmann::json{{"id", "s"}, {"certificates", certificates}}.dump();
}

TEST_F(CertStoreTest, LoadOutcomes) {
  const std::string pem = pki_->leaf().certificatePem;
  // Makes a 98-byte file with nothing to decrypt, which loads even with an odd or empty password.
  const auto headerOnly = [](CertStoreFileWriter& w) { w.withBody = false; };
  // Offsets follow the writer: 0 starts the magic; 16..31 and 33..49 are not read but are covered
  // by the digest; 32 holds the version, 50..65 the salt, 66..97 the digest, and 98 on the body.
  // The password must be even-length hex in either case, and list-level oddities load; only an
  // unreadable document fails.
  const OutcomeCase cases[] = {
      {"header only, odd password", headerOnly, nullptr, "ABC", true, nullptr},
      {"header only, empty password", headerOnly, nullptr, "", true, nullptr},
      {"97 bytes", headerOnly, [](Bytes& b) { b.resize(97); }, "A1B2C3D4", false, "E/CertStore: Invalid certstore file size"},
      {"magic", nullptr, [](Bytes& b) { flip(b, 0); }, "A1B2C3D4", false, "E/CertStore: Not an Ombrel CertStore"},
      {"unread byte 20", nullptr, [](Bytes& b) { flip(b, 20); }, "A1B2C3D4", false, "E/CertStore: CertStore has been corrupted"},
      {"unread byte 40", nullptr, [](Bytes& b) { flip(b, 40); }, "A1B2C3D4", false, "E/CertStore: CertStore has been corrupted"},
      {"unread header-only byte", headerOnly, [](Bytes& b) { flip(b, 17); }, "", false, "E/CertStore: CertStore has been corrupted"},
      {"salt", nullptr, [](Bytes& b) { flip(b, 55); }, "A1B2C3D4", false, "E/CertStore: CertStore has been corrupted"},
      {"digest", nullptr, [](Bytes& b) { flip(b, 80); }, "A1B2C3D4", false, "E/CertStore: CertStore has been corrupted"},
      {"body first byte", nullptr, [](Bytes& b) { flip(b, 98); }, "A1B2C3D4", false, "E/CertStore: CertStore has been corrupted"},
      {"body last byte", nullptr, [](Bytes& b) { flip(b, b.size() - 1); }, "A1B2C3D4", false, "E/CertStore: CertStore has been corrupted"},
      {"version 2", [](CertStoreFileWriter& w) { w.version = 2; }, nullptr, "A1B2C3D4", false, "E/CertStore: Unsupported certstore version"},
      {"odd password", nullptr, nullptr, "A1B2C3D", false, "E/CertStore: Password failure"},
      {"non-hex password", nullptr, nullptr, "A1B2C3DZ", false, "E/CertStore: Password failure"},
      // A fixed body: with this run's certificates in it, about one run in 256 the wrong key
      // decrypts the last block to valid padding, and the store reads as corrupted instead.
      {"wrong password", [](CertStoreFileWriter& w) { w.document = CertStoreFileWriter{}.document; }, nullptr, "A1B2C3D5",
       false, "E/CertStore: Cannot decrypt certstore"},
      {"right password", nullptr, nullptr, "A1B2C3D4", true, nullptr},
      {"right password, lower case", [](CertStoreFileWriter& w) { w.password = "a1b2c3d4"; }, nullptr, "a1b2c3d4", true, nullptr},
      {"empty password", [](CertStoreFileWriter& w) { w.password = ""; }, nullptr, "", true, nullptr},
      {"NUL-terminated document", [](CertStoreFileWriter& w) { w.nulTerminated = true; }, nullptr, "A1B2C3D4", true, nullptr},
      {"body not JSON", [](CertStoreFileWriter& w) { w.document = "{\"id\":"; }, nullptr, "A1B2C3D4", false, "E/CertStore: CertStore is corrupted"},
      {"body a comment", [](CertStoreFileWriter& w) { w.document = "/* x */ {}"; }, nullptr, "A1B2C3D4", false, "E/CertStore: CertStore is corrupted"},
      {"certificates not an array", [](CertStoreFileWriter& w) { w.document = R"({"certificates":{}})"; }, nullptr, "A1B2C3D4", true, nullptr},
      {"tags not a string", [&](CertStoreFileWriter& w) { w.document = documentWith({{{"id", "x"}, {"certificatePem", pem}, {"tags", 5}}}); }, nullptr, "A1B2C3D4", true, nullptr},
      {"kvp element not an object", [](CertStoreFileWriter& w) { w.document = R"({"kvp":[1]})"; }, nullptr, "A1B2C3D4", true, nullptr},
      {"body nested too deep", [](CertStoreFileWriter& w) { w.document = R"({"certificates":[],"x":)" + std::string(30000, '[') + std::string(30000, ']') + "}"; }, nullptr, "A1B2C3D4", false, "E/CertStore: CertStore is corrupted"},
      {"body a JSON array", [](CertStoreFileWriter& w) { w.document = "[]"; }, nullptr, "A1B2C3D4", false, "E/CertStore: CertStore is corrupted"},
      {"body empty", [](CertStoreFileWriter& w) { w.document = ""; w.nulTerminated = true; }, nullptr, "A1B2C3D4", false, "E/CertStore: CertStore is corrupted"},
      {"empty certificatePem", [](CertStoreFileWriter& w) { w.document = documentWith({{{"id", "x"}, {"certificatePem", ""}}}); }, nullptr, "A1B2C3D4", false, "E/CertStore: Certificate has no content"},
      {"empty id", [&](CertStoreFileWriter& w) { w.document = documentWith({{{"id", ""}, {"certificatePem", pem}}}); }, nullptr, "A1B2C3D4", false, "E/CertStore: Certificate has no ID"},
      {"damaged PEM", [](CertStoreFileWriter& w) { w.document = documentWith({{{"id", "bad"}, {"certificatePem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}}}); }, nullptr, "A1B2C3D4", false,
       "E/CertStore: Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'bad'"},
      {"unresolvable reference", [](CertStoreFileWriter& w) { w.document = documentWith({{{"id", "ref"}, {"certificatePem", "@file:///nonexistent/zt.pem"}}}); }, nullptr, "A1B2C3D4", false,
       "E/CertStore: Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'ref'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer per case, so one case's changes never reach the next.
    CertStoreFileWriter writer = goodWriter();
    if (c.write) c.write(writer);
    Bytes bytes = writer.bytes();
    if (c.damage) c.damage(bytes);
    // Through the file, so the size check of the reader is covered as well.
    const std::string path = pki_->writeFile("store.bin", std::string(bytes.begin(), bytes.end()));

    CertStore store;
    loadGood(store);  // a failed load must also empty a store that was loaded before
    CapturingLogger log;
    // Loads by path; fileName must record that path whether or not the load succeeds.
    EXPECT_EQ(store.load(path.c_str(), c.password), c.ok);
    EXPECT_EQ(store.isLoaded(), c.ok);
    EXPECT_EQ(store.fileName(), path);
    EXPECT_TRUE(log.contains("I/CertStore: Loading '" + path + "'"));
    if (c.ok) {
      EXPECT_EQ(log.countLevel('E'), 0u);
    } else {
      // Exactly one error line per failure, and it must be the expected one.
      EXPECT_EQ(log.count("E/CertStore: "), 1u);
      EXPECT_TRUE(log.contains(c.expected)) << testing::PrintToString(log.lines());
      // The earlier good load must be gone: no tagged ids remain after a failure.
      EXPECT_TRUE(store.idsByTag("-ca").empty());
    }
  }
}

// A list that cannot be read is dropped whole, named in a warning, and the rest of the
// document is kept: one bad "kvp" element, which nothing looks up, used to fail the
// whole store and with it the start of the process.
TEST_F(CertStoreTest, MalformedListIsDroppedWholeWithAWarningAndTheRestKept) {
  const nlohmann::json root = {{"id", "ca"}, {"certificatePem", pki_->root().certificatePem}, {"tags", "-ca"}};
  const nlohmann::json pair = {{"key", "k1"}, {"tags", "x"}};
  struct Case {
    const char* name;
    nlohmann::json document;
    // The ids the reader keeps; a dropped list leaves this empty.
    std::vector<std::string> certificateIds;  // what the reader keeps
    std::vector<std::string> kvpKeys;
    std::string warning;  // the one warning, "" for none
  };
  // One bad element drops its entire list, including good entries before it, while the other list
  // survives. A wrongly typed optional member is read as empty and its entry is kept.
  const Case cases[] = {
      {"well formed", {{"id", "s"}, {"certificates", {root}}, {"kvp", {pair}}}, {"ca"}, {"k1"}, ""},
      {"kvp element not an object", {{"certificates", {root}}, {"kvp", {pair, 1}}}, {"ca"}, {},
       "W/CertStore: the \"kvp\" list of the store was dropped: kvp[1] is not an object"},
      {"kvp not an array", {{"certificates", {root}}, {"kvp", {{"key", "k1"}}}}, {"ca"}, {},
       "W/CertStore: the \"kvp\" list of the store was dropped: \"kvp\" is not an array"},
      {"certificate without its PEM", {{"certificates", {root, {{"id", "two"}}}}, {"kvp", {pair}}}, {}, {"k1"},
       "W/CertStore: the \"certificates\" list of the store was dropped: certificates[1]: \"certificatePem\" "
       "missing or not a string"},
      {"certificate id not a string", {{"certificates", {{{"id", 7}, {"certificatePem", "x"}}, root}}}, {}, {},
       "W/CertStore: the \"certificates\" list of the store was dropped: certificates[0]: \"id\" missing or not "
       "a string"},
      {"certificates not an array", {{"certificates", "ca"}, {"kvp", {pair}}}, {}, {"k1"},
       "W/CertStore: the \"certificates\" list of the store was dropped: \"certificates\" is not an array"},
      {"optional member not a string",
       {{"certificates", {{{"id", "ca"}, {"certificatePem", "x"}, {"tags", 5}}}}, {"kvp", {pair}}}, {"ca"}, {"k1"},
       "W/CertStore: certificates[0]: \"tags\" is not a string - read as empty"},
      {"store id not a string", {{"id", 5}, {"certificates", {root}}}, {"ca"}, {},
       "W/CertStore: store: \"id\" is not a string - read as empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger log;
    ConfigurationObjects::CertStore document;
    std::string error;
    // Every case here must deserialize; the damage only costs a list or a member.
    ASSERT_TRUE(document.deserialize(c.document.dump().c_str(), &error)) << error;
    std::vector<std::string> ids, keys;
    for (const auto& entry : document.certificates) ids.push_back(entry.id);
    for (const auto& entry : document.kvp) keys.push_back(entry.key);
    EXPECT_EQ(ids, c.certificateIds);
    EXPECT_EQ(keys, c.kvpKeys);
    // Exactly one warning when one is expected and none otherwise, with no error in either case.
    EXPECT_EQ(log.countLevel('W'), c.warning.empty() ? 0u : 1u) << testing::PrintToString(log.lines());
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.contains(c.warning)) << testing::PrintToString(log.lines());
    }
    EXPECT_EQ(log.countLevel('E'), 0u);
  }

  // Through a whole store file: a bad "kvp" list costs nothing else.
  CertStoreFileWriter writer;
  writer.document = nlohmann::json{{"certificates", {root}}, {"kvp", {pair, "bad"}}}.dump();
  const auto bytes = writer.bytes();
  CapturingLogger log;
  CertStore store;
  ASSERT_TRUE(store.loadFromBuffer(bytes.data(), bytes.size(), writer.password.c_str()));
  EXPECT_TRUE(store.isLoaded());
  // The certificate list is intact even though the kvp list was dropped.
  EXPECT_EQ(store.idsByTag("-ca"), std::vector<std::string>{"ca"});
  EXPECT_TRUE(log.contains("W/CertStore: the \"kvp\" list of the store was dropped: kvp[1] is not an object"));
  EXPECT_EQ(log.countLevel('E'), 0u);
}

// What cannot be read at all still fails the load: a document that is not an object.
TEST_F(CertStoreTest, UnreadableDocumentIsStillCorrupted) {
  for (const char* text : {"", "{\"id\":", "[1]", "\"text\"", "/* c */ {}"}) {
    SCOPED_TRACE(text);
    ConfigurationObjects::CertStore document;
    // Prefilled, so the test also shows that a failed read clears what was there.
    document.certificates.resize(1);
    std::string error;
    EXPECT_FALSE(document.deserialize(text, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(document.certificates.empty());
  }
}

// Run in a fresh process (the lookup callbacks are process-wide and set once): the
// store answers "@certstore://" references once loaded, and a reference met while it
// is loading calls back into it on the same thread, finds nothing and fails that
// entry instead of deadlocking.
[[noreturn]] void runStoreBehindTheLookupCallbacks(const std::string& goodDocument) {
  // Static, so the capture-less callbacks below can reach it.
  static CertStore store;
  CapturingLogger log;
  const bool initialised = Crypto::initialize(
      [](const std::string& id, std::string& pem) { return store.getCertificatePem(id, pem); },
      [](const std::string& id, std::string& pem) { return store.getPrivateKeyPem(id, pem); });
  // Each failing step exits with its own code from 10 to 15; only 0 passes the death test.
  if (!initialised) std::_Exit(10);

  CertStoreFileWriter writer;
  // An entry pointing back into the store while it is still empty, so the lookup during loading
  // finds nothing.
  writer.document = documentWith({{{"id", "self"}, {"certificatePem", "@certstore://ca"}}});
  auto bytes = writer.bytes();
  // The load must fail on that entry rather than succeed or block.
  if (store.loadFromBuffer(bytes.data(), bytes.size(), writer.password.c_str())) std::_Exit(11);
  if (!log.contains("E/CertStore: Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'self'")) {
    std::_Exit(12);
  }

  writer.document = goodDocument;
  bytes = writer.bytes();
  if (!store.loadFromBuffer(bytes.data(), bytes.size(), writer.password.c_str())) std::_Exit(13);
  // With the good document loaded, the ca reference must now resolve to a certificate.
  if (!Crypto::loadCertificateFromPem("@certstore://ca")) std::_Exit(14);
  std::string key = "@certstore://router";
  // The reference is replaced in place by the key text it resolves to.
  Crypto::resolvePrivateKeyReference(key);
  if (key.find("PRIVATE KEY") == std::string::npos) std::_Exit(15);
  // std::_Exit ends the child without running static destructors or atexit handlers.
  std::_Exit(0);
}

TEST_F(CertStoreTest, AnswersCertstoreReferencesAndRefusesThemWhileLoading) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, so the
  // process-wide callbacks are set only in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string document = goodDocument();
  EXPECT_EXIT(runStoreBehindTheLookupCallbacks(document), testing::ExitedWithCode(0), "");
}

TEST_F(CertStoreTest, LookupsByIdAndTag) {
  CapturingLogger log;
  CertStore store;
  loadGood(store);
  // One info line per loaded certificate id.
  for (const char* id : {"router", "ca", "inter"}) EXPECT_TRUE(log.contains(std::string("I/CertStore: loaded '") + id + "'"));

  std::string text;
  EXPECT_TRUE(store.getCertificatePem("router", text));
  EXPECT_EQ(text, pki_->leaf().certificatePem);
  EXPECT_TRUE(store.getPrivateKeyPem("router", text));
  EXPECT_EQ(text, pki_->leaf().keyPem);
  // Primed so the test shows that a lookup overwrites its output.
  text = "stale";
  // ca has no key: the lookup still succeeds and returns an empty string.
  EXPECT_TRUE(store.getPrivateKeyPem("ca", text));
  EXPECT_EQ(text, "");
  // Ids are matched exactly and case-sensitively; a miss clears the output and logs an error.
  EXPECT_FALSE(store.getCertificatePem("Router", text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(log.contains("E/CertStore: Cannot find certificate for 'Router'"));
  // A prefix of an id does not match.
  EXPECT_FALSE(store.getPrivateKeyPem("rout", text));
  EXPECT_TRUE(log.contains("E/CertStore: Cannot find private key for 'rout'"));

  for (const char* tag : {"a", "b", "c", "d", "-ztdefault"}) {
    EXPECT_EQ(store.idsByTag(tag), std::vector<std::string>{"router"}) << tag;
  }
  // Separators are never part of a tag, and tags are case-sensitive.
  EXPECT_TRUE(store.idsByTag("a,b").empty());
  EXPECT_TRUE(store.idsByTag("A").empty());
  // Ids come back in document order.
  EXPECT_EQ(store.idsByTag("-ca"), (std::vector<std::string>{"ca", "inter"}));
  // Ids from several tags are merged into one set without duplicates.
  EXPECT_EQ(store.idsForTags({"-ca", "-cadefault"}), (std::set<std::string>{"ca", "inter"}));

  std::string id = "stale";
  // Returns the first id carrying the tag.
  EXPECT_TRUE(store.findIdByTag("-ca", id));
  EXPECT_EQ(id, "ca");
  // A miss clears id and logs at debug level only.
  EXPECT_FALSE(store.findIdByTag("-ztwsdefault", id));
  EXPECT_EQ(id, "");
  EXPECT_TRUE(log.contains("D/CertStore: Cannot find element with tag '-ztwsdefault'"));
}

TEST_F(CertStoreTest, UnloadedStoreFindsNothing) {
  CapturingLogger log;
  CertStore store;
  std::string text = "stale";
  EXPECT_FALSE(store.getCertificatePem("router", text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(store.idsForTags({"-ca"}).empty());
  // An unloaded store logs at debug level, not as an error.
  EXPECT_TRUE(log.contains("D/CertStore: No or invalid certstore"));
  EXPECT_EQ(log.countLevel('E'), 0u);

  loadGood(store);
  // clear empties a loaded store back to the unloaded state.
  store.clear();
  EXPECT_FALSE(store.isLoaded());
  EXPECT_TRUE(store.idsByTag("-ca").empty());
}

TEST_F(CertStoreTest, MissingFileFailsWithoutAMessage) {
  CapturingLogger log;
  CertStore store;
  EXPECT_FALSE(store.load((pki_->directory() + "/no-such-store.bin").c_str(), "A1B2C3D4"));
  // A missing file and a directory both fail without any error line.
  EXPECT_FALSE(store.load(pki_->directory().c_str(), "A1B2C3D4"));  // a folder is not a store
  EXPECT_EQ(log.countLevel('E'), 0u);
  const uint8_t header[10] = {};
  // A 10-byte buffer is shorter than the header and fails with the size error.
  EXPECT_FALSE(store.loadFromBuffer(header, sizeof header, ""));
  EXPECT_TRUE(log.contains("E/CertStore: Invalid certstore file size"));
}

TEST_F(CertStoreTest, KeyMaterialSwapsConstantBytesElevenAndTwelve) {
  CertStoreFileWriter writer;
  writer.password = "00ff";
  const std::string material = CertStore::buildKeyMaterial("00ff", writer.salt);
  EXPECT_EQ(material, writer.keyMaterial());
  // 128 hex characters of the constant, 4 of the password and 32 of the salt.
  ASSERT_EQ(material.size(), 128u + 4 + 32);
  const std::string constant = ZT_CERTSTORE_KEY_HEX;
  EXPECT_EQ(material.substr(0, 22), constant.substr(0, 22));
  // Bytes 11 and 12 of the constant are hex characters 22..23 and 24..25, so these two pairs
  // appear exchanged and everything else is unchanged.
  EXPECT_EQ(material.substr(22, 2), constant.substr(24, 2));
  EXPECT_EQ(material.substr(24, 2), constant.substr(22, 2));
  EXPECT_EQ(material.substr(26, 102), constant.substr(26, 102));
  EXPECT_EQ(material.substr(132), "1032547698BADCFE0123456789ABCDEF");
  // A null password adds nothing: 128 + 32 = 160.
  EXPECT_EQ(CertStore::buildKeyMaterial(nullptr, writer.salt).size(), 160u);
}

TEST_F(CertStoreTest, LookupsDuringReloadsAreSafe) {
  CertStore store;
  loadGood(store);
  const auto good = goodWriter().bytes();
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&store] {
      for (int i = 0; i < 200; ++i) {
        std::string pem;
        if (store.getCertificatePem("router", pem)) {
          EXPECT_FALSE(pem.empty());
        }
        const auto ids = store.idsForTags({"-ca", "-cadefault"});
        // A reader sees either a cleared store or both CA ids, never a partly loaded one.
        EXPECT_TRUE(ids.empty() || ids.size() == 2);
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    store.clear();
    // Each reload must succeed while the readers keep querying.
    EXPECT_TRUE(store.loadFromBuffer(good.data(), good.size(), "A1B2C3D4"));
  }
  for (auto& reader : readers) reader.join();
}

}  // namespace
