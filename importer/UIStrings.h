// The importer's user-interface texts: a built-in English table and the look-up of localized
// overrides in the plug-in bundle's string table (Contents/Resources/Localizable.strings of the
// bundle "com.orbilux.importer").
//
// Each settings-dialog text has a key beginning with "Str_" and a row of utf8Strs holding its
// English default. GetStringInterPtr asks the bundle for the key with the row's text as the
// fallback; when the bundle is not loaded it logs and returns null, and the caller decides what
// to show. Row ids are checked: an id outside the table yields null (or a nil string).
#pragma once

#include <cstdint>

#include "foundation/Foundation.h"

struct UTF8StrEntry {
    int32_t id;      // equals the row number
    char text[512];  // NUL-terminated UTF-8
};

inline constexpr int kUTF8StrCount = 19;
extern const UTF8StrEntry utf8Strs[kUTF8StrCount];

// Localized text for key with row id's text as the fallback. The pointer stays valid for the
// life of the process (texts are kept in a process-wide pool). Null when the importer bundle
// cannot be found or id is not a row of the table.
const char* GetStringInterPtr(const NSString& key, int id);

// Row id's default text in place; null for an id outside the table.
const char* GetStringPtr(int id);

// Row id's default text as a string object; nil for an id outside the table.
NSString GetNSStringPtr(int id);
