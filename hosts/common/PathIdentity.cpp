// Which file a path names, as the system resolves it, and whether an output may be written there
// (OutputFile.h: sameFile, refuseOutput and the rest).
//
// Identity is by device and inode wherever a file exists, so that every spelling of a path (a
// link, a hard link, "..", a bind mount of a folder) is the same file; a path that does not exist
// yet is placed by the deepest folder on it that exists and the names below it. Where a folder
// folds letter case and its file system gives each spelling an inode of its own (fusefat), names
// in it that differ in case alone are one file all the same. The run's inputs
// are noted once by identity, so that the leftover clean-up and the commit can tell an input by
// its file, whatever name it has (a copy of a recording under a temporary's name is still read).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "OutputParts.h"

namespace hostio {
namespace parts {

void splitPath(const std::string& p, std::string& folder, std::string& name) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const size_t slash = s.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = s;
    } else {
        folder = slash == 0 ? "/" : s.substr(0, slash);
        name = s.substr(slash + 1);
    }
}

bool realPath(const std::string& p, std::string& out) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return false;
    out = buf;
    return true;
}

bool resolvedName(const std::string& given, std::string& out) {
    // A link whose file is missing names where that file is to be made: followed, link by link
    // (as many as the kernel follows), so that the link stays and the file appears where it points.
    // A loop of links, or a chain longer than the kernel follows, leads nowhere (ELOOP).
    std::string p = given;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == kLinkHops) {
            errno = ELOOP;
            return false;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) break;
        std::string to(buf, static_cast<size_t>(n)), folder, name;
        if (to[0] != '/') {
            splitPath(p, folder, name);
            to = inFolder(folder, to);
        }
        p = to;
    }
    std::string folder, name;
    splitPath(p, folder, name);
    if (name.empty() || name == "." || name == "..") return realPath(p, out);
    std::string real;
    if (!realPath(folder, real)) return false;
    out = real == "/" ? "/" + name : real + "/" + name;
    return true;
}

FileId idOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// The file a name holds (the name itself, not what a link names); none when there is no such name.
FileId idAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? idOf(st) : FileId{};
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A path as the system resolves it when a program walks it, made absolute: the longest leading
// part that exists, its links and ".." followed (so "lnk/.." is the folder above the one the link
// names, not the current folder), then the names that do not exist yet, with "." and ".." taken
// among themselves. Empty, with the system's reason in *error, when it cannot be resolved (a
// current folder longer than the system takes).
std::string systemPath(const std::string& p, std::error_code* error) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(p, ec);
    if (!ec) full = std::filesystem::weakly_canonical(full, ec);
    if (ec) {
        *error = ec;
        return {};
    }
    std::string s = full.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

namespace {

std::mutex gInputsLock;
struct Input {
    FileId id;
    std::string path;  // resolved, for a folder that folds letter case
};
std::vector<Input> gInputs;  // the run's inputs (noteInputs)

// The C library's table of UTF-8 letters, or none where the system has no such locale.
locale_t utf8Locale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8;
}

constexpr char32_t kLoneByte = 0x110000;  // above every character: a byte that is no part of one

}  // namespace

std::u32string foldedName(const std::string& name) {
    const locale_t utf8 = utf8Locale();
    std::u32string out;
    for (size_t at = 0; at < name.size();) {
        const unsigned char lead = static_cast<unsigned char>(name[at]);
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        bool whole = length > 0 && at + length <= name.size();
        for (size_t k = 1; whole && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(name[at + k]);
            whole = (next >> 6) == 2;
            c = c << 6 | (next & 0x3f);
        }
        // A character spelt in more bytes than it takes ("\xC0\xAF" for '/'), a surrogate or a
        // number past the last character is no UTF-8: its bytes stand for themselves.
        const size_t shortest = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (!whole || shortest != length || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            out.push_back(kLoneByte + lead);
            ++at;
            continue;
        }
        if (c < 0x80)
            out.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        else
            out.push_back(utf8 ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8)) : c);
        at += length;
    }
    return out;
}

