#pragma once

// The declarative description of a configuration record and the generic code it drives.
//
// A record lists its JSON keys once, in reading order, in a static constexpr `fields()`:
//
//     static constexpr auto fields() {
//         using R = WatchdogSettings;
//         return std::make_tuple(withDefault("enabled", &R::enabled), ...);
//     }
//
// Defaults are the members' initialisers; `resetRecord` rebuilds a record from them
// (keeping the base's carried JSON and sample flag); `readRecord` resets and then reads
// every listed key by its rule; `writeRecord` writes every listed key. The conversion
// follows the member's C++ type: int32_t, uint32_t, enumerations with an int32_t
// underlying type, bool, std::string, std::vector<std::string>, nested records and
// lists of records (and, for writing only, narrower unsigned integers and double).
//
// Rules (the names the key tables use):
//   withDefault - absent or unusable: the default (the member's initialiser, or the
//                 field's own read default when one is given);
//   keep        - absent or unusable: the member keeps its value;
//   section / list - nested record / list of records, read only when present;
//   mandatory   - absent or unusable raises ReadError (the enclosing list then fails).

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/JsonConvert.h"

namespace ConfigurationObjects {

enum class ReadRule : uint8_t { withDefault, keep, mandatory, none };

enum FieldFlags : unsigned {
    ffRestricting = 1u << 0,    // unusable values at or below this key are fatal issues
    ffWriteUnsigned = 1u << 1,  // a signed member written as its unsigned 32-bit form
    ffNoWrite = 1u << 2,        // left out by the generic writer (hand-written code decides)
};

template <class R, class T>
struct Field {
    const char* key;
    T R::*member;
    ReadRule rule;
    unsigned flags = 0;
    bool hasReadDefault = false;
    int64_t readDefault = 0;  // integers and enumerations only

    constexpr Field restricting() const { Field f = *this; f.flags |= ffRestricting; return f; }
    constexpr Field writeUnsigned() const { Field f = *this; f.flags |= ffWriteUnsigned; return f; }
    constexpr Field noWrite() const { Field f = *this; f.flags |= ffNoWrite; return f; }
    constexpr Field notRead() const { Field f = *this; f.rule = ReadRule::none; return f; }
    // A read default that differs from the reset value.
    constexpr Field readDefaultOf(int64_t value) const
    {
        Field f = *this;
        f.hasReadDefault = true;
        f.readDefault = value;
        return f;
    }
};

template <class R, class T>
constexpr Field<R, T> withDefault(const char* key, T R::*member) { return {key, member, ReadRule::withDefault}; }
template <class R, class T>
constexpr Field<R, T> keep(const char* key, T R::*member) { return {key, member, ReadRule::keep}; }
template <class R, class T>
constexpr Field<R, T> section(const char* key, T R::*member) { return {key, member, ReadRule::keep}; }
template <class R, class T>
constexpr Field<R, T> list(const char* key, T R::*member) { return {key, member, ReadRule::keep}; }
template <class R, class T>
constexpr Field<R, T> mandatory(const char* key, T R::*member) { return {key, member, ReadRule::mandatory}; }
// Written only (records that have no reader).
template <class R, class T>
constexpr Field<R, T> written(const char* key, T R::*member) { return {key, member, ReadRule::none}; }

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type { using Element = E; };

template <class T> constexpr bool kIsRecord = std::is_base_of_v<ConfigurationObjectBase, T>;

template <class T>
constexpr bool isRecordList()
{
    if constexpr (IsVector<T>::value) {
        return kIsRecord<typename IsVector<T>::Element>;
    } else {
        return false;
    }
}

template <class R>
concept HasAfterRead = requires(R& r, const nlohmann::json& j, const ReadContext& c) { r.afterRead(j, c); };

template <class R>
constexpr bool hasMandatoryField()
{
    return std::apply([](const auto&... f) { return ((f.rule == ReadRule::mandatory) || ... || false); }, R::fields());
}

}  // namespace detail

// The default-constructed record, built once; the source of every withDefault default.
template <class R>
const R& defaultRecord()
{
    static const R instance{};
    return instance;
}

// Rebuilds the record's own members from their initialisers; `extraJson` and `sample`
// stay as they are.
template <class R>
void resetRecord(R& record)
{
    nlohmann::json carried = std::move(record.extraJson);
    const bool sample = record.sample;
    record = R{};
    record.extraJson = std::move(carried);
    record.sample = sample;
}

