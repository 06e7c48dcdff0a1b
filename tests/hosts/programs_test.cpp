// The four programs (panorama-import, reframe, make-clip, make-remap) as a user meets them: an
// output that is the input is refused by every spelling before anything is written; a failed or
// interrupted run leaves an existing target as it was and no temporary behind; --help goes to
// standard output with status 0; a usage error is one line; an error says what happened (a
// recording cut short, where); the import says in one line how it treats a recording that is not
// what it expects; standard output and standard error hold only what the help promises. Inputs are tiny synthetic
// recordings, and copies of them cut short at places found from their own boxes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClipWriter.h"

namespace fs = std::filesystem;

#include "address_checker.h"
#include "program_run.h"
#include "scratch_dir.h"

namespace {

const std::string kBin = PANO_BUILD_DIR "/bin/";

// In a child: runs one of the programs with `args` in place of the child; a hang ends as SIGALRM.
[[noreturn]] void execProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{kBin + program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::alarm(180);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

struct ProgramRun {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

using programrun::readFile;

class Programs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = scratch::makeDir("hosts_programs");
        makeclip::ClipOptions o;
        o.lensWidth = 64;
        o.frameCount = 6;
        o.threads = 2;
        ASSERT_TRUE(makeclip::writeClip((dir_ / "clip.mp4").string(), o));
        // The same with both lenses in one stream, for the runs of reframe whose every line is
        // checked: it reads one video stream, and names any other in a warning.
        o.layout = makeclip::VideoLayout::OneStream;
        ASSERT_TRUE(makeclip::writeClip((dir_ / "one.mp4").string(), o));
        o.layout = makeclip::VideoLayout::TwoStreams;
        // Long enough to be caught while it is written.
        o.lensWidth = 256;
        o.frameCount = 120;
        ASSERT_TRUE(makeclip::writeClip((dir_ / "long.mp4").string(), o));
        // A single-stream recording without a product tag: no camera the importer knows.
        o.lensWidth = 64;
        o.frameCount = 3;
        o.layout = makeclip::VideoLayout::OneStream;
        o.productTag.reset();
        ASSERT_TRUE(makeclip::writeClip((dir_ / "plain.mp4").string(), o));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Runs a program with a bounded time; HOME is the test folder (the importer logs there).
    // A last argument ">>FILE" is no argument: standard output is FILE, opened to append to.
    static ProgramRun run(const std::string& program, std::vector<std::string> args, int killAfterTempSignal = 0,
                          const fs::path& watchDir = {}, const std::string& watchPrefix = ".") {
        fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        const bool append = !args.empty() && args.back().rfind(">>", 0) == 0;
        if (append) {
            out = dir_ / args.back().substr(2);
            args.pop_back();
        }
        std::remove(err.c_str());
        // Standard error a pipe whose reader has gone: each write to it fails (or raises SIGPIPE).
        int gone[2] = {-1, -1};
        if (closedErr_) {
            EXPECT_EQ(::pipe(gone), 0);
            ::close(gone[0]);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
            const int e = closedErr_ ? gone[1] : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGQUIT, SIG_DFL);
            std::signal(SIGPIPE, SIG_DFL);
            const rlimit noCore{0, 0};  // SIGQUIT ends a program with no core file
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::setenv("HOME", dir_.c_str(), 1);
            ::chdir(dir_.c_str());
            // A current folder deeper than a path can name: entered one folder at a time.
            for (const std::string& folder : deeper_) ::chdir(folder.c_str());
            if (stackLimit_ > 0) {
                const rlimit limit{stackLimit_, stackLimit_};  // as `ulimit -s` sets it
                ::setrlimit(RLIMIT_STACK, &limit);
            }
            // A minimal container: /proc hidden in a mount namespace of the program's own.
            if (noProc_ &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
                ::_exit(77);
            if (descriptorLimit_ > 0) {
                // As `ulimit -n` sets it, for a program given its three streams alone (as a shell
                // gives them), not what the test's own runner left open.
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
                const rlimit limit{descriptorLimit_, descriptorLimit_};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (fileLimit_ > 0) {
                // A disk that fills after so many bytes of any one file: a write past them raises
                // SIGXFSZ, which the programs ignore, and then fails with the system's reason.
                const rlimit limit{fileLimit_, fileLimit_};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            execProgram(program, args);
        }
        if (killAfterTempSignal) {
            // Waits until the program has begun its output (a temporary file or folder in the
            // folder, its name starting with `watchPrefix`), then interrupts it.
            const auto start = std::chrono::steady_clock::now();
            bool seen = false;
            while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
                for (const auto& e : fs::directory_iterator(watchDir))
                    if (e.path().filename().string().rfind(watchPrefix, 0) == 0) seen = true;
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(seen) << program << ": no temporary appeared";
            ::kill(pid, killAfterTempSignal);
        }
        if (closedErr_) ::close(gone[1]);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ProgramRun r;
        if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
        if (WIFSIGNALED(raw)) r.signal = WTERMSIG(raw);
        r.out = append ? std::string() : readFile(out);
        r.err = readFile(err);
        return r;
    }

    // Entries of the test folder whose name starts with a dot: left-over temporaries.
    static std::vector<std::string> temporaries(const fs::path& d) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().filename().string()[0] == '.') found.push_back(e.path().filename().string());
        return found;
    }

    static fs::path dir_;
    static rlim_t fileLimit_;                 // bytes a program may write into one file (0: no limit)
    static rlim_t stackLimit_;                // bytes of the stack limit (0: as the test has it)
    static rlim_t descriptorLimit_;           // descriptors a program may have open (0: as the test has it)
    static bool closedErr_;                   // standard error a pipe with no reader
    static std::vector<std::string> deeper_;  // folders below dir_ the program runs in, in turn
    static bool noProc_;                      // run with no /proc (needs root)
};
fs::path Programs::dir_;
rlim_t Programs::fileLimit_ = 0;
rlim_t Programs::stackLimit_ = 0;
rlim_t Programs::descriptorLimit_ = 0;
bool Programs::closedErr_ = false;
bool Programs::noProc_ = false;
std::vector<std::string> Programs::deeper_;

TEST_F(Programs, AnOutputThatIsTheInputIsRefusedByEverySpelling) {
    // Each program reads an input and writes an output of the same kind; the output names the
    // input by its own path, through a symbolic link, by another spelling, through a hard link.
    fs::copy_file(dir_ / "clip.mp4", dir_ / "in.mp4");
    fs::create_symlink("in.mp4", dir_ / "link.mp4");
    fs::create_symlink("/dev/stdout", dir_ / "stdout.wav");
    fs::create_symlink("/dev/stdout", dir_ / "stdout.mp4");
    fs::create_directories(dir_ / "sub");
    fs::create_hard_link(dir_ / "in.mp4", dir_ / "hard.mp4");
    // The recording among the frames a PNG export writes: under a frame's name, and by a second
    // name in the folder (a hard link), the folder reached through a link.
    fs::create_directories(dir_ / "shots");
    fs::create_hard_link(dir_ / "in.mp4", dir_ / "shots/frame_000000.png");
    fs::create_hard_link(dir_ / "in.mp4", dir_ / "shots/frame_000004.png");
    fs::create_directory_symlink("shots", dir_ / "shots.link");
    {
        std::ofstream samples(dir_ / "samples.mp4", std::ios::binary);
        samples.write("\0\0\0\2ab", 6);  // one sample of two bytes
    }
    const std::string original = readFile(dir_ / "in.mp4"), originalSamples = readFile(dir_ / "samples.mp4");
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"in.mp4", "-o", "in.mp4"}},
        {"panorama-import", {"in.mp4", "-o", "link.mp4"}},
        {"panorama-import", {"link.mp4", "-o", "./in.mp4"}},
        {"panorama-import", {"in.mp4", "-o", "sub/../in.mp4"}},
        {"panorama-import", {"in.mp4", "-o", (dir_ / "hard.mp4").string()}},
        {"panorama-import", {"shots/frame_000000.png", "--png", "shots", "--frames", "2"}},
        {"panorama-import", {"in.mp4", "--png", "shots.link/"}},
        {"panorama-import", {"link.mp4", "--png", "./sub/../shots", "--frames", "5", "-o", "sub/x.mp4"}},
        {"reframe", {"in.mp4", "-o", "in.mp4"}},
        {"reframe", {"in.mp4", "-o", "./link.mp4"}},
        // Through standard output, which is the input (opened to append to, so not emptied).
        {"panorama-import", {"in.mp4", "--audio", "stdout.wav", ">>in.mp4"}},
        {"reframe", {"in.mp4", "-o", "stdout.mp4", ">>in.mp4"}},
        {"make-clip", {"samples.mp4", "--meta-track", "zvqa:samples.mp4"}},
        {"make-clip", {"./sub/../samples.mp4", "--meta-track", "zvqa:samples.mp4"}},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ProgramRun r = run(c.program, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(dir_ / "in.mp4"), original);
        EXPECT_EQ(readFile(dir_ / "samples.mp4"), originalSamples);
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.mp4"));
        EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
        for (const char* frame : {"shots/frame_000000.png", "shots/frame_000004.png"})
            EXPECT_TRUE(fs::equivalent(dir_ / frame, dir_ / "in.mp4")) << frame;
        EXPECT_EQ(temporaries(dir_ / "shots"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir_ / "sub/x.mp4"));
    }
    // A frame beyond those the export writes is not one of its outputs.
    fs::remove(dir_ / "shots/frame_000000.png");
    const ProgramRun r = run("panorama-import", {"in.mp4", "--png", "shots", "--frames", "4", "-o", "sub/x.mp4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::equivalent(dir_ / "shots/frame_000004.png", dir_ / "in.mp4"));
    EXPECT_EQ(readFile(dir_ / "in.mp4"), original);
    EXPECT_EQ(readFile(dir_ / "shots/frame_000003.png").substr(1, 3), "PNG");
}

TEST_F(Programs, AFolderAsTargetIsRefusedAndKept) {
    fs::create_directories(dir_ / "folder.mp4");
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"panorama-import", {"clip.mp4", "-o", "folder.mp4"}},
             {"reframe", {"clip.mp4", "-o", "folder.mp4"}},
             {"make-clip", {"folder.mp4", "--size", "64"}}}) {
        SCOPED_TRACE(program);
        const ProgramRun r = run(program, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_directory(dir_ / "folder.mp4"));
    }
}

TEST_F(Programs, AnInterruptedRunLeavesTheTargetAsItWas) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int signal;
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"long.mp4", "-o", "run/keep.mp4"}, SIGINT},
        {"panorama-import", {"long.mp4", "-o", "run/keep.mp4"}, SIGTERM},
        {"panorama-import", {"long.mp4", "--png", "run"}, SIGINT},
        {"panorama-import", {"long.mp4", "--png", "run/new/frames", "-o", "run/keep.mp4"}, SIGQUIT},
        {"reframe", {"long.mp4", "-o", "run/keep.mp4"}, SIGINT},
        {"reframe", {"long.mp4", "-o", "run/keep.mp4"}, SIGQUIT},
        {"make-clip", {"run/keep.mp4", "--size", "256", "--frames", "2000", "--threads", "1"}, SIGINT},
        {"make-clip", {"run/keep.mp4", "--size", "256", "--frames", "2000", "--threads", "1"}, SIGQUIT},
        // The other signals that end a program unless it handles them: sent by a user or a script
        // (kill -USR1), by a timer, or by a limit (SIGXCPU at `ulimit -t`).
        {"panorama-import", {"long.mp4", "--png", "run/new/frames", "-o", "run/keep.mp4"}, SIGUSR1},
        {"reframe", {"long.mp4", "-o", "run/keep.mp4"}, SIGUSR2},
        {"make-clip", {"run/keep.mp4", "--size", "256", "--frames", "2000", "--threads", "1"}, SIGALRM},
        {"panorama-import", {"long.mp4", "-o", "run/keep.mp4"}, SIGVTALRM},
        {"reframe", {"long.mp4", "-o", "run/keep.mp4"}, SIGPROF},
        {"panorama-import", {"long.mp4", "--png", "run/new/frames", "-o", "run/keep.mp4"}, SIGXCPU},
        {"make-clip", {"run/keep.mp4", "--size", "256", "--frames", "2000", "--threads", "1"}, SIGIO},
        {"reframe", {"long.mp4", "-o", "run/keep.mp4"}, SIGPWR},
        {"panorama-import", {"long.mp4", "-o", "run/keep.mp4"}, SIGRTMIN + 3},
        // A fault's signal sent by another process (kill -ABRT, a service manager's watchdog).
        {"panorama-import", {"long.mp4", "--png", "run/new/frames", "-o", "run/keep.mp4"}, SIGABRT},
        {"reframe", {"long.mp4", "-o", "run/keep.mp4"}, SIGSEGV},
        {"make-clip", {"run/keep.mp4", "--size", "256", "--frames", "2000", "--threads", "1"}, SIGBUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + std::to_string(c.signal));
        // The address checker takes SIGSEGV and SIGBUS for its own reports, from wherever they come.
        if (addresschecker::kOn && (c.signal == SIGSEGV || c.signal == SIGBUS)) continue;
        fs::remove_all(dir_ / "run");
        fs::create_directories(dir_ / "run");
        std::ofstream(dir_ / "run/keep.mp4") << "the user's file";
        const ProgramRun r = run(c.program, c.args, c.signal, dir_ / "run");
        EXPECT_EQ(r.signal, c.signal) << "status " << r.status << ": " << r.err;
        EXPECT_EQ(readFile(dir_ / "run/keep.mp4"), "the user's file");
        std::vector<std::string> left;  // no temporary, nor a frame
        for (const auto& e : fs::directory_iterator(dir_ / "run")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"keep.mp4"});
    }
}