std::string lowerCaseName(const std::string& name) {
    const locale_t utf8 = utf8Locale();
    std::string out;
    for (char32_t c : foldedName(name)) {
        if (c >= kLoneByte) {
            out.push_back(static_cast<char>(c - kLoneByte));
            continue;
        }
        if (c < 0x80)
            c = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        else if (utf8)
            c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

namespace {

bool equalNoCase(const std::string& a, const std::string& b) { return a == b || foldedName(a) == foldedName(b); }

// Whether the folder finds its files under names in another letter case (FAT and exFAT cards, a
// folder made case-insensitive). Most such file systems give every spelling the same inode, but
// not all (fusefat gives each its own), so the folder is asked: a name it lists, looked up with
// its letters' case swapped, names a file although the folder lists no entry spelt so. A folder
// with no such name to try is asked through its own name in the folder above, on the same device.
bool foldsCase(const std::string& folder, int depth = 0) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    std::unordered_set<std::string> names;
    while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
        std::string swapped = name;
        for (char& c : swapped) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (swapped == name || names.count(swapped)) continue;
        struct stat st {};
        return ::lstat(inFolder(folder, swapped).c_str(), &st) == 0;
    }
    std::string above, name;
    splitPath(folder, above, name);
    struct stat here {
    }, up{};
    if (depth > 0 || folder == "/" || ::stat(folder.c_str(), &here) != 0 || ::stat(above.c_str(), &up) != 0 ||
        here.st_dev != up.st_dev)
        return false;
    return foldsCase(above, depth + 1);
}

// Whether two resolved paths of one device that name different inodes are one file all the same:
// each name equal to the other but for letter case in a folder that folds case, and the folders
// above the same folder (by inode, or by the same rule in turn).
bool sameFolded(const std::string& a, const std::string& b, int depth = 0) {
    if (a == b) return true;
    std::string fa, na, fb, nb;
    splitPath(a, fa, na);
    splitPath(b, fb, nb);
    if (depth > 64 || !equalNoCase(na, nb) || na.empty()) return false;
    struct stat sa {
    }, sb{};
    if (::stat(fa.c_str(), &sa) != 0 || ::stat(fb.c_str(), &sb) != 0 || sa.st_dev != sb.st_dev) return false;
    if (!(idOf(sa) == idOf(sb)) && !sameFolded(fa, fb, depth + 1)) return false;
    return na == nb || foldsCase(fa);
}

// Where a path is, as the file system sees it: the deepest folder on it that exists (by device and
// inode, so that a bind mount or another mount of it is the same folder) and the names below it
// that do not exist yet. A path that cannot be resolved is nowhere.
struct Place {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string folder;  // the folder's path
    std::string below;

    bool operator==(const Place& o) const {
        if (!known || !o.known || device != o.device) return false;
        if (inode == o.inode && below == o.below) return true;
        // The same place spelt in other letter case, where the folder folds it.
        if (!equalNoCase(below, o.below) || !(inode == o.inode || sameFolded(folder, o.folder))) return false;
        return below == o.below || foldsCase(folder);
    }
};

Place placeOf(const std::string& p) {
    Place place;
    std::error_code ec;
    std::string existing = systemPath(p, &ec);
    if (existing.empty()) return place;
    for (;;) {
        struct stat st {};
        if (::stat(existing.c_str(), &st) == 0) {
            place.known = true;
            place.device = st.st_dev;
            place.inode = st.st_ino;
            place.folder = existing;
            return place;
        }
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos) return place;
        place.below = existing.substr(slash) + place.below;
        existing.resize(slash == 0 ? 1 : slash);
    }
}

// What a folder's listing says of its names, for listedSpelling: whether its file system may fold
// letter case (asked once), and, where it may, the names as listed, by their letters in lower case.
struct Listing {
    bool mayFold = false;
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> byLowerCase;
};

