// Importer UI texts: default table and localized look-up (see UIStrings.h).
//
// Localized texts come back as string objects whose storage we do not want to hand out by
// pointer; they are copied once into a pool of distinct texts that is never freed. The pool is
// bounded by the number of distinct texts the bundle holds, so it stays small.
#include "UIStrings.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include "log/log.h"

namespace {

constexpr const char* kImporterBundleIdentifier = "com.orbilux.importer";

bool isRow(int id) { return id >= 0 && id < kUTF8StrCount; }

const char* pooled(const std::string& text) {
    static std::mutex mutex;
    static auto* pool = new std::unordered_set<std::string>;  // kept to the end of the process
    std::lock_guard<std::mutex> lock(mutex);
    return pool->insert(text).first->c_str();
}

}  // namespace

const UTF8StrEntry utf8Strs[kUTF8StrCount] = {
    {0, "Source File Settings"},
    {1, "Cancel"},
    {2, "OK"},
    {3, "Stitching"},
    {4, "Normal"},
    {5, "Lens Protector"},
    {6, "Invisible Waterproof Case (Above Water)"},
    {7, "Invisible Waterproof Case (Under Water)"},
    {8, "Stitching Optimization"},
    {9, "Optical Flow Stitching"},
    {10, "AI Stitching"},
    {11, "Chromatic Aberration Correction"},
    {12, "Stabilization"},
    {13, "Stabilization"},
    {14, "Direction Lock"},
    {15, "Projection Choices"},
    {16, "Wide"},
    {17, "Ultra Wide"},
    {18, "Dewarping"},
};

const char* GetStringPtr(int id) { return isRow(id) ? utf8Strs[id].text : nullptr; }

NSString GetNSStringPtr(int id) { return isRow(id) ? NSString(utf8Strs[id].text) : NSString(); }

const char* GetStringInterPtr(const NSString& key, int id) {
    if (!isRow(id)) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] INTER_STR no default text %d for key: %s\n", pano_log::gettid(), __func__, id,
             key.isNil() ? "(null)" : key.UTF8String());
        return nullptr;
    }
    NSString fallback = GetNSStringPtr(id);
    NSBundle* bundle = NSBundle::bundleWithIdentifier(kImporterBundleIdentifier);
    NSString text;
    if (bundle != nullptr) text = bundle->localizedStringForKey(key, fallback, NSString());
    if (text.isNil()) {
        vlog(8, "[PLUGIN-IMPORT][%d][%s] INTER_STR returned nil for key: %s\n", pano_log::gettid(), __func__,
             key.isNil() ? "(null)" : key.UTF8String());
        return nullptr;
    }
    return pooled(text.str());
}
