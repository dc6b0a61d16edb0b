/*
 * Turns JSON values into checked configuration values and tracks where reading problems occur. The
 * conversions share integralBits for booleans and integers and truncatedWithin for floating-point
 * range checks. They never throw: a failure shows up only as an empty result and an optional
 * problem string. parseDocument scans the raw text with nestingDepth first, and passes it to
 * nlohmann's parser only when the nesting is within bounds. A ReadContext is copied downward as a
 * reader descends, each copy extending the key path and keeping the issue sink. report and
 * reportAt turn a problem into a ReadIssue whose fatal flag is the context's restricting flag.
 */
#include "config/JsonConvert.h"

#include <cmath>
#include <limits>

namespace ConfigurationObjects {
namespace JsonConvert {

namespace {

using json = nlohmann::json;

void setProblem(std::string* problem, const char* text)
{
    if (problem) {
        *problem = text;
    }
}

// Shared by the integer conversions: booleans and integers map to their 64-bit value.
std::optional<int64_t> integralBits(const json& v)
{
    // Floating-point, string, null, array and object values give nothing, so each caller handles
    // floats itself and reports everything else as not a number.
    switch (v.type()) {
    case json::value_t::boolean:
        return v.get_ref<const json::boolean_t&>() ? 1 : 0;
    case json::value_t::number_integer:
        return v.get_ref<const json::number_integer_t&>();
    case json::value_t::number_unsigned:
        // An unsigned value above INT64_MAX wraps to a negative int64_t here, and callers keep
        // only its low 32 bits: 2^64 - 1 becomes -1 from toInt32 and 4294967295 from toUint32.
        return static_cast<int64_t>(v.get_ref<const json::number_unsigned_t&>());
    default:
        return std::nullopt;
    }
}

// The double truncated toward zero, when it is finite and lies in [lo, hi].
std::optional<double> truncatedWithin(double d, double lo, double hiExclusive)
{
    // NaN must be refused before the bound checks, because both comparisons with NaN are false and
    // would let it through.
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    const double t = std::trunc(d);
    // The exclusive upper bound can be an exact power of two: with hi 2147483648.0, 2147483647.9
    // truncates to 2147483647 and passes, 2147483648.0 is refused, and -2147483648.7 truncates to
    // -2147483648 and passes.
    if (t < lo || t >= hiExclusive) {
        return std::nullopt;
    }
    return t;
}

}  // namespace

// The returned pointer points into parent's object storage and stays valid only while parent is
// alive and unmodified.
const json* findKey(const json& parent, std::string_view key)
{
    if (!parent.is_object()) {
        return nullptr;
    }
    const auto& object = parent.get_ref<const json::object_t&>();
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &it->second;
}

std::optional<int32_t> toInt32(const json& v, std::string* problem)
{
    // Going through uint64_t and uint32_t reduces the value modulo 2^32: 4294967297 gives 1,
    // 2147483648 gives -2147483648, and true gives 1.
    if (auto bits = integralBits(v)) {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*bits)));
    }
    // 3.9 gives 3, -3.9 gives -3, and 3e9 is refused as out of range.
    if (v.is_number_float()) {
        constexpr double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
        constexpr double hi = static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0;
        if (auto t = truncatedWithin(v.get_ref<const json::number_float_t&>(), lo, hi)) {
            return static_cast<int32_t>(*t);
        }
        setProblem(problem, "number out of range");
        return std::nullopt;
    }
    setProblem(problem, "not a number");
    return std::nullopt;
}

std::optional<uint32_t> toUint32(const json& v, std::string* problem)
{
    // Only the low 32 bits are kept, so -1 gives 4294967295 and 4294967296 gives 0.
    if (auto bits = integralBits(v)) {
        return static_cast<uint32_t>(static_cast<uint64_t>(*bits));
    }
    if (v.is_number_float()) {
        // The bound here is the int64 range, not the uint32 range, so negative and large floats
        // pass and then wrap: -1.5 truncates to -1 and becomes 4294967295, while 1e19 is refused.
        constexpr double lo = -9223372036854775808.0;  // -2^63
        constexpr double hi = 9223372036854775808.0;   // 2^63
        if (auto t = truncatedWithin(v.get_ref<const json::number_float_t&>(), lo, hi)) {
            // Converting through int64_t keeps the double-to-integer step defined, because t is
            // already known to lie in the int64 range.
            return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(*t)));
        }
        setProblem(problem, "number out of range");
        return std::nullopt;
    }
    setProblem(problem, "not a number");
    return std::nullopt;
}

