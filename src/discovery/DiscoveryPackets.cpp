/*
 * Reads and writes three kinds of discovery datagram: SAP adverts whose text carries a salted
 * digest, SSDP NOTIFY requests, and gateway packets with fields at fixed offsets. A SAP advert is
 * built in three steps: sapGroupLine makes one line per group, buildSapPayloadText adds the fixed
 * lines and the digest, and buildSapDatagram adds the header and payload type. parseSapAdvert
 * reverses this. It checks the header, then the payload type, then feeds each line both to the
 * digester and to the field parser. The digest therefore covers the same lines, in the same order,
 * on both sides. Nothing is shared between calls, and the digester setup is passed in so it can be
 * swapped.
 */
#include "discovery/DiscoveryPackets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <limits>

#include "net/HttpParser.h"
#include "shared/ByteOrder.h"
#include "shared/Crypto/Digester.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsProcess.h"

namespace DiscoveryPackets {

namespace {

constexpr const char* kTag = "DiscoveryManager";
constexpr const char* kGroupPrefix = "a=ombrelgroup:";
constexpr const char* kNodePrefix = "a=ombrelnode:";
constexpr const char* kToolPrefix = "a=tool:";
constexpr const char* kDigestPrefix = "a=ombreldigest:";
// The version sits in the top three bits of byte 0, so 0x20 is version 1 with every other header
// flag clear.
constexpr uint8_t kSapVersion1 = 0x20;
// The message hash sent for a payload whose CRC-16 is 0.
constexpr uint16_t kSapSubstituteHash = 0xFFFF;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One header flag of a SAP datagram that must be clear, and the warning when it is not.
struct SapFlagRule {
  uint8_t bit;
  const char* warning;
};
// The flag bits of byte 0 below the version bits are checked one by one; the first one found set
// picks the warning that is logged.
constexpr SapFlagRule kSapFlagRules[] = {
    {0x04, "{%p} inbound sap packet has an invalid or unsupported address type"},
    {0x02, "{%p} inbound sap packet has an invalid or unsupported 'reserved' field"},
    {0x01, "{%p} inbound sap packet has an invalid or unsupported 'messageType' field"},
    {0x10, "{%p} inbound sap packet has an invalid or unsupported 'encrypted' field"},
    {0x08, "{%p} inbound sap packet has an invalid or unsupported 'compressed' field"},
};

// Reads bytes 0 to 4 only, so the caller must already have checked that the datagram is longer
// than 8 bytes.
bool checkSapHeader(const uint8_t* data, const void* self) {
  if ((data[0] & 0xE0) != kSapVersion1) {
    ZT_LOG_W(kTag, "{%p} inbound sap packet has an invalid or unsupported version", self);
    return false;
  }
  for (const SapFlagRule& rule : kSapFlagRules) {
    if ((data[0] & rule.bit) != 0) {
      ZT_LOG_W(kTag, rule.warning, self);
      return false;
    }
  }
  // Byte 2 must be 0 because nothing here reads an authentication block, so the payload type has
  // to follow the 9-byte header directly.
  if (data[2] != 0) {
    ZT_LOG_W(kTag, "{%p} inbound sap packet has an invalid or unsupported 'auth_len' field", self);
    return false;
  }
  if (Utils::readBigEndian16(data + 3) == 0) {
    ZT_LOG_W(kTag, "{%p} inbound sap packet has an invalid or unsupported 'hash' field", self);
    return false;
  }
  return true;
}

// Lines cut at every CR and LF; empty lines vanish.
std::vector<std::string> splitLines(const std::string& text) {
  // For example, "a\r\n\r\nb" gives {"a", "b"}: a CRLF pair, or any run of line ends, leaves no
  // empty entry.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// Leading white space, an optional sign and digits, as atol reads them; saturated to
// the 64-bit range instead of overflowing.
int64_t leadingNumber64(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Stops before value * 10 + digit can pass INT64_MAX, then skips the remaining digits so the
    // saturated value stays. A leading '-' then gives -INT64_MAX, not INT64_MIN.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      value = std::numeric_limits<int64_t>::max();
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

bool initDigester(Crypto::Digester& digester) { return digester.init(); }

// ---- SAP/SDP ------------------------------------------------------------------------

SapGroupAdvert parseSapGroupLine(const std::string& rest, const std::string& line, const void* self) {
  // Tokens are split on single spaces, in the order id, type, rx address, rx port, tx address, tx
  // port.
  SapGroupAdvert group;
  size_t at = 0;
  for (int token = 1;; ++token) {
    const size_t blank = rest.find(' ', at);
    const size_t end = blank == std::string::npos ? rest.size() : blank;
    // Two spaces in a row or a trailing space give an empty token, and the rest of the line is
    // ignored.
    if (end == at) break;  // an empty token ends the line
    const std::string value = rest.substr(at, end - at);
    uint32_t port = 0;
    switch (token) {
      case 1:
        group.id = upper(value);
        break;
      case 2:
        if (!Utils::parseInt(value.c_str(), &group.type)) group.type = 0;
        break;
      case 3:
        group.rxAddress = value;
        break;
      case 4:
        // A port that is not a number, or is above 65535, becomes 0.
        group.rxPort = Utils::parseUnsigned(value.c_str(), &port) && port <= 65535 ? static_cast<int32_t>(port) : 0;
        break;
      case 5:
        group.txAddress = value;
        break;
      case 6:
        group.txPort = Utils::parseUnsigned(value.c_str(), &port) && port <= 65535 ? static_cast<int32_t>(port) : 0;
        break;
      // Logs once for each extra token, so a line with 8 tokens logs two warnings.
      default:
        ZT_LOG_W(kTag, "{%p} sap group advert extended beyond understood tokens [%s]", self,
                 Utils::clipForLog(line).c_str());
        break;
    }
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  // A missing tx address, or a tx port of 0, means the group sends where it receives; sapGroupLine
  // leaves the tx tokens out in exactly that case.
  if (group.txAddress.empty() || group.txPort == 0) {
    group.txAddress = group.rxAddress;
    group.txPort = group.rxPort;
  }
  return group;
}

std::optional<SapAdvert> parseSapAdvert(const uint8_t* data, size_t length, const void* self, DigestInit digestInit) {
  if (data == nullptr || length <= 8) {
    ZT_LOG_W(kTag, "{%p} inbound sap packet is too small", self);
    return std::nullopt;
  }
  if (!checkSapHeader(data, self)) return std::nullopt;
  // This needs 38 bytes, enough for the 28-byte compare at offset 9 (9 + 28 = 37) to stay inside
  // the datagram.
  if (length < 11 + std::strlen(kSapPayloadType)) {
    ZT_LOG_W(kTag, "{%p} inbound sap packet failed size check #1", self);
    return std::nullopt;
  }
  if (std::memcmp(data + kSapHeaderLength, kSapPayloadType, kSapPayloadTypeLength) != 0) {
    ZT_LOG_W(kTag, "{%p} inbound sap packet has an invalid or unsupported payload mime type", self);
    return std::nullopt;
  }
  // The text starts right after the payload type's NUL, at offset 37.
  const size_t textStart = kSapHeaderLength + kSapPayloadTypeLength;
  const std::string text(reinterpret_cast<const char*>(data) + textStart, length - textStart);

  Crypto::Digester digester;
  // The salt is hashed first, as buildSapPayloadText does, so both sides digest the same bytes.
  if (!digestInit(digester) || !digester.update(kSapDigestSalt, std::strlen(kSapDigestSalt))) {
    // Without a digest the advert cannot be checked: it is not trusted either.
    ZT_LOG_E(kTag, "could not setup digester for sap/sdp advert");
    return std::nullopt;
  }
  SapAdvert advert;
  std::string receivedDigest;
  for (const std::string& line : splitLines(text)) {
    // Every line except a digest line is hashed, without its line end. This includes the "t=" and
    // tool lines that are otherwise skipped, and it hashes the node line as received, before it is
    // upper-cased.
    if (!startsWith(line, kDigestPrefix)) digester.update(line.data(), line.size());
    if (startsWith(line, "t=") || startsWith(line, kToolPrefix)) continue;
    if (startsWith(line, kNodePrefix)) {
      advert.node = upper(line.substr(std::strlen(kNodePrefix)));
    } else if (startsWith(line, kDigestPrefix)) {
      // If several digest lines appear, the last one is the one compared.
      receivedDigest = line.substr(std::strlen(kDigestPrefix));
    } else if (startsWith(line, kGroupPrefix)) {
      advert.groups.push_back(parseSapGroupLine(line.substr(std::strlen(kGroupPrefix)), line, self));
    } else {
      ZT_LOG_W(kTag, "{%p} cannot understand sap/sdp [%s]", self, Utils::clipForLog(line).c_str());
    }
  }
  // An advert without a node line is dropped before the digest is checked, with no message.
  if (advert.node.empty()) return std::nullopt;
  if (!digester.finalize() || digester.hexDigest() != receivedDigest) {
    ZT_LOG_W(kTag, "{%p} digest does not check out", self);
    return std::nullopt;
  }
  return advert;
}

std::string sapGroupLine(const SapGroupAdvert& group) {
  // The fields are written in the order parseSapGroupLine reads them: id, type, rx address, rx
  // port.
  std::string line = kGroupPrefix + group.id + " " + std::to_string(group.type) + " " + group.rxAddress + " " +
                     std::to_string(group.rxPort);
  if (group.rxAddress != group.txAddress || group.rxPort != group.txPort) {
    line += " " + group.txAddress + " " + std::to_string(group.txPort);
  }
  // The line is cut at 127 characters even in the middle of a token.
  if (line.size() > kSapMaxGroupLineLength) line.resize(kSapMaxGroupLineLength);
  return line;
}

std::string buildSapPayloadText(const std::vector<std::string>& groupLines, const std::string& node,
                                const std::string& tool, DigestInit digestInit) {
  // Group lines come first, then "t=0 0", then the optional node and tool lines; the digest line
  // is always last and is not itself digested.
  std::vector<std::string> lines = groupLines;
  lines.push_back("t=0 0");
  if (!node.empty()) lines.push_back(kNodePrefix + node);
  if (!tool.empty()) lines.push_back(kToolPrefix + tool);
  Crypto::Digester digester;
  // If any update fails, digesting stays false. The text is still returned, but without a digest
  // line.
  bool digesting = digestInit(digester) && digester.update(kSapDigestSalt, std::strlen(kSapDigestSalt));
  std::string text;
  for (const std::string& line : lines) {
    if (digesting) digesting = digester.update(line.data(), line.size());
    text += line + "\r\n";
  }
  if (digesting && digester.finalize()) {
    text += kDigestPrefix + digester.hexDigest() + "\r\n";
  } else {
    ZT_LOG_E(kTag, "could not setup digester for sap/sdp advert");
  }
  return text;
}

std::vector<uint8_t> buildSapDatagram(const std::string& payloadText, const std::string& sourceAddress) {
  // The 9-byte header: byte 0 is the version, byte 1 is 0, byte 2 (auth length) is 0, bytes 3 and
  // 4 are the hash, and bytes 5 to 8 are the IPv4 source.
  std::vector<uint8_t> datagram(kSapHeaderLength, 0);
  datagram[0] = kSapVersion1;
  // Receivers refuse a hash of 0, so a payload whose CRC is 0 (one in 65,536; the same
  // groups give the same payload every time) would never be read by anyone.
  const uint16_t hash = Utils::crc16Ccitt(payloadText.data(), payloadText.size());
  Utils::writeBigEndian16(datagram.data() + 3, hash != 0 ? hash : kSapSubstituteHash);
  in_addr source{};
  // inet_pton writes the address in network byte order, so it is copied as is. A source that is
  // not an IPv4 literal leaves the zeros.
  if (inet_pton(AF_INET, sourceAddress.c_str(), &source) == 1) std::memcpy(datagram.data() + 5, &source, 4);
  datagram.insert(datagram.end(), kSapPayloadType, kSapPayloadType + kSapPayloadTypeLength);
  datagram.insert(datagram.end(), payloadText.begin(), payloadText.end());
  return datagram;
}

// ---- SSDP ---------------------------------------------------------------------------

int32_t leadingNumberSaturated32(const std::string& text) {
  // Example: "99999999999" reads as 99999999999, above INT32_MAX, so it gives 2147483647; "" gives
  // 0.
  const int64_t value = leadingNumber64(text);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::optional<SsdpAnnouncement> parseSsdpNotify(const uint8_t* data, size_t length) {
  static constexpr char kNotify[] = "NOTIFY * ";
  constexpr size_t kNotifyLength = sizeof(kNotify) - 1;
  if (data == nullptr || length < kNotifyLength) return std::nullopt;
  const std::string text(reinterpret_cast<const char*>(data), length);
  // The request line prefix is matched without regard to case, so "notify * " is accepted too.
  for (size_t i = 0; i < kNotifyLength; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != kNotify[i]) return std::nullopt;
  }
  // Without at least one CRLF the text is not handed to the HTTP parser.
  if (text.find("\r\n") == std::string::npos) return std::nullopt;

  const Utils::HttpRequest request = Utils::parseHttpRequest(text);
  auto header = [&](const char* name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
  };
  SsdpAnnouncement announcement;
  announcement.id = header("x-kavrel-id");
  announcement.configurationVersion = leadingNumberSaturated32(header("x-kavrel-cv"));
  announcement.location = header("location");
  int64_t maxAge = -1;
  const std::string cacheControl = header("cache-control");
  char value[256];
  bool found = false;
  // One byte of the 256-byte buffer is held back from findKeyValue, and n is the length it reports
  // for the value.
  const size_t n = Utils::findKeyValue(cacheControl.c_str(), "max-age", value, sizeof(value) - 1, &found);
  if (found) maxAge = leadingNumber64(std::string(value, n));
  // A missing or non-numeric x-kavrel-cv header reads as 0 and is refused here, the same as a
  // negative one.
  if (announcement.configurationVersion <= 0 || announcement.id.empty() || announcement.location.empty()) {
    return std::nullopt;
  }
  // A missing header or a max-age below 1 gives 900 seconds; larger values are capped, so
  // max-age=1800 stays 1800 and max-age=999999 becomes 86400.
  announcement.validAgeSecs = maxAge < 1 ? kSsdpDefaultAgeSecs : std::min(maxAge, kSsdpMaxAgeCapSecs);
  return announcement;
}

bool locationNamesSender(const std::string& location, const sockaddr_storage& sender) {
  // parseUrl is given a writable NUL-terminated copy, never the string's own buffer.
  std::vector<char> text(location.begin(), location.end());
  text.push_back('\0');
  UrlParts parts;
  if (parseUrl(parts, text.data()) != 0 || parts.host == nullptr) return false;
  if (sender.ss_family == AF_INET) {
    // Both addresses are compared in network byte order, with no conversion.
    in_addr host{};
    return inet_pton(AF_INET, parts.host, &host) == 1 &&
           host.s_addr == reinterpret_cast<const sockaddr_in*>(&sender)->sin_addr.s_addr;
  }
  if (sender.ss_family == AF_INET6) {
    // parseUrl refuses bracketed literals, so an IPv6 sender never names itself today.
    in6_addr host{};
    return inet_pton(AF_INET6, parts.host, &host) == 1 &&
           std::memcmp(&host, &reinterpret_cast<const sockaddr_in6*>(&sender)->sin6_addr, sizeof(host)) == 0;
  }
  return false;
}

// ---- Cistech gv1 ----------------------------------------------------------------------

bool hasCistechSignature(const uint8_t* data, size_t length) {
  static constexpr uint8_t kSignature[] = {'g', 'v', '1', 5,   '_', 'r', 'o', 'i', 'p', 4,
                                           '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l'};
  constexpr size_t kSignatureOffset = 13;
  // The signature is 20 bytes at offset 13, ending at byte 33, so a length above 33 keeps the
  // compare inside the datagram.
  return data != nullptr && length > 33 && std::memcmp(data + kSignatureOffset, kSignature, sizeof(kSignature)) == 0;
}

std::optional<CistechFields> readCistechFields(const uint8_t* data, size_t length) {
  // The fields are read in the order name, address, port.
  CistechFields fields;
  std::string* targets[] = {&fields.name, &fields.address, &fields.port};
  size_t at = kCistechFieldsOffset;
  for (std::string* target : targets) {
    size_t end = at;
    while (end < length && data[end] != '-' && data[end] != '"' && data[end] != '\0') ++end;
    // A field that runs to the end of the datagram has no end; a longer one is not ours.
    if (end >= length || end - at > kCistechMaxFieldLength) return std::nullopt;
    target->assign(reinterpret_cast<const char*>(data) + at, end - at);
    // Steps past exactly one delimiter, so two delimiters in a row give an empty field.
    at = end + 1;
  }
  return fields;
}

int32_t cistechPort(const std::string& field) {
  uint32_t port = 0;
  // A value above 65535, or one that is not a whole number, gives 0, as with the SAP group ports.
  return Utils::parseUnsigned(field.c_str(), &port) && port <= 65535 ? static_cast<int32_t>(port) : 0;
}

}  // namespace DiscoveryPackets
