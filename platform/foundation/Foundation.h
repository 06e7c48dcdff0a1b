// Foundation stand-in: string objects, bundles and their resources, localized string tables,
// file tests and the system log.
//
// Bundles. A loaded object belongs to the bundle folder around it:
//   X.bundle/Contents/MacOS/X     -> X.bundle        (plug-ins)
//   Y.framework/Y                 -> Y.framework     (libraries that carry resources)
//   anything else                 -> the folder holding the object
// A bundle's identifier is the CFBundleIdentifier string of its Contents/Info.plist (or
// Resources/Info.plist for a framework); its resources live in Contents/Resources (or Resources).
// NSBundle::bundleWithIdentifier finds a bundle among those already made with bundleWithPath /
// bundleForAddress and those of every object loaded in the process (walked with
// dl_iterate_phdr). Bundle objects live for the whole process, as Foundation's do.
//
// String tables. <resources>/<table>.strings ("Localizable" when no table is named), UTF-8:
//   /* comment */  // comment
//   "Str_Key" = "Text with \"quotes\", \\ and \n escapes";
// Tables are read once per bundle on first use.
//
// The system log (NSLog) is standard error. NSString is a small immutable UTF-8 string object;
// a default-constructed one is nil.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class NSString {
public:
    NSString() = default;        // nil
    NSString(const char* utf8);  // nil for a null pointer
    NSString(std::string text);
    static NSString stringWithUTF8String(const char* utf8) { return NSString(utf8); }
    static NSString stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

    bool isNil() const { return !text_; }
    explicit operator bool() const { return static_cast<bool>(text_); }
    // The text; null for nil. Stays valid while this object or a copy of it lives.
    const char* UTF8String() const { return text_ ? text_->c_str() : nullptr; }
    // The text, "" for nil.
    const std::string& str() const;
    // Length in bytes of the UTF-8 text (0 for nil).
    std::size_t length() const { return text_ ? text_->size() : 0; }

    bool isEqualToString(const NSString& other) const;
    bool hasPrefix(const NSString& prefix) const;
    NSString stringByAppendingString(const NSString& other) const;
    // Joins with exactly one '/' between the parts.
    NSString stringByAppendingPathComponent(const NSString& component) const;

    friend bool operator==(const NSString& a, const NSString& b) { return a.isEqualToString(b); }

private:
    std::shared_ptr<const std::string> text_;
};

class NSBundle {
public:
    // The bundle with this identifier, or null when none is known or loaded.
    static NSBundle* bundleWithIdentifier(const NSString& identifier);
    // The bundle at this folder, or null when it is not a folder.
    static NSBundle* bundleWithPath(const NSString& path);
    // The bundle of the loaded object that holds this address (any function or variable of it);
    // stands where Objective-C code asks for the bundle of one of its classes.
    static NSBundle* bundleForAddress(const void* address);
    // The bundle of the running program.
    static NSBundle* mainBundle();

    NSString bundlePath() const { return path_; }
    NSString bundleIdentifier() const { return identifier_; }
    NSString resourcePath() const { return resourcePath_; }
    // <resources>/<name>.<type> (or <name> for an empty type) when that file exists, else nil.
    NSString pathForResource(const NSString& name, const NSString& type) const;
    // The text of key in the named table (nil: "Localizable"). A key the table lacks gives value,
    // or the key itself when value is nil or empty; a nil key gives value, or "".
    NSString localizedStringForKey(const NSString& key, const NSString& value, const NSString& table) const;

    NSBundle(const NSBundle&) = delete;
    NSBundle& operator=(const NSBundle&) = delete;

private:
    explicit NSBundle(std::string path);
    friend struct BundleRegistry;
    using Table = std::unordered_map<std::string, std::string>;
    const Table& table(const std::string& name) const;

    NSString path_;
    NSString identifier_;
    NSString resourcePath_;
    mutable std::mutex tablesMutex_;
    mutable std::unordered_map<std::string, std::unique_ptr<Table>> tables_;
};

// Reads a string table file; false when it cannot be read. Malformed input ends the reading,
// keeping the entries before it (reported through the system log).
bool NSReadStringsFile(const std::string& path, std::unordered_map<std::string, std::string>& out);

class NSFileManager {
public:
    static NSFileManager* defaultManager();
    bool fileExistsAtPath(const NSString& path) const;
    bool fileExistsAtPath(const NSString& path, bool* isDirectory) const;
    // Removes a file or a whole folder. False (with a description in error) when nothing could be
    // removed.
    bool removeItemAtPath(const NSString& path, std::string* error = nullptr) const;
    bool createDirectoryAtPath(const NSString& path, bool withIntermediateDirectories,
                               std::string* error = nullptr) const;
};

// The system log: one line on standard error, "<date time.ms> <program>[<pid>:<tid>] <message>".
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