std::optional<int32_t> toEnumValue(const json& v, std::string* problem)
{
    // toInt32 would accept a boolean as 0 or 1, so booleans are turned away first; every other
    // case, messages included, is toInt32's.
    if (v.is_boolean()) {
        setProblem(problem, "not a number");
        return std::nullopt;
    }
    return toInt32(v, problem);
}

std::optional<bool> toBool(const json& v, std::string* problem)
{
    if (v.is_boolean()) {
        return v.get_ref<const json::boolean_t&>();
    }
    setProblem(problem, "not a boolean");
    return std::nullopt;
}

std::optional<std::string> toText(const json& v, std::string* problem)
{
    if (v.is_string()) {
        return v.get_ref<const json::string_t&>();
    }
    setProblem(problem, "not a string");
    return std::nullopt;
}

// A single pass keeps a running depth and its maximum, and only tracks whether it is inside a
// string. For [{"a":"]"}] the bracket inside the string is not counted, and the result is 2.
size_t nestingDepth(std::string_view text)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<json> parseDocument(std::string_view text, std::string* error, size_t maxDepth)
{
    // The check runs on the raw text, so an over-deep document is refused before any json value is
    // built. With the default bound of 64, a text of 65 nested brackets fails here even if it is
    // malformed in other ways.
    if (nestingDepth(text) > maxDepth) {
        if (error) {
            *error = "arrays and objects nested deeper than " + std::to_string(maxDepth) + " levels";
        }
        return std::nullopt;
    }
    try {
        // No callback filters values, exceptions carry the parser's message into error, and with
        // ignore_comments false a comment is a syntax error.
        return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        if (error) {
            *error = e.what();
        }
        return std::nullopt;
    }
}

std::string dumpOrEmptyObject(const json& value, int indent) noexcept
{
    try {
        // With error_handler_t::strict, invalid UTF-8 throws instead of being replaced or skipped,
        // and that throw lands in the catch below.
        return value.dump(indent, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
    } catch (...) {
        // Catching everything keeps the noexcept promise, and the caller gets an empty object's
        // text instead of a partial dump.
        return "{}";
    }
}

}  // namespace JsonConvert

std::string ReadIssue::text() const
{
    // An empty path stands for the root, so a root problem reads "(document): not an object".
    return (keyPath.empty() ? std::string("(document)") : keyPath) + ": " + problem;
}

bool hasFatalIssue(const std::vector<ReadIssue>& issues)
{
    for (const auto& issue : issues) {
        if (issue.fatal) {
            return true;
        }
    }
    return false;
}

ReadError::ReadError(std::string keyPath, std::string problem)
    : std::runtime_error(keyPath + ": " + problem), keyPath_(std::move(keyPath)), problem_(std::move(problem))
{
}

// Unlike element, child builds a fresh context. The sink is shared, and the restricting flag is
// ORed, so it can be switched on below a key but never off for descendants. The path grows by one
// dotted key: "tls" with "crlSerials" gives "tls.crlSerials".
ReadContext ReadContext::child(std::string_view key, bool restricting) const
{
    ReadContext c;
    c.sink_ = sink_;
    c.restricting_ = restricting_ || restricting;
    c.path_ = pathOf(key);
    return c;
}

ReadContext ReadContext::element(size_t index) const
{
    // An element copies the whole context, keeping its list's sink and restricting flag; index 2
    // under "tls.crlSerials" gives "tls.crlSerials[2]".
    ReadContext c = *this;
    c.path_ += "[" + std::to_string(index) + "]";
    return c;
}

std::string ReadContext::pathOf(std::string_view key) const
{
    // At the root there is no leading dot: "nsm" below an empty path is just "nsm".
    if (path_.empty()) {
        return std::string(key);
    }
    std::string p = path_;
    p += '.';
    p += key;
    return p;
}

void ReadContext::report(std::string problem) const
{
    reportAt(path_, std::move(problem));
}

void ReadContext::reportAt(std::string keyPath, std::string problem) const
{
    // Without a sink the issue is dropped. The issue is fatal exactly when this context is
    // restricting.
    if (sink_) {
        sink_->push_back(ReadIssue{std::move(keyPath), std::move(problem), restricting_});
    }
}

}  // namespace ConfigurationObjects
