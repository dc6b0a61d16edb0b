// A SAP/SDP group advert as the discovery manager receives it. A random datagram
// seldom carries a sound digest, so the first byte chooses between the bytes as they
// are and an advert this router would send, built from the fuzzer's node, tool and
// groups: that one must be read back whole.

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/DiscoveryPackets.h"
#include "shared/Utils.h"

namespace {

bool hasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void checkAdvert(const std::optional<DiscoveryPackets::SapAdvert>& advert) {
  if (!advert) return;
  if (advert->node.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  Fuzz::Input input(data, size);
  const uint8_t mode = input.byte();
  if ((mode & 1) == 0) {
    std::vector<uint8_t> datagram(input.cursor(), input.cursor() + input.remaining());
    checkAdvert(DiscoveryPackets::parseSapAdvert(datagram.data(), datagram.size(), nullptr));
    return 0;
  }
  const std::string node = input.text(64);
  const std::string tool = input.text(64);
  const std::string source = input.text(40);
  std::vector<DiscoveryPackets::SapGroupAdvert> groups;
  std::vector<std::string> lines;
  bool clean = !node.empty() && !hasLineEnd(node) && !hasLineEnd(tool);
  while (!input.empty() && groups.size() < 32) {
    DiscoveryPackets::SapGroupAdvert group;
    group.id = input.text(48);
    group.type = input.byte();
    group.rxAddress = input.text(48);
    group.rxPort = input.u16();
    group.txAddress = input.text(48);
    group.txPort = input.u16();
    clean = clean && !hasLineEnd(group.id) && !hasLineEnd(group.rxAddress) && !hasLineEnd(group.txAddress);
    lines.push_back(DiscoveryPackets::sapGroupLine(group));
    if (lines.back().size() > DiscoveryPackets::kSapMaxGroupLineLength) std::abort();
    groups.push_back(group);
  }
  const std::string text = DiscoveryPackets::buildSapPayloadText(lines, node, tool);
  const std::vector<uint8_t> datagram = DiscoveryPackets::buildSapDatagram(text, source);
  const auto advert = DiscoveryPackets::parseSapAdvert(datagram.data(), datagram.size(), nullptr);
  checkAdvert(advert);
  // What this router sends, another one reads: every group, the node as sent.
  if (clean && (!advert || advert->groups.size() != groups.size() || advert->node != upper(node))) std::abort();
  return 0;
}