std::mutex gListingsLock;
std::unordered_map<std::string, Listing> gListings;  // by the folder's path, spelt as listed

void readListing(const std::string& folder, Listing& listing) {
    listing.names.clear();
    listing.byLowerCase.clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        listing.names.insert(e->d_name);
        listing.byLowerCase.emplace(lowerCaseName(e->d_name), e->d_name);
    }
    ::closedir(d);
}

bool mayFoldAt(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && mayFoldCase(fs.f_type);
}

}  // namespace

bool mayFoldCase(long fileSystemType) {
    return fileSystemType == kMsdosMagic || fileSystemType == kExfatMagic || fileSystemType == kFuseMagic;
}

std::string listedSpelling(const std::string& absolute) {
    if (absolute.empty() || absolute[0] != '/') return absolute;
    // The deepest folder on the path that exists tells whether any of it may be on a card: the
    // rest of the system pays one statfs.
    {
        std::string deepest = absolute;
        struct statfs fs {};
        while (::statfs(deepest.c_str(), &fs) != 0 && deepest.size() > 1)
            deepest.resize(std::max<size_t>(deepest.rfind('/'), 1));
        if (!mayFoldCase(fs.f_type)) return absolute;
    }
    std::lock_guard<std::mutex> lock(gListingsLock);
    std::string out = "/";
    for (size_t at = 1; at < absolute.size();) {
        size_t end = absolute.find('/', at);
        if (end == std::string::npos) end = absolute.size();
        std::string name = absolute.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        auto [it, added] = gListings.try_emplace(out);
        Listing& listing = it->second;
        if (added) {
            listing.mayFold = mayFoldAt(out);
            if (listing.mayFold) readListing(out, listing);
        }
        // A name spelt as listed stays; one that the folder finds by another spelling (it folds
        // case) takes the listed one. One the folder does not find stays as given: it is to be
        // made so (on a file system that keeps case, a listed name that differs is another file).
        struct stat st {};
        if (listing.mayFold && name != "." && name != ".." && listing.names.count(name) == 0 &&
            ::lstat(inFolder(out, name).c_str(), &st) == 0) {
            auto listed = listing.byLowerCase.find(lowerCaseName(name));
            if (listed == listing.byLowerCase.end()) {
                readListing(out, listing);  // made since it was read
                listed = listing.byLowerCase.find(lowerCaseName(name));
            }
            if (listed != listing.byLowerCase.end()) name = listed->second;
        }
        out = inFolder(out, name);
    }
    return out;
}

bool folderFoldsCase(int dir, const std::string& path) {
    struct statfs fs {};
    if (::fstatfs(dir, &fs) != 0 || !mayFoldCase(fs.f_type)) return false;
    if (fs.f_type != kFuseMagic) return true;
    return foldsCase(path);
}

bool isRunInput(const FileId& id, const std::string& path) {
    std::vector<Input> inputs;
    {
        std::lock_guard<std::mutex> lock(gInputsLock);
        inputs = gInputs;
    }
    if (id.inode == 0) return false;
    for (const Input& in : inputs) {
        if (in.id == id) return true;
        // Another spelling of the input's name in a folder that folds case, on a file system that
        // gives each spelling an inode of its own.
        std::string folder, name, inFolderName, real;
        splitPath(path, folder, name);
        splitPath(in.path, folder, inFolderName);
        if (!path.empty() && in.id.device == id.device && equalNoCase(name, inFolderName) && realPath(path, real) &&
            sameFolded(real, in.path))
            return true;
    }
    return false;
}

