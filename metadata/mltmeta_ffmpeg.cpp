// The metadata reader's FFmpeg entry table (see mltmeta_ffmpeg.h).
#include "mltmeta_ffmpeg.h"

#include <mutex>

// Defines one pointer per table entry, null until the table is filled, each typed exactly as the
// FFmpeg function it mirrors, so a call through it is type-checked like a direct call.
#define MLTMETA_FFMPEG_DEFINE(name) decltype(&::name) pfn_mltmeta_##name = nullptr;
MLTMETA_FFMPEG_ENTRIES(MLTMETA_FFMPEG_DEFINE)

int mltmeta_ffmpeg_init_ok = 0;

namespace {

int mltmeta_ffmpeg_init_once() {
#define MLTMETA_FFMPEG_ASSIGN(name) pfn_mltmeta_##name = &::name;
    MLTMETA_FFMPEG_ENTRIES(MLTMETA_FFMPEG_ASSIGN)
    return 1;
}

}  // namespace

int mltmeta_ffmpeg_init() {
    static std::once_flag once;
    // Threads that call this first at the same time wait until the fill is done; later calls only
    // read the stored result.
    std::call_once(once, [] { mltmeta_ffmpeg_init_ok = mltmeta_ffmpeg_init_once(); });
    return mltmeta_ffmpeg_init_ok;
}
