// Precondition checks of the stitching library.
//
// A violated precondition (wrong seam size, pixel format, missing device...) is a programmer
// error of the caller: the library reports it and stops the process, the way the platform's
// assertion macro does. The report names the function, the source module, the line and the
// condition text, on standard error and in the system log, then the process aborts.
// Source module and line are passed explicitly so that the report stays the same whatever
// file the check lives in.
//
// Once memory has been refused (thread/ThreadStart.h notes each refusal), a check that fails is
// taken as its consequence, not a caller's error: a texture or pixel buffer the library or its
// caller could not make. It is then thrown as std::bad_alloc, for the importer to answer the
// request with its memory error, where an abort would end the editor for want of memory.
#pragma once

namespace stitching_modules {

[[noreturn]] void AssertionFailure(const char* function, const char* source, int line, const char* condition);

}  // namespace stitching_modules

// SW_ASSERT(expr, "Source", line, "condition text")
#define SW_ASSERT(expr, source, line, text)                                               \
    do {                                                                                  \
        if (!(expr)) ::stitching_modules::AssertionFailure(__func__, source, line, text); \
    } while (0)