std::string mountedFileReason(const std::string& path) {
    // The kernel says so where it can (STATX_ATTR_MOUNT_ROOT: also a file bound over another on
    // the same file system); elsewhere a file on another device than its folder is one.
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return {};
    } else {
        std::string real, folder, name;
        struct stat file {
        }, above{};
        if (!realPath(path, real)) return {};
        splitPath(real, folder, name);
        if (::stat(real.c_str(), &file) != 0 || ::stat(folder.c_str(), &above) != 0 || file.st_dev == above.st_dev)
            return {};
    }
    return "it is a mount point (a file mounted over another), and no new file can be put in its place: write "
           "elsewhere and copy the result over it";
}

}  // namespace parts

using namespace parts;

void noteInputs(const std::vector<std::string>& inputs) {
    std::lock_guard<std::mutex> lock(gInputsLock);
    gInputs.clear();
    for (const std::string& in : inputs) {
        struct stat st {};
        std::string real;
        if (!in.empty() && ::stat(in.c_str(), &st) == 0) gInputs.push_back({idOf(st), realPath(in, real) ? real : in});
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) {
        if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
        if (sa.st_dev != sb.st_dev) return false;
        // Two names that are no links and differ otherwise than in letter case are two files
        // (asked first: a folder of many files compares each with an input).
        std::string folder, na, nb;
        splitPath(a, folder, na);
        splitPath(b, folder, nb);
        struct stat la {
        }, lb{};
        if (na != "." && na != ".." && nb != "." && nb != ".." && !equalNoCase(na, nb) &&
            ::lstat(a.c_str(), &la) == 0 && !S_ISLNK(la.st_mode) && ::lstat(b.c_str(), &lb) == 0 &&
            !S_ISLNK(lb.st_mode))
            return false;
        std::string ra, rb;
        return realPath(a, ra) && realPath(b, rb) && sameFolded(ra, rb);
    }
    if (ea || eb) return false;  // one exists, the other does not
    return placeOf(a) == placeOf(b);
}

namespace {

bool isCharDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string withoutTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Where an output not there yet is to be made: a link whose file is missing is followed to where
// the file would be (the commit makes it there).
std::string placeToMake(const std::string& path) {
    const std::string given = withoutTrailingSlashes(path);
    std::string final;
    return resolvedName(given, final) ? final : given;
}

// Two outputs at one path: the same file, or two names not there yet that resolve alike (one
// of them a link to where the other is to be made, too).
bool onePath(const std::string& a, const std::string& b) {
    if (isCharDevice(a) || isCharDevice(b)) return false;
    if (sameFile(a, b)) return true;
    struct stat st {};
    if (::stat(a.c_str(), &st) == 0 || ::stat(b.c_str(), &st) == 0) return false;  // sameFile has answered
    return placeOf(placeToMake(a)) == placeOf(placeToMake(b));
}

}  // namespace

std::string sharedOutputPath(const std::vector<NamedOutput>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t k = i + 1; k < outputs.size(); ++k)
            if (onePath(outputs[i].path, outputs[k].path))
                return outputs[i].option + " " + outputs[i].path + " and " + outputs[k].option + " " + outputs[k].path;
    return {};
}

namespace {

// Where a commit puts a file: the folder that holds it once links are followed (by device and
// inode) and its name there, letter case folded where that folder folds case. Two outputs renamed
// to one such place are one file: the second replaces the first. (Two names of one file, hard
// links, are two places: each is replaced on its own.)
struct Landing {
    uint64_t device = 0, inode = 0;
    std::string name;    // as the folder compares names
    size_t who = 0;      // the run's other outputs first, then the folder's files in order
    std::string folder;  // its path, resolved

