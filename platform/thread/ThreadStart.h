// Starting a thread where the system may refuse one, and saying so in words.
//
// The system refuses a thread when the user's limit of processes and threads (`ulimit -u`,
// RLIMIT_NPROC) is reached or no memory is left for its stack (`ulimit -v`): std::thread then
// throws std::system_error. Left to itself that ends the process: a refused std::thread made in
// place in a growing vector is destroyed by the vector as a joinable thread (glibc stores the
// new thread's id before the start fails), and std::terminate follows. So every thread of the
// system is started through startThread, which makes it into an object of its own and reports a
// refusal as false; the caller decides what then happens:
//  - work spread over threads runs the parts whose thread was refused on the calling thread
//    (runParts): fewer threads, the same result;
//  - a stage that cannot go on without its thread fails with shortageWords() as its reason.
// A shortage that made a result fail is noted (noteShortage) where the plug-ins' callers can only
// see a result code: the importer answers a failed request with its memory error then, so that its
// host says "not enough memory" and never calls a good recording damaged. The note keeps what ran
// short (memory, a thread, or a descriptor: `ulimit -n`), and the program and the plug-ins share
// it (libPlatform.so is loaded once), so the host names what the plug-in's code cannot.
//
// The words for a shortage are a pure function of the error number and the limits (Limits), so
// that they can be checked without lowering a limit on the test itself. Libraries loaded with
// dlopen meet the same limits (a descriptor for the file, address space for its segments), and the
// loader says so in words of its own: openLibrary names the limit for them.
//
// Tests refuse starts through RefuseThreadStarts (a seam of this one function, process-wide)
// instead of lowering a limit, which would race with every other thread of the test.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace platform {

// Starts `fn` on a new thread in `out` (which must hold none); false, with `out` untouched and
// the error number in *error when given (EAGAIN, ENOMEM), when the system refused the thread.
bool startThread(std::thread& out, std::function<void()> fn, int* error = nullptr);

// Runs part(i) for every i in [0, parts): each part but the first on a thread of its own, and on
// the calling thread the first and those whose thread was refused; returns once all have ended.
// Each part runs exactly once whatever was refused, so the result does not depend on it.
void runParts(unsigned parts, const std::function<void(unsigned)>& part);

// The limits a shortage is said with; 0 where none is set, or none worth naming.
struct Limits {
    uint64_t addressSpaceBytes = 0;  // `ulimit -v` (RLIMIT_AS)
    uint64_t processes = 0;          // `ulimit -u` (RLIMIT_NPROC), where it holds this user
    uint64_t openFiles = 0;          // `ulimit -n` (RLIMIT_NOFILE): descriptors of the process
    // `ulimit -f` (RLIMIT_FSIZE): the size a file written may reach, where one is set (0 too)
    std::optional<uint64_t> fileBytes = std::nullopt;
};

// The limits set on this process now.
Limits currentLimits();

// Whether an error number is a shortage that shortageWords names: ENOMEM, EAGAIN (a thread refused),
// EMFILE or ENFILE (no descriptor left).
bool isShortage(int error);

// What ran short, in words for a message: "not enough memory" for ENOMEM, "no thread could be
// started" for EAGAIN, "too many files open" for EMFILE, each with the limit that is set ("the
// address space is limited to 977 MB (ulimit -v)", "the user may run 6 processes and threads
// (ulimit -u)", "the process may open 8 files (ulimit -n)") when one is; for ENFILE the system's
// limit by its name (it cannot be read then: reading it takes a descriptor). The first form says
// it with the limits given, the second with the process's own.
std::string shortageWords(int error, const Limits& limits);
std::string shortageWords(int error);

// shortageWords(ENOMEM) as it was at the first call, which a program makes at its start, so that a
// handler of a refused allocation can say it without allocating again (under an address-space
// limit the next allocation is refused as likely as the last).
const char* memoryShortageWords() noexcept;

// Puts "<step>not enough memory: ..." into `out` for a handler of a refused allocation: into the
// room `out` has (make it before the work), so that saying it asks for no memory; where that room
// is too small and the memory is refused again, a shorter "not enough memory" that fits any string.
void sayMemoryShortage(std::string& out, const char* step) noexcept;

