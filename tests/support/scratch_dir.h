// Scratch folders of the tests. Each is made by mkdtemp in the system's temporary folder ($TMPDIR,
// else /tmp) under a name that starts with what it is for, so no two tests, processes or runs of
// the suite at once ever share one; each goes with all it holds when its owner is done with it: a
// ScratchDir at the end of its scope (after a failed assertion too), a folder made by makeDir when
// the test that made it removes it (a fixture's TearDown or TearDownTestSuite).
//
// Only the process that made a ScratchDir removes it: the child of a death test of the "fast" style
// is a copy of the test process, and one that ends by exit() runs the static destructors.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace scratch {

// A new, empty folder whose name starts with `what`.
inline std::filesystem::path makeDir(const std::string& what) {
    std::string pattern = (std::filesystem::temp_directory_path() / (what + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

class ScratchDir {
public:
    explicit ScratchDir(const std::string& what) : path_(makeDir(what)) {}
    ~ScratchDir() {
        if (::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
};

// A death test of the "threadsafe" style runs its test again from the start in a new process, which
// makes scratch folders of its own there and dies before it can remove them. While one of these
// lives, TMPDIR names `dir`: such a child's folders land inside it and go with it.
class TmpdirInside {
public:
    explicit TmpdirInside(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirInside() {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TmpdirInside(const TmpdirInside&) = delete;
    TmpdirInside& operator=(const TmpdirInside&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace scratch