// Reading a single value. Returns true when the member was set from `value`; on
// failure records the issue in `ctx` and leaves the member untouched.
template <class T>
bool readValue(const nlohmann::json& value, T& member, const ReadContext& ctx);

// Lists of records: all or nothing. Each element is read into a fresh record; the new
// list replaces `member` only when every element was read without error.
template <class E>
bool readRecordList(const nlohmann::json& value, std::vector<E>& member, const ReadContext& ctx)
{
    if (!value.is_array()) {
        ctx.report("not an array");
        return false;
    }
    std::vector<E> fresh;
    fresh.reserve(value.size());
    try {
        size_t index = 0;
        for (const auto& element : value) {
            E record;
            readFrom(element, record, ctx.element(index++));
            fresh.push_back(std::move(record));
        }
    } catch (const ReadError& e) {
        ctx.reportAt(e.keyPath(), e.problem());
        return false;
    }
    member = std::move(fresh);
    return true;
}

template <class T>
bool readValue(const nlohmann::json& value, T& member, const ReadContext& ctx)
{
    std::string problem;
    if constexpr (detail::kIsRecord<T>) {
        readFrom(value, member, ctx);  // nested records accept any value
        return true;
    } else if constexpr (detail::isRecordList<T>()) {
        return readRecordList(value, member, ctx);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!value.is_array()) {
            ctx.report("not an array");
            return false;
        }
        std::vector<std::string> fresh;
        fresh.reserve(value.size());
        bool ok = true;
        size_t index = 0;
        for (const auto& element : value) {
            if (auto text = JsonConvert::toText(element, &problem)) {
                fresh.push_back(std::move(*text));
            } else {
                ctx.element(index).report(problem);
                ok = false;
            }
            ++index;
        }
        if (ok) {
            member = std::move(fresh);
        }
        return ok;
    } else {
        std::optional<T> converted;
        if constexpr (std::is_same_v<T, bool>) {
            converted = JsonConvert::toBool(value, &problem);
        } else if constexpr (std::is_same_v<T, std::string>) {
            converted = JsonConvert::toText(value, &problem);
        } else if constexpr (std::is_enum_v<T>) {
            static_assert(std::is_same_v<std::underlying_type_t<T>, int32_t>, "enumerations are signed 32-bit");
            if (auto v = JsonConvert::toEnumValue(value, &problem)) {
                converted = static_cast<T>(*v);
            }
        } else if constexpr (std::is_same_v<T, int32_t>) {
            converted = JsonConvert::toInt32(value, &problem);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
            converted = JsonConvert::toUint32(value, &problem);
        } else {
            static_assert(sizeof(T) == 0, "no reading rule for this member type");
        }
        if (!converted) {
            ctx.report(problem);
            return false;
        }
        member = std::move(*converted);
        return true;
    }
}

// readOptional: reads the member from `parent`'s value under `key` when it can;
// otherwise leaves the member unchanged.
template <class T>
void readOptional(const char* key, T& member, const nlohmann::json& parent, const ReadContext& ctx = {})
{
    if (const auto* value = JsonConvert::findKey(parent, key)) {
        readValue(*value, member, ctx.child(key));
    }
}

// readWithDefault: reads the member from `parent`'s value under `key` when it can;
// otherwise sets it to `defaultValue`.
template <class T>
void readWithDefault(const char* key, T& member, const nlohmann::json& parent, std::type_identity_t<T> defaultValue,
                     const ReadContext& ctx = {})
{
    const auto* value = JsonConvert::findKey(parent, key);
    if (!value || !readValue(*value, member, ctx.child(key))) {
        member = std::move(defaultValue);
    }
}

template <class R, class T>
T fieldDefault(const Field<R, T>& field)
{
    if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
        if (field.hasReadDefault) {
            return static_cast<T>(field.readDefault);
        }
    }
    return defaultRecord<R>().*(field.member);
}

