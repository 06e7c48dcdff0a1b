// What a killed run left beside an output, and the rule by which a later run removes it (see
// Leftovers.h): the names are read with the output's commit lock held (by the caller: the lock of
// the file's name, or the whole folder's for a folder of outputs), so that no commit of
// another run is between its steps meanwhile (a second name it keeps exists only inside them);
// each candidate is opened without following a link, its facts gathered through that descriptor
// (the file cannot be swapped between the look and the removal without the check seeing another
// file; its first bytes are read through it too, never through a second open), and it is removed
// while its lock is held. What the rule keeps only for what it holds is named in a warning.
#include "Leftovers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "OutputParts.h"
#include "ProgramStreams.h"

namespace hostio {
namespace {

// Whether `rest` is "<pid>.XXXXXX" followed by `tail`: the shape mkstemp and mkdtemp give.
bool temporaryShape(const std::string& rest, const char* tail) {
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    const size_t tailLength = std::strlen(tail);
    if (digits == 0 || digits > 10 || rest.size() != digits + 7 + tailLength || rest[digits] != '.' ||
        rest.compare(digits + 7, std::string::npos, tail) != 0)
        return false;
    for (size_t k = digits + 1; k < digits + 7; ++k)
        if (!std::isalnum(static_cast<unsigned char>(rest[k]))) return false;
    return true;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Splits "<head>.<inode>.old" into its head and the inode (a decimal number of 64 bits, not 0);
// false for any other shape.
bool splitInode(const std::string& s, std::string* head, uint64_t* inode) {
    if (!endsWith(s, parts::kOld)) return false;
    const std::string rest = s.substr(0, s.size() - std::strlen(parts::kOld));
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot + 1 == rest.size() || rest.size() - dot - 1 > 20) return false;
    uint64_t value = 0;
    for (size_t k = dot + 1; k < rest.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(rest[k]);
        if (!std::isdigit(c)) return false;
        const uint64_t digit = c - '0';
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value == 0) return false;
    *head = rest.substr(0, dot);
    *inode = value;
    return true;
}

// Whether `name` is a frame as the export names it ("frame_%06d.png": six digits or more, no
// leading zero beyond six), the only files a folder of outputs stages.
bool frameName(const std::string& name) {
    const std::string prefix = "frame_", tail = ".png";
    if (name.size() < prefix.size() + 6 + tail.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !endsWith(name, tail.c_str()))
        return false;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return digits.size() <= 19 && (digits.size() == 6 || digits[0] != '0');
}

}  // namespace

LeftoverName leftoverName(const std::string& entry, const std::string& name, bool inFolder, NameCase nameCase) {
    LeftoverName out;
    if (entry.empty() || entry == "." || entry == "..") return out;
    if (inFolder) {
        std::string frame;
        uint64_t inode = 0;
        if (frameName(entry)) {
            out.kind = LeftoverKind::kStagedFile;
            out.frame = entry;
        } else if (entry[0] == '.' && frameName(entry.substr(1))) {
            out.kind = LeftoverKind::kKeptOldFrame;
            out.frame = entry.substr(1);
        } else if (entry[0] == '.' && splitInode(entry.substr(1), &frame, &inode) && frameName(frame)) {
            out.kind = LeftoverKind::kCommitOldFrame;
            out.frame = frame;
            out.newInode = inode;
        }
        return out;
    }
    if (name.empty()) {
        const std::string prefix = parts::kPartial;
        if (entry.compare(0, prefix.size(), prefix) == 0 && temporaryShape(entry.substr(prefix.size()), ""))
            out.kind = LeftoverKind::kTemporaryFolder;
        return out;
    }
    // What follows ".<name>.partial." in the entry: its shape says the kind.
    auto kindOfRest = [&](const std::string& rest) {
        std::string head;
        uint64_t inode = 0;
        if (temporaryShape(rest, "")) {
            out.kind = LeftoverKind::kNewFile;
        } else if (temporaryShape(rest, parts::kOld)) {
            out.kind = LeftoverKind::kKeptOldFile;
        } else if (splitInode(rest, &head, &inode) && temporaryShape(head, "")) {
            out.kind = LeftoverKind::kCommitOldFile;
            out.newInode = inode;
        }
    };
    const std::string prefix = "." + name + parts::kPartial;
    if (entry.compare(0, prefix.size(), prefix) == 0) {
        kindOfRest(entry.substr(prefix.size()));
        if (out.kind != LeftoverKind::kOther || nameCase == NameCase::kAsSpelt) return out;
    }
    if (nameCase == NameCase::kAsSpelt) return out;
    // Letter case aside, the name may take another number of bytes: each ".partial." of the entry
    // in turn ends the part compared with ".<name>" (the name itself may hold one).
    const std::string folded = parts::lowerCaseName("." + name);
    const size_t tail = std::strlen(parts::kPartial);
    for (size_t at = entry.find(parts::kPartial, 1); at != std::string::npos && out.kind == LeftoverKind::kOther;
         at = entry.find(parts::kPartial, at + 1))
        if (parts::lowerCaseName(entry.substr(0, at)) == folded) kindOfRest(entry.substr(at + tail));
    return out;
}

LeftoverVerdict leftoverVerdict(const LeftoverFacts& f) {
    if (f.kind == LeftoverKind::kOther || f.isInput || !f.rightType || !f.lockable) return LeftoverVerdict::kKeep;
    switch (f.kind) {
    case LeftoverKind::kNewFile:
    case LeftoverKind::kStagedFile:
        if (!f.ownUser || !f.singleName) return LeftoverVerdict::kKeep;
        return f.holdsOurs ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeepAndSay;
    case LeftoverKind::kTemporaryFolder:
        if (!f.ownUser) return LeftoverVerdict::kKeep;
        return f.holdsOurs ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeepAndSay;
    case LeftoverKind::kKeptOldFile:
    case LeftoverKind::kKeptOldFrame:
        return f.secondNameOfOutput ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeep;
    case LeftoverKind::kCommitOldFile:
    case LeftoverKind::kCommitOldFrame:
        return f.secondNameOfOutput || f.outputHoldsNew ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeep;
    case LeftoverKind::kOther:
        break;
    }
    return LeftoverVerdict::kKeep;
}

OutputKind outputKindOf(const std::string& name) {
    if (endsWithNoCase(name, ".png")) return OutputKind::kPng;
    if (endsWithNoCase(name, ".mp4") || endsWithNoCase(name, ".m4v")) return OutputKind::kMp4;
    if (endsWithNoCase(name, ".wav")) return OutputKind::kWav;
    if (endsWithNoCase(name, ".bin")) return OutputKind::kRemap;
    return OutputKind::kUnmarked;
}

bool startsAsKind(OutputKind kind, const unsigned char* bytes, size_t size) {
    if (size == 0) return true;
    // Whether the bytes from `at` on are `mark`, as far as the file goes.
    auto marked = [&](size_t at, const char* mark) {
        for (size_t k = 0; mark[k] != '\0' && at + k < size; ++k)
            if (bytes[at + k] != static_cast<unsigned char>(mark[k])) return false;
        return true;
    };
    switch (kind) {
    case OutputKind::kPng:
        return marked(0, "\x89PNG\r\n\x1a\n");
    case OutputKind::kMp4: {
        // Every writer (FFmpeg's muxer, make-clip's own) puts the file-type box first: its size,
        // big-endian, at least that of a box header, then 'ftyp'.
        const uint32_t boxSize =
            size < 4 ? 8 : static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        return boxSize >= 8 && marked(4, "ftyp");
    }
    case OutputKind::kWav:
        return marked(0, "RIFF") && marked(8, "WAVE");
    case OutputKind::kRemap:
        // The first record's two numbers, little-endian and below 2^23: the top byte of each clear,
        // the one below it under 0x80.
        return (size < 4 || bytes[3] == 0) && (size < 8 || bytes[7] == 0) && (size < 3 || bytes[2] < 0x80) &&
               (size < 7 || bytes[6] < 0x80);
    case OutputKind::kUnmarked:
        break;
    }
    return false;
}

namespace parts {
namespace {

// Whether the regular file open on `fd` is empty or starts as `kind` starts.
bool startsAs(int fd, OutputKind kind) {
    unsigned char bytes[kKindBytes];
    ssize_t n;
    while ((n = ::pread(fd, bytes, sizeof bytes, 0)) < 0 && errno == EINTR) {
    }
    return n >= 0 && startsAsKind(kind, bytes, static_cast<size_t>(n));
}

// Opens `entry` in the folder open on `dirFd` as its name says, without following a link and
// without blocking on a pipe, and gathers its facts; the descriptor (-1 when it could not be
// opened) holds the lock when the facts say lockable. `kind` is what the output holds (for the
// first bytes of a new or staged file); `output` how the output's name is (for a second name; null
// when there is none).
int gather(int dirFd, const std::string& entry, const LeftoverName& name, OutputKind kind, const struct stat* output,
           LeftoverFacts* facts) {
    facts->kind = name.kind;
    if (name.kind == LeftoverKind::kOther) return -1;
    const bool folder = name.kind == LeftoverKind::kTemporaryFolder;
    const int fd = ::openat(dirFd, entry.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return -1;
    struct stat st {};
    struct stat named {};
    if (::fstat(fd, &st) != 0 || ::fstatat(dirFd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(idOf(st) == idOf(named))) {
        ::close(fd);
        return -1;
    }
    facts->rightType = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    facts->ownUser = st.st_uid == ::geteuid();
    facts->singleName = st.st_nlink == 1;
    facts->isInput = isRunInput(idOf(st));
    facts->secondNameOfOutput = output && idOf(st) == idOf(*output) && st.st_nlink >= 2;
    facts->outputHoldsNew = output && name.newInode != 0 && static_cast<uint64_t>(output->st_ino) == name.newInode &&
                            output->st_dev == st.st_dev;
    facts->lockable = tryLockAbandoned(fd);
    if ((name.kind == LeftoverKind::kNewFile || name.kind == LeftoverKind::kStagedFile) && S_ISREG(st.st_mode))
        facts->holdsOurs = startsAs(fd, kind);
    return fd;
}

template <class Visit>
void eachEntry(const std::string& folder, Visit visit) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        visit(it->path().filename().string());
}

// Whether the temporary folder open on `fd` holds nothing but what a folder of outputs puts
// there: frames of the export's naming that are regular files, empty or started as a PNG
// picture starts, and second names of frames.
bool onlyFrames(int fd) {
    for (const std::string& entry : folderEntries(fd)) {
        const LeftoverName name = leftoverName(entry, "", true);
        if (name.kind == LeftoverKind::kOther) return false;
        if (name.kind != LeftoverKind::kStagedFile) continue;
        const int file = ::openat(fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st {};
        const bool png =
            file >= 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && startsAs(file, OutputKind::kPng);
        if (file >= 0) ::close(file);
        if (!png) return false;
    }
    return true;
}

// "warning: <folder>/<entry> has the name of a run's leftover but <why>: kept".
void sayKept(std::string folder, const std::string& entry, const char* why) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string path = folder == "." ? entry : inFolder(folder, entry);
    std::fprintf(messages(), "%s: warning: %s has the name of a run's leftover but %s: kept\n",
                 program_invocation_short_name, path.c_str(), why);
}

const char* notOfKind(OutputKind kind) {
    switch (kind) {
    case OutputKind::kPng:
        return "is no PNG picture";
    case OutputKind::kMp4:
        return "is no MP4 file";
    case OutputKind::kWav:
        return "is no WAV file";
    case OutputKind::kRemap:
        return "holds no remap records";
    case OutputKind::kUnmarked:
        break;
    }
    return "is not empty";
}

}  // namespace

void removeFileLeftovers(const std::string& folder, const std::string& name, const std::string& target,
                         const std::string& shown) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    struct stat output {};
    const bool outputThere = ::lstat(target.c_str(), &output) == 0;
    const OutputKind kind = outputKindOf(target);
    const NameCase nameCase = folderFoldsCase(dirFd, folder) ? NameCase::kFolded : NameCase::kAsSpelt;
    eachEntry(folder, [&](const std::string& entry) {
        LeftoverFacts facts;
        const int fd = gather(dirFd, entry, leftoverName(entry, name, false, nameCase), kind,
                              outputThere ? &output : nullptr, &facts);
        const LeftoverVerdict verdict = leftoverVerdict(facts);
        if (verdict == LeftoverVerdict::kRemove) ::unlinkat(dirFd, entry.c_str(), 0);
        if (verdict == LeftoverVerdict::kKeepAndSay) sayKept(shown, entry, notOfKind(kind));
        if (fd >= 0) ::close(fd);
    });
    ::close(dirFd);
}

void removeFolderLeftovers(const std::string& folder, const std::string& shown) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    eachEntry(folder, [&](const std::string& entry) {
        LeftoverFacts facts;
        const int fd = gather(dirFd, entry, leftoverName(entry, ""), OutputKind::kPng, nullptr, &facts);
        // What it holds is read only once it is known to be abandoned (its lock taken) and this
        // user's: nothing of a live run's or another user's is looked into.
        if (fd >= 0 && facts.rightType && facts.lockable && facts.ownUser && !facts.isInput)
            facts.holdsOurs = onlyFrames(fd);
        const LeftoverVerdict verdict = leftoverVerdict(facts);
        if (verdict == LeftoverVerdict::kKeepAndSay) sayKept(shown, entry, "holds other files");
        if (verdict == LeftoverVerdict::kRemove) {
            // Inside a temporary folder whose lock is held: its staged files and the second names
            // of the folder's files it kept, as the rule allows each.
            for (const std::string& inner : folderEntries(fd)) {
                const LeftoverName name = leftoverName(inner, "", true);
                // The file a frame's name leads to, a link followed: a frame that is a link was
                // replaced in the folder the link leads into, and its second name is of that file.
                struct stat frame {};
                const bool frameThere = name.kind != LeftoverKind::kStagedFile && !name.frame.empty() &&
                                        ::fstatat(dirFd, name.frame.c_str(), &frame, 0) == 0;
                LeftoverFacts innerFacts;
                const int innerFd =
                    gather(fd, inner, name, OutputKind::kPng, frameThere ? &frame : nullptr, &innerFacts);
                // The folder's lock stands for its files': a writer locks the folder, not each file.
                innerFacts.lockable = innerFd >= 0;
                if (leftoverVerdict(innerFacts) == LeftoverVerdict::kRemove) ::unlinkat(fd, inner.c_str(), 0);
                if (innerFd >= 0) ::close(innerFd);
            }
            ::unlinkat(dirFd, entry.c_str(), AT_REMOVEDIR);  // only when empty
        }
        if (fd >= 0) ::close(fd);
    });
    ::close(dirFd);
}

}  // namespace parts
}  // namespace hostio