// A device takes any program's output, through a link too: the programs that finish their file by
// going back in it write into /dev/null all the same (make-clip, which reads its file back, makes
// it in a scratch file of TMPDIR first, and leaves none there), and a full one is named as such.
TEST_F(Programs, ADeviceTakesEveryProgramsOutput) {
    fs::create_directories(dir_ / "dev");
    fs::create_directories(dir_ / "scratch");
    for (const char* name : {"dev/null.mp4", "dev/null.png"}) fs::create_symlink("/dev/null", dir_ / name);
    fs::create_symlink("/dev/full", dir_ / "dev/full.mp4");
    ::setenv("TMPDIR", (dir_ / "scratch").c_str(), 1);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"clip.mp4", "-o", "dev/null.mp4"}, 0, ""},
        {"reframe", {"one.mp4", "-o", "dev/null.mp4"}, 0, ""},
        {"reframe", {"one.mp4", "-o", "dev/null.png"}, 0, ""},
        {"make-clip", {"dev/null.mp4", "--size", "64", "--frames", "3"}, 0, ""},
        {"make-clip", {"/dev/null", "--size", "64", "--frames", "3"}, 0, ""},
        {"make-clip",
         {"dev/full.mp4", "--size", "64", "--frames", "3"},
         1,
         "make-clip: cannot write dev/full.mp4: No space left on device\n"},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ProgramRun r = run(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::is_empty(dir_ / "scratch"));
        EXPECT_TRUE(fs::is_symlink(dir_ / "dev/null.mp4"));
    }
    ::unsetenv("TMPDIR");
}

// What stands at the scratch file's usual name in a shared temporary folder (a folder, another
// user's file, a link into another folder) neither refuses make-clip's run into a device nor takes
// its scratch file elsewhere; none is left, and what stood there stays.
TEST_F(Programs, MakeClipsScratchFileGoesAroundWhatStandsInTheTemporaryFolder) {
    const fs::path scratch = dir_ / "scratch-shared";
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::remove_all(scratch);
    fs::remove_all(elsewhere);
    fs::create_directories(scratch / "make-clip.mp4");
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere / "x.mp4", scratch / "make-clip.1.mp4");
    std::ofstream(scratch / "make-clip.2.mp4") << "another user's";
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::permissions(scratch, fs::perms::all | fs::perms::sticky_bit);
        ASSERT_EQ(::chown((scratch / "make-clip.2.mp4").c_str(), 65534, 65534), 0);
    }
    ::setenv("TMPDIR", scratch.c_str(), 1);
    const ProgramRun r = run("make-clip", {"/dev/null", "--size", "64", "--frames", "3"});
    ::unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(scratch)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"make-clip.1.mp4", "make-clip.2.mp4", "make-clip.mp4"}));
    EXPECT_TRUE(fs::is_empty(scratch / "make-clip.mp4"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(readFile(scratch / "make-clip.2.mp4"), "another user's");
    fs::remove_all(scratch);
    fs::remove_all(elsewhere);
}

// Every file and folder under `d` by relative path, with what it holds: a small file's bytes, a
// large one's size, "<folder>" for a folder, where it leads for a link.
std::map<std::string, std::string> treeState(const fs::path& d) {
    std::map<std::string, std::string> state;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
        const std::string name = e.path().lexically_relative(d).string();
        if (e.is_symlink()) {
            state[name] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            state[name] = "<folder>";
        } else {
            const std::string held = readFile(e.path());
            state[name] = held.size() < 64 ? held : "<" + std::to_string(held.size()) + " bytes>";
        }
    }
    return state;
}

