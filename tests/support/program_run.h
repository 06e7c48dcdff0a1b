// Running the project's programs from their tests, as a user runs them from a shell: the command
// line goes through /bin/sh, standard output and error land in files of the test's scratch folder,
// HOME points at that folder (the importer and the effect write their logs under HOME), and
// `timeout` ends a run that hangs. The tests then read the exit status and both streams.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace programrun {

struct ProgramRun {
    int status = -1;  // exit status, or -1 when the run did not end by itself
    std::string out, err;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int lineCount(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Runs `program args` (args as on a shell's command line) with its streams and HOME in `dir`.
inline ProgramRun run(const std::filesystem::path& dir, const std::string& program, const std::string& args,
                      int timeoutSeconds = 300) {
    const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    const std::string cmd = "HOME='" + dir.string() + "' timeout " + std::to_string(timeoutSeconds) + " " + program +
                            " " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(cmd.c_str());
    ProgramRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

// Standard output of a shell command (ffprobe and the like).
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

}  // namespace programrun
