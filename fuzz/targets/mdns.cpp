// An mDNS query as the responder receives it: the question reader, the name reader at
// every offset (compression pointers may point anywhere), and the one reply built for
// the questions that are read.

#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/DnsMessage.h"
#include "discovery/MdnsManager.h"

namespace {

MdnsManager& responder() {
  static RefPtr<MdnsManager> mdns = [] {
    RefPtr<MdnsManager> m = makeRef<MdnsManager>();
    m->setHostName("fuzzhost");
    m->setServiceName("_zentrail._tcp.local.");
    m->setPort(8443);
    m->setInterfaceName("lo");
    m->setTtl(120);
    m->addTxtItem("id", "ROUTER-A");
    m->addTxtItem("v", "1");
    if (!m->buildRecords()) std::abort();
    return m;
  }();
  return *mdns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  MdnsManager& mdns = responder();
  std::vector<uint8_t> message(data, data + size);
  const std::vector<Dns::Question> questions = Dns::readQuestions(message.data(), message.size());
  for (const Dns::Question& question : questions) {
    if (question.nameOffset >= message.size()) std::abort();
  }
  // One reply per message, however many questions it repeats.
  for (const bool unicast : {false, true}) {
    if (mdns.buildAnswer(questions, unicast).size() > MdnsManager::kMaxAnswerLength) std::abort();
  }
  for (size_t offset = 0; offset < message.size() && offset < 512; ++offset) {
    std::string text;
    size_t next = 0;
    if (Dns::readName(message.data(), message.size(), offset, text, next)) {
      if (next > message.size() || text.size() >= Dns::kMaxDecodedName) std::abort();
    }
    Dns::nameEqualsIgnoringCase(message.data(), message.size(), offset, mdns.hostFqdn());
    Dns::nameEqualsIgnoringCase(message.data(), message.size(), offset, Dns::kServicesMetaName);
  }
  return 0;
}
