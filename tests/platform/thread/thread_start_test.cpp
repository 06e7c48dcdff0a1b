// Threads the system refuses: a refused start is an answer (false, EAGAIN, nothing started), never
// the end of the process; work split into parts and the GPU stand-in's worker pool run with the
// threads they got, down to the calling thread alone, and every item still runs exactly once; the
// words for a shortage name the limit that caused it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "address_checker.h"
#include "metal/Metal.h"
#include "thread/ThreadStart.h"

namespace {

// Runs `child` in a forked copy of this process and returns its exit status (-1: ended by a
// signal, an abort among them). The copy has no worker pool yet: this process never makes one.
template <class Child>
int inChild(Child child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(ThreadStart, ARefusedStartIsReportedAndStartsNothing) {
    {
        platform::RefuseThreadStarts refuse(1);
        std::thread a, b;
        int error = 0;
        std::atomic<int> ran{0};
        EXPECT_TRUE(platform::startThread(
            a, [&] { ++ran; }, &error));
        EXPECT_FALSE(platform::startThread(
            b, [&] { ++ran; }, &error));
        EXPECT_EQ(error, EAGAIN);
        EXPECT_FALSE(b.joinable());
        a.join();
        EXPECT_EQ(ran, 1);
    }
    std::thread c;
    EXPECT_TRUE(platform::startThread(c, [] {}));
    c.join();
}

TEST(ThreadStart, EveryPartRunsOnceWhateverIsRefused) {
    constexpr unsigned kParts = 8;
    for (const unsigned allowed : {0u, 1u, 3u, 100u}) {
        SCOPED_TRACE("starts allowed: " + std::to_string(allowed));
        platform::RefuseThreadStarts refuse(allowed);
        std::vector<std::atomic<int>> runs(kParts);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        platform::runParts(kParts, [&](unsigned i) {
            ++runs[i];
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (unsigned i = 0; i < kParts; ++i) EXPECT_EQ(runs[i], 1) << "part " << i;
        EXPECT_LE(threads.size(), std::min(allowed, kParts - 1) + 1);
        if (allowed == 0) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
}

// The pool is made at its first job; with its workers refused (all, or all but two) it runs with
// what it got. Before, a refused worker ended the process (std::terminate).
TEST(ThreadStart, TheWorkerPoolRunsWithTheThreadsItGot) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (const unsigned allowed : {0u, 2u}) {
        SCOPED_TRACE("starts allowed: " + std::to_string(allowed));
        const int status = inChild([allowed, cores] {
            platform::RefuseThreadStarts refuse(allowed);
            constexpr size_t kItems = 1000;
            std::vector<std::atomic<int>> runs(kItems);
            MTL::parallelFor(kItems, [&](size_t i) { ++runs[i]; });
            for (const auto& r : runs)
                if (r != 1) return 2;
            return MTL::workerThreadCount() == std::min(allowed, cores - 1) + 1 ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << "-1: ended by a signal; 2: an item not run once; 3: another thread count";
    }
}

TEST(ThreadStart, AShortageNamesTheLimitThatCausedIt) {
    EXPECT_EQ(platform::shortageWords(ENOMEM).rfind("not enough memory", 0), 0u);
    EXPECT_EQ(platform::shortageWords(EAGAIN).rfind("no thread could be started", 0), 0u);
    // An allocation failure has its own words; another failure keeps the library's.
    EXPECT_EQ(platform::libraryFailureWords(ENOMEM, "Cannot allocate memory"), platform::shortageWords(ENOMEM));
    if (addresschecker::kOn) GTEST_SKIP() << "the address checker's memory cannot live under an address-space limit";
    const int status = inChild([] {
        const rlimit limit{rlim_t(1) << 40, RLIM_INFINITY};  // 1 TiB: nothing this test does nears it
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        const std::string said = "the address space is limited to 1048576 MB (ulimit -v)";
        if (platform::shortageWords(ENOMEM) != "not enough memory: " + said) return 3;
        const std::string x264 = platform::libraryFailureWords(0, "Generic error in an external library");
        if (x264 != "Generic error in an external library (memory or threads may have run short: " + said + ")")
            return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// What ran short and the limits in, the words out: every shortage names the limit that caused it,
// and a descriptor refused is said as open files (`ulimit -n`), never as memory or threads.
TEST(ThreadStart, EachShortageIsSaidWithItsLimit) {
    constexpr uint64_t kGiB = uint64_t(1) << 30;
    const platform::Limits none, memory{kGiB, 0, 0}, threads{0, 6, 0}, files{0, 0, 8}, all{kGiB, 6, 8};
    struct Row {
        int error;
        platform::Limits limits;
        const char* words;
    };
    const Row rows[] = {
        {ENOMEM, none, "not enough memory"},
        {ENOMEM, memory, "not enough memory: the address space is limited to 1024 MB (ulimit -v)"},
        {ENOMEM, all, "not enough memory: the address space is limited to 1024 MB (ulimit -v)"},
        {EAGAIN, none, "no thread could be started"},
        {EAGAIN, threads, "no thread could be started: the user may run 6 processes and threads (ulimit -u)"},
        // With processes to spare, a thread is refused its stack.
        {EAGAIN, memory, "no thread could be started: the address space is limited to 1024 MB (ulimit -v)"},
        {EAGAIN, all, "no thread could be started: the user may run 6 processes and threads (ulimit -u)"},
        {EMFILE, files, "too many files open: the process may open 8 files (ulimit -n)"},
        {EMFILE, all, "too many files open: the process may open 8 files (ulimit -n)"},
        {ENFILE, all, "too many files open in the system (sysctl fs.file-max)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.words);
        EXPECT_TRUE(platform::isShortage(r.error));
        EXPECT_EQ(platform::shortageWords(r.error, r.limits), r.words);
    }
    EXPECT_FALSE(platform::isShortage(EIO));
    EXPECT_FALSE(platform::isShortage(0));
    // A system error that is no shortage keeps the system's words; EAGAIN there is no thread.
    EXPECT_EQ(platform::errorWords(ENOSPC), std::strerror(ENOSPC));
    EXPECT_EQ(platform::errorWords(EAGAIN), std::strerror(EAGAIN));
    EXPECT_EQ(platform::errorWords(EIO, "Input/output error (the library's)"), "Input/output error (the library's)");
    EXPECT_EQ(platform::errorWords(EMFILE, "Too many open files"), platform::shortageWords(EMFILE));
    EXPECT_EQ(platform::libraryFailureWords(EMFILE, "Too many open files"), platform::shortageWords(EMFILE));
}

}  // namespace

// Every allocation refused while a test says so: a handler of a refused allocation must say it
// without another.
std::atomic<bool> gRefuseMemory{false};

void* operator new(std::size_t n) {
    if (gRefuseMemory.load()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return gRefuseMemory.load() ? nullptr : std::malloc(n ? n : 1);
}
// The memory comes from malloc above: free is its match (the compiler sees only operator new).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// A shortage said where memory is refused: into the room the string has, with the step and the
// limit (made at the start); in a string with no room for them, the short form that fits any
// string, never an exception out of the handler (which ended reframe with SIGABRT and no word).
TEST(ThreadStart, AShortageOfMemoryIsSaidWithoutAskingForMore) {
    const std::string words = platform::shortageWords(ENOMEM);
    EXPECT_EQ(platform::memoryShortageWords(), words);
    std::string roomy, none;
    roomy.reserve(512);
    const char* const before = roomy.data();
    gRefuseMemory = true;
    platform::sayMemoryShortage(roomy, "the encoder's thread: ");
    platform::sayMemoryShortage(none, "the encoder's thread: ");
    const char* const said = platform::memoryShortageWords();
    gRefuseMemory = false;
    EXPECT_EQ(roomy, "the encoder's thread: " + words);
    EXPECT_EQ(roomy.data(), before);
    EXPECT_EQ(none, "no memory left");
    EXPECT_EQ(said, words);
}

// A write past the size a file may reach (`ulimit -f`, SIGXFSZ ignored) fails with EFBIG: said with
// that limit as the shortages are with theirs; without one (a file system's own largest file), and
// for another error, the system's words alone.
TEST(ThreadStart, AFileTooLargeNamesTheSizeLimit) {
    platform::Limits none, zero, bytes, kib, mib;
    zero.fileBytes = 0;
    bytes.fileBytes = 500;
    kib.fileBytes = 8192;
    mib.fileBytes = uint64_t(3) << 30;
    const std::string tooLarge = std::strerror(EFBIG);
    struct Row {
        int error;
        platform::Limits limits;
        std::string words;
    };
    const Row rows[] = {
        {EFBIG, none, tooLarge},
        {EFBIG, zero, tooLarge + ": the file size is limited to 0 bytes (ulimit -f)"},  // before: as none
        {EFBIG, bytes, tooLarge + ": the file size is limited to 500 bytes (ulimit -f)"},
        {EFBIG, kib, tooLarge + ": the file size is limited to 8 KB (ulimit -f)"},
        {EFBIG, mib, tooLarge + ": the file size is limited to 3072 MB (ulimit -f)"},
        {ENOSPC, kib, std::strerror(ENOSPC)},
        {EMFILE, platform::Limits{0, 0, 8, 8192}, "too many files open: the process may open 8 files (ulimit -n)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.words);
        EXPECT_EQ(platform::errorWords(r.error, std::strerror(r.error), r.limits), r.words);
    }
    EXPECT_FALSE(platform::isShortage(EFBIG));
}

// The loader's reasons for a library it could not load: a shortage's error at the end becomes its
// words with the limit; memory it could not map, said without an error, gets the address-space
// limit where one is set; every other reason stays as the loader gave it.
TEST(ThreadStart, TheLoadersReasonNamesTheLimitItMet) {
    const platform::Limits memory{uint64_t(195) << 20, 0, 0}, files{0, 0, 5}, both{uint64_t(195) << 20, 0, 5};
    const std::string asWords = "not enough memory: the address space is limited to 195 MB (ulimit -v)";
    struct Row {
        std::string reason;
        platform::Limits limits;
        std::string words;
        int shortage;
    };
    const std::string importer = "/b/PanoramaImporter.bundle/Contents/MacOS/PanoramaImporter";
    const Row rows[] = {
        {importer + ": cannot open shared object file: Too many open files", files,
         importer + ": cannot open shared object file: too many files open: the process may open 5 files (ulimit -n)",
         EMFILE},
        {"libx.so: cannot open shared object file: Too many open files in system", both,
         "libx.so: cannot open shared object file: too many files open in the system (sysctl fs.file-max)", ENFILE},
        {"Seamwright: failed to map segment from shared object", memory,
         "Seamwright: failed to map segment from shared object: " + asWords, ENOMEM},
        {"libx.so: cannot map zero-fill pages", both, "libx.so: cannot map zero-fill pages: " + asWords, ENOMEM},
        {"libx.so: cannot create shared object descriptor: Cannot allocate memory", both,
         "libx.so: cannot create shared object descriptor: " + asWords, ENOMEM},
        // Without an address-space limit, a segment not mapped may be a broken file: said as it is.
        {"Seamwright: failed to map segment from shared object", files,
         "Seamwright: failed to map segment from shared object", 0},
        // The C library's own room for thread-local data, not the limit.
        {"libx.so: cannot allocate memory in static TLS block", both,
         "libx.so: cannot allocate memory in static TLS block", 0},
        {"libx.so: cannot open shared object file: No such file or directory", both,
         "libx.so: cannot open shared object file: No such file or directory", 0},
        {"/b/x: invalid ELF header", both, "/b/x: invalid ELF header", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        int shortage = -1;
        EXPECT_EQ(platform::loaderWords(r.reason, r.limits, &shortage), r.words);
        EXPECT_EQ(shortage, r.shortage);
    }
}

// The limits read from the process: a lowered limit of descriptors is named with its number, and a
// shortage noted keeps what ran short for the host of a plug-in that answered only a result code.
TEST(ThreadStart, TheProcesssLimitsAndItsLastShortageAreRead) {
    const int status = inChild([] {
        const rlimit files{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
        if (platform::currentLimits().openFiles != 64) return 3;
        if (platform::errorWords(EMFILE) != "too many files open: the process may open 64 files (ulimit -n)") return 4;
        const rlimit size{8192, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || platform::currentLimits().fileBytes != 8192) return 7;
        if (platform::errorWords(EFBIG) !=
            std::string(std::strerror(EFBIG)) + ": the file size is limited to 8 KB (ulimit -f)")
            return 8;
        const uint64_t before = platform::shortagesNoted();
        platform::noteShortage(EMFILE);
        if (platform::shortagesNoted() != before + 1 || platform::lastShortage() != EMFILE) return 5;
        platform::noteShortage();
        return platform::lastShortage() == ENOMEM ? 0 : 6;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

// The stack a program's work and threads get: where the stack limit is small (as after `ulimit -s
// 64`), the work runs on a thread of the least stack, every thread started afterwards without a
// size of its own gets at least that much, and a refused thread is said with the limit; where the
// limit is roomy, the work runs on the calling thread as before. Each case in a child of its own, as
// the limit and the threads' default size are the process's.
TEST(ThreadStart, TheWorkGetsTheLeastStackWhateverTheLimit) {
    auto stackOfThisThread = [] {
        pthread_attr_t attr;
        size_t size = 0;
        if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return size;
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
        return size;
    };
    for (const rlim_t limit : {rlim_t(64) << 10, rlim_t(80) << 10, RLIM_INFINITY}) {
        SCOPED_TRACE(limit);
        // The address checker's own frames outgrow a main stack held to such a limit before the work
        // is handed on.
        if (addresschecker::kOn && limit != RLIM_INFINITY) continue;
        const int status = inChild([&] {
            struct rlimit l {};
            ::getrlimit(RLIMIT_STACK, &l);
            l.rlim_cur = limit;
            if (limit == RLIM_INFINITY) l.rlim_cur = l.rlim_max;
            if (::setrlimit(RLIMIT_STACK, &l) != 0) return 10;
            const pthread_t caller = ::pthread_self();
            const bool small = limit != RLIM_INFINITY;
            int result = 0, error = 0;
            size_t workStack = 0, laterStack = 0;
            bool onCaller = false;
            const bool ran = platform::runWithLeastStack(
                [&] {
                    onCaller = ::pthread_equal(::pthread_self(), caller) != 0;
                    workStack = stackOfThisThread();
                    std::thread later([&] { laterStack = stackOfThisThread(); });
                    later.join();
                    return 42;
                },
                &result, &error);
            if (!ran || result != 42) return 1;
            if (onCaller == small) return 2;
            if (small && workStack < platform::kLeastStack) return 3;
            if (laterStack < platform::kLeastStack) return 4;
            if (!small) return 0;
            // The thread refused: no work, and the limit named.
            platform::RefuseThreadStarts refuse(0);
            bool worked = false;
            if (platform::runWithLeastStack([&] { return worked = true, 0; }, &result, &error) || worked) return 5;
            const std::string words = platform::stackWords(error);
            const std::string limitWords = "limited to " + std::to_string(limit >> 10) + " KiB (ulimit -s)";
            return words.find(limitWords) == std::string::npos ? 6 : 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// A program ends on the thread that ran its work: what the work left held there (the loader's lock
// after a library's constructor threw out of dlopen, stood in for here by a recursive lock of the
// same kind) is still that thread's own when the handlers of the program's end take it. Ended from
// the calling thread, the end would wait for that lock for ever.
namespace {
std::recursive_mutex gLeftHeld;
pthread_t gWorkThread;
}  // namespace

TEST(ThreadStart, AProgramEndsOnTheThreadThatRanItsWork) {
    for (const rlim_t limit : {rlim_t(64) << 10, RLIM_INFINITY}) {
        SCOPED_TRACE(limit);
        if (addresschecker::kOn && limit != RLIM_INFINITY) continue;
        std::fflush(nullptr);
        const int status = inChild([&] {
            struct rlimit l {};
            ::getrlimit(RLIMIT_STACK, &l);
            l.rlim_cur = limit == RLIM_INFINITY ? l.rlim_max : limit;
            if (::setrlimit(RLIMIT_STACK, &l) != 0) return 10;
            // Runs first at the end (the last registered): 42 is the work's own status.
            std::atexit([] {
                if (!gLeftHeld.try_lock()) ::_exit(7);
                ::_exit(::pthread_equal(::pthread_self(), gWorkThread) ? 42 : 8);
            });
            int error = 0;
            platform::exitWithLeastStack(
                [] {
                    gWorkThread = ::pthread_self();
                    gLeftHeld.lock();
                    return 42;
                },
                &error);
            return 11;  // not ended
        });
        EXPECT_EQ(status, 42) << "7: the end waited for a lock the work left held; 8: ended on another thread; "
                                 "11: not ended";
    }
    // A refused thread: no work, and back to the caller, who says why.
    if (addresschecker::kOn) return;
    const int status = inChild([] {
        struct rlimit l {};
        ::getrlimit(RLIMIT_STACK, &l);
        l.rlim_cur = rlim_t(64) << 10;
        if (::setrlimit(RLIMIT_STACK, &l) != 0) return 10;
        platform::RefuseThreadStarts refuse(0);
        int error = 0;
        bool worked = false;
        platform::exitWithLeastStack([&] { return worked = true, 0; }, &error);
        return worked ? 1 : error == EAGAIN ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}
