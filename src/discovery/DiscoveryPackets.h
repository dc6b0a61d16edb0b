#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Crypto {
class Digester;
}

// The datagrams the discovery manager reads and writes: SAP/SDP group adverts, SSDP
// NOTIFY announcements of the Kavrel service and Cistech gv1 gateway packets. Pure
// functions over the datagram's bytes: they never read past it, hold no state and may
// run on any thread. Refusals are logged with tag "DiscoveryManager" and the "{%p}" of
// `self`, the manager that received the datagram.
namespace DiscoveryPackets {

// ---- SAP/SDP ------------------------------------------------------------------------

// The payload type with its NUL: 28 bytes at offset 9.
inline constexpr char kSapPayloadType[] = "application/vnd.corvale.eap";
inline constexpr size_t kSapPayloadTypeLength = sizeof(kSapPayloadType);  // 28, NUL included
inline constexpr size_t kSapHeaderLength = 9;
// The digest line is SHA-256 over this salt and the other lines, joined without their
// line ends. The salt is public, so the digest catches a damaged or foreign advert but
// authenticates nothing: anyone can make an advert that checks out. Peers depend on
// this form, so it stays; what an advert says is only logged, never acted on.
inline constexpr char kSapDigestSalt[] = "{3f9a2c61-7e04-4b8d-b2a5-91c0d6e7f418}";
inline constexpr size_t kSapMaxGroupLineLength = 127;

// One group of an advert.
struct SapGroupAdvert {
  int32_t type = 0;
  std::string id;  // upper case
  std::string rxAddress;
  int32_t rxPort = 0;
  std::string txAddress;
  int32_t txPort = 0;
};

// What an accepted advert says.
struct SapAdvert {
  std::string node;  // upper case, never empty
  std::vector<SapGroupAdvert> groups;
};

// Sets up a digester; the manager's is Crypto::Digester::init (tests make it fail).
using DigestInit = bool (*)(Crypto::Digester&);
bool initDigester(Crypto::Digester& digester);

// Reads a received advert. Null when refused: too small, a header field not ours, a
// wrong payload type, no node, a digest that does not check out, or a digester that
// cannot be set up (such an advert cannot be checked, so it is not taken either). An
// advert that is taken is well formed, not authentic (see kSapDigestSalt).
std::optional<SapAdvert> parseSapAdvert(const uint8_t* data, size_t length, const void* self,
                                        DigestInit digestInit = &initDigester);

// The text after "a=ombrelgroup:" of one line, as an advert's group.
SapGroupAdvert parseSapGroupLine(const std::string& rest, const std::string& line, const void* self);

// The "a=ombrelgroup:" line of a group (at most 127 characters).
std::string sapGroupLine(const SapGroupAdvert& group);

// The payload text of an advert for the group lines: the lines, "t=0 0", the node and
// tool lines when not empty, and the digest line (left out, with an error line, when
// the digester cannot be set up). Each line ends with "\r\n".
std::string buildSapPayloadText(const std::vector<std::string>& groupLines, const std::string& node,
                                const std::string& tool, DigestInit digestInit = &initDigester);

// The whole datagram: header (the originating source is `sourceAddress` when it is an
// IPv4 literal, else 0), payload type and text.
std::vector<uint8_t> buildSapDatagram(const std::string& payloadText, const std::string& sourceAddress);

// ---- SSDP ---------------------------------------------------------------------------

// The longest lifetime an announcement is given, whatever its max-age says: a hostile
// value must not overflow the expiry time.
inline constexpr int64_t kSsdpMaxAgeCapSecs = 24 * 60 * 60;
inline constexpr int64_t kSsdpDefaultAgeSecs = 900;

struct SsdpAnnouncement {
  std::string id;
  int32_t configurationVersion = 0;  // saturated to 32 bits, above 0
  std::string location;
  int64_t validAgeSecs = 0;  // 1 .. kSsdpMaxAgeCapSecs
};

// A NOTIFY of the Kavrel service with an id, a location and a version above 0; null
// for anything else (ignored without a message).
std::optional<SsdpAnnouncement> parseSsdpNotify(const uint8_t* data, size_t length);

// Whether the host of `location`, read as the HTTP client reads a URL, is the address of
// `sender` (AF_INET or AF_INET6) written as a literal. A host name never is: nothing
// resolves one here, and the client would resolve it to whatever the name's owner says.
bool locationNamesSender(const std::string& location, const sockaddr_storage& sender);

// The leading decimal number of a text as atol reads it, in 64 bits, saturated to the
// 32-bit range.
int32_t leadingNumberSaturated32(const std::string& text);

// ---- Cistech gv1 ----------------------------------------------------------------------

inline constexpr size_t kCistechFieldsOffset = 46;
inline constexpr size_t kCistechMaxFieldLength = 63;

struct CistechFields {
  std::string name;
  std::string address;
  std::string port;
};

// False when the datagram (more than 33 bytes) lacks the gv1._roip._tcp.local labels.
bool hasCistechSignature(const uint8_t* data, size_t length);

// The three fields from offset 46, each ended by '-', '"' or NUL. Null when a field
// runs past the datagram or is longer than 63 characters.
std::optional<CistechFields> readCistechFields(const uint8_t* data, size_t length);

// The field as a port: a whole unsigned decimal number up to 65535, else 0.
int32_t cistechPort(const std::string& field);

}  // namespace DiscoveryPackets
