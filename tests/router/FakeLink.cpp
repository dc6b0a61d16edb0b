/*
 * Records what the router hands a FakeLink as wire-format byte copies and answers a test's query
 * for the payloads of one op. Each send path counts messages and bytes before checking recordSent,
 * so counting goes on when recording is off.
 */
#include "FakeLink.h"

#include "net/WireMessage.h"
#include "shared/ReferencedBuffer.h"

bool FakeLink::enqueue(ReferencedBuffer* buffer) {
  // The header is converted before the op is read, so decodeHeader always sees network order; the
  // conversion is counted even when the message is then refused.
  if (!buffer->isNetworkOrder()) {
    ProtocolUtils::ensureNetworkOrder(buffer);
    ++headerConversions;
  }
  // With acceptStreamData false, only messages whose header op is 9 are refused; every other op is
  // still counted and kept.
  if (!acceptStreamData && ProtocolUtils::decodeHeader(buffer->data()).op == 9) return false;
  ++messagesSeen;
  bytesSeen += buffer->length();
  if (!recordSent) return true;
  sent.push_back(Sent{std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->length()), 0, false});
  return true;
}

bool FakeLink::sendStreamMessage(ReferencedBuffer* message, uint16_t token) {
  if (!acceptStreamData) return false;
  ++messagesSeen;
  bytesSeen += message->length();
  if (!recordSent) return true;
  std::vector<uint8_t> bytes(message->data(), message->data() + message->length());
  // The copy gets the token written big-endian at the token offset, e.g. token 357 (0x0165)
  // becomes bytes 0x01, 0x65; a message too short to hold it is kept unpatched.
  if (bytes.size() >= ProtocolUtils::kStreamTokenOffset + 2) {
    bytes[ProtocolUtils::kStreamTokenOffset] = static_cast<uint8_t>(token >> 8);
    bytes[ProtocolUtils::kStreamTokenOffset + 1] = static_cast<uint8_t>(token & 0xff);
  }
  sent.push_back(Sent{std::move(bytes), token, true});
  return true;
}

bool FakeLink::getFirstPeerSubscription(std::string& key) const {
  if (peerSubscriptions_.empty()) return false;
  // The set is ordered, so this is the lexicographically smallest key.
  key = *peerSubscriptions_.begin();
  return true;
}

void FakeLink::setAuthChallenge(const uint8_t* challenge, size_t length) {
  // A null pointer or a zero length clears the challenge, so hasAuthChallenge answers false
  // afterwards.
  if (challenge == nullptr || length == 0) {
    challenge_.clear();
  } else {
    challenge_.assign(challenge, challenge + length);
  }
}

std::vector<std::string> FakeLink::payloadsOf(uint16_t op) const {
  std::vector<std::string> payloads;
  for (const Sent& s : sent) {
    // Copies shorter than a header are skipped; the payload is every byte after the header, from
    // enqueue and stream sends alike.
    if (s.bytes.size() < ProtocolUtils::kHeaderSize) continue;
    const ProtocolUtils::MessageHeader header = ProtocolUtils::decodeHeader(s.bytes.data());
    if (header.op != op) continue;
    payloads.emplace_back(s.bytes.begin() + ProtocolUtils::kHeaderSize, s.bytes.end());
  }
  return payloads;
}
