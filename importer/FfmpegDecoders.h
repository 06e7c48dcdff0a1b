// Synchronous decoding functions: the same three streams as the decoder classes (first and second
// video stream, first audio stream), decoded on the caller's thread into caller-owned planes.
//
// A decoder set is an array of four `Decoder` records (0, 1 video, 2 audio, 3 unused), zeroed by
// the caller, opened with ffmpeg_decoders_open and released with ffmpeg_decoders_close.
// ffmpeg_decode_video fills the caller's Y, Cb, Cr planes with the picture of a frame index (a
// request one ahead of the last decodes on; any other seeks backward to the key frame before it
// and skips pictures presented before its time); ffmpeg_decode_audio fills per-channel float
// buffers from a sample position, sample-exactly (backward seek with pre-roll, samples before
// the position dropped, silence past the end). Hardware decoding is tried through the
// "videotoolbox" device only; without it the streams are decoded in software. Nothing in the
// plug-in's roads calls these; tools and tests do.
#pragma once

#include <cstdint>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVBufferRef;
struct AVFrame;
struct AVPacket;
}

struct Decoder {
    char* path;
    AVFormatContext* fmt_ctx;
    AVCodecContext* codec_ctx;
    AVBufferRef* hw_device_ctx;
    int32_t stream_index;  // -1 when none
    AVFrame* frame;
    AVFrame* sw_frame;  // hardware frames copied to memory
    AVPacket* pkt;
};

constexpr int kDecoderSetSize = 4;

struct VideoFormatInfo {
    int32_t width;
    int32_t height;
    int32_t frame_rate_num;
    int32_t frame_rate_den;
    int64_t duration_ms;
    int64_t frames_num;
    int32_t bit_depth;       // always 8
    int32_t yuv_colorspace;  // 601, 709 or 240
    int32_t full_range;
    int32_t pix_fmt;
};

struct DecoderFormats {
    VideoFormatInfo video[2];
    int32_t nb_channels;
    int32_t sample_rate;
    int64_t audio_duration_ms;
    int64_t audio_frames_num;
    int32_t sample_fmt;
};

struct VideoRequest {
    uint8_t* dst[3];  // Y, Cb, Cr
    int32_t dst_stride[3];
    int32_t width;
    int32_t height;
    int32_t pix_fmt;  // logged only
    int32_t frame_index;
    int32_t last_frame_index;  // -1 before the first request
    int64_t timestamp;         // stream time base, set by ffmpeg_decode_video
    float frame_rate;          // frames per second; 0 or less: the stream's own rate
    bool done;
    bool flush;
};

constexpr int kMaxAudioChannels = 8;

struct AudioRequest {
    float* dst[kMaxAudioChannels];  // per channel
    int64_t samples_wanted;
    int64_t seek_sample;  // negative: continue where decoding stands
    int32_t channels;
    int32_t bytes_per_sample;
    int32_t sample_rate;
    int64_t samples_delivered;
    bool flush;
};

// -1 when either argument is null, else 0 (each decoder's own failure is only logged).
int ffmpeg_decoders_open(Decoder* decoders, const char* path);
int ffmpeg_decoder_open(Decoder* decoder, const char* path, int type);
void ffmpeg_decoders_close(Decoder* decoders);
int ffmpeg_get_formats(Decoder* decoders, DecoderFormats* formats);
void ffmpeg_get_video_format(Decoder* decoder, VideoFormatInfo* info);
// 0 with request->done set when the picture was copied; 0 without done when the stream has no
// picture at or after the index; -1 for a size mismatch or a missing decoder.
int ffmpeg_decode_video(Decoder* decoder, VideoRequest* request);
// 0 when the request was filled (zeros past the end of the stream), -1 when the stream or the
// request cannot be served (the buffers are then zero-filled when given).
int ffmpeg_decode_audio(Decoder* decoder, AudioRequest* request);
