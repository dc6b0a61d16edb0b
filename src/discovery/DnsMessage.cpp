/*
 * Encodes and decodes DNS wire-format names, writes whole messages and reads question sections.
 * Every name is walked by walkName. It follows compression pointers up to a hop limit and caps the
 * label count, so a malformed or looping name fails instead of being read out of bounds. DnsWriter
 * appends into a buffer of fixed capacity, and its first failed write makes every later write
 * fail. This lets a chain of calls be checked once at the end. writeName compresses names against
 * a small ring of recently written label offsets.
 */
#include "discovery/DnsMessage.h"

#include <algorithm>
#include <cstring>

#include "shared/ByteOrder.h"

namespace Dns {

namespace {

constexpr uint8_t kPointerBits = 0xC0;
constexpr uint16_t kMaxPointerOffset = 0x3FFF;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const uint8_t* a, const std::string& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (lowerAscii(static_cast<char>(a[i])) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Walks the labels of the name at offset, calling visit(labelStart, labelLength) for
// each; false on a malformed name. `next` := the offset after the name where it began.
template <class Visit>
bool walkName(const uint8_t* message, size_t length, size_t offset, size_t& next, Visit visit) {
  // Counting hops stops pointer loops, such as a pointer to itself.
  int hops = 0;
  int labels = 0;
  bool jumped = false;
  size_t at = offset;
  for (;;) {
    if (at >= length) return false;
    const uint8_t lengthByte = message[at];
    if ((lengthByte & kPointerBits) == kPointerBits) {
      if (at + 1 >= length || ++hops > kMaxPointerHops) return false;
      // next is set only by the first pointer, so a compressed name still ends right after its
      // 2-byte pointer.
      if (!jumped) next = at + 2;
      jumped = true;
      // A pointer is 14 bits: the low six bits of this byte and all of the next one.
      at = static_cast<size_t>((lengthByte & 0x3F) << 8 | message[at + 1]);
      continue;
    }
    // The label kinds 0x40 and 0x80 are refused.
    if ((lengthByte & kPointerBits) != 0) return false;  // the reserved label kinds
    if (lengthByte == 0) {
      if (!jumped) next = at + 1;
      return true;
    }
    if (++labels > kMaxLabels || at + 1 + lengthByte > length) return false;
    // When the visitor returns false the walk stops with false, so callers that stop on a mismatch
    // also lose "well formed".
    if (!visit(message + at + 1, static_cast<size_t>(lengthByte))) return false;
    at += 1 + lengthByte;
  }
}

}  // namespace

// Empty labels are dropped, so "a..b." gives {"a", "b"} and "" gives none, which writeName writes
// as the root name.
std::vector<std::string> splitLabels(const std::string& name) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

// ---- Writer ---------------------------------------------------------------------------

DnsWriter::DnsWriter(size_t capacity) : capacity_(capacity) { bytes_.reserve(capacity); }

bool DnsWriter::put(const void* data, size_t length) {
  // A failed put writes nothing and leaves ok_ false, so every later put fails as well.
  if (!ok_ || bytes_.size() + length > capacity_) {
    ok_ = false;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + length);
  return true;
}

bool DnsWriter::put16(uint16_t value) {
  uint8_t out[2];
  Utils::writeBigEndian16(out, value);
  return put(out, sizeof(out));
}

bool DnsWriter::put32(uint32_t value) {
  uint8_t out[4];
  Utils::writeBigEndian32(out, value);
  return put(out, sizeof(out));
}

bool DnsWriter::writeHeader(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers,
                            uint16_t authorities, uint16_t additionals) {
  return put16(id) && put16(flags) && put16(questions) && put16(answers) && put16(authorities) &&
         put16(additionals);
}

bool DnsWriter::nameAtOffsetEquals(size_t offset, const std::vector<std::string>& labels, size_t first) const {
  size_t index = first;
  size_t next = 0;
  bool matches = true;
  // Compares exactly, not ignoring case, the labels from `first` onward with the name already
  // written at `offset`. Pointers are followed, so an earlier compressed name can match.
  const bool wellFormed = walkName(bytes_.data(), bytes_.size(), offset, next, [&](const uint8_t* label, size_t n) {
    if (index >= labels.size() || labels[index].size() != n || std::memcmp(label, labels[index].data(), n) != 0) {
      matches = false;
      return false;
    }
    ++index;
    return true;
  });
  return wellFormed && matches && index == labels.size();
}

bool DnsWriter::writeName(const std::string& name) {
  std::vector<std::string> labels = splitLabels(name);
  for (std::string& label : labels) {
    // Labels are cut to the longest allowed length before compression, so the uint8_t length below
    // cannot wrap.
    if (label.size() > kMaxLabelLength) label.resize(kMaxLabelLength);
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    for (size_t slot = 0; slot < offsetCount_; ++slot) {
      // The first stored suffix that matches ends the name with a pointer and no terminating 0.
      // Example: once "_http._tcp.local" is written, "x._tcp.local" writes "x" and then a pointer
      // to "_tcp".
      if (nameAtOffsetEquals(offsets_[slot], labels, i)) {
        return put16(static_cast<uint16_t>(0xC000 | offsets_[slot]));
      }
    }
    const size_t offset = bytes_.size();
    const auto labelLength = static_cast<uint8_t>(labels[i].size());
    if (!put(&labelLength, 1) || !put(labels[i].data(), labels[i].size())) return false;
    // Only an offset that fits in 14 bits is kept; the ring overwrites its oldest slot once all
    // slots are full.
    if (offset <= kMaxPointerOffset) {
      offsets_[nextSlot_] = static_cast<uint16_t>(offset);
      nextSlot_ = (nextSlot_ + 1) % kCompressionSlots;
      offsetCount_ = std::min(offsetCount_ + 1, kCompressionSlots);
    }
  }
  const uint8_t end = 0;
  return put(&end, 1);
}

bool DnsWriter::writeQuestion(const std::string& name, uint16_t type, uint16_t questionClass) {
  return writeName(name) && put16(type) && put16(questionClass);
}

bool DnsWriter::writeRecord(const Record& record, uint16_t messageClass, uint32_t messageTtl) {
  uint16_t recordClass = record.recordClass != 0 ? record.recordClass : messageClass;
  // Only the top bit and the IN class bits are kept, and the top bit is cleared for PTR records.
  recordClass &= (kClassTopBit | kClassIn);
  if (record.type == kTypePtr) recordClass &= static_cast<uint16_t>(~kClassTopBit);
  // A message TTL of 0 forces 0 on every record, and a record TTL of 0 takes the message TTL.
  // Example: 120 with 4500 gives 120, and 0 with 4500 gives 4500.
  const uint32_t ttl = record.ttl == 0 || messageTtl == 0 ? messageTtl : record.ttl;
  if (!writeName(record.name) || !put16(record.type) || !put16(recordClass) || !put32(ttl)) return false;

  // The data length is filled in once the data is written.
  const size_t lengthAt = bytes_.size();
  // A placeholder for the data length, filled in after the data is written.
  if (!put16(0)) return false;
  switch (record.type) {
    case kTypeA:
      // The return values in this switch are ignored on purpose, because ok_ is checked once after
      // it.
      put(record.ipv4.data(), record.ipv4.size());
      break;
    case kTypeAaaa:
      put(record.ipv6.data(), record.ipv6.size());
      break;
    case kTypePtr:
      writeName(record.target);
      break;
    case kTypeSrv:
      put16(record.priority) && put16(record.weight) && put16(record.port) && writeName(record.target);
      break;
    case kTypeTxt:
      // A TXT record holds at least one character-string, if empty.
      if (record.txt.empty()) put("", 1);
      for (const TxtItem& item : record.txt) {
        std::string text = item.key + "=" + item.value;
        // Each item is written as "key=value", cut to the longest character-string one length byte
        // can describe.
        if (text.size() > kMaxCharacterStringLength) text.resize(kMaxCharacterStringLength);
        const auto n = static_cast<uint8_t>(text.size());
        if (!put(&n, 1) || !put(text.data(), text.size())) break;
      }
      break;
    // For an unknown type the data is left empty and its length is 0.
    default:
      break;
  }
  if (!ok_) return false;
  // Example: an A record's 4 address bytes give a length of 4; the 2 is the length field itself.
  const size_t dataLength = bytes_.size() - lengthAt - 2;
  Utils::writeBigEndian16(bytes_.data() + lengthAt, static_cast<uint16_t>(dataLength));
  return true;
}

// ---- Reader ---------------------------------------------------------------------------

bool readName(const uint8_t* message, size_t length, size_t offset, std::string& text, size_t& next) {
  // Each label is followed by '.', so "_http._tcp.local." keeps its trailing dot and the root name
  // gives "". Text past kMaxDecodedName - 1 characters is dropped without failing.
  text.clear();
  return walkName(message, length, offset, next, [&](const uint8_t* label, size_t n) {
    for (size_t i = 0; i < n && text.size() < kMaxDecodedName - 1; ++i) text.push_back(static_cast<char>(label[i]));
    if (text.size() < kMaxDecodedName - 1) text.push_back('.');
    return true;
  });
}

bool nameEqualsIgnoringCase(const uint8_t* message, size_t length, size_t offset, const std::string& name) {
  const std::vector<std::string> labels = splitLabels(name);
  size_t index = 0;
  size_t next = 0;
  bool matches = true;
  // The visitor never stops the walk, so a name that matches but is malformed later still returns
  // false. Case is ignored for ASCII letters only.
  const bool wellFormed = walkName(message, length, offset, next, [&](const uint8_t* label, size_t n) {
    if (index >= labels.size() || labels[index].size() != n || !equalsIgnoringCase(label, labels[index])) {
      matches = false;
    }
    ++index;
    return true;
  });
  return wellFormed && matches && index == labels.size();
}

std::vector<Question> readQuestions(const uint8_t* message, size_t length) {
  std::vector<Question> questions;
  // The question count is read from offset 4 of the 12-byte header, and the id and flags are
  // copied into every question.
  if (message == nullptr || length < kHeaderLength) return questions;
  const uint16_t id = Utils::readBigEndian16(message);
  const uint16_t flags = Utils::readBigEndian16(message + 2);
  const uint16_t count = Utils::readBigEndian16(message + 4);
  size_t at = kHeaderLength;
  for (uint16_t i = 0; i < count; ++i) {
    Question question;
    question.id = id;
    question.nameOffset = at;
    size_t next = 0;
    // Stops at the first name that cannot be read, or when the type and class would run past the
    // end.
    if (!readName(message, length, at, question.name, next) || next + 4 > length) break;
    const bool isMeta = nameEqualsIgnoringCase(message, length, at, kServicesMetaName);
    question.type = Utils::readBigEndian16(message + next);
    question.questionClass = Utils::readBigEndian16(message + next + 2);
    at = next + 4;
    const uint16_t bareClass = question.questionClass & static_cast<uint16_t>(~kClassTopBit);
    // The top bit is ignored when the class is checked; any class but IN or ANY ends the reading.
    if (bareClass != kClassIn && bareClass != kClassAny) break;
    // A question for the services meta name is skipped when the flags are not 0, but the questions
    // after it are still read.
    if (isMeta && flags != 0) continue;
    questions.push_back(std::move(question));
  }
  return questions;
}

}  // namespace Dns
