// What a killed run left beside an output, and the rule by which a later run removes it (see
// Leftovers.h): the names are read with the output's commit lock held (by the caller: the lock of
// the file's name, or the whole folder's for a folder of outputs), so that no commit of
// another run is between its steps meanwhile (a second name it keeps exists only inside them);
// each candidate is opened without following a link, its facts gathered through that descriptor
// (the file cannot be swapped between the look and the removal without the check seeing another
// file), and it is removed while its lock is held.
#include "Leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "OutputParts.h"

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

}  // namespace

LeftoverKind leftoverKind(const std::string& entry, const std::string& name, bool inFolder) {
    if (entry.empty() || entry == "." || entry == "..") return LeftoverKind::kOther;
    if (inFolder) return entry[0] == '.' ? LeftoverKind::kKeptOldFrame : LeftoverKind::kStagedFile;
    if (name.empty()) {
        const std::string prefix = parts::kPartial;
        return entry.compare(0, prefix.size(), prefix) == 0 && temporaryShape(entry.substr(prefix.size()), "")
                   ? LeftoverKind::kTemporaryFolder
                   : LeftoverKind::kOther;
    }
    const std::string prefix = "." + name + parts::kPartial;
    if (entry.compare(0, prefix.size(), prefix) != 0) return LeftoverKind::kOther;
    const std::string rest = entry.substr(prefix.size());
    if (temporaryShape(rest, "")) return LeftoverKind::kNewFile;
    if (temporaryShape(rest, parts::kOld)) return LeftoverKind::kKeptOldFile;
    return LeftoverKind::kOther;
}

LeftoverVerdict leftoverVerdict(const LeftoverFacts& f) {
    if (f.kind == LeftoverKind::kOther || f.isInput || !f.rightType || !f.lockable) return LeftoverVerdict::kKeep;
    switch (f.kind) {
    case LeftoverKind::kNewFile:
    case LeftoverKind::kStagedFile:
        return f.ownUser && f.singleName ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeep;
    case LeftoverKind::kTemporaryFolder:
        return f.ownUser ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeep;
    case LeftoverKind::kKeptOldFile:
    case LeftoverKind::kKeptOldFrame:
        return f.secondNameOfOutput ? LeftoverVerdict::kRemove : LeftoverVerdict::kKeep;
    case LeftoverKind::kOther:
        break;
    }
    return LeftoverVerdict::kKeep;
}

namespace parts {
namespace {

// Opens `entry` in the folder open on `dirFd` as the kind says, without following a link and
// without blocking on a pipe, and gathers its facts; the descriptor (-1 when it could not be
// opened) holds the lock when the facts say lockable. `output` is the file the output's name
// holds (for a second name).
int gather(int dirFd, const std::string& entry, LeftoverKind kind, const FileId& output, LeftoverFacts* facts) {
    facts->kind = kind;
    if (kind == LeftoverKind::kOther) return -1;
    const bool folder = kind == LeftoverKind::kTemporaryFolder;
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
    facts->secondNameOfOutput = idOf(st) == output;
    facts->lockable = tryLockAbandoned(fd);
    return fd;
}

template <class Visit>
void eachEntry(const std::string& folder, Visit visit) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        visit(it->path().filename().string());
}

}  // namespace

void removeFileLeftovers(const std::string& folder, const std::string& name, const std::string& target) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    const FileId output = idAt(target);
    eachEntry(folder, [&](const std::string& entry) {
        LeftoverFacts facts;
        const int fd = gather(dirFd, entry, leftoverKind(entry, name), output, &facts);
        if (leftoverVerdict(facts) == LeftoverVerdict::kRemove) ::unlinkat(dirFd, entry.c_str(), 0);
        if (fd >= 0) ::close(fd);
    });
    ::close(dirFd);
}

void removeFolderLeftovers(const std::string& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    eachEntry(folder, [&](const std::string& entry) {
        LeftoverFacts facts;
        const int fd = gather(dirFd, entry, leftoverKind(entry, ""), FileId{}, &facts);
        if (leftoverVerdict(facts) == LeftoverVerdict::kRemove) {
            // Inside a temporary folder whose lock is held: its staged files and the second names
            // of the folder's files it kept, as the rule allows each.
            eachEntry(inFolder(folder, entry), [&](const std::string& inner) {
                const LeftoverKind kind = leftoverKind(inner, "", true);
                const FileId output =
                    kind == LeftoverKind::kKeptOldFrame ? idAt(inFolder(folder, inner.substr(1))) : FileId{};
                LeftoverFacts innerFacts;
                const int innerFd = gather(fd, inner, kind, output, &innerFacts);
                // The folder's lock stands for its files': a writer locks the folder, not each file.
                innerFacts.lockable = innerFd >= 0;
                if (leftoverVerdict(innerFacts) == LeftoverVerdict::kRemove) ::unlinkat(fd, inner.c_str(), 0);
                if (innerFd >= 0) ::close(innerFd);
            });
            ::unlinkat(dirFd, entry.c_str(), AT_REMOVEDIR);  // only when empty
        }
        if (fd >= 0) ::close(fd);
    });
    ::close(dirFd);
}

}  // namespace parts
}  // namespace hostio
