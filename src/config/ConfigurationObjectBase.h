#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {

// Base of every configuration record. Records are plain values with no locking: one
// thread changes a record at a time, and other threads are handed copies.
//
// The base part is always copied, also when a record is moved: `extraJson` is
// deep-copied and `sample` copied, and the source keeps its base part. Derived records
// therefore use the compiler's copy and move operations and still honour that rule.
class ConfigurationObjectBase {
public:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase(ConfigurationObjectBase&& other) : extraJson(other.extraJson), sample(other.sample) {}
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase& operator=(ConfigurationObjectBase&& other)
    {
        if (this != &other) {
            extraJson = other.extraJson;
            sample = other.sample;
        }
        return *this;
    }
    virtual ~ConfigurationObjectBase() = default;

    // Sets `sample`; a few records override it to write sample values instead.
    virtual void fillSample() { sample = true; }
    virtual std::string describe() const { return {}; }
    virtual bool isSample() const { return sample; }

    // Carried with the record and copied with it; no reader fills it. Only the Group
    // writer emits it (under "_attached").
    nlohmann::json extraJson;
    bool sample = false;
};

}  // namespace ConfigurationObjects
