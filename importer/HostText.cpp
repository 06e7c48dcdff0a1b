// UTF-16 <-> UTF-8 for host paths. Strict: unpaired surrogates and malformed UTF-8 are refused
// rather than replaced, so a path is either passed on exactly or reported as unusable.
#include "HostText.h"

// Builds into a local string and moves it into out only on success, so every refusal leaves out as
// cleared at entry. The loop ends at the first NUL unit or after maxUnits units.
bool utf16ToUtf8(const prUTF16Char* text, std::string& out, std::size_t maxUnits) {
    out.clear();
    if (!text) return false;
    std::string result;
    for (std::size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate needs a low one right after it, within the bound; at the bound or
            // at the terminator low is 0 and the text is refused. Example: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600.
            uint32_t low = (i + 1 < maxUnits) ? static_cast<uint16_t>(text[i + 1]) : 0;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        // One to four bytes by range: U+00E9 gives 0xC3 0xA9.
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out = std::move(result);
    return true;
}

// Reads up to the string's size, so a zero byte becomes a zero unit; out changes only on success.
bool utf8ToUtf16(const std::string& text, std::u16string& out) {
    out.clear();
    std::u16string result;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        uint32_t c = s[i];
        int extra;
        uint32_t min;
        if (c < 0x80) {
            extra = 0, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, c &= 0x07;
        } else {
            return false;
        }
        // The continuation bytes sit at i+1 to i+extra, so i + extra must stay below n.
        if (extra > 0 && i + extra >= n) return false;  // truncated sequence
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, under the two-byte minimum 0x80), values
        // past U+10FFFF and encoded surrogates.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += extra + 1;
        // Splits into a pair: 0x1F600 less 0x10000 is 0xF600, giving D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (c >> 10));
            result += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            result += static_cast<char16_t>(c);
        }
    }
    out = std::move(result);
    return true;
}