    bool samePlace(const Landing& o) const { return device == o.device && inode == o.inode && name == o.name; }
    bool operator<(const Landing& o) const {
        return std::tie(device, inode, name, who) < std::tie(o.device, o.inode, o.name, o.who);
    }
};

// Asks each folder once whether it folds letter case (by device and inode).
class CaseRule {
public:
    std::string key(const struct stat& folder, const std::string& folderPath, const std::string& name) {
        const auto id = std::make_pair(static_cast<uint64_t>(folder.st_dev), static_cast<uint64_t>(folder.st_ino));
        auto at = folds_.find(id);
        if (at == folds_.end()) at = folds_.emplace(id, foldsCase(folderPath)).first;
        if (!at->second) return name;
        const std::u32string folded = foldedName(name);
        return std::string(reinterpret_cast<const char*>(folded.data()), folded.size() * sizeof(char32_t));
    }

private:
    std::map<std::pair<uint64_t, uint64_t>, bool> folds_;
};

// Where the output at `path` lands (links followed, a missing file where its link points); false
// for a path that cannot be resolved, or that leads to no regular file's place (a device or a pipe
// is written in place, a folder refused).
bool landingOf(const std::string& path, size_t who, CaseRule& rule, Landing* out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    std::string final, folder, name;
    if (!resolvedName(path, final)) return false;
    splitPath(final, folder, name);
    if (::stat(folder.c_str(), &st) != 0) return false;
    *out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), rule.key(st, folder, name), who,
            folder};
    return true;
}

}  // namespace

std::string sharedFolderPath(const NamedOutput& folder, const std::vector<std::string>& names,
                             const std::vector<NamedOutput>& others) {
    std::string real;
    struct stat own {};
    if (!realPath(folder.path, real) || ::stat(real.c_str(), &own) != 0 || !S_ISDIR(own.st_mode))
        return {};  // a folder not there yet holds no links, and no other output lands in it
    // A file of the folder that is no link lands at its own name there, where no other of its files
    // does; those that are links, and the other outputs, land where resolved. Only they are sorted
    // (a folder of 100,000 frames with no link costs one lstat a frame).
    CaseRule rule;
    std::vector<Landing> resolved;
    Landing l;
    for (size_t k = 0; k < others.size(); ++k)
        if (landingOf(others[k].path, k, rule, &l)) resolved.push_back(l);
    std::vector<bool> linked(names.size(), false);
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string path = inFolder(withoutTrailingSlashes(folder.path), names[k]);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        linked[k] = true;
        if (landingOf(path, others.size() + k, rule, &l)) resolved.push_back(l);
    }
    // The pair met first when the outputs are taken in order: the one whose later member comes
    // earliest.
    size_t first = SIZE_MAX, second = SIZE_MAX;
    auto met = [&](size_t a, size_t b) {
        if (a > b) std::swap(a, b);
        if (b < second || (b == second && a < first)) {
            first = a;
            second = b;
        }
    };
    std::sort(resolved.begin(), resolved.end());
    for (size_t k = 1; k < resolved.size(); ++k)
        if (resolved[k].samePlace(resolved[k - 1]) && (k < 2 || !resolved[k].samePlace(resolved[k - 2])))
            met(resolved[k - 1].who, resolved[k].who);
    // Those that land in the folder itself, at the name of one of its files that is no link. (The
    // folder by another spelling too, where its name folds case and the file system gives each
    // spelling an inode of its own.)
    std::unordered_map<std::string, size_t> ownNames;
    std::map<std::pair<uint64_t, uint64_t>, bool> isOwn{
        {{static_cast<uint64_t>(own.st_dev), static_cast<uint64_t>(own.st_ino)}, true}};
    for (const Landing& r : resolved) {
        auto at = isOwn.find({r.device, r.inode});
        if (at == isOwn.end())
            at = isOwn
                     .emplace(std::make_pair(r.device, r.inode),
                              r.device == static_cast<uint64_t>(own.st_dev) && sameFolded(r.folder, real))
                     .first;
        if (!at->second) continue;
        if (ownNames.empty())
            for (size_t k = 0; k < names.size(); ++k)
                if (!linked[k]) ownNames.emplace(rule.key(own, real, names[k]), others.size() + k);
        if (const auto named = ownNames.find(r.name); named != ownNames.end()) met(named->second, r.who);
    }
    if (second == SIZE_MAX) return {};
    auto said = [&](size_t who) {
        return who < others.size() ? others[who].option + " " + others[who].path : names[who - others.size()];
    };
    return said(first) + " and " + said(second) +
           (second >= others.size() ? " of " + folder.option + " " + folder.path : std::string());
}

