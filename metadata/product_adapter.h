// Product adapters: from a camera model's own metadata samples to the product-neutral clip
// container `assemble::ProductMeta`.
//
// How it works:
//   - Each camera model writes every metadata sample as one message of its own schema
//     (`zyq410::ProductMeta` for "ZORV 360", `vmx270::ProductMeta` for "DEV EDIVODAZIDO").
//     An adapter (`BaseProductMeta`) parses one sample into the message it holds and carries
//     it into a clip container: the clip and stream parts once, from the first sample that has
//     them, and exactly one frame entry per sample (also for a sample that cannot be decoded).
//   - Every field is a message of the shared library of the same type on both sides; it is
//     carried whole by encoding the source field and parsing those bytes into the destination.
//   - The registry `assemble::factory` maps the recording's product key (container tag
//     "encoder") to a creator of the model's adapter. One mutex guards every registration and
//     every creation, creator call included, so clips opened on several host threads at once
//     may register and create concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace assemble {

class ProductMeta;

// The adapter interface of one camera model.
class BaseProductMeta {
public:
    virtual ~BaseProductMeta() = default;
    // Parses exactly `size` bytes as one sample into the held message (cleared first).
    // False for an invalid encoding, a negative size, or null data with a positive size.
    virtual bool Parse(const uint8_t* data, int size) = 0;
    // Carries the held message into `out`; always 0.
    virtual int ConvertToAssemble(ProductMeta& out) = 0;
    // Parse, then ConvertToAssemble(out); the parse result is not consulted (one frame entry
    // per sample, whatever it holds). Always 0.
    virtual int ConvertToAssemble(ProductMeta& out, const uint8_t* data, int size);
};

// Map from product key to adapter creator.
class Factory {
public:
    using Creator = std::function<std::unique_ptr<BaseProductMeta>()>;

    // Registers (or replaces) the creator of T under `key`. Always 0.
    template <class T>
    int registerType(const std::string& key) {
        std::lock_guard<std::mutex> lock(_mutex);
        _creators[key] = [] { return std::unique_ptr<BaseProductMeta>(new T()); };
        return 0;
    }

    // A new adapter for `key` (byte-exact, case-sensitive), or an empty pointer.
    std::unique_ptr<BaseProductMeta> create(const std::string& key) const;

private:
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Creator> _creators;
};

// The process-wide registry.
extern Factory factory;

}  // namespace assemble

// Bind the two camera models' adapters to a product key. -1 for a null or empty key (nothing
// registered), else 0. Registering a key again replaces its creator.
extern "C" int mltproto_register_zyq410(const char* key);
extern "C" int mltproto_register_vmx270(const char* key);
