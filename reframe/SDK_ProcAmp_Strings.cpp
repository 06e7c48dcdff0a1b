// Default texts and their localized lookup (see SDK_ProcAmp_Strings.h).
#include "SDK_ProcAmp_Strings.h"

#include <cstring>
#include <string>

#include "ReframeLog.h"
#include "foundation/Foundation.h"

ReframeStringEntry g_strs[kStringCount] = {
    {0, ""},
    {1, "Vopa Reframe"},
    {2, ""},
    {3, "Resolution"},
    {4,
     "1080P 16:9(1920x1080)|1080P 9:16(1080x1920)|1080P 1:1(1080x1080)|1080P 2.35:1(2538x1080)|"
     "1080P 4:3(1440x1080)|1080P 3:4(1080x1440)|4K 16:9(3840x2160)|4K 9:16(2160x3840)|"
     "4K 1:1(2160x2160)|4K 2.35:1(3840x1634)|Original|Custom                "},
    {5, "Custom"},
    {6, "Camera Operation"},
    {7, "Preset Perspective"},
    {8, "Crystal Ball|Asteroid|Wide|Ultra Wide|Dewarping"},
    {9, "Pan Angle"},
    {10, "Tilt Angle"},
    {11, "Roll Angle"},
    {12, "FOV"},
    {13, "Correction Angle"},
    {14, "Source File Operation"},
    {15, "Pan Angle"},
    {16, "Tilt Angle"},
    {17, "Roll Angle"},
    {18, "Error handling Changed Param."},
};

// One slot per id. A later lookup of the same id overwrites its slot, so every pointer handed out
// earlier for that id then reads the new text.
char globalString[kStringCount][kStringSlotBytes];

void CopyBoundedText(char* dst, std::size_t size, const char* text) {
    if (size == 0) return;
    // A null text counts as empty, so the result is an empty string rather than a read through
    // null.
    std::size_t n = text ? std::strlen(text) : 0;
    // Example with size 4 and bytes 'a' 'b' C3 A9 'd': n drops from 5 to 3, text[3] is a
    // continuation byte, so n steps back to 2 and only "ab" is copied.
    if (n > size - 1) {
        n = size - 1;
        // Step back over UTF-8 continuation bytes so no character is cut in half.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    if (n) std::memcpy(dst, text, n);
    dst[n] = '\0';
}

const char* GetStringPtr(int id) {
    // Ids outside 0 .. kStringCount - 1 get an empty literal, never a null pointer, so callers can
    // print or copy the result directly.
    if (id < 0 || id >= kStringCount) return "";
    // Each entry's id equals its position in the table, so indexing by id finds the right entry.
    return g_strs[id].text;
}

static NSString GetNSStringPtr(int id) { return NSString(GetStringPtr(id)); }

const char* GetStringInterPtr(const char* key, int id) {
    if (id < 0 || id >= kStringCount || !key) return nullptr;
    NSString dflt = GetNSStringPtr(id);
    NSBundle* bundle = NSBundle::bundleWithIdentifier(NSString(kReframeBundleIdentifier));
    if (!bundle) {
        RF_LOG(8, "INTER_STR returned nil for key: %s\n", key);
        return nullptr;
    }
    // The table's text is passed as the default value, so a key absent from the bundle's strings
    // gives the built-in text.
    NSString text = bundle->localizedStringForKey(NSString(key), dflt, NSString());
    if (!text) {
        RF_LOG(8, "INTER_STR returned nil for key: %s\n", key);
        return nullptr;
    }
    // The result is copied into the id's slot so the returned pointer stays valid after `text` is
    // gone.
    CopyBoundedText(globalString[id], kStringSlotBytes, text.UTF8String());
    return globalString[id];
}
