// The metadata reader's table of FFmpeg entry points.
//
// Every FFmpeg call of the camera file reader goes through one of these pointers, named
// `pfn_mltmeta_` + the FFmpeg function. `mltmeta_ffmpeg_init` fills the table once per process
// (std::call_once, so clips opened on several threads fill it exactly once) and returns the
// recorded result, 1; the reading operations call it before they open anything.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#define MLTMETA_FFMPEG_ENTRY(name) extern decltype(&::name) pfn_mltmeta_##name;
#define MLTMETA_FFMPEG_ENTRIES(X) \
    X(avformat_open_input)        \
    X(avformat_close_input)       \
    X(avformat_find_stream_info)  \
    X(av_dict_get)                \
    X(av_dump_format)             \
    X(avformat_alloc_context)     \
    X(avformat_free_context)      \
    X(av_packet_alloc)            \
    X(av_packet_free)             \
    X(av_packet_unref)            \
    X(av_read_frame)              \
    X(avio_size)                  \
    X(avio_seek)                  \
    X(avio_feof)                  \
    X(avio_rb32)                  \
    X(avio_rl32)                  \
    X(avio_rb64)                  \
    X(avio_read)                  \
    X(avio_skip)                  \
    X(avio_alloc_context)         \
    X(avio_context_free)          \
    X(av_malloc)                  \
    X(av_freep)

MLTMETA_FFMPEG_ENTRIES(MLTMETA_FFMPEG_ENTRY)

// 1 once the table is filled (0 before the first mltmeta_ffmpeg_init).
extern int mltmeta_ffmpeg_init_ok;

// Fills the table on the first call in the process; returns the recorded result.
int mltmeta_ffmpeg_init();
