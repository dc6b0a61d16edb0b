#pragma once

// The one place where JSON values become configuration values. nlohmann's own helpers
// (get<int>(), value(), the DEFINE_TYPE macros, const operator[]) accept booleans as
// numbers silently, cast out-of-range doubles with undefined behaviour and throw on a
// mistyped key; every configuration reader goes through these functions instead.
//
// All functions are pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {
namespace JsonConvert {

// The value under `key` when `parent` is an object that has exactly that key (byte for
// byte, case-sensitive); null otherwise. Never throws.
const nlohmann::json* findKey(const nlohmann::json& parent, std::string_view key);

// Each conversion returns nothing and sets `problem` (when given) to a short reason
// when the value cannot be used for the member type.
//
// Signed 32-bit: boolean (0/1); integer or unsigned integer (low 32 bits, two's
// complement); floating-point truncated toward zero, which must be finite and within
// the signed 32-bit range.
std::optional<int32_t> toInt32(const nlohmann::json& v, std::string* problem = nullptr);
// Unsigned 32-bit: boolean and integers as for toInt32; floating-point truncated toward
// zero to a 64-bit integer (finite and within that range) whose low 32 bits are kept.
std::optional<uint32_t> toUint32(const nlohmann::json& v, std::string* problem = nullptr);
// Enumeration: numbers as for toInt32; a boolean is refused.
std::optional<int32_t> toEnumValue(const nlohmann::json& v, std::string* problem = nullptr);
// Boolean only: 0 and 1 are refused.
std::optional<bool> toBool(const nlohmann::json& v, std::string* problem = nullptr);
// String only: numbers are not turned into text.
std::optional<std::string> toText(const nlohmann::json& v, std::string* problem = nullptr);

// How deep arrays and objects may nest in any JSON document the router reads (files,
// command output, link messages). The router's own documents nest a few levels; copying,
// writing or walking a value recurses once per level, so a small text of nested
// brackets would otherwise exhaust a thread's stack wherever the value goes next.
constexpr size_t kMaxDocumentDepth = 64;
// A peering document goes on to every peer inside the hello, one level below the hello's
// own object: a file is held one level under the bound, so every file the router loads
// is also a hello its peers read.
constexpr size_t kMaxPeeringDocumentDepth = kMaxDocumentDepth - 1;

// The deepest nesting of arrays and objects in JSON text, brackets inside strings not
// counted. Exact for valid JSON; the parser refuses anything else anyway.
size_t nestingDepth(std::string_view text);

// Parses one JSON document with comments refused and nesting bounded by `maxDepth`.
// On failure returns nothing and sets `error` (when given) to the parser's message or
// the depth refusal.
std::optional<nlohmann::json> parseDocument(std::string_view text, std::string* error = nullptr,
                                            size_t maxDepth = kMaxDocumentDepth);

// Dumps with the given indentation (-1 compact; 0 or more one member per line),
// non-ASCII text as UTF-8. Text that is not valid UTF-8 (or any other failure) gives "{}".
std::string dumpOrEmptyObject(const nlohmann::json& value, int indent) noexcept;

}  // namespace JsonConvert

// One present-but-unusable value met while reading, with its key path, for example
// "tls.crlSerials[2]" and "not a string". `fatal` marks values under keys that restrict
// access: loading a configuration with such a value must fail (fail closed).
struct ReadIssue {
    std::string keyPath;
    std::string problem;
    bool fatal = false;

    // "keyPath: problem"
    std::string text() const;
};

bool hasFatalIssue(const std::vector<ReadIssue>& issues);

// Raised by a mandatory key that is missing or unusable; caught by the list reader that
// reads the enclosing element, which then keeps its previous list.
class ReadError : public std::runtime_error {
public:
    ReadError(std::string keyPath, std::string problem);
    const std::string& keyPath() const { return keyPath_; }
    const std::string& problem() const { return problem_; }

private:
    std::string keyPath_;
    std::string problem_;
};

// Where a reader is in the document and where its issues go (none when no sink is
// attached). Paths are always built: a ReadError names its key either way.
class ReadContext {
public:
    ReadContext() = default;
    explicit ReadContext(std::vector<ReadIssue>* sink) : sink_(sink) {}

    // The context of a key below this one; `restricting` marks a key whose unusable
    // values (at any depth) are fatal.
    ReadContext child(std::string_view key, bool restricting = false) const;
    ReadContext element(size_t index) const;

    // Records an issue at this context's path.
    void report(std::string problem) const;
    // Records an issue at a path already built (a caught ReadError).
    void reportAt(std::string keyPath, std::string problem) const;

    // This context's path, or the key alone when no sink is attached.
    std::string path() const { return path_; }
    std::string pathOf(std::string_view key) const;
    bool restricting() const { return restricting_; }

private:
    std::vector<ReadIssue>* sink_ = nullptr;
    std::string path_;
    bool restricting_ = false;
};

}  // namespace ConfigurationObjects
