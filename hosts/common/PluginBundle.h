// The plug-in binary a host program loads: a bundle folder's Contents/MacOS/<name>, or a binary
// named directly.
#pragma once

#include <sys/auxv.h>

#include <filesystem>
#include <string>

namespace hostio {

struct PluginPath {
    std::string binary;     // the file to load; "" when the path names none
    bool inFolder = false;  // found in a bundle folder
    std::string notBundle;  // why the path names no plug-in binary, when it does not
};

// The binary that `path` names for the plug-in `name`. A bare file name is spelt with its folder
// ("./name"), so that the loader does not look for it on the library path instead.
inline PluginPath findPlugin(const std::string& path, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    PluginPath p;
    p.inFolder = fs::is_directory(path, ec);
    if (p.inFolder) {
        const std::string binary = (fs::path(path) / "Contents/MacOS" / name).string();
        if (fs::is_regular_file(binary, ec))
            p.binary = binary;
        else
            p.notBundle = "it holds no Contents/MacOS/" + name;
    } else if (!fs::exists(path, ec)) {
        p.notBundle = "no such file or folder";
    } else {
        p.binary = path.find('/') == std::string::npos ? "./" + path : path;
    }
    return p;
}

// The folder of the running program, beside which its plug-ins' bundles lie: by /proc/self/exe,
// or, where there is no /proc (a minimal container), by the path the program was started by (the
// one the system was given to run it: a full path when the shell found it on PATH, else a path
// from the folder it started in, which the programs never leave before they ask). Empty when
// neither tells.
inline std::string programFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) {
        const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        if (!started || !*started) return {};
        program = fs::canonical(started, ec);
        if (ec) return {};
    }
    return program.parent_path().string();
}

}  // namespace hostio