// The limits of memory and threads set on the process, in words ("the address space is limited to
// 977 MB (ulimit -v)", joined by ", and " to the limit of processes), or empty when none is set.
std::string resourceLimits();

// A library's failure in words for a message: shortageWords for a shortage (errnum: the failure's
// error number, 0 when it has none; call it for a failure only, where EAGAIN is a refused thread);
// a library's own words otherwise, followed, where a limit of memory or threads is set, by that
// limit: a library such as x264 says no more than "Generic error in an external library" when it
// could not start its threads or allocate its pictures.
std::string libraryFailureWords(int errnum, const std::string& libraryWords);

// A system error in words for a message: strerror's (or `words`, a library's own for it), but a
// shortage of memory or descriptors in shortageWords' words, which name the limit ("too many files
// open: the process may open 8 files (ulimit -n)"), and a file that grew past the size limit with
// that limit ("File too large: the file size is limited to 8 KB (ulimit -f)"). EAGAIN is no
// refused thread here. The first two forms say it with the process's limits.
std::string errorWords(int errnum);
std::string errorWords(int errnum, const std::string& words);
std::string errorWords(int errnum, const std::string& words, const Limits& limits);

// The loader's reason for a library it could not load (dlerror's text) as a message says it: a
// reason that ends in a shortage's error ("...: cannot open shared object file: Too many open
// files") ends in shortageWords instead, and one of memory the loader says without an error
// ("failed to map segment from shared object") is followed by shortageWords(ENOMEM) where an
// address-space limit is set; any other reason stays as it is. *shortage: the shortage's error
// number, 0 for another reason.
std::string loaderWords(const std::string& reason, const Limits& limits, int* shortage = nullptr);

// Opens the shared library at `path` as dlopen(path, RTLD_NOW | RTLD_LOCAL) does; null when it
// cannot, with loaderWords' reason in *error and a shortage noted when the reason is one.
void* openLibrary(const std::string& path, std::string* error);

// A failure that memory, a thread or a descriptor refused: counted for the importer's answer
// (above), with what ran short (an error number that isShortage; memory unless said).
void noteShortage(int error = ENOMEM);
uint64_t shortagesNoted();
// The error number of the last shortage noted (0 while none is): what a host names for a plug-in
// that answered with its memory error.
int lastShortage();

// The least stack the programs' threads are given, whatever the stack limit (`ulimit -s`): glibc
// gives every thread started without a size of its own (the encoders' and decoders' threads among
// them) a stack as large as that limit, and the main thread can grow no further than it, so that a
// limit of some tens of KiB ends a run with SIGSEGV. 2 MiB is what glibc gives a thread where the
// stack is not limited, and what FFmpeg asks for where the C library gives less.
constexpr size_t kLeastStack = size_t(2) << 20;

// Runs a program's `work` and hands back its result: on the calling thread (the main thread) where
// the stack limit lets it grow to kLeastStack, else on a thread with a stack that large; and gives
// every thread started from now on at least that stack. False, with the error number in *error,
// when the thread was needed and could not be started (see stackWords).
bool runWithLeastStack(const std::function<int()>& work, int* result, int* error);

// Runs a program's `work` as runWithLeastStack does, and ends the program with its result (exit)
// on the thread that ran it. A library that failed while it was being loaded (a constructor that
// threw std::bad_alloc out of dlopen, as libprotobuf's does under `ulimit -v`) leaves the loader's
// lock held by the thread that loaded it; a program ended from another thread would wait for that
// lock at its end for ever. Returns only when the thread was needed and could not be started, with
// the error number in *error (see stackWords).
void exitWithLeastStack(const std::function<int()>& work, int* error);

// Why a program could not run with the stack it needs, in words: the limit that is set, and what
// refused the thread ("the stack is limited to 64 KiB (ulimit -s), and no thread with a stack of
// 2048 KiB could be started for the work: not enough memory: ...").
std::string stackWords(int error);

// While one lives, startThread refuses every start after the first `allowed` ones made from now on.
class RefuseThreadStarts {
public:
    explicit RefuseThreadStarts(unsigned allowed);
    ~RefuseThreadStarts();
    RefuseThreadStarts(const RefuseThreadStarts&) = delete;
    RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;
};

}  // namespace platform
