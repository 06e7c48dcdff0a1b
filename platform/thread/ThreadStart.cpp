// Thread starts and shortages: see the header.
#include "thread/ThreadStart.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {
namespace {

// Starts still allowed while a RefuseThreadStarts lives; negative when none does.
std::atomic<int64_t> gStartsAllowed{-1};
std::atomic<uint64_t> gShortages{0};
std::atomic<int> gLastShortage{0};

// Takes one start from the test's allowance; false when it is used up.
bool startAllowed() {
    int64_t left = gStartsAllowed.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (gStartsAllowed.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

// The limit of processes the kernel sets by itself (half its most threads); only a lower one was
// set by someone and is worth naming.
rlim_t defaultProcessLimit() {
    unsigned long long most = 0;
    if (FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
        if (std::fscanf(f, "%llu", &most) != 1) most = 0;
        std::fclose(f);
    }
    return static_cast<rlim_t>(most / 2);
}

// The soft limit of `resource`, 0 when there is none.
uint64_t softLimit(int resource) {
    struct rlimit l {};
    if (::getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
    return l.rlim_cur;
}

std::string addressSpaceText(const Limits& limits) {
    if (limits.addressSpaceBytes == 0) return {};
    return "the address space is limited to " + std::to_string(limits.addressSpaceBytes >> 20) + " MB (ulimit -v)";
}

std::string fileSizeText(const Limits& limits) {
    if (!limits.fileBytes) return {};
    const uint64_t b = *limits.fileBytes;
    // `ulimit -f` counts blocks of 1 KB: such a limit is said as it was set.
    const std::string size = b == 0                         ? std::string("0 bytes")
                             : b % (uint64_t{1} << 20) == 0 ? std::to_string(b >> 20) + " MB"
                             : b % 1024 == 0                ? std::to_string(b >> 10) + " KB"
                                                            : std::to_string(b) + " bytes";
    return "the file size is limited to " + size + " (ulimit -f)";
}

std::string processText(const Limits& limits) {
    if (limits.processes == 0) return {};
    return "the user may run " + std::to_string(limits.processes) + " processes and threads (ulimit -u)";
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool startThread(std::thread& out, std::function<void()> fn, int* error) {
    if (!startAllowed()) {
        if (error) *error = EAGAIN;
        return false;
    }
    try {
        std::thread started(std::move(fn));
        out = std::move(started);
        return true;
    } catch (const std::system_error& e) {
        if (error) *error = e.code().value() ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        if (error) *error = ENOMEM;
    }
    return false;
}

void runParts(unsigned parts, const std::function<void(unsigned)>& part) {
    std::vector<std::thread> threads;
    std::vector<unsigned> here;
    if (parts > 0) here.push_back(0);
    threads.reserve(parts);
    for (unsigned i = 1; i < parts; ++i) {
        std::thread t;
        if (startThread(t, [&part, i] { part(i); }))
            threads.push_back(std::move(t));
        else
            here.push_back(i);
    }
    for (unsigned i : here) part(i);
    for (std::thread& t : threads) t.join();
}

Limits currentLimits() {
    Limits limits;
    limits.addressSpaceBytes = softLimit(RLIMIT_AS);
    // The superuser is not held to the limit of processes.
    const uint64_t processes = softLimit(RLIMIT_NPROC);
    if (processes != 0 && ::geteuid() != 0 && processes < defaultProcessLimit()) limits.processes = processes;
    limits.openFiles = softLimit(RLIMIT_NOFILE);
    // A file size limit of 0 is a limit (no byte may be written), not none.
    if (struct rlimit size{}; ::getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY)
        limits.fileBytes = size.rlim_cur;
    return limits;
}

bool isShortage(int error) { return error == ENOMEM || error == EAGAIN || error == EMFILE || error == ENFILE; }

std::string shortageWords(int error, const Limits& limits) {
    std::string words, limit;
    switch (error) {
    case EMFILE:
        words = "too many files open";
        if (limits.openFiles != 0)
            limit = "the process may open " + std::to_string(limits.openFiles) + " files (ulimit -n)";
        break;
    case ENFILE:
        return "too many files open in the system (sysctl fs.file-max)";
    case ENOMEM:
        words = "not enough memory";
        limit = addressSpaceText(limits);
        break;
    default:
        // A refused thread with memory to spare is the process limit; one refused for its stack
        // the address-space limit.
        words = "no thread could be started";
        limit = processText(limits);
        if (limit.empty()) limit = addressSpaceText(limits);
    }
    return limit.empty() ? words : words + ": " + limit;
}

std::string shortageWords(int error) { return shortageWords(error, currentLimits()); }

const char* memoryShortageWords() noexcept {
    static char words[256];
    static const bool made = [] {
        try {
            std::snprintf(words, sizeof words, "%s", shortageWords(ENOMEM).c_str());
        } catch (...) {
            std::snprintf(words, sizeof words, "not enough memory");
        }
        return true;
    }();
    (void)made;
    return words;
}

void sayMemoryShortage(std::string& out, const char* step) noexcept {
    try {
        out.assign(step);
        out.append(memoryShortageWords());
    } catch (...) {
        out.assign("no memory left");  // within the room of any string (15 bytes): asks for none
    }
}

std::string resourceLimits() {
    const Limits limits = currentLimits();
    std::string words = addressSpaceText(limits);
    const std::string threads = processText(limits);
    if (!threads.empty()) words += (words.empty() ? "" : ", and ") + threads;
    return words;
}

std::string libraryFailureWords(int errnum, const std::string& libraryWords) {
    if (isShortage(errnum)) return shortageWords(errnum);
    const std::string limits = resourceLimits();
    if (limits.empty()) return libraryWords;
    return libraryWords + " (memory or threads may have run short: " + limits + ")";
}

std::string errorWords(int errnum, const std::string& words, const Limits& limits) {
    // EAGAIN from a read or a lock is no refused thread.
    if (isShortage(errnum) && errnum != EAGAIN) return shortageWords(errnum, limits);
    // A write past the size limit fails with EFBIG (SIGXFSZ ignored); a file system's own largest
    // file (FAT's 4 GB) says no more than the error.
    if (errnum == EFBIG && limits.fileBytes) return words + ": " + fileSizeText(limits);
    return words;
}

std::string errorWords(int errnum, const std::string& words) { return errorWords(errnum, words, currentLimits()); }

std::string errorWords(int errnum) { return errorWords(errnum, std::strerror(errnum)); }

std::string loaderWords(const std::string& reason, const Limits& limits, int* shortage) {
    if (shortage) *shortage = 0;
    // The loader ends a reason with the system's error where it has one.
    for (const int error : {EMFILE, ENFILE, ENOMEM}) {
        const std::string tail = std::string(": ") + std::strerror(error);
        if (!endsWith(reason, tail)) continue;
        if (shortage) *shortage = error;
        return reason.substr(0, reason.size() - tail.size()) + ": " + shortageWords(error, limits);
    }
    // Segments it could not map it says without one: under an address-space limit, that limit.
    // (Not "cannot allocate memory in static TLS block": that is a size of the C library's own.)
    if (limits.addressSpaceBytes != 0 && (reason.find("failed to map segment") != std::string::npos ||
                                          reason.find("cannot map zero-fill pages") != std::string::npos)) {
        if (shortage) *shortage = ENOMEM;
        return reason + ": " + shortageWords(ENOMEM, limits);
    }
    return reason;
}

void* openLibrary(const std::string& path, std::string* error) {
    ::dlerror();
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* reason = ::dlerror();
    int shortage = 0;
    std::string words = loaderWords(reason ? reason : path + ": the loader gave no reason", currentLimits(), &shortage);
    if (shortage != 0) noteShortage(shortage);
    if (error) *error = std::move(words);
    return nullptr;
}

namespace {

struct StackJob {
    const std::function<int()>* work;
    int result;
};

void* runStackJob(void* arg) {
    auto* job = static_cast<StackJob*>(arg);
    job->result = (*job->work)();
    return nullptr;
}

// The stack limit (`ulimit -s`) in bytes, or 0 when there is none.
rlim_t stackLimit() {
    struct rlimit l {};
    if (::getrlimit(RLIMIT_STACK, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
    return l.rlim_cur;
}

}  // namespace

bool runWithLeastStack(const std::function<int()>& work, int* result, int* error) {
    // Every thread started without a size of its own from now on, in this program and in the
    // libraries, gets at least the least stack.
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) == 0) {
        size_t size = 0;
        if (::pthread_attr_getstacksize(&defaults, &size) == 0 && size < kLeastStack &&
            ::pthread_attr_setstacksize(&defaults, kLeastStack) == 0)
            ::pthread_setattr_default_np(&defaults);
        ::pthread_attr_destroy(&defaults);
    }
    const rlim_t limit = stackLimit();
    if (limit == 0 || limit >= kLeastStack) {
        *result = work();
        return true;
    }
    // The main thread cannot grow past the limit: the work runs on a thread whose stack is mapped
    // whole at its start.
    pthread_attr_t attr;
    if (int e = ::pthread_attr_init(&attr); e != 0) {
        *error = e;
        return false;
    }
    StackJob job{&work, 0};
    pthread_t thread;
    int e = ::pthread_attr_setstacksize(&attr, kLeastStack);
    if (e == 0) e = startAllowed() ? ::pthread_create(&thread, &attr, &runStackJob, &job) : EAGAIN;
    ::pthread_attr_destroy(&attr);
    if (e != 0) {
        *error = e;
        return false;
    }
    ::pthread_join(thread, nullptr);
    *result = job.result;
    return true;
}

void exitWithLeastStack(const std::function<int()>& work, int* error) {
    int result = 0;
    runWithLeastStack([&]() -> int { std::exit(work()); }, &result, error);
}

std::string stackWords(int error) {
    return "the stack is limited to " + std::to_string(stackLimit() >> 10) +
           " KiB (ulimit -s), and no thread with a stack of " + std::to_string(kLeastStack >> 10) +
           " KiB could be started for the work: " + shortageWords(error);
}

void noteShortage(int error) {
    gLastShortage.store(error, std::memory_order_relaxed);
    gShortages.fetch_add(1, std::memory_order_release);
}
uint64_t shortagesNoted() { return gShortages.load(std::memory_order_acquire); }
int lastShortage() { return gLastShortage.load(std::memory_order_relaxed); }

RefuseThreadStarts::RefuseThreadStarts(unsigned allowed) { gStartsAllowed = allowed; }
RefuseThreadStarts::~RefuseThreadStarts() { gStartsAllowed = -1; }

}  // namespace platform