template <class R, class T>
void readField(const nlohmann::json& parent, R& record, const Field<R, T>& field, const ReadContext& ctx)
{
    if (field.rule == ReadRule::none) {
        return;
    }
    T& member = record.*(field.member);
    const auto* value = JsonConvert::findKey(parent, field.key);
    if (!value) {
        if (field.rule == ReadRule::mandatory) {
            throw ReadError(ctx.pathOf(field.key), "missing");
        }
        if (field.rule == ReadRule::withDefault) {
            member = fieldDefault(field);
        }
        return;
    }
    const ReadContext sub = ctx.child(field.key, (field.flags & ffRestricting) != 0);
    if (field.rule == ReadRule::mandatory && !detail::kIsRecord<T>) {
        // A mandatory value is converted aside so that failure raises instead.
        std::vector<ReadIssue> problems;
        T converted = member;
        if (!readValue(*value, converted, ReadContext(&problems).child(sub.path()))) {
            throw ReadError(sub.path(), problems.empty() ? "unusable" : problems.front().problem);
        }
        member = std::move(converted);
        return;
    }
    if (!readValue(*value, member, sub) && field.rule == ReadRule::withDefault) {
        member = fieldDefault(field);
    }
}

// Reads every listed key of `record` from `value` (without resetting first).
template <class R>
void readFields(const nlohmann::json& value, R& record, const ReadContext& ctx)
{
    std::apply([&](const auto&... field) { (readField(value, record, field, ctx), ...); }, R::fields());
}

// The generic reader: reset, then every key in reading order, then the record's own
// `afterRead` when it has one. A value that is not an object leaves the record at its
// reset values (its withDefault members at their defaults); for a record with mandatory
// keys it is an error.
template <class R>
void readRecord(const nlohmann::json& value, R& record, const ReadContext& ctx)
{
    record.clear();
    if (!value.is_object()) {
        if constexpr (detail::hasMandatoryField<R>()) {
            throw ReadError(ctx.path(), "not an object");
        }
        ctx.report("not an object");
    }
    readFields(value, record, ctx);
    if constexpr (detail::HasAfterRead<R>) {
        record.afterRead(value, ctx);
    }
}

template <class T>
nlohmann::json toJsonValue(const T& member, unsigned flags = 0)
{
    if constexpr (detail::kIsRecord<T>) {
        nlohmann::json j;
        to_json(j, member);
        return j;
    } else if constexpr (detail::IsVector<T>::value) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& element : member) {
            array.push_back(toJsonValue(element, flags));
        }
        return array;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
        return nlohmann::json(member);
    } else if constexpr (std::is_enum_v<T>) {
        return nlohmann::json(static_cast<int64_t>(static_cast<int32_t>(member)));
    } else if constexpr (std::is_same_v<T, int32_t>) {
        if (flags & ffWriteUnsigned) {
            return nlohmann::json(static_cast<uint64_t>(static_cast<uint32_t>(member)));
        }
        return nlohmann::json(static_cast<int64_t>(member));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return nlohmann::json(static_cast<uint64_t>(member));
    } else {
        static_assert(sizeof(T) == 0, "no writing rule for this member type");
    }
}

// The generic writer: a new object with every listed key that is not marked ffNoWrite.
// Keys come out in ascending byte order whatever the order of the list.
template <class R>
void writeRecord(nlohmann::json& out, const R& record)
{
    out = nlohmann::json::object();
    std::apply(
        [&](const auto&... field) {
            ((field.flags & ffNoWrite ? void() : void(out[field.key] = toJsonValue(record.*(field.member), field.flags))),
             ...);
        },
        R::fields());
}

// serialize: the record's to_json dumped with `indent`; "{}" on any error.
template <class R>
std::string serializeRecord(const R& record, int indent) noexcept
{
    try {
        nlohmann::json j;
        to_json(j, record);
        return JsonConvert::dumpOrEmptyObject(j, indent);
    } catch (...) {
        return "{}";
    }
}

}  // namespace ConfigurationObjects

// Declares the reader (with and without an issue context) and the writer of a record.
#define ZT_CONFIG_RECORD_IO(Type)                                                               \
    void from_json(const nlohmann::json& value, Type& record);                                  \
    void readFrom(const nlohmann::json& value, Type& record, const ReadContext& ctx);           \
    void to_json(nlohmann::json& out, const Type& record)

// Defines them with the generic reader and writer.
#define ZT_CONFIG_RECORD_GENERIC_IO(Type)                                                       \
    void from_json(const nlohmann::json& value, Type& record) { readRecord(value, record, ReadContext{}); } \
    void readFrom(const nlohmann::json& value, Type& record, const ReadContext& ctx) { readRecord(value, record, ctx); } \
    void to_json(nlohmann::json& out, const Type& record) { writeRecord(out, record); }
