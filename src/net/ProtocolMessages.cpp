#include "net/ProtocolMessages.h"

#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include "config/JsonConvert.h"
#include "net/IReferencedBufferQueue.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"

namespace ProtocolUtils {

namespace {

constexpr const char* kTag = "Connection";

// A JSON number as a 64-bit two's-complement value: a fraction is truncated and a
// value outside 64 bits keeps its low 64 bits, so narrowing the result to 16 or 32
// bits cuts the number to that width. Doubles are reduced with fmod (exact) rather
// than cast, since casting an out-of-range double is undefined. False for a value
// that is not a number, or not finite.
bool numberBits(const nlohmann::json& value, uint64_t& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
      out = value.get<uint64_t>();
      return true;
    case nlohmann::json::value_t::number_integer:
      out = static_cast<uint64_t>(value.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      const double whole = std::trunc(d);
      constexpr double kTwoTo64 = 18446744073709551616.0;
      uint64_t bits = static_cast<uint64_t>(std::fmod(std::fabs(whole), kTwoTo64));
      if (whole < 0) bits = 0 - bits;
      out = bits;
      return true;
    }
    default:
      return false;
  }
}

// A number as numberBits, or a boolean as 0 or 1.
bool numberOrBooleanBits(const nlohmann::json& value, uint64_t& out) {
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1 : 0;
    return true;
  }
  return numberBits(value, out);
}

}  // namespace

bool jsonToUint16(const nlohmann::json& value, uint16_t& out) {
  uint64_t bits = 0;
  if (!numberOrBooleanBits(value, bits)) return false;
  out = static_cast<uint16_t>(bits);
  return true;
}

bool jsonToInt32(const nlohmann::json& value, int32_t& out) {
  uint64_t bits = 0;
  if (!numberOrBooleanBits(value, bits)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(bits));
  return true;
}

bool jsonToUint64(const nlohmann::json& value, uint64_t& out) {
  uint64_t bits = 0;
  if (!numberBits(value, bits)) return false;
  out = bits;
  return true;
}

InboundMessage::InboundMessage(RefPtr<ReferencedBuffer> message) : message_(std::move(message)) {
  if (message_) {
    if (auto header = headerOf(*message_)) header_ = *header;
  }
}

InboundMessage::~InboundMessage() = default;

bool InboundMessage::parse() {
  payload_ = nullptr;
  if (!message_ || message_->length() < kHeaderSize) return false;
  const size_t payloadSize = header_.payloadSize;
  if (payloadSize == 0 || message_->length() < kHeaderSize + payloadSize) return false;
  const uint8_t* begin = message_->data() + kHeaderSize;
  // The one reader of the router's JSON: a payload nested deeper than its bound would
  // exhaust a thread's stack wherever the value is copied or written later.
  auto document = ConfigurationObjects::JsonConvert::parseDocument(
      std::string_view(reinterpret_cast<const char*>(begin), payloadSize));
  if (!document) return false;
  payload_ = std::move(*document);
  return true;
}

const nlohmann::json* InboundMessage::member(const char* key) const {
  if (key == nullptr || !payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

bool InboundMessage::getUint16(const char* key, uint16_t& out) const {
  const nlohmann::json* value = member(key);
  return value != nullptr && jsonToUint16(*value, out);
}

bool InboundMessage::getInt(const char* key, int32_t& out) const {
  const nlohmann::json* value = member(key);
  return value != nullptr && jsonToInt32(*value, out);
}

bool InboundMessage::getUint64(const char* key, uint64_t& out) const {
  const nlohmann::json* value = member(key);
  return value != nullptr && jsonToUint64(*value, out);
}

bool InboundMessage::getString(const char* key, std::string& out) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get_ref<const std::string&>();
  return true;
}

bool InboundMessage::getBool(const char* key, bool& out) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr || !value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool InboundMessage::getJson(const char* key, nlohmann::json& out) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return false;
  out = *value;
  return true;
}

OutboundMessage::OutboundMessage(BufferPool& pool, uint16_t op, IReferencedBufferQueue& target)
    : pool_(pool), target_(target), op_(op) {}

OutboundMessage::~OutboundMessage() = default;

void OutboundMessage::setString(const char* key, const std::string& value) { setJson(key, value); }

void OutboundMessage::setUint16(const char* key, uint16_t value) { setJson(key, value); }

void OutboundMessage::setBool(const char* key, bool value) { setJson(key, value); }

void OutboundMessage::setJson(const char* key, nlohmann::json value) {
  if (key == nullptr) return;
  body_[key] = std::move(value);
  hasBody_ = true;
}

size_t OutboundMessage::send(uint32_t transaction) {
  std::string text;
  if (hasBody_) {
    try {
      text = body_.dump();
    } catch (const std::exception& e) {
      ZT_LOG_E(kTag, "OutboundMessage::send - op %u (%s) has a body that cannot be written as JSON: %s",
               op_, opName(op_), e.what());
      return 0;
    }
    // The 16-bit size field cannot say more, and a far end refuses anything larger.
    if (text.size() > kMaxPayloadSize) {
      ZT_LOG_E(kTag, "OutboundMessage::send - op %u (%s) payload of %zu bytes exceeds %zu bytes - not sent",
               op_, opName(op_), text.size(), kMaxPayloadSize);
      return 0;
    }
  }
  RefPtr<ReferencedBuffer> message =
      makeMessage(pool_, op_, transaction, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!message) return 0;
  const size_t length = message->length();
  target_.enqueue(message.get());
  return length;
}

}  // namespace ProtocolUtils
