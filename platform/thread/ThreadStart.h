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
// host says "not enough memory" and never calls a good recording damaged.
//
// Tests refuse starts through RefuseThreadStarts (a seam of this one function, process-wide)
// instead of lowering a limit, which would race with every other thread of the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What ran short, in words for a message: "not enough memory" for ENOMEM, "no thread could be
// started" for EAGAIN, each with the limit that is set ("the address space is limited to 977 MB
// (ulimit -v)", "the user may run 6 processes and threads (ulimit -u)") when one is.
std::string shortageWords(int error);

// The limits of memory and threads set on the process, in words ("the address space is limited to
// 977 MB (ulimit -v)", joined by ", and " to the limit of processes), or empty when none is set.
std::string resourceLimits();

// A library's failure in words for a message: shortageWords for ENOMEM and EAGAIN (errnum: the
// failure's error number, 0 when it has none; call it for a failure only, where EAGAIN is a
// refused thread); a library's own words otherwise, followed, where a limit of
// memory or threads is set, by that limit: a library such as x264 says no more than "Generic
// error in an external library" when it could not start its threads or allocate its pictures.
std::string libraryFailureWords(int errnum, const std::string& libraryWords);

// A failure that memory or a thread refused: counted for the importer's answer (above).
void noteShortage();
uint64_t shortagesNoted();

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
