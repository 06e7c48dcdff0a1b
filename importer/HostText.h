// Text conversions at the host boundary: the host hands paths as NUL-terminated UTF-16, the
// decoders and the file system want UTF-8.
#pragma once

#include <cstddef>
#include <string>

#include "importer_sdk/ImporterSDK.h"

// Converts a NUL-terminated UTF-16 text (read at most maxUnits units) to UTF-8. False, with out
// left empty, for a null pointer or malformed UTF-16 (an unpaired surrogate).
bool utf16ToUtf8(const prUTF16Char* text, std::string& out, std::size_t maxUnits = 1u << 20);

// Converts UTF-8 to UTF-16 (no terminator added). False for malformed UTF-8.
bool utf8ToUtf16(const std::string& text, std::u16string& out);