// A run with several outputs is one whole: two outputs at one path (by any spelling, a link, a
// link into the PNG folder's frames) are a usage error naming both options, before any work; a
// run that fails after the WAV is written (the video's device is full) or is interrupted while
// the video is written leaves every target as it was, byte for byte, and no temporary; a run that
// succeeds replaces all of them.
TEST_F(Programs, ARunsOutputsAreOneWhole) {
    const fs::path w = dir_ / "whole";
    auto lay = [&] {
        fs::remove_all(w);
        fs::create_directories(w / "a");
        fs::create_directories(w / "frames");
        std::ofstream(w / "p.mp4") << "OLD video";
        std::ofstream(w / "a.wav") << "OLD audio";
        std::ofstream(w / "frames/frame_000001.png") << "OLD frame";
        std::ofstream(w / "frames/notes.txt") << "notes";
        fs::create_symlink("p.mp4", w / "link.wav");
        fs::create_symlink("frames/frame_000001.png", w / "frame.wav");
    };
    struct Case {
        std::string input;
        std::vector<std::string> args;
        int status;        // or the signal that interrupts the run, as its negative
        std::string said;  // on standard error
    };
    const std::vector<Case> cases = {
        {"clip.mp4",
         {"-o", "whole/same.mp4", "--png", "whole/same.mp4"},
         2,
         "panorama-import: -o whole/same.mp4 and --png whole/same.mp4 are one path: give each output a path of its own "
         "(see --help)\n"},
        {"clip.mp4",
         {"--audio", "whole/x.wav", "--png", "whole/x.wav"},
         2,
         "--audio whole/x.wav and --png whole/x.wav"},
        {"clip.mp4",
         {"-o", "./whole/a/../same.mp4", "--png", "whole/same.mp4"},
         2,
         "-o ./whole/a/../same.mp4 and --png whole/same.mp4"},
        {"clip.mp4",
         {"-o", "whole/p.mp4", "--audio", "whole/link.wav"},
         2,
         "-o whole/p.mp4 and --audio whole/link.wav"},
        {"clip.mp4",
         {"--png", "whole/frames", "--audio", "whole/frame.wav"},
         2,
         "--audio whole/frame.wav is frame_000001.png of --png whole/frames"},
        {"clip.mp4", {"--audio", "whole/a.wav", "-o", "/dev/full"}, 1, "No space left on device"},
        {"clip.mp4",
         {"--audio", "whole/a.wav", "--png", "whole/frames", "-o", "/dev/full"},
         1,
         "No space left on device"},
        {"long.mp4", {"-o", "whole/p.mp4", "--audio", "whole/a.wav"}, -SIGINT, ""},
        {"long.mp4", {"-o", "whole/p.mp4", "--audio", "whole/a.wav", "--png", "whole/frames"}, -SIGTERM, ""},
    };
    for (const Case& c : cases) {
        std::string line = c.input;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        lay();
        const auto before = treeState(w);
        std::vector<std::string> args{c.input};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Interrupted once the video's temporary is there: the WAV is complete by then.
        const ProgramRun r =
            c.status < 0 ? run("panorama-import", args, -c.status, w, ".p.mp4.") : run("panorama-import", args);
        if (c.status < 0) {
            EXPECT_EQ(r.signal, -c.status) << "status " << r.status << ": " << r.err;
        } else {
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        }
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(treeState(w), before);
    }
    // The same outputs, whole: each replaced.
    lay();
    const ProgramRun r =
        run("panorama-import", {"clip.mp4", "-o", "whole/p.mp4", "--audio", "whole/a.wav", "--png", "whole/frames"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(w / "p.mp4").substr(4, 4), "ftyp");
    EXPECT_EQ(readFile(w / "a.wav").substr(0, 4), "RIFF");
    EXPECT_EQ(readFile(w / "frames/frame_000001.png").substr(0, 4), "\x89PNG");
    EXPECT_EQ(treeState(w).size(), 13u);  // the 8 entries laid, and frames 0 and 2 to 5; no temporary
}

// make-remap's five files are one whole, as the import's outputs: two of them at one path (a
// link from a mask's name to a remap file, a hard link between the remap files) are a usage error
// before any work; a run that fails at the masks (a disk full after 4 KB of a file, past the small
// remap files) or is interrupted while the remap files are written leaves every file as it was,
// and no temporary; a run that succeeds replaces all five.
TEST_F(Programs, MakeRemapsFilesAreOneWhole) {
    const fs::path rm = dir_ / "rm";
    const std::vector<std::string> names = {"remap_0.bin", "remap_1.bin", "mask_00.png",
                                            "mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png",
                                            "mask-15-CAM_20250412142457_0016_D.QZV.mp4.00.png"};
    struct Case {
        const char* what;
        const char* linkFrom;  // a name made a link to remap_0.bin ("" for none)
        bool hardLink;
        rlim_t fileLimit;
        std::vector<std::string> sizes;
        int status;  // or the signal that interrupts the run, as its negative
        std::string said;
    };
    const Case cases[] = {
        {"a mask linked to a remap file",
         "mask_00.png",
         false,
         0,
         {"16", "8", "64"},
         2,
         "make-remap: rm/remap_0.bin and rm/mask_00.png are one file: each output needs a file of its own (see "
         "--help)\n"},
        {"two remap files hard linked",
         "remap_1.bin",
         true,
         0,
         {"16", "8", "64"},
         2,
         "rm/remap_0.bin and rm/remap_1.bin are one file"},
        {"a disk full at the masks", "", false, 4096, {"16", "8", "64"}, 1, "File too large"},
        // The reason is the failing write's or close's own (here at the close, where the buffered
        // bytes reach the disk), not what errno held before it.
        {"a disk full at a remap file",
         "",
         false,
         128,
         {"16", "8", "64"},
         1,
         "make-remap: cannot write rm/remap_0.bin: File too large: the file size is limited to 128 bytes (ulimit "
         "-f)\n"},
        {"interrupted", "", false, 0, {"2048", "1024"}, -SIGINT, ""},
    };
    const Case& complete = cases[2];
    auto lay = [&](const Case& c) {
        fs::remove_all(rm);
        fs::create_directories(rm);
        for (const std::string& name : names)
            if (name != c.linkFrom) std::ofstream(rm / name) << "OLD " << name;
        if (c.linkFrom[0] != '\0') {
            if (c.hardLink)
                fs::create_hard_link(rm / "remap_0.bin", rm / c.linkFrom);
            else
                fs::create_symlink("remap_0.bin", rm / c.linkFrom);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay(c);
        const auto before = treeState(rm);
        std::vector<std::string> args{"rm"};
        args.insert(args.end(), c.sizes.begin(), c.sizes.end());
        fileLimit_ = c.fileLimit;
        // Interrupted once the second remap file's temporary is there.
        const ProgramRun r =
            c.status < 0 ? run("make-remap", args, -c.status, rm, ".remap_1.bin.") : run("make-remap", args);
        fileLimit_ = 0;
        if (c.status < 0) {
            EXPECT_EQ(r.signal, -c.status) << "status " << r.status << ": " << r.err;
        } else {
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        }
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(treeState(rm), before);
    }
    lay(complete);
    const ProgramRun r = run("make-remap", {"rm", "16", "8", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(rm / "remap_0.bin"), 16u * 8u * 8u);
    EXPECT_EQ(fs::file_size(rm / "remap_1.bin"), 16u * 8u * 8u);
    for (size_t k = 2; k < names.size(); ++k) EXPECT_EQ(readFile(rm / names[k]).substr(0, 4), "\x89PNG") << names[k];
    EXPECT_EQ(treeState(rm).size(), names.size());  // no temporary
    fs::remove_all(rm);                             // the other tests of the suite take "rm" for a folder no run makes
}

TEST_F(Programs, AFailedImportKeepsTheTargetAndSaysWhereTheRecordingEnds) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg program";
    // The movie box first (as FFmpeg lays out a "fast start" file), then the media cut off: the
    // importer opens it, and the export fails before writing anything, saying how far it goes.
    const std::string cmd =
        "cd " + dir_.string() + " && ffmpeg -v error -y -i long.mp4 -map 0 -c copy -movflags faststart front.mp4";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string whole = readFile(dir_ / "front.mp4");
    std::ofstream(dir_ / "cut.mp4", std::ios::binary) << whole.substr(0, whole.size() / 2);
    // The PNG folder holds an old frame and a file of the user's; a second run's folder does not
    // exist yet, two levels deep.
    fs::create_directories(dir_ / "fail/frames");
    std::ofstream(dir_ / "fail/keep.mp4") << "the user's file";
    std::ofstream(dir_ / "fail/frames/notes.txt") << "not a frame";
    std::ofstream(dir_ / "fail/frames/frame_000000.png") << "an old frame";
    auto left = [] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "fail/frames"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    ProgramRun r = run("panorama-import", {"cut.mp4", "-o", "fail/keep.mp4", "--png", "fail/frames"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
    EXPECT_EQ(readFile(dir_ / "fail/keep.mp4"), "the user's file");
    EXPECT_EQ(temporaries(dir_ / "fail"), std::vector<std::string>{});
    EXPECT_EQ(left(), (std::vector<std::string>{"frame_000000.png", "notes.txt"}));
    EXPECT_EQ(readFile(dir_ / "fail/frames/frame_000000.png"), "an old frame");
    EXPECT_EQ(readFile(dir_ / "fail/frames/notes.txt"), "not a frame");
    EXPECT_EQ(run("panorama-import", {"cut.mp4", "--png", "fail/new/frames"}).status, 1);
    EXPECT_FALSE(fs::exists(dir_ / "fail/new"));
    // "... cut short: video frames from K on are missing (the file holds K of 120) ...", K short
    // of 120; the K frames it holds are exported.
    const std::string said = "cut short: video frames from ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const int k = std::atoi(r.err.c_str() + at + said.size());
    EXPECT_GT(k, 0);
    EXPECT_LT(k, 120);
    EXPECT_NE(r.err.find("(the file holds " + std::to_string(k) + " of 120)"), std::string::npos) << r.err;
    r = run("panorama-import", {"cut.mp4", "--png", "fail/frames", "--frames", std::to_string(k)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = left();
    EXPECT_EQ(names.size(), static_cast<size_t>(k) + 1) << "the frames and notes.txt";
    EXPECT_NE(readFile(dir_ / "fail/frames/frame_000000.png"), "an old frame");
}

// A complete PNG export replaces the frames of its names and leaves the rest of the folder; a
// folder at a frame's name is refused before any frame is written.
TEST_F(Programs, APngExportReplacesItsFramesWhenComplete) {
    fs::create_directories(dir_ / "png/frames/frame_000002.png");
    std::ofstream(dir_ / "png/frames/frame_000000.png") << "an old frame";
    std::ofstream(dir_ / "png/frames/frame_000009.png") << "an old frame beyond the export";
    std::ofstream(dir_ / "png/frames/notes.txt") << "not a frame";
    ProgramRun r = run("panorama-import", {"clip.mp4", "--png", "png/frames"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("png/frames/frame_000002.png: it is a folder"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir_ / "png/frames/frame_000000.png"), "an old frame");
    fs::remove(dir_ / "png/frames/frame_000002.png");

    // So is a frame that is a link to a file on another file system (no frame can be renamed
    // there), where the machine has one to try (/dev/shm).
    struct stat shm {
    }, here{};
    std::string elsewhere = "/dev/shm/pngs-XXXXXX";
    if (::stat("/dev/shm", &shm) == 0 && ::stat(dir_.c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
        ::mkdtemp(elsewhere.data())) {
        std::ofstream(elsewhere + "/f.png") << "a frame elsewhere";
        fs::create_symlink(elsewhere + "/f.png", dir_ / "png/frames/frame_000003.png");
        r = run("panorama-import", {"clip.mp4", "--png", "png/frames"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(
            r.err.find("png/frames/frame_000003.png: it is a link to " + elsewhere + "/f.png, on another file system"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(readFile(elsewhere + "/f.png"), "a frame elsewhere");
        EXPECT_EQ(readFile(dir_ / "png/frames/frame_000000.png"), "an old frame");
        fs::remove_all(elsewhere);
        fs::remove(dir_ / "png/frames/frame_000003.png");
    }

    r = run("panorama-import", {"clip.mp4", "--png", "png/frames"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "png/frames")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"frame_000000.png", "frame_000001.png", "frame_000002.png", "frame_000003.png",
                                        "frame_000004.png", "frame_000005.png", "frame_000009.png", "notes.txt"}));
    for (int i = 0; i < 6; ++i) {
        const std::string frame = readFile(dir_ / "png/frames" / ("frame_00000" + std::to_string(i) + ".png"));
        EXPECT_EQ(frame.substr(0, 8), "\x89PNG\r\n\x1a\n") << i;
    }
    EXPECT_EQ(readFile(dir_ / "png/frames/frame_000009.png"), "an old frame beyond the export");
    EXPECT_EQ(readFile(dir_ / "png/frames/notes.txt"), "not a frame");
}

// Frames that land on one file through links (a folder of frames made smaller by linking repeated
// ones, with the frame linked to there or not, two frames linked to one file, a frame linked to the
// video or the WAV, the video linked to a frame) are refused before the work as two outputs at one
// path are, naming both, with every target as it was. A link to a frame the export does not write is
// written through, as any link. Frames linked into one other folder take one descriptor between
// them: 24 such frames are written under `ulimit -n 24`; linked into 24 folders of their own, which
// the commit would hold open at once, they are refused before the work, with the limit named.
TEST_F(Programs, FramesThatLandOnOneFileAreRefusedBeforeTheWork) {
    const fs::path m = dir_ / "meet";
    struct Case {
        std::vector<std::pair<std::string, std::string>> laid;  // below meet/: a link to where it points, "" a file
        std::vector<std::string> args;                          // after the input
        std::string said;                                       // the two named, or "" where the run writes
    };
    const std::vector<Case> cases = {
        {{{"fr/frame_000001.png", "frame_000000.png"}}, {"--png", "meet/fr"}, "frame_000000.png and frame_000001.png"},
        {{{"fr/frame_000000.png", ""}, {"fr/frame_000001.png", "frame_000000.png"}},
         {"--png", "meet/fr"},
         "frame_000000.png and frame_000001.png"},
        {{{"fr/frame_000002.png", "../one.png"}, {"fr/frame_000005.png", "../one.png"}},
         {"--png", "meet/fr"},
         "frame_000002.png and frame_000005.png"},
        {{{"fr/frame_000003.png", "../out.mp4"}},
         {"-o", "meet/out.mp4", "--png", "meet/fr"},
         "-o meet/out.mp4 and frame_000003.png"},
        {{{"out.mp4", "fr/frame_000002.png"}},
         {"-o", "meet/out.mp4", "--png", "meet/fr"},
         "-o meet/out.mp4 and frame_000002.png"},
        {{{"a.wav", ""}, {"fr/frame_000004.png", "../a.wav"}},
         {"--png", "meet/fr", "--audio", "meet/a.wav"},
         "--audio meet/a.wav and frame_000004.png"},
        {{{"fr/frame_000001.png", "frame_000004.png"}}, {"--png", "meet/fr", "--frames", "3"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + (c.said.empty() ? "written" : c.said));
        fs::remove_all(m);
        fs::create_directories(m / "fr");
        std::ofstream(m / "fr/notes.txt") << "notes";
        for (const auto& [name, to] : c.laid) {
            if (to.empty())
                std::ofstream(m / name) << "old";
            else
                fs::create_symlink(to, m / name);
        }
        const auto before = treeState(m);
        std::vector<std::string> args{"clip.mp4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun r = run("panorama-import", args);
        if (c.said.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::is_symlink(m / "fr/frame_000001.png"));
            EXPECT_EQ(readFile(m / "fr/frame_000004.png").substr(0, 4), "\x89PNG");
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "panorama-import: " + c.said +
                             " of --png meet/fr are one path: give each output a path of its own (see --help)\n");
        EXPECT_EQ(treeState(m), before);
    }

    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers need descriptors that the limit leaves none of";
    makeclip::ClipOptions o;
    o.lensWidth = 64;
    o.frameCount = 24;
    o.threads = 2;
    ASSERT_TRUE(makeclip::writeClip((m / "clip24.mp4").string(), o));
    fs::remove_all(m / "fr");
    fs::create_directories(m / "fr");
    fs::create_directories(m / "other");
    for (int i = 0; i < o.frameCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.png", i);
        fs::create_symlink("../other/" + std::to_string(i) + ".png", m / "fr" / name);
    }
    descriptorLimit_ = 24;
    const ProgramRun r = run("panorama-import", {"meet/clip24.mp4", "--png", "meet/fr"});
    descriptorLimit_ = 0;
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < o.frameCount; ++i)
        EXPECT_EQ(readFile(m / "other" / (std::to_string(i) + ".png")).substr(0, 4), "\x89PNG") << i;
    EXPECT_EQ(temporaries(m / "fr"), std::vector<std::string>{});
    EXPECT_EQ(temporaries(m / "other"), std::vector<std::string>{});
    // Linked into 24 folders of their own, which the commit would hold open at once: refused before
    // the work, with the limit named, and nothing written anywhere.
    fs::remove_all(m / "fr");
    fs::remove_all(m / "other");
    fs::create_directories(m / "fr");
    for (int i = 0; i < o.frameCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.png", i);
        fs::create_directories(m / "other" / std::to_string(i));
        fs::create_symlink("../other/" + std::to_string(i) + "/f.png", m / "fr" / name);
    }
    const auto before = treeState(m);
    descriptorLimit_ = 24;
    const ProgramRun many = run("panorama-import", {"meet/clip24.mp4", "--png", "meet/fr"});
    descriptorLimit_ = 0;
    EXPECT_EQ(many.status, 1) << many.err;
    EXPECT_EQ(
        many.err,
        "panorama-import: meet/clip24.mp4: cannot write into the folder meet/fr: its frames' links lead into 24 other "
        "folders, which the commit holds each open with its lock while the frames are put in place: "
        "too many files open: the process may open 24 files (ulimit -n)\n");
    EXPECT_EQ(treeState(m), before);
}

// Where there is no /proc (a minimal container), each program finds the plug-in beside it as it
// does with /proc, and its outputs are the same.
TEST_F(Programs, ThePlugInsAreFoundWithoutProc) {
#if defined(__SANITIZE_THREAD__)
    const bool checked = true;
#else
    const bool checked = addresschecker::kOn;
#endif
    if (checked) GTEST_SKIP() << "the sanitizers' runtimes need /proc to start a program";
    const fs::path d = dir_ / "noproc";
    fs::remove_all(d);
    fs::create_directories(d);
    ASSERT_EQ(run("panorama-import", {"clip.mp4", "--frames", "1", "--png", "noproc/with"}).status, 0);
    ASSERT_EQ(run("reframe", {"noproc/with/frame_000000.png", "-o", "noproc/with.png", "--resolution", "3"}).status, 0);
    noProc_ = true;
    const ProgramRun import = run("panorama-import", {"clip.mp4", "--frames", "1", "--png", "noproc/without"});
    const ProgramRun reframe =
        run("reframe", {"noproc/with/frame_000000.png", "-o", "noproc/without.png", "--resolution", "3"});
    noProc_ = false;
    if (import.status == 77) GTEST_SKIP() << "cannot hide /proc here (needs root)";
    EXPECT_EQ(import.status, 0) << import.err;
    EXPECT_EQ(reframe.status, 0) << reframe.err;
    EXPECT_EQ(readFile(d / "without/frame_000000.png"), readFile(d / "with/frame_000000.png"));
    EXPECT_EQ(readFile(d / "without.png"), readFile(d / "with.png"));
    fs::remove_all(d);
}

TEST_F(Programs, HelpGoesToStandardOutput) {
    for (const std::string program : {"panorama-import", "reframe", "make-clip", "make-remap"}) {
        for (const std::string flag : {"--help", "-h"}) {
            SCOPED_TRACE(program + " " + flag);
            const ProgramRun r = run(program, {flag});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind("usage: " + program, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Each program's help says that an option is given once.
    for (const std::string program : {"panorama-import", "reframe", "make-clip"})
        EXPECT_NE(run(program, {"--help"}).out.find("Each option may be given once"), std::string::npos) << program;
    // reframe names its choices and ranges rather than numbers alone.
    const std::string help = run("reframe", {"--help"}).out;
    for (const char* text :
         {"Crystal Ball", "Asteroid", "Ultra Wide", "Dewarping", "1080P 2.35:1 (2538x1080)", "4K 2.35:1 (3840x1634)",
          "Original", "Custom", "1 to 178", "in sphere radii", "--half", "--sequence", "--drag", "eyez-br"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

// Help that does not reach standard output (a full disk, a closed standard output) is a failure
// with its reason, as the system's own commands answer; before, each program ended with status 0.
TEST_F(Programs, HelpThatCannotBeWrittenIsAFailure) {
    const fs::path err = dir_ / "help-err.txt";
    for (const std::string program : {"panorama-import", "reframe", "make-clip", "make-remap"}) {
        for (const auto& [out, reason] : {std::pair<std::string, std::string>{">/dev/full", "No space left on device"},
                                          {">&-", "Bad file descriptor"}}) {
            SCOPED_TRACE(program + " " + out);
            const std::string shell = kBin + program + " --help " + out + " 2>" + err.string();
            const int raw = std::system(shell.c_str());
            ASSERT_TRUE(WIFEXITED(raw));
            EXPECT_EQ(WEXITSTATUS(raw), 1);
            EXPECT_EQ(readFile(err), program + ": cannot write the help to standard output: " + reason + "\n");
        }
    }
}

TEST_F(Programs, AUsageErrorIsOneLine) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"panorama-import", {}},
        {"panorama-import", {"clip.mp4", "--bogus"}},
        {"panorama-import", {"clip.mp4", "--frames", "0", "-o", "y.mp4"}},
        {"panorama-import", {"clip.mp4", "-o", "out.txt"}},
        {"panorama-import", {"clip.mp4", "--audio", "out.mp3"}},
        {"reframe", {"clip.mp4"}},
        {"reframe", {"clip.mp4", "-o", "r.jpg"}},
        {"reframe", {"clip.mp4", "-o", "r.mp4", "--fov", "200"}},
        {"reframe", {"clip.mp4", "-o", "r.mp4", "--frames", "0"}},
        {"make-clip", {}},
        {"make-clip", {"x.mov"}},
        {"make-clip", {"x.mp4", "--frames", "0"}},
        {"make-clip", {"x.mp4", "--size", "100x"}},
        {"make-clip", {"--frames", "0", "x.mp4"}},
        {"make-clip", {"--size", "64"}},
        {"make-remap", {}},
        {"make-remap", {"rm", "100x"}},
        {"make-remap", {"rm", "16", "8", "64", "extra"}},
        {"make-remap", {"rm", "60000", "60000"}},  // 28.8 GB of records
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ProgramRun r = run(c.program, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("(see --help)"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir_ / "y.mp4"));
    EXPECT_FALSE(fs::exists(dir_ / "x.mp4"));
    EXPECT_FALSE(fs::exists(dir_ / "rm"));
}

// make-clip reads its options wherever they stand: a recording made with them before the output is
// the one made with them after it, byte for byte, also for a metadata track given before --rate
// (whose samples take the frame rate of the whole command line).
TEST_F(Programs, MakeClipTakesItsOptionsOnEitherSideOfTheOutput) {
    {
        std::ofstream samples(dir_ / "two.bin", std::ios::binary);
        samples.write("\0\0\0\2ab\0\0\0\2cd", 12);  // two samples of two bytes
    }
    const ProgramRun before = run(
        "make-clip", {"--rate", "25", "--frames", "2", "--size", "64", "--meta-track", "zvqa:two.bin", "before.mp4"});
    ASSERT_EQ(before.status, 0) << before.err;
    const ProgramRun after = run(
        "make-clip", {"after.mp4", "--meta-track", "zvqa:two.bin", "--frames", "2", "--size", "64", "--rate", "25"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(readFile(dir_ / "before.mp4"), readFile(dir_ / "after.mp4"));
    const ProgramRun info = run("panorama-import", {"after.mp4", "--info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"frame_rate\": \"25/1\", \"frames\": 2,"), std::string::npos) << info.out;
}

// The import's own lines (the plug-in's messages are its own): one warning for a recording that no
// known camera made, one naming the settings options its road does not use, none for a camera
// recording exported with the defaults.
TEST_F(Programs, TheImportSaysHowItTreatsTheRecording) {
    auto warnings = [](const std::string& err) {
        std::vector<std::string> found;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("panorama-import: warning: ", 0) == 0) found.push_back(l);
        return found;
    };
    ProgramRun r = run("panorama-import", {"clip.mp4", "-o", "w1.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(warnings(r.err).size(), 0u) << r.err;

    r = run("panorama-import", {"clip.mp4", "-o", "w2.mp4", "--stabilize", "off", "--optical-flow", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto w = warnings(r.err);
    ASSERT_EQ(w.size(), 1u) << r.err;
    EXPECT_NE(w[0].find("--stabilize and --optical-flow change nothing"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("no camera metadata"), std::string::npos) << w[0];

    r = run("panorama-import", {"plain.mp4", "-o", "w3.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    w = warnings(r.err);
    ASSERT_EQ(w.size(), 1u) << r.err;
    EXPECT_NE(w[0].find("plain.mp4 is not a recording of a known dual-lens camera (no product tag)"), std::string::npos)
        << w[0];
    EXPECT_NE(w[0].find("side by side"), std::string::npos) << w[0];

    // Settings given to a run that exports no frames.
    r = run("panorama-import", {"clip.mp4", "--audio", "w4.wav", "--color-correction", "off", "--stitching", "normal"});
    ASSERT_EQ(r.status, 0) << r.err;
    w = warnings(r.err);
    ASSERT_EQ(w.size(), 1u) << r.err;
    EXPECT_EQ(
        w[0],
        "panorama-import: warning: --color-correction and --stitching change nothing here: the clip's settings act "
        "on the frame exports, -o and --png, and neither is given");
}

// A box of the file: its type, where it starts and its size, read from its 32-bit or 64-bit size
// field (the test's own reading of the container, not the programs').
struct Box {
    std::string type;
    uint64_t offset = 0, size = 0, header = 8;
};

std::vector<Box> boxesIn(const std::string& bytes, uint64_t begin, uint64_t end) {
    auto u32 = [&bytes](uint64_t at) {
        uint64_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<uint8_t>(bytes[at + k]);
        return v;
    };
    std::vector<Box> found;
    for (uint64_t at = begin; at + 8 <= end;) {
        Box b{bytes.substr(at + 4, 4), at, u32(at), 8};
        if (b.size == 1) b.size = u32(at + 8) << 32 | u32(at + 12), b.header = 16;
        if (b.size < b.header || b.size > end - at) break;
        found.push_back(b);
        at += b.size;
    }
    return found;
}

// Errors as a user meets them, each with what happened: recordings cut short at three places
// (inside the media, before the index at the end; inside the index's first track; inside its user
// data, the last box of the index), and options that were refused with the wrong reason, the wrong
// status or not at all.
TEST_F(Programs, ErrorsSayWhatHappened) {
    // clip.mp4 as make-clip writes it: ftyp, ..., mdat, moov (tracks, then user data) at the end.
    const std::string whole = readFile(dir_ / "clip.mp4");
    const std::vector<Box> top = boxesIn(whole, 0, whole.size());
    ASSERT_FALSE(top.empty());
    const Box moov = top.back();
    ASSERT_EQ(moov.type, "moov");
    ASSERT_EQ(moov.offset + moov.size, whole.size());
    const std::vector<Box> index = boxesIn(whole, moov.offset + moov.header, moov.offset + moov.size);
    auto child = [&index](const std::string& type) {
        for (const Box& b : index)
            if (b.type == type) return b;
        ADD_FAILURE() << "no " << type << " in the movie box";
        return Box{};
    };
    const Box track = child("trak"), userData = child("udta");
    ASSERT_EQ(userData.offset + userData.size, moov.offset + moov.size);
    auto cut = [&](const std::string& name, uint64_t bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << whole.substr(0, bytes);
    };
    const uint64_t inTrack = track.offset + track.size / 2, inUserData = userData.offset + userData.header + 4;
    cut("cut_media.mp4", moov.offset / 2);
    cut("cut_track.mp4", inTrack);
    cut("cut_tail.mp4", inUserData);
    auto missing = [&](uint64_t held) {
        return ": the last " + std::to_string(moov.offset + moov.size - held) + " of its " + std::to_string(moov.size) +
               " bytes are missing";
    };
    std::ofstream(dir_ / "file.mp4") << "a file";
    fs::create_directories(dir_ / "remaps");
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "cut.bin", std::ios::binary).write("\0\0\0\2ab\0\0\0\4cd", 12);  // the second sample cut
    for (const char* pipe : {"pipe.mp4", "pipe.wav"}) ASSERT_EQ(::mkfifo((dir_ / pipe).c_str(), 0644), 0);

    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string said;
        bool oneLine;          // false: the run goes on, the line among others
        rlim_t fileBytes = 0;  // a full disk: writes past so many bytes of a file fail
    };
    const std::vector<Case> cases = {
        {"panorama-import",
         {"cut_media.mp4", "-o", "x.mp4"},
         1,
         "panorama-import: cut_media.mp4: the recording is incomplete (cut short or never finished): its index, the "
         "movie box that lists its tracks and samples, is missing\n",
         true},
        {"panorama-import",
         {"cut_track.mp4", "--info"},
         1,
         "panorama-import: cut_track.mp4: the recording is incomplete (cut short): the file ends inside its index (the "
         "movie box), in track 1" +
             missing(inTrack) + ", and no stream can be read from the rest\n",
         true},
        {"panorama-import",
         {"cut_tail.mp4", "-o", "x.mp4"},
         0,
         "panorama-import: warning: cut_tail.mp4: the recording is incomplete (cut short): the file ends inside its "
         "index (the movie box), in its user data" +
             missing(inUserData) + "; what the importer reads of the rest is imported\n",
         false},
        {"reframe", {"clip.mp4", "-o", "z.png", "--foo"}, 2, "reframe: unknown option --foo (see --help)\n", true},
        {"panorama-import",
         {"clip.mp4", "-o", "a.mp4", "-o", "b.mp4"},
         2,
         "more than one MP4 output (a.mp4 and b.mp4): give -o once",
         true},
        {"make-remap", {"no/such/folder"}, 2, "make-remap: no/such/folder: no such folder", true},
        {"make-clip",
         {"y.mp4", "--size", "66", "--dbpm", "00000019"},
         2,
         "--dbpm names a flat-view mode, whose half lens frames need a --size divisible by 4, not 66",
         true},
        {"panorama-import", {"clip.mp4", "--png", "file.mp4"}, 2, "--png file.mp4: it is a file", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--pan", "1e400"}, 2, "--pan: 1e400 is out of range", true},
        // 40000 degrees do not fit the editor's 16.16 fixed-point angle: once taken, as 24 degrees.
        {"reframe", {"clip.mp4", "-o", "z.png", "--roll", "40000"}, 2, "-32768 to 32767 degrees", true},
        // An option given twice: of the two values only one could be taken.
        {"panorama-import",
         {"clip.mp4", "-o", "x.mp4", "--stabilize", "on", "--stabilize", "off"},
         2,
         "panorama-import: --stabilize given twice (on and off): give it once (see --help)\n",
         true},
        {"panorama-import", {"clip.mp4", "--info", "--info"}, 2, "--info given twice: give it once", true},
        {"panorama-import", {"clip.mp4", "-o", "x.mp4", "--output", "b.mp4"}, 2, "more than one MP4 output", true},
        {"reframe",
         {"clip.mp4", "--pan", "10", "-o", "z.png", "--pan", "20"},
         2,
         "--pan given twice (10 and 20)",
         true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--half", "--half"}, 2, "--half given twice", true},
        {"make-clip", {"y.mp4", "--frames", "2", "--frames", "3"}, 2, "--frames given twice (2 and 3)", true},
        {"make-clip", {"--no-audio", "y.mp4", "--no-audio"}, 2, "--no-audio given twice", true},
        // Options that the chosen outputs do not read.
        {"panorama-import",
         {"clip.mp4", "--audio", "a.wav", "--frames", "2"},
         2,
         "--frames acts on the frame exports",
         true},
        {"panorama-import", {"clip.mp4", "--info", "--progress"}, 2, "--progress acts on the frame exports", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--frames", "2"}, 2, "a PNG output takes the first frame alone", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--progress"}, 2, "--progress acts on an MP4 output", true},
        // make-clip's words: one output, options on either side of it.
        {"make-clip", {"y.mp4", "b.mp4"}, 2, "more than one output (y.mp4 and b.mp4)", true},
        {"make-clip", {"--rate", "30/0", "y.mp4"}, 2, "--rate 30/0: the denominator must be 1 or more", true},
        {"make-remap", {"rm", "--bogus"}, 2, "make-remap: unknown option --bogus (see --help)\n", true},
        // An output in a folder that is a file, for every kind of output.
        {"panorama-import", {"clip.mp4", "-o", "file.mp4/x.mp4"}, 2, "file.mp4 is a file, not a folder", true},
        {"panorama-import", {"clip.mp4", "--audio", "file.mp4/a.wav"}, 2, "file.mp4 is a file, not a folder", true},
        {"panorama-import", {"clip.mp4", "--png", "file.mp4/sub"}, 2, "file.mp4 is a file, not a folder", true},
        {"reframe", {"clip.mp4", "-o", "file.mp4/sub/z.png"}, 2, "file.mp4 is a file, not a folder", true},
        {"make-clip", {"file.mp4/y.mp4"}, 2, "file.mp4 is a file, not a folder", true},
        {"make-remap", {"file.mp4/rm"}, 2, "file.mp4 is a file, not a folder", true},
        // --bundle naming a file that is no plug-in (and is looked for where it is, not on the
        // library path), and a folder that is no bundle.
        {"panorama-import",
         {"clip.mp4", "--info", "--bundle", "file.mp4"},
         1,
         "panorama-import: file.mp4 is not an importer bundle: not a bundle folder, and not an importer plug-in binary "
         "(./file.mp4: ",
         true},
        {"panorama-import",
         {"clip.mp4", "--info", "--bundle", "."},
         1,
         ". is not an importer bundle: it holds no Contents/MacOS/PanoramaImporter",
         true},
        {"reframe", {"one.mp4", "-o", "z.png", "--bundle", "file.mp4"}, 1, "file.mp4 is not an effect bundle", true},
        // Two inputs, both named; make-clip's frame rates and names, said as the range that holds.
        {"panorama-import",
         {"clip.mp4", "plain.mp4", "--info"},
         2,
         "panorama-import: more than one input (clip.mp4 and plain.mp4): give one (see --help)\n",
         true},
        {"make-clip",
         {"y.mp4", "--rate", "0"},
         2,
         "--rate 0: the frame rate must be from 1 to 1000 frames per second",
         true},
        {"make-clip", {"y.mp4", "--rate", "1/1000"}, 2, "--rate 1/1000: the frame rate must be from 1 to 1000", true},
        {"make-clip", {"y.mp4", "--rate", "1001"}, 2, "--rate 1001: the frame rate must be from 1 to 1000", true},
        {"make-clip", {"x.avi"}, 2, "give a name ending in .mp4 or .m4v, not x.avi", true},
        // A full disk: every output names its file and the system's reason.
        {"panorama-import",
         {"clip.mp4", "-o", "/dev/full"},
         1,
         "panorama-import: clip.mp4: cannot write /dev/full: No space left on device\n",
         true},
        {"panorama-import",
         {"clip.mp4", "--audio", "/dev/full"},
         1,
         "panorama-import: clip.mp4: cannot write /dev/full: No space left on device\n",
         true},
        {"panorama-import",
         {"clip.mp4", "--png", "full"},
         1,
         "panorama-import: clip.mp4: cannot write full/frame_000000.png: File too large: the file size is limited to "
         "2000 bytes (ulimit -f)\n",
         true,
         2000},
        {"panorama-import",
         {"clip.mp4", "-o", "a.mp4"},
         1,
         "a.mp4: File too large: the file size is limited to 2000 bytes (ulimit -f)\n",
         true,
         2000},
        {"panorama-import",
         {"clip.mp4", "--audio", "a.wav"},
         1,
         "cannot write a.wav: File too large: the file size is limited to 2000 bytes (ulimit -f)\n",
         true,
         2000},
        {"make-clip",
         {"y.mp4", "--size", "64", "--frames", "30"},
         1,
         "y.mp4: File too large: the file size is limited to 20000 bytes (ulimit -f)\n",
         true,
         20000},
        {"reframe",
         {"one.mp4", "-o", "z.mp4"},
         1,
         "reframe: z.mp4: cannot finish the file: File too large: the file size is limited to 2000 bytes (ulimit -f)\n",
         true,
         2000},
        {"reframe",
         {"one.mp4", "-o", "z.png"},
         1,
         "reframe: cannot write z.png: File too large: the file size is limited to 2000 bytes (ulimit -f)\n",
         true,
         2000},
        {"make-remap",
         {"remaps", "64", "32", "64"},
         1,
         "cannot write remaps/remap_0.bin: File too large: the file size is limited to 2000 bytes (ulimit -f)\n",
         true,
         2000},
        // Numbers as the system reads them: decimal digits spelling the whole value, in the option's
        // range; the C library's readers took each of these as some other number.
        {"panorama-import",
         {"clip.mp4", "-o", "x.mp4", "--frames", " 5"},
         2,
         "panorama-import: --frames takes a whole count from 1 to 9223372036854775807: \" 5\" (see --help)\n",
         true},
        {"panorama-import", {"clip.mp4", "-o", "x.mp4", "--frames", "+3"}, 2, "--frames takes a whole count", true},
        {"panorama-import",
         {"clip.mp4", "-o", "x.mp4", "--frames", "18446744073709551617"},
         2,
         "--frames takes a whole count from 1 to 9223372036854775807: 18446744073709551617",
         true},
        {"panorama-import",
         {"clip.mp4", "--info", "--call-timeout", "0x10"},
         2,
         "--call-timeout takes 1 to 86400 seconds, not 0x10",
         true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--fov", "0x10"}, 2, "option --fov: not a number: 0x10", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--pan", "0x7fff"}, 2, "option --pan: not a number: 0x7fff", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--eyez", "nan"}, 2, "option --eyez: not a number: nan", true},
        {"reframe", {"clip.mp4", "-o", "z.mp4", "--frames", "+3"}, 2, "--frames takes a whole count", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--resolution", " 3"}, 2, "--resolution takes 1..12: \" 3\"", true},
        {"reframe", {"clip.mp4", "-o", "z.png", "--drag", "fov:+5,0"}, 2, "--drag takes ZONE:DX,DY: fov:+5,0", true},
        {"make-clip",
         {"y.mp4", "--yaw-per-frame", "1e308"},
         2,
         "make-clip: --yaw-per-frame takes degrees from -1000000 to 1000000, not 1e308 (see --help)\n",
         true},
        {"make-clip", {"y.mp4", "--shake", "0x1"}, 2, "--shake takes degrees from 0 to 30, not 0x1", true},
        {"make-clip", {"y.mp4", "--size", "+64"}, 2, "--size takes a whole number from 64 to 8192, not +64", true},
        {"make-clip", {"y.mp4", "--rate", " 25"}, 2, "--rate takes NUM or NUM/DEN", true},
        {"make-clip",
         {"y.mp4", "--dbpm", "000000-1"},
         2,
         "--dbpm takes hexadecimal bytes (two digits each) or none, not 000000-1",
         true},
        {"make-remap", {"rm", " 16"}, 2, "GRID_WIDTH takes a whole number from 1 to 65536, not \" 16\"", true},
        {"make-clip", {"y.mp4", "--crf", ""}, 2, "--crf takes a whole number from 0 to 51, not \"\"", true},
        // make-clip's inputs and output: the system's reason, a folder, a file that ends inside a
        // sample, and a pipe, which the MP4 muxer cannot go back in.
        {"make-clip",
         {"y.mp4", "--meta-track", "zvqa:nosuch"},
         1,
         "make-clip: --meta-track zvqa:nosuch: cannot read samples from nosuch: No such file or directory\n",
         true},
        {"make-clip", {"y.mp4", "--meta-track", "kpwe:sub"}, 1, "cannot read samples from sub: it is a folder\n", true},
        {"make-clip", {"y.mp4", "--meta-track", "zvqb:cut.bin"}, 2, "CODE zvqa or kpwe, not zvqb:cut.bin", true},
        {"make-clip", {"y.mp4", "--meta-track", "zvqa:"}, 2, "--meta-track takes CODE:FILE", true},
        {"make-clip",
         {"y.mp4", "--meta-track", "zvqa:cut.bin"},
         1,
         "cannot read samples from cut.bin: it ends inside sample 1 (4 bytes)\n",
         true},
        {"make-clip",
         {"pipe.mp4", "--size", "64"},
         2,
         "make-clip: pipe.mp4: it is a pipe, and an MP4 needs a file it can seek in: give a file (see --help)\n",
         true},
        {"panorama-import",
         {"clip.mp4", "-o", "pipe.mp4"},
         2,
         "panorama-import: -o pipe.mp4: it is a pipe, and the file is finished by going back to its start: choose "
         "another output (see --help)\n",
         true},
        {"panorama-import",
         {"clip.mp4", "--audio", "pipe.wav"},
         2,
         "--audio pipe.wav: it is a pipe, and the file is finished by going back to its start",
         true},
        {"reframe",
         {"clip.mp4", "-o", "pipe.mp4"},
         2,
         "-o pipe.mp4: it is a pipe, and the file is finished by going back",
         true},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        fs::remove(dir_ / "x.mp4");
        fileLimit_ = c.fileBytes;
        const ProgramRun r = run(c.program, c.args);
        fileLimit_ = 0;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.oneLine) {
            EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        }
        if (c.status == 2) {
            EXPECT_NE(r.err.find("(see --help)"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fs::exists(dir_ / "x.mp4"), c.status == 0);
    }
    for (const char* never : {"a.mp4", "b.mp4", "y.mp4", "z.png", "a.wav", "rm", "full", "x.avi"})
        EXPECT_FALSE(fs::exists(dir_ / never)) << never;
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir_ / "file.mp4"), "a file");
    EXPECT_TRUE(fs::is_empty(dir_ / "remaps"));
}

// A standard error whose reader has gone (`--progress 2>&1 | head -c1`) does not end a run: its
// lines are lost, and every output is written whole, as with a reader.
TEST_F(Programs, AClosedStandardErrorDoesNotEndTheRun) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> made;  // under gone/, each an MP4 or a PNG picture
    };
    const std::vector<Case> cases = {
        {"panorama-import",
         {"clip.mp4", "-o", "gone/v.mp4", "--png", "gone/frames", "--audio", "gone/a.wav", "--progress"},
         {"v.mp4", "frames/frame_000005.png", "a.wav"}},
        {"reframe", {"clip.mp4", "-o", "gone/r.mp4", "--progress"}, {"r.mp4"}},
        {"make-clip", {"gone/c.mp4", "--size", "64", "--frames", "3", "--progress"}, {"c.mp4"}},
        // A usage error said to no one is still one.
        {"make-clip", {"gone/x.avi"}, {}},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        fs::remove_all(dir_ / "gone");
        fs::create_directories(dir_ / "gone");
        closedErr_ = true;
        const ProgramRun r = run(c.program, c.args);
        closedErr_ = false;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.made.empty() ? 2 : 0);
        size_t entries = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "gone"))
            if (e.is_regular_file()) ++entries;
        if (c.made.size() == 1) {
            EXPECT_EQ(entries, 1u);
        }
        for (const std::string& name : c.made) {
            const std::string bytes = readFile(dir_ / "gone" / name);
            const std::string kind = bytes.size() > 12 ? bytes.substr(name.back() == 'v' ? 8 : 4, 4) : "";
            EXPECT_TRUE(kind == "ftyp" || kind == "WAVE" || bytes.substr(1, 3) == "PNG") << name;
        }
    }
}

// An output named by a path that leads to the program's standard output (/dev/stdout, a link to
// it) gets there, byte for byte what a file of that output holds, though the programs point their
// descriptor 1 elsewhere for the libraries' lines; where it cannot get there whole (a pipe cannot
// go back to an MP4's or a WAV file's start; a closed standard output), the run is refused before
// any work, never ended with status 0 and the output thrown away.
TEST_F(Programs, AnOutputOnStandardOutputGetsThereOrIsRefused) {
    fs::create_directories(dir_ / "so");
    for (const char* name : {"so/out.wav", "so/out.png", "so/out.mp4"}) fs::create_symlink("/dev/stdout", dir_ / name);
    ProgramRun r = run("panorama-import", {"clip.mp4", "--audio", "so/ref.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("reframe", {"clip.mp4", "-o", "so/ref.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("panorama-import", {"clip.mp4", "-o", "so/ref.mp4", "--frames", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string same;  // the file standard output holds the same bytes as
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"clip.mp4", "--audio", "so/out.wav"}, "so/ref.wav"},
        {"panorama-import", {"clip.mp4", "--audio", "so/out.wav", "--verbose"}, "so/ref.wav"},
        {"panorama-import", {"clip.mp4", "-o", "so/out.mp4", "--frames", "2", "--verbose"}, "so/ref.mp4"},
        {"reframe", {"clip.mp4", "-o", "so/out.png"}, "so/ref.png"},
        {"reframe", {"clip.mp4", "-o", "so/out.png", "--verbose"}, "so/ref.png"},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        r = run(c.program, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), readFile(dir_ / c.same).size());
        EXPECT_TRUE(r.out == readFile(dir_ / c.same));
    }
    r = run("panorama-import", {"clip.mp4", "--info", "--audio", "so/out.wav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "panorama-import: --audio so/out.wav: --info writes to standard output too: give each output a path of "
              "its own (see --help)\n");
    EXPECT_EQ(r.out, "");
    // A named pipe no one reads: refused before it is opened (which would wait for a reader).
    ASSERT_EQ(::mkfifo((dir_ / "so/fifo.wav").c_str(), 0644), 0);
    r = run("panorama-import", {"clip.mp4", "--audio", "so/fifo.wav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--audio so/fifo.wav: it is a pipe, and the file is finished by going back to its start"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
    // Standard output a pipe (read to its end by `cat`) or closed: the shell runs the program.
    struct Piped {
        std::string command;  // run in the test folder; PROGRAM/ stands for the programs' folder
        int status;
        std::string said;
        size_t bytes;  // that reach the pipe
    };
    const std::vector<Piped> piped = {
        {"PROGRAM/panorama-import clip.mp4 --audio /dev/stdout", 2,
         "panorama-import: --audio /dev/stdout: cannot write to standard output: it is a pipe, and the file is "
         "finished by going back to its start: choose another output (see --help)\n",
         0},
        {"PROGRAM/panorama-import clip.mp4 -o so/out.mp4 --verbose", 2,
         "-o so/out.mp4: cannot write to standard output", 0},
        {"PROGRAM/reframe clip.mp4 -o so/out.mp4", 2, "reframe: -o so/out.mp4: cannot write to standard output", 0},
        {"PROGRAM/reframe clip.mp4 -o so/out.png", 0, "", readFile(dir_ / "so/ref.png").size()},
        {"PROGRAM/panorama-import clip.mp4 --audio so/out.wav >&-", 2,
         "--audio so/out.wav: cannot write to standard output: it is closed", 0},
        {"PROGRAM/reframe clip.mp4 -o so/out.png >&-", 2,
         "-o so/out.png: cannot write to standard output: it is closed", 0},
    };
    for (const Piped& c : piped) {
        SCOPED_TRACE(c.command);
        std::string command = c.command;
        command.replace(0, 7, kBin.substr(0, kBin.size() - 1));
        const std::string shell = "cd " + dir_.string() + " && { HOME=. " + command +
                                  " 2>so/err.txt; echo $? >so/status.txt; } | cat >so/piped.bin";
        ASSERT_EQ(std::system(shell.c_str()), 0);
        EXPECT_EQ(std::atoi(readFile(dir_ / "so/status.txt").c_str()), c.status);
        const std::string err = readFile(dir_ / "so/err.txt");
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(readFile(dir_ / "so/piped.bin").size(), c.bytes);
        if (c.bytes > 0) {
            EXPECT_TRUE(readFile(dir_ / "so/piped.bin") == readFile(dir_ / "so/ref.png"));
        }
        if (c.status == 2) {
            EXPECT_EQ(programrun::lineCount(err), 1) << err;
        }
    }
}

// Makes the folders of `names` one inside the other under `top`, each entered from the last (a
// path to the deepest may be longer than the system takes), and copies `file` into the deepest
// one as `as`.
void makeDeepFolders(const fs::path& top, const std::vector<std::string>& names, const fs::path& file,
                     const std::string& as) {
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& name : names) {
        ::mkdirat(at, name.c_str(), 0777);
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(at);
        at = next;
    }
    ASSERT_GE(at, 0);
    const std::string bytes = readFile(file);
    const int fd = ::openat(at, as.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::close(at);
}

// File names are bytes, and a path is resolved as the system resolves it, the same way in the
// checks before the work and in the writes at its end: a name that is no UTF-8 is read and written
// as any other; "link/.." is the folder above the one the link names; a current folder deeper than
// a path can name gives the system's reason for what cannot be named from it, and the import
// still reads its input; an output whose temporary file beside it would be longer than a path can
// be is refused before the work; two outputs at one folder reached through a bind mount are one
// path.
TEST_F(Programs, PathsAreBytesResolvedAsTheSystemResolvesThem) {
    const ProgramRun info = run("panorama-import", {"clip.mp4", "--info"});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string latin1 = "f\xe9";  // "fé" in Latin-1: no UTF-8
    fs::create_directories(dir_ / "paths" / latin1 / "sub/deep");
    fs::copy_file(dir_ / "clip.mp4", dir_ / "paths" / latin1 / ("r" + latin1 + ".mp4"));
    fs::create_directory_symlink("sub/deep", dir_ / "paths" / latin1 / "lnk");
    const std::string in = "paths/" + latin1 + "/r" + latin1 + ".mp4";
    ProgramRun r = run("panorama-import", {in, "--info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, info.out);
    const std::string at = "paths/" + latin1 + "/";
    r = run("panorama-import", {in, "-o", at + "v" + latin1 + ".mp4", "--png", at + "lnk/../frames" + latin1});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir_ / at / ("v" + latin1 + ".mp4")).substr(4, 4), "ftyp");
    EXPECT_TRUE(fs::exists(dir_ / at / ("sub/frames" + latin1) / "frame_000005.png"));
    EXPECT_FALSE(fs::exists(dir_ / at / ("frames" + latin1)));
    r = run("reframe", {in, "-o", at + "lnk/../r" + latin1 + ".png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir_ / at / ("sub/r" + latin1 + ".png")).substr(1, 3), "PNG");
    r = run("make-clip", {at + "lnk/../../c" + latin1 + ".mp4", "--size", "64", "--frames", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / at / ("c" + latin1 + ".mp4")));

    // A current folder deeper than PATH_MAX, the input in it.
    const std::vector<std::string> deep(24, std::string(200, 'd'));
    makeDeepFolders(dir_ / "paths", deep, dir_ / "clip.mp4", "x.mp4");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"x.mp4", "--info"}, 0, ""},
        {"panorama-import", {"x.mp4", "-o", "y.mp4"}, 2, "panorama-import: y.mp4: File name too long"},
        {"panorama-import", {"x.mp4", "--png", "frames"}, 2, "panorama-import: --png frames: File name too long"},
        {"reframe", {"x.mp4", "-o", "y.png"}, 2, "reframe: y.png: File name too long"},
        {"make-clip", {"y.mp4", "--size", "64"}, 2, "make-clip: y.mp4: File name too long"},
    };
    deeper_ = {"paths"};
    deeper_.insert(deeper_.end(), deep.begin(), deep.end());
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        r = run(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, info.out);
        }
        if (c.status != 0) {
            EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        }
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    deeper_.clear();

    // A target whose folder's path is a few bytes short of PATH_MAX: the target itself can be
    // named, its temporary with ".old" cannot.
    std::vector<std::string> near(19, std::string(200, 'n'));
    const size_t fixed = fs::absolute(dir_ / "paths").string().size() + 19 * 201 + 1;
    ASSERT_LT(fixed, 4095u - 20);
    near.push_back(std::string(4095 - 11 - fixed, 'n'));  // the folder: 4084 bytes
    makeDeepFolders(dir_ / "paths", near, dir_ / "clip.mp4", "t.mp4");
    std::string folder = fs::absolute(dir_ / "paths").string();
    for (const std::string& n : near) folder += "/" + n;
    ASSERT_EQ(folder.size() + 6, 4090u);
    for (const Case& c :
         std::vector<Case>{{"make-clip", {folder + "/t.mp4", "--size", "64"}, 2, "/t.mp4: File name too long"},
                           {"panorama-import", {"clip.mp4", "-o", folder + "/t.mp4"}, 2, "/t.mp4: File name too long"},
                           {"panorama-import", {"clip.mp4", "--png", folder}, 2, "File name too long"}}) {
        SCOPED_TRACE(c.program + " " + c.args[0]);
        r = run(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.err.find("frame"), std::string::npos) << "before any frame: " << r.err;
    }
    EXPECT_EQ(readFile(folder + "/t.mp4"), readFile(dir_ / "clip.mp4"));

    // Two outputs at one folder reached through a bind mount, where this system lets the test
    // make one (a mount namespace of its own).
    fs::create_directories(dir_ / "paths/ma");
    fs::create_directories(dir_ / "paths/mb");
    if (std::system("unshare -m true >/dev/null 2>&1") != 0 && std::system("unshare -mr true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace here for a bind mount";
    const std::string unshare = std::system("unshare -m true >/dev/null 2>&1") == 0 ? "unshare -m" : "unshare -mr";
    for (const std::string& outputs : {std::string("-o paths/ma/one.mp4 --png paths/mb/one.mp4"),
                                       std::string("--audio paths/ma/new/a.wav --png paths/mb/new/a.wav")}) {
        SCOPED_TRACE(outputs);
        const std::string shell = "cd " + dir_.string() + " && HOME=. " + unshare +
                                  " sh -c 'mount --bind paths/ma paths/mb && exec " + kBin +
                                  "panorama-import clip.mp4 " + outputs + "' 2>paths/err.txt";
        const int raw = std::system(shell.c_str());
        EXPECT_EQ(WEXITSTATUS(raw), 2);
        const std::string err = readFile(dir_ / "paths/err.txt");
        EXPECT_NE(err.find("are one path"), std::string::npos) << err;
        EXPECT_TRUE(fs::is_empty(dir_ / "paths/ma"));
    }
}

// Numbers that work are taken as they are: a frame count past the clip exports the frames there
// are (six here, as ffprobe counts them), up to the largest count; decimals in the spellings the
// reader takes; make-clip's widest yaw per frame turns the picture it is asked to.
TEST_F(Programs, NumbersInRangeAreTakenAndACountPastTheClipTakesWhatThereIs) {
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe program";
    // The value alone: an equirectangular MP4's spherical side data would add a section to csv.
    auto frames = [](const std::string& file) {
        return programrun::capture(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=nb_read_frames -of default=nw=1:nk=1 " +
            (dir_ / file).string());
    };
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string output, frames;  // the output written, and its video frames ("" for no count)
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"clip.mp4", "-o", "n1.mp4", "--frames", "1000"}, "n1.mp4", "6\n"},
        {"panorama-import", {"clip.mp4", "-o", "n2.mp4", "--frames", "9223372036854775807"}, "n2.mp4", "6\n"},
        {"panorama-import", {"clip.mp4", "-o", "n3.mp4", "--frames", "004"}, "n3.mp4", "4\n"},
        {"reframe", {"clip.mp4", "-o", "n4.mp4", "--frames", "1000", "--resolution", "3"}, "n4.mp4", "6\n"},
        {"reframe", {"clip.mp4", "-o", "n5.png", "--pan", "-12.5", "--fov", "90.", "--eyez", ".5"}, "n5.png", ""},
        {"reframe", {"clip.mp4", "-o", "n6.png", "--tilt", "1e1", "--drag", "pantilt:-20,007"}, "n6.png", ""},
        {"make-clip", {"n7.mp4", "--size", "64", "--frames", "3", "--yaw-per-frame", "1000000"}, "n7.mp4", "3\n"},
        {"make-clip",
         {"n8.mp4", "--size", "64", "--frames", "3", "--yaw-per-frame", "-7.5e1", "--shake", "0.5"},
         "n8.mp4",
         "3\n"},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ProgramRun r = run(c.program, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(fs::exists(dir_ / c.output));
        if (!c.frames.empty()) {
            EXPECT_EQ(frames(c.output), c.frames);
        }
    }
    // A million degrees a frame is 1000000 mod 360 = 280 degrees, the same picture as -80 degrees,
    // of the frame after the first: the angle keeps the picture (the frames' pixels agree closely).
    ASSERT_EQ(run("make-clip", {"n9.mp4", "--size", "64", "--frames", "3", "--yaw-per-frame", "-80"}).status, 0);
    const std::string psnr =
        programrun::capture("ffmpeg -v info -i " + (dir_ / "n7.mp4").string() + " -i " + (dir_ / "n9.mp4").string() +
                            " -lavfi '[0:v:0][1:v:0]psnr' -f null - 2>&1 | grep -o 'average:[^ ]*'");
    ASSERT_FALSE(psnr.empty());
    EXPECT_TRUE(psnr.substr(8, 3) == "inf" || std::atof(psnr.c_str() + 8) > 40) << psnr;
}

// Audio and containers the importer does not serve, told apart when the file is opened, with one
// answer on every road: the importer hands out two channels of planar 32-bit float samples (as AAC
// decodes) and reads MP4 and QuickTime files alone. Audio it does not serve is left out of the
// exports with one warning saying why, refused by --audio and named in --info's "not_served"; a
// Matroska file is refused on every road. The inputs are clip.mp4 rewritten by the ffmpeg program.
TEST_F(Programs, AudioAndContainersTheImporterDoesNotServe) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg program";
    const std::string ffmpeg = "cd " + dir_.string() + " && ffmpeg -v error -y -i clip.mp4 -map 0 -c:v copy ";
    // A fragmented MP4 of a recording longer than a fragment (the movie box lists none of its
    // samples, two fragments hold them): the importer's reader took the first fragment alone.
    ASSERT_EQ(run("make-clip", {"c45.mp4", "--size", "64", "--frames", "45"}).status, 0);
    for (const std::string& cmd :
         {ffmpeg + "-ac 1 -c:a aac mono.mp4", ffmpeg + "-ac 6 -c:a aac six.mp4", ffmpeg + "-c:a pcm_s16le pcm.mov",
          ffmpeg + "-c:a copy clip.mkv",
          "cd " + dir_.string() +
              " && ffmpeg -v error -y -i c45.mp4 -map 0:v -map 0:a -c copy -movflags +frag_keyframe frag.mp4"})
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    struct Input {
        std::string file, reason;  // reason: why the audio is not served; empty: the file is refused
        std::string refused;       // the line that refuses it
    };
    const std::vector<Input> inputs = {
        {"mono.mp4", "it has 1 channel, and the importer serves two-channel audio only", ""},
        {"six.mp4", "it has 6 channels, and the importer serves two-channel audio only", ""},
        {"pcm.mov",
         "it decodes to interleaved 16-bit integer samples (pcm_s16le), and the importer serves planar 32-bit float "
         "samples (as AAC decodes) only",
         ""},
        {"clip.mkv", "",
         "clip.mkv: not an MP4 or QuickTime file (it is Matroska / WebM), and the importer reads camera recordings in "
         "those containers only\n"},
        {"frag.mp4", "",
         "frag.mp4: a fragmented MP4 (its samples lie in movie fragments that its index does not list), and the "
         "importer reads recordings whose index lists every sample only: rewrite it whole first (e.g. ffmpeg -i "
         "frag.mp4 -map 0 -c copy whole.mp4)\n"},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.file);
        const std::string& refused = in.refused;
        const std::string line = "panorama-import: " + in.file + ": ";
        const std::string warning = "panorama-import: warning: " + in.file + ": the audio is left out: " + in.reason;
        auto count = [](const std::string& text, const std::string& part) {
            size_t n = 0;
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
            return n;
        };
        ProgramRun r = run("panorama-import", {in.file, "--info"});
        if (in.reason.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "panorama-import: " + refused);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("\"not_served\": \"" + in.reason + "\"}"), std::string::npos) << r.out;
        }
        r = run("panorama-import", {in.file, "--audio", "left.wav"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, in.reason.empty()
                             ? "panorama-import: " + refused
                             : line + "the audio cannot be imported: " + in.reason + "; no WAV file is written\n");
        EXPECT_FALSE(fs::exists(dir_ / "left.wav"));
        for (const std::vector<std::string>& exportArgs :
             {std::vector<std::string>{"-o", "left.mp4"}, std::vector<std::string>{"--png", "left"}}) {
            r = run("panorama-import", {in.file, exportArgs[0], exportArgs[1]});
            if (in.reason.empty()) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "panorama-import: " + refused);
                EXPECT_FALSE(fs::exists(dir_ / exportArgs[1]));
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(count(r.err, warning + "\n"), 1u) << r.err;
            EXPECT_EQ(count(r.err, "the audio"), 1u) << r.err;
        }
        if (in.reason.empty()) continue;
        // The MP4 holds the picture and no audio, as ffprobe reads it; the PNG folder every frame.
        const std::string probe =
            "cd " + dir_.string() +
            " && ffprobe -v error -show_entries stream=codec_type -of default=nw=1:nk=1 left.mp4 > kinds.txt";
        ASSERT_EQ(std::system(probe.c_str()), 0);
        EXPECT_EQ(readFile(dir_ / "kinds.txt"), "video\n");
        EXPECT_TRUE(fs::exists(dir_ / "left/frame_000005.png"));
        fs::remove(dir_ / "left.mp4");
        fs::remove_all(dir_ / "left");
    }

    // Two lens streams that do not pair frame for frame: the export fails at the first frame
    // without a pair, saying how the streams differ.
    const std::string lavfi = "cd " + dir_.string() + " && ffmpeg -v error -y -f lavfi -i testsrc=s=64x64:d=1:r=25 ";
    ASSERT_EQ(
        std::system((lavfi + "-f lavfi -i testsrc=s=64x64:d=0.2:r=25 -map 0 -map 1 -c:v libx264 short.mp4").c_str()),
        0);
    ASSERT_EQ(
        std::system((lavfi + "-f lavfi -i testsrc=s=64x64:d=1:r=30 -map 0 -map 1 -c:v libx264 rates.mp4").c_str()), 0);
    for (const auto& [file, said] : std::vector<std::pair<std::string, std::string>>{
             {"short.mp4",
              "short.mp4: the importer could not read frame 5 of 25: its two lens streams differ: the first holds 25 "
              "frames at 25 fps, the second 5 frames at 25 fps, and the importer pairs their pictures by time (result "
              "0x80000000)\n"},
             {"rates.mp4", "the first holds 25 frames at 25 fps, the second 30 frames at 30 fps"}}) {
        const ProgramRun r = run("panorama-import", {file, "--png", "left"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "left"));
    }
    // reframe reads the fragmented file whole, as FFmpeg's demuxer does: every one of its 45 frames.
    const ProgramRun whole = run("reframe", {"frag.mp4", "-o", "frag_view.mp4", "--resolution", "3"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(programrun::capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 " +
                                  (dir_ / "frag_view.mp4").string()),
              "45\n");
}

// A recording whose data is damaged at one frame: the export stops there, and says that the data
// is damaged at that frame, of which stream. The damage is one packet overwritten with zeros, found
// by ffprobe (its place in the file, and its frame in presentation order), not by the programs.
TEST_F(Programs, DamagedDataIsNamedWithItsFrame) {
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe program";
    ASSERT_EQ(run("make-clip", {"whole.mp4", "--size", "64", "--frames", "30"}).status, 0);
    ASSERT_EQ(run("make-clip", {"one.mp4", "--size", "64", "--frames", "30", "--mode", "one"}).status, 0);
    struct Case {
        std::string input;
        int stream;  // the video stream damaged: 0 or 1
        int frame;   // its frame, in presentation order
        std::string said;
    };
    const std::vector<Case> cases = {
        {"whole.mp4", 0, 13, "of its first video stream, which does not decode"},
        {"whole.mp4", 1, 7, "of its second video stream, which does not decode"},
        {"one.mp4", 0, 20, "of its video stream, which does not decode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " stream " + std::to_string(c.stream) + " frame " + std::to_string(c.frame));
        // The stream's packets in file order: presentation time, place and size.
        std::istringstream packets(
            programrun::capture("ffprobe -v error -select_streams v:" + std::to_string(c.stream) +
                                " -show_entries packet=pts,pos,size -of csv=p=0:nokey=0 " + (dir_ / c.input).string()));
        std::vector<std::array<long long, 3>> list;  // pts, pos, size
        for (std::string l; std::getline(packets, l);) {
            std::array<long long, 3> p{-1, -1, -1};
            std::istringstream fields(l);
            for (std::string f; std::getline(fields, f, ',');) {
                const size_t eq = f.find('=');
                const std::string key = f.substr(0, eq);
                const long long v = std::atoll(f.c_str() + eq + 1);
                (key == "pts" ? p[0] : key == "pos" ? p[1] : p[2]) = v;
            }
            ASSERT_TRUE(p[0] >= 0 && p[1] > 0 && p[2] > 0) << l;
            list.push_back(p);
        }
        std::vector<long long> times;
        for (const auto& p : list) times.push_back(p[0]);
        std::sort(times.begin(), times.end());
        ASSERT_GT(times.size(), static_cast<size_t>(c.frame));
        const auto damaged =
            std::find_if(list.begin(), list.end(), [&](const auto& p) { return p[0] == times[c.frame]; });
        std::string bytes = readFile(dir_ / c.input);
        std::fill_n(bytes.begin() + (*damaged)[1], (*damaged)[2], '\0');
        std::ofstream(dir_ / "damaged.mp4", std::ios::binary) << bytes;
        const std::string said = "panorama-import: damaged.mp4: the importer could not read frame " +
                                 std::to_string(c.frame) + " of 30: the recording's data is damaged at frame " +
                                 std::to_string(c.frame) + " " + c.said + " (result 0x80000000)\n";
        // Both roads of the frames for the first case; the MP4 road for the others.
        std::vector<std::vector<std::string>> roads{{"-o", "damaged_out.mp4"}};
        if (&c == &cases.front()) roads.push_back({"--png", "damaged_out"});
        for (const std::vector<std::string>& exportArgs : roads) {
            const ProgramRun r = run("panorama-import", {"damaged.mp4", exportArgs[0], exportArgs[1]});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, said);
            EXPECT_FALSE(fs::exists(dir_ / exportArgs[1]));
        }
        // Under a limit of memory (ample here) a picture that does not decode may be the limit's
        // doing, where the decoding library loses what it needs without saying so: not called
        // damaged. (The address checker cannot run under such a limit.)
        if (&c == &cases.front() && !addresschecker::kOn && std::system("prlimit --version >/dev/null 2>&1") == 0) {
            const std::string shell = "cd " + dir_.string() + " && prlimit --as=17179869184 " + kBin +
                                      "panorama-import damaged.mp4 -o damaged_out.mp4 >/dev/null 2>err.txt";
            const int raw = std::system(shell.c_str());
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
            EXPECT_EQ(readFile(dir_ / "err.txt"),
                      "panorama-import: damaged.mp4: the importer could not read frame 13 of 30: frame 13 of its "
                      "first video stream does not decode here (memory or threads may have run short: the address "
                      "space is limited to 16384 MB (ulimit -v)) (result 0x80000000)\n");
            EXPECT_FALSE(fs::exists(dir_ / "damaged_out.mp4"));
        }
    }
}

// Standard output holds only what the help promises, and standard error only the program's own
// lines: what the plug-in and its libraries print ("EIS RELEASED!" on standard output as the
// stabilization object goes, the stitching library's bundle path, the metadata reader's "No
// metadata trak to be found") is shown with --verbose alone, on standard error, with its open line
// ended. A vector-form setting that none of the loaded objects knows is said once, by the program.
TEST_F(Programs, EachStreamHoldsWhatTheHelpPromises) {
    ASSERT_EQ(run("make-clip", {"cam.mp4", "--size", "128", "--frames", "3", "--camera-meta"}).status, 0);
    const ProgramRun info = run("panorama-import", {"cam.mp4", "--info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.front(), '{');
    EXPECT_EQ(info.out.substr(info.out.size() - 2), "}\n");
    EXPECT_EQ(programrun::lineCount(info.out), 1) << info.out;
    EXPECT_EQ(info.err, "");

    const std::string unknownForms =
        ": warning: PANO_VECTOR_FORMS=bogus is not one of off, sse, avx2: the processor's best is used\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool bogusForms;
        std::vector<std::string> shown;  // on standard error, in this order, each on a line of its own
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"cam.mp4", "--info", "-o", "view.mp4", "--frames", "2"}, false, {}},
        {"panorama-import", {"clip.mp4", "--png", "frames"}, false, {}},
        {"panorama-import", {"cam.mp4", "-o", "view.mp4", "--frames", "2"}, true, {"panorama-import" + unknownForms}},
        {"reframe", {"one.mp4", "-o", "view.png"}, true, {"reframe" + unknownForms}},
        {"panorama-import",
         {"cam.mp4", "--info", "-o", "view.mp4", "--frames", "2", "--verbose"},
         false,
         {"bundlePath ", "\nEIS RELEASED!\n"}},
        {"panorama-import", {"clip.mp4", "--png", "frames", "--verbose"}, false, {"\nNo metadata trak to be found\n"}},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line + (c.bogusForms ? " with PANO_VECTOR_FORMS=bogus" : ""));
        if (c.bogusForms) ::setenv("PANO_VECTOR_FORMS", "bogus", 1);
        const ProgramRun r = run(c.program, c.args);
        ::unsetenv("PANO_VECTOR_FORMS");
        ASSERT_EQ(r.status, 0) << r.err;
        const bool withInfo = std::find(c.args.begin(), c.args.end(), "--info") != c.args.end();
        EXPECT_EQ(r.out, withInfo ? info.out : "");
        const bool verbose = std::find(c.args.begin(), c.args.end(), "--verbose") != c.args.end();
        if (!verbose) {
            std::string expected;
            for (const std::string& s : c.shown) expected += s;
            EXPECT_EQ(r.err, expected);
            continue;
        }
        size_t at = 0;
        for (const std::string& s : c.shown) {
            at = r.err.find(s, at);
            ASSERT_NE(at, std::string::npos) << s << " in:\n" << r.err;
        }
        EXPECT_EQ(r.err.back(), '\n');
    }
}

// Short of threads (a user's limit of processes and threads, as `nobody`: the superuser is not
// held to it) or of memory (an address-space limit), no program aborts. It runs with fewer
// threads, or ends with status 1 and a line that says what ran short and its limit, and leaves its
// output as it was, with no temporary behind; a good recording is never called damaged. Before,
// about half such runs ended in std::terminate (a worker pool's refused thread, a refused thread
// left in a growing list) with a temporary left, and a refused allocation read as damaged data.
TEST_F(Programs, ShortOfThreadsOrMemoryNoProgramAborts) {
    // The address checker needs address space beyond any such limit, and a thread of its own for
    // its leak check at the exit: under it the programs would fail for its sake, not theirs.
    if (addresschecker::kOn) GTEST_SKIP() << "the address checker cannot run under these limits";
    if (::geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1 && prlimit --version >/dev/null 2>&1"))
        GTEST_SKIP() << "needs the superuser, setpriv and prlimit to run a program as nobody with a limit";
    const scratch::ScratchDir scratchDir("hosts_limits");
    const fs::path d = scratchDir.path();
    fs::permissions(d, fs::perms::all);
    fs::copy_file(dir_ / "clip.mp4", d / "clip.mp4");
    fs::permissions(d / "clip.mp4", fs::perms::all);
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    if (std::system((asNobody + "test -x " + kBin + "make-remap -a -r " + (d / "clip.mp4").string()).c_str()))
        GTEST_SKIP() << "nobody cannot reach the programs or the test's folder";
    struct Program {
        std::string name;
        std::vector<std::string> args;
        std::string output;  // a file, or a folder of the program's outputs
    };
    const Program programs[] = {
        {"panorama-import", {"clip.mp4", "-o", "out.mp4", "--frames", "2"}, "out.mp4"},
        {"reframe", {"clip.mp4", "-o", "view.mp4", "--frames", "2"}, "view.mp4"},
        {"make-clip", {"made.mp4", "--size", "64", "--frames", "2"}, "made.mp4"},
        {"make-remap", {"res", "16", "8", "64"}, "res"},
    };
    struct Limit {
        std::string how;  // the command that sets it
        bool nobody;
        const char* said;  // what a failure names
    };
    const Limit limits[] = {{"prlimit --nproc=1 ", true, "(ulimit -u)"},
                            {"prlimit --nproc=6 ", true, "(ulimit -u)"},
                            {"prlimit --as=400000000 ", false, "(ulimit -v)"}};
    for (const Limit& limit : limits) {
        for (const Program& p : programs) {
            SCOPED_TRACE(limit.how + p.name);
            fs::create_directories(d / "res");
            fs::permissions(d / "res", fs::perms::all);
            const fs::path old = p.name == "make-remap" ? d / "res" / "remap_0.bin" : d / p.output;
            std::ofstream(old) << "OLD";
            fs::permissions(old, fs::perms::all);
            std::string shell =
                "cd " + d.string() + " && HOME=. " + (limit.nobody ? asNobody : "") + limit.how + kBin + p.name;
            for (const std::string& a : p.args) shell += " " + a;
            shell += " >/dev/null 2>err.txt";
            const int raw = std::system(shell.c_str());
            const std::string err = readFile(d / "err.txt");
            ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw) << ": " << err;
            const int status = WEXITSTATUS(raw);
            // Work split into parts runs them all on one thread: make-remap needs no other.
            if (p.name == "make-remap" && limit.how.find("nproc=1") != std::string::npos) {
                EXPECT_EQ(status, 0) << err;
            }
            EXPECT_TRUE(status == 0 || status == 1) << status << ": " << err;
            EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
            if (status == 0) {
                EXPECT_NE(readFile(old), "OLD");
            } else {
                EXPECT_NE(err.find(limit.said), std::string::npos) << err;
                EXPECT_EQ(readFile(old), "OLD");
            }
            std::vector<std::string> left = temporaries(d);
            for (const std::string& t : temporaries(d / "res")) left.push_back("res/" + t);
            EXPECT_TRUE(left.empty()) << left.front();
            fs::remove_all(d / p.output);
            fs::remove_all(d / "res");
        }
    }
}

// Short of descriptors (`ulimit -n`), a program ends with status 1 and a line that names open files
// and the limit, whichever step meets it first as the limit rises: the program's own look at the
// input (before: it went on without it, and the bundle's load met the limit next), the importer's
// decoders (before: "it ran out of memory or threads"), an output's temporary or its commit; and
// leaves no output and no temporary. The limit leaves 1, 2, ... descriptors beyond those the program
// holds at its start, up to the first run that succeeds.
TEST_F(Programs, ShortOfDescriptorsEachStepNamesTheLimit) {
    // The address checker's runtime opens descriptors of its own.
    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers need descriptors that the limit leaves none of";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> steps;  // each said at one limit at least
    };
    const Case cases[] = {
        {"panorama-import",
         {"clip.mp4", "--info"},
         {"panorama-import: cannot read clip.mp4: ", "the importer could not read the clip's streams: "}},
        {"panorama-import",
         {"clip.mp4", "--frames", "2", "-o", "nofile/o.mp4", "--png", "nofile/frames", "--audio", "nofile/a.wav"},
         {"cannot write nofile/a.wav: ", "cannot write nofile/o.mp4: ",
          "cannot write into the folder nofile/frames: "}},
        {"reframe", {"one.mp4", "--frames", "2", "-o", "nofile/r.mp4"}, {"reframe: cannot read one.mp4: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.back());
        std::vector<std::string> said;
        bool succeeded = false;
        for (int left = 1; left <= 40 && !succeeded; ++left) {
            SCOPED_TRACE(left);
            fs::remove_all(dir_ / "nofile");
            fs::create_directories(dir_ / "nofile");
            descriptorLimit_ = static_cast<rlim_t>(3 + left);  // its three streams, and `left` more
            const ProgramRun r = run(c.program, c.args);
            descriptorLimit_ = 0;
            ASSERT_EQ(r.signal, 0) << r.err;
            succeeded = r.status == 0;
            if (succeeded) break;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(": too many files open: the process may open "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(" files (ulimit -n)"), std::string::npos) << r.err;
            for (const char* wrong : {"Too many open files", "memory or threads", "damaged"})
                EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(dir_ / "nofile")) << r.err;
            said.push_back(r.err);
        }
        EXPECT_TRUE(succeeded);
        for (const std::string& step : c.steps)
            EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& e) {
                return e.find(step) != std::string::npos;
            })) << step;
    }
    fs::remove_all(dir_ / "nofile");
}

// A small stack limit (`ulimit -s 64`, and 80 KiB) ends no program: each writes the same bytes as
// without it, and leaves no temporary. (Before, the encoders' threads, which take their stack size
// from the limit, overran it.)
TEST_F(Programs, ASmallStackLimitChangesNothing) {
    if (addresschecker::kOn) GTEST_SKIP() << "the address checker needs a larger stack than these limits leave";
    struct Case {
        std::string program;
        std::vector<std::string> args;  // the output's name is appended
        std::string output;             // a file, or a folder of outputs
    };
    const std::vector<Case> cases = {
        {"panorama-import", {"long.mp4", "--frames", "20", "--png"}, "frames"},
        {"panorama-import", {"long.mp4", "--frames", "20", "-o"}, "import.mp4"},
        {"reframe", {"long.mp4", "--frames", "20", "-o"}, "view.mp4"},
        {"make-clip", {"--size", "256", "--frames", "20", "--threads", "2"}, "made.mp4"},
        {"make-remap", {}, "remaps"},
    };
    fs::create_directories(dir_ / "stack");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.output);
        std::map<std::string, std::string> reference;
        for (const rlim_t limit : {rlim_t(0), rlim_t(64) << 10, rlim_t(80) << 10}) {
            SCOPED_TRACE(limit);
            const fs::path out = dir_ / "stack" / c.output;
            fs::remove_all(dir_ / "stack");
            fs::create_directories(dir_ / "stack");
            if (c.program == "make-remap") fs::create_directories(out);
            std::vector<std::string> args = c.args;
            args.push_back("stack/" + c.output);
            if (c.program == "make-remap") args.insert(args.end(), {"64", "32", "64"});
            stackLimit_ = limit;
            const ProgramRun r = run(c.program, args);
            stackLimit_ = 0;
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0) << r.err;
            // Every file by name, with its size and a digest of all its bytes; no temporary.
            std::map<std::string, std::string> state;
            for (const auto& e : fs::recursive_directory_iterator(dir_ / "stack")) {
                const std::string bytes = e.is_directory() ? "<folder>" : readFile(e.path());
                state[e.path().lexically_relative(dir_ / "stack").string()] =
                    std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
            }
            if (limit == 0)
                reference = state;
            else
                EXPECT_EQ(state, reference);
        }
    }
    fs::remove_all(dir_ / "stack");
}

// A program started with its standard error on a pipe, read line by line while it runs.
struct Watched {
    pid_t pid = -1;
    FILE* err = nullptr;
    // The next line of its standard error ("" at its end).
    std::string line() {
        char buf[4096];
        return err && std::fgets(buf, sizeof buf, err) ? std::string(buf) : std::string();
    }
    // Waits for its end: the exit status, or -1 when a signal ended it.
    int end() {
        if (err) std::fclose(err);
        err = nullptr;
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
};

Watched startWatched(const fs::path& dir, const std::string& program, const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::setenv("HOME", dir.c_str(), 1);
        ::chdir(dir.c_str());
        execProgram(program, args);
    }
    ::close(pipeFds[1]);
    return {pid, ::fdopen(pipeFds[0], "r")};
}

// A run that finds what it writes locked by another run says so within a moment, naming the
// output and the process that holds it (stopped, here: a run stopped by Ctrl+Z in its commit), and
// goes on once the lock is let go; meanwhile a run writing another file of that folder is not held
// up. The lock is held by a child of the test, stopped, as another run of the programs holds it:
// on the output's name, on a folder of frames, and on the folder a frame's link leads into (a
// commit locks that folder too). Throughout, the test holds the lock of the folder itself, as
// `flock outs reframe ...` does: no run waits for that one.
TEST_F(Programs, ARunWaitingForAnotherSaysSoAndGoesOn) {
    const fs::path d = dir_ / "locks";
    fs::remove_all(d);
    for (const char* folder : {"outs", "fr", "linked", "x"}) fs::create_directories(d / folder);
    fs::create_symlink(d / "x/f.png", d / "linked/frame_000001.png");
    fs::copy_file(dir_ / "clip.mp4", d / "clip.mp4");
    fs::copy_file(dir_ / "one.mp4", d / "one.mp4");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string lockFile;  // as another run holds it
        std::string said;      // what the waiting run names
        std::vector<std::string> written;
        std::string other;  // another output in the same folder, written meanwhile ("": none)
    };
    const std::vector<Case> cases = {
        {"reframe",
         {"one.mp4", "-o", "outs/v.png"},
         "outs/.v.png.partial.lock",
         "outs/v.png",
         {"outs/v.png"},
         "outs/w.png"},
        {"reframe", {"one.mp4", "-o", "outs/V.PNG"}, "outs/.v.png.partial.lock", "outs/V.PNG", {"outs/V.PNG"}, ""},
        // The folder's own lock, as a folder of frames holds it: the folder is named, not the file.
        {"reframe", {"one.mp4", "-o", "outs/v.png"}, "outs/.partial.lock", "the folder outs", {"outs/v.png"}, ""},
        {"panorama-import",
         {"clip.mp4", "--png", "fr", "--frames", "2"},
         "fr/.partial.lock",
         "the folder fr",
         {"fr/frame_000000.png", "fr/frame_000001.png"},
         ""},
        {"panorama-import",
         {"clip.mp4", "--png", "linked", "--frames", "2"},
         "x/.partial.lock",
         "the folder of " + (d / "x/f.png").string(),
         {"linked/frame_000000.png", "x/f.png"},
         ""},
    };
    const int folderLock = ::open((d / "outs").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(folderLock, LOCK_EX), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.back() + " with " + c.lockFile + " held");
        // The other run: takes the lock, says so, and is stopped until the test lets it go on.
        int toHolder[2], fromHolder[2];
        ASSERT_EQ(::pipe(toHolder), 0);
        ASSERT_EQ(::pipe(fromHolder), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            const int fd = ::open((d / c.lockFile).c_str(), O_RDONLY | O_CREAT, 0444);
            char ch = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(fromHolder[1], &ch, 1) != 1) ::_exit(2);
            while (::read(toHolder[0], &ch, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);  // the lock goes with the process, the file stays, as after a kill
        }
        char ch = 0;
        ASSERT_EQ(::read(fromHolder[0], &ch, 1), 1);
        ASSERT_EQ(ch, 'y');
        ASSERT_EQ(::kill(holder, SIGSTOP), 0);
        int raw = 0;
        ASSERT_EQ(::waitpid(holder, &raw, WUNTRACED), holder);
        ASSERT_TRUE(WIFSTOPPED(raw));

        Watched waiting = startWatched(d, c.program, c.args);
        const std::string said = waiting.line();
        EXPECT_EQ(said, c.program + ": " + c.said + " is being written by another run (process " +
                            std::to_string(holder) + ", which is stopped): waiting for it\n");
        if (!c.other.empty()) {
            const fs::path oldDir = dir_;
            dir_ = d;
            const ProgramRun r = run(c.program, {c.args.front(), "-o", c.other});
            dir_ = oldDir;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
        for (const std::string& f : c.written) EXPECT_FALSE(fs::exists(d / f)) << f;
        ASSERT_EQ(::kill(holder, SIGCONT), 0);
        ASSERT_EQ(::write(toHolder[1], "g", 1), 1);
        ::waitpid(holder, &raw, 0);
        for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1]}) ::close(fd);
        EXPECT_EQ(waiting.line(), "");  // nothing more said
        EXPECT_EQ(waiting.end(), 0);
        for (const std::string& f : c.written) EXPECT_EQ(readFile(d / f).substr(1, 3), "PNG") << f;
        // No lock file left behind, the other run's included: the run took it over and removed it.
        for (const char* folder : {"outs", "fr", "linked", "x"})
            EXPECT_EQ(temporaries(d / folder), std::vector<std::string>{}) << folder;
        for (const char* folder : {"outs", "fr", "x"})
            for (const auto& e : fs::directory_iterator(d / folder)) fs::remove(e.path());
    }
    ::close(folderLock);
    fs::remove_all(d);
}

}  // namespace