bool isDeviceOrPipe(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string notAFolder(const std::string& path) {
    // Each leading part in turn, from the first component on; a missing one ends the walk (what
    // follows it does not exist either).
    for (size_t end = path.find_first_not_of('/');;) {
        const size_t slash = end == std::string::npos ? std::string::npos : path.find('/', end);
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (part.empty() || ::stat(part.c_str(), &st) != 0) return {};
        if (!S_ISDIR(st.st_mode)) return part;
        if (slash == std::string::npos) return {};
        end = path.find_first_not_of('/', slash);
        if (end == std::string::npos) return {};
    }
}

std::string notAFolderReason(const std::string& part) {
    struct stat st {};
    const bool file = ::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return part + (file ? " is a file, not a folder" : " is not a folder");
}

std::string refuseOutput(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs)
        if (sameFile(output, in)) return output + " is the input file " + in;
    struct stat st {};
    std::string resolved;
    if (::stat(output.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return output + " is a folder";
        if (!S_ISREG(st.st_mode)) return {};  // written in place
        if (!realPath(output, resolved)) return output + ": " + std::strerror(errno);
    } else {
        // A name longer than the system takes, a loop of links, a folder that may not be searched.
        if (errno != ENOENT && errno != ENOTDIR) return output + ": " + std::strerror(errno);
        std::string folder, name;
        splitPath(output, folder, name);
        if (const std::string file = notAFolder(folder); !file.empty()) return output + ": " + notAFolderReason(file);
        if (!resolvedName(output, resolved))
            return output + ": " + (errno == ENOENT ? std::string("no such folder") : std::strerror(errno));
    }
    if (const std::string why = mountedFileReason(output); ::stat(output.c_str(), &st) == 0 && !why.empty())
        return output + ": " + why;
    // The longest name the output takes on its way: its temporary beside it
    // (".<name>.partial.<pid>.XXXXXX", the name cut to 200 bytes), and, at the commit, that name
    // with ".<inode>.old" (up to 20 digits) for the file it replaces.
    std::string folder, name;
    splitPath(resolved, folder, name);
    const size_t pidDigits = std::to_string(static_cast<long>(::getpid())).size();
    if (folder.size() + 2 + std::min<size_t>(name.size(), 200) + std::strlen(kPartial) + pidDigits + 7 + 21 + 4 >=
        PATH_MAX)
        return output + ": " + std::strerror(ENAMETOOLONG) + " (with the temporary file written beside it)";
    return {};
}

std::string refuseOutputFolder(const std::string& folder, size_t longestName) {
    std::error_code ec;
    const std::string absolute = systemPath(folder, &ec);
    if (absolute.empty()) return folder + ": " + ec.message();
    // The files go into ".partial.<pid>.XXXXXX" inside the folder, and the files they replace are
    // kept there under ".<name>.<inode>.old" (up to 20 digits) until the commit.
    const size_t pidDigits = std::to_string(static_cast<long>(::getpid())).size();
    if (absolute.size() + std::strlen("/.partial..XXXXXX") + pidDigits + 2 + longestName + 21 + 4 >= PATH_MAX)
        return folder + ": " + std::strerror(ENAMETOOLONG) + " (with the temporary folder made inside it)";
    return {};
}

bool endsWithNoCase(const std::string& name, const char* tail) {
    const size_t n = std::strlen(tail);
    return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, tail) == 0;
}

std::string nameTarget(std::string message, const std::string& temporary, const std::string& target) {
    if (temporary.empty() || temporary == target) return message;
    for (size_t at = message.find(temporary); at != std::string::npos; at = message.find(temporary, at + target.size()))
        message.replace(at, temporary.size(), target);
    return message;
}

}  // namespace hostio
