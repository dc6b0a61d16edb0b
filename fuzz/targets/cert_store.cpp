// The certificate store reader. The first byte chooses how far the bytes get:
//  0: the file as given (header checks, digest);
//  1: the file with its digest made right (the body's decryption);
//  2: the bytes as the JSON document of a store sealed with the right key (the
//     document reader and the checks of every certificate and key);
//  3: the document reader alone.
// Modes 1 and 2 derive keys (PBKDF2) for every input and are slow by design.

#include <cstdlib>
#include <string>
#include <vector>

#include "CertStoreFileWriter.h"
#include "FuzzSupport.h"
#include "shared/CertStore.h"

namespace {

void useLoaded(CertStore& store) {
  if (!store.isLoaded()) return;
  std::string pem;
  std::string id;
  for (const char* tag : {"", "server", "client", "ca"}) {
    for (const std::string& found : store.idsByTag(tag)) {
      store.getCertificatePem(found, pem);
      store.getPrivateKeyPem(found, pem);
    }
    store.findIdByTag(tag, id);
  }
  store.idsForTags({"server", "ca", ""});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);
  const uint8_t mode = input.byte() % 4;
  const std::string_view rest = input.rest();
  CertStoreFileWriter writer;
  CertStore store;
  switch (mode) {
    case 0: {
      std::vector<uint8_t> file(rest.begin(), rest.end());
      store.loadFromBuffer(file.data(), file.size(), writer.password.c_str());
      break;
    }
    case 1: {
      std::vector<uint8_t> file(rest.begin(), rest.end());
      if (file.size() < CertStore::kHeaderLength) file.resize(CertStore::kHeaderLength);
      CertStoreFileWriter::resealDigest(file);
      store.loadFromBuffer(file.data(), file.size(), writer.password.c_str());
      break;
    }
    case 2: {
      writer.document.assign(rest.begin(), rest.end());
      const std::vector<uint8_t> file = writer.bytes();
      store.loadFromBuffer(file.data(), file.size(), writer.password.c_str());
      break;
    }
    default: {
      ConfigurationObjects::CertStore document;
      std::string error;
      document.deserialize(std::string(rest).c_str(), &error);
      return 0;
    }
  }
  useLoaded(store);
  return 0;
}
