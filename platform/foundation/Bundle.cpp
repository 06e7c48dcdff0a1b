// NSBundle of the Foundation stand-in: bundle folders of loaded objects, identifiers read from
// Info.plist, resource paths and string tables.
//
// 1. An object's path (from dladdr or dl_iterate_phdr) is made canonical and walked up to its
//    bundle folder: ".../X.bundle/Contents/MacOS/X" gives X.bundle, ".../Y.framework/..." gives
//    Y.framework, anything else the folder the object lies in.
// 2. The registry keeps one NSBundle per canonical folder for the life of the process.
// 3. Identifier look-ups search the registry first, then the loaded objects whose bundle folder
//    has an Info.plist (the others are not registered). Each loaded object is examined once: a
//    look-up that misses (a host whose plug-in lies outside any bundle asks on every string)
//    only looks at objects loaded since.
// 4. String tables are parsed on first use and kept per bundle.
#include "foundation/Foundation.h"

#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Bundle folder of a loaded object's file.
std::string bundleFolderOfObject(const std::string& objectPath) {
    fs::path file(canonical(objectPath));
    fs::path dir = file.parent_path();
    // X.bundle/Contents/MacOS/X
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents")
        return dir.parent_path().parent_path().string();
    // Y.framework/Y, Y.framework/Versions/A/Y
    for (fs::path up = dir; !up.empty() && up != up.root_path(); up = up.parent_path()) {
        if (up.extension() == ".framework") return up.string();
    }
    return dir.string();
}

