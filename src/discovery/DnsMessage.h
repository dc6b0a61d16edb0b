#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The small DNS message writer and reader of the mDNS responder (RFC 1035 wire form,
// RFC 6762 class bits). Only what the responder sends and reads: names with
// compression, A, AAAA, PTR, SRV and TXT records, questions.
//
// Both work on caller-owned bytes and hold no shared state: any thread, one message per
// object. Neither ever reads or writes outside its buffer; a fault ends the work.
namespace Dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kClassAny = 255;
// The top bit of a class: cache-flush in a record, unicast-response in a question.
inline constexpr uint16_t kClassTopBit = 0x8000;
inline constexpr size_t kHeaderLength = 12;
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxCharacterStringLength = 255;

// One TXT character-string, written as key "=" value.
struct TxtItem {
  std::string key;
  std::string value;
};

// A record as the responder keeps it. Names are texts ("a.b.local."); class 0 and TTL 0
// mean "as given for the message" (see DnsWriter::writeRecord).
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t recordClass = 0;
  uint32_t ttl = 0;
  std::string target;                // PTR: the name pointed to; SRV: the target host
  uint16_t priority = 0;             // SRV
  uint16_t weight = 0;               // SRV
  uint16_t port = 0;                 // SRV
  std::array<uint8_t, 4> ipv4{};     // A
  std::array<uint8_t, 16> ipv6{};    // AAAA
  std::vector<TxtItem> txt;          // TXT: all items in one record
};

// Splits a name at its dots (a trailing dot dropped, empty labels dropped).
std::vector<std::string> splitLabels(const std::string& name);

// Writes one message into a buffer of fixed capacity. Every write answers false once
// the message does not fit, and the writer stays failed (ok() false): the message is
// then not to be sent.
class DnsWriter {
 public:
  explicit DnsWriter(size_t capacity);

  bool writeHeader(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authorities,
                   uint16_t additionals);
  // A name as labels, with compression against the labels written so far. A label
  // longer than 63 bytes is cut there (callers that keep names check them first).
  bool writeName(const std::string& name);
  bool writeQuestion(const std::string& name, uint16_t type, uint16_t questionClass);
  // The record's class is replaced by messageClass when it is 0, then reduced to
  // 0x8001 (cache-flush and IN); a PTR never carries the cache-flush bit. Its TTL is
  // kept unless it or messageTtl is 0, when messageTtl is used. TXT items longer than
  // 255 bytes are cut there.
  bool writeRecord(const Record& record, uint16_t messageClass, uint32_t messageTtl);

  bool ok() const { return ok_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  static constexpr size_t kCompressionSlots = 16;
  bool put(const void* data, size_t length);
  bool put16(uint16_t value);
  bool put32(uint32_t value);
  // The name at `offset` (following pointers) equals labels[first...] exactly.
  bool nameAtOffsetEquals(size_t offset, const std::vector<std::string>& labels, size_t first) const;

  size_t capacity_;
  std::vector<uint8_t> bytes_;
  bool ok_ = true;
  std::array<uint16_t, kCompressionSlots> offsets_{};
  size_t offsetCount_ = 0;
  size_t nextSlot_ = 0;
};

// Limits of name reading.
inline constexpr int kMaxPointerHops = 16;
inline constexpr int kMaxLabels = 64;
inline constexpr size_t kMaxDecodedName = 256;

// Reads the name at `offset`: `text` gets "label.label." (cut at kMaxDecodedName - 1
// characters), `next` the offset after the name where it started. False when the
// name runs past the message, follows more than 16 pointers or has more than 64 labels.
bool readName(const uint8_t* message, size_t length, size_t offset, std::string& text, size_t& next);

// Label by label, ignoring ASCII case; false when the name at `offset` is malformed.
bool nameEqualsIgnoringCase(const uint8_t* message, size_t length, size_t offset, const std::string& name);

// One question as the responder handles it.
struct Question {
  uint16_t id = 0;
  uint16_t type = 0;
  uint16_t questionClass = 0;
  size_t nameOffset = 0;
  std::string name;
};

// The DNS-SD meta query name.
inline constexpr const char* kServicesMetaName = "_services._dns-sd._udp.local.";

// The questions of a datagram that the responder answers, in order: reading stops at
// a malformed name or field, at a question whose class (without the top bit) is
// neither IN nor ANY; a meta query in a message whose flags are not 0 is passed over.
// Datagrams shorter than the header give nothing.
std::vector<Question> readQuestions(const uint8_t* message, size_t length);

}  // namespace Dns