std::string infoPlistPath(const std::string& bundle) {
    for (const char* inner : {"Contents/Info.plist", "Resources/Info.plist", "Info.plist"}) {
        fs::path p = fs::path(bundle) / inner;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

// The <string> that follows <key>name</key> in a property list, "" when absent.
std::string plistString(const std::string& plist, const std::string& name) {
    const std::string key = "<key>" + name + "</key>";
    size_t at = plist.find(key);
    if (at == std::string::npos) return {};
    size_t open = plist.find("<string>", at + key.size());
    if (open == std::string::npos) return {};
    // Only whitespace may stand between the key and its value.
    for (size_t i = at + key.size(); i < open; ++i)
        if (!std::isspace(static_cast<unsigned char>(plist[i]))) return {};
    open += 8;
    size_t close = plist.find("</string>", open);
    if (close == std::string::npos) return {};
    return plist.substr(open, close - open);
}

std::string readWholeFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::stringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

// Strings-file scanner over one buffer.
class StringsScanner {
public:
    explicit StringsScanner(const std::string& text) : s_(text) {
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;  // UTF-8 byte-order mark
    }
    // Skips blanks and comments; false at the end of input.
    bool skip() {
        for (;;) {
            while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (s_.compare(i_, 2, "//") == 0) {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (s_.compare(i_, 2, "/*") == 0) {
                size_t end = s_.find("*/", i_ + 2);
                i_ = end == std::string::npos ? s_.size() : end + 2;
            } else {
                return i_ < s_.size();
            }
        }
    }
    bool expect(char c) {
        if (!skip() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool quoted(std::string& out) {
        if (!expect('"')) return false;
        out.clear();
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += e;
                break;
            }
        }
        return false;  // unterminated
    }
    size_t line() const {
        size_t n = 1;
        for (size_t k = 0; k < i_ && k < s_.size(); ++k) n += s_[k] == '\n';
        return n;
    }

private:
    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace

bool NSReadStringsFile(const std::string& path, std::unordered_map<std::string, std::string>& out) {
    bool ok = false;
    const std::string text = readWholeFile(path, &ok);
    if (!ok) return false;
    StringsScanner scan(text);
    std::string key, value;
    while (scan.skip()) {
        if (!scan.quoted(key) || !scan.expect('=') || !scan.quoted(value) || !scan.expect(';')) {
            NSLog("%s:%zu: malformed string table entry, rest of the table ignored", path.c_str(), scan.line());
            break;
        }
        out[key] = value;
    }
    return true;
}

struct BundleRegistry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<NSBundle>> byFolder;
    std::set<std::string> examinedObjects;  // loaded objects whose bundle folder was looked at

    static BundleRegistry& instance() {
        static BundleRegistry* registry = new BundleRegistry;  // bundles outlive every user
        return *registry;
    }

    // Caller holds the mutex.
    NSBundle* get(const std::string& folder) {
        auto it = byFolder.find(folder);
        if (it != byFolder.end()) return it->second.get();
        NSBundle* bundle = new NSBundle(folder);
        byFolder.emplace(folder, std::unique_ptr<NSBundle>(bundle));
        return bundle;
    }
    NSBundle* findIdentifier(const std::string& identifier) {
        for (auto& [folder, bundle] : byFolder)
            if (bundle->identifier_.str() == identifier) return bundle.get();
        return nullptr;
    }
};

NSBundle::NSBundle(std::string path) : path_(path) {
    const std::string plist = infoPlistPath(path);
    if (!plist.empty()) {
        bool ok = false;
        std::string identifier = plistString(readWholeFile(plist, &ok), "CFBundleIdentifier");
        if (!identifier.empty()) identifier_ = NSString(identifier);
    }
    fs::path contents = fs::path(path) / "Contents";
    resourcePath_ = NSString(((isDirectory(contents) ? contents : fs::path(path)) / "Resources").string());
}

NSBundle* NSBundle::bundleWithPath(const NSString& path) {
    if (path.length() == 0 || !isDirectory(path.str())) return nullptr;
    BundleRegistry& registry = BundleRegistry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.get(canonical(path.str()));
}

NSBundle* NSBundle::bundleForAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
    std::string object = info.dli_fname;
    // The program itself is reported under the name it was started with, which may be relative.
    if (object.empty() || object.find('/') == std::string::npos || object == program_invocation_name)
        object = "/proc/self/exe";
    return bundleWithPath(NSString(bundleFolderOfObject(object)));
}

NSBundle* NSBundle::mainBundle() { return bundleWithPath(NSString(bundleFolderOfObject(canonical("/proc/self/exe")))); }

NSBundle* NSBundle::bundleWithIdentifier(const NSString& identifier) {
    if (identifier.length() == 0) return nullptr;
    BundleRegistry& registry = BundleRegistry::instance();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (NSBundle* known = registry.findIdentifier(identifier.str())) return known;
    }
    // Walk the loaded objects; only bundle folders with an Info.plist are worth registering.
    std::vector<std::string> objects;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* list = static_cast<std::vector<std::string>*>(data);
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') list->push_back(info->dlpi_name);
            return 0;
        },
        &objects);
    objects.push_back("/proc/self/exe");
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const std::string& object : objects) {
        // An object examined before is registered already when its folder is a bundle, and then
        // findIdentifier above has seen it.
        if (!registry.examinedObjects.insert(object).second) continue;
        std::string folder = bundleFolderOfObject(object);
        if (registry.byFolder.count(folder) == 0 && infoPlistPath(folder).empty()) continue;
        NSBundle* bundle = registry.get(folder);
        if (bundle->identifier_.str() == identifier.str()) return bundle;
    }
    return nullptr;
}

NSString NSBundle::pathForResource(const NSString& name, const NSString& type) const {
    if (name.length() == 0) return {};
    std::string file = name.str();
    if (type.length() > 0) file += (type.str()[0] == '.' ? "" : ".") + type.str();
    NSString full = resourcePath_.stringByAppendingPathComponent(NSString(file));
    std::error_code ec;
    return fs::exists(full.str(), ec) ? full : NSString();
}

const NSBundle::Table& NSBundle::table(const std::string& name) const {
    std::lock_guard<std::mutex> lock(tablesMutex_);
    auto& slot = tables_[name];
    if (!slot) {
        slot = std::make_unique<Table>();
        NSReadStringsFile((fs::path(resourcePath_.str()) / (name + ".strings")).string(), *slot);
    }
    return *slot;
}

NSString NSBundle::localizedStringForKey(const NSString& key, const NSString& value, const NSString& table) const {
    if (key.isNil()) return value.isNil() ? NSString("") : value;
    const Table& entries = this->table(table.length() > 0 ? table.str() : "Localizable");
    auto it = entries.find(key.str());
    if (it != entries.end()) return NSString(it->second);
    return value.length() > 0 ? value : key;
}
