// Synchronous decoding functions: formats, every picture by index into caller planes (in order,
// backwards, with B-frames), audio equal to a straight decode, refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "FrameCode.h"
#include "clip_fixture.h"
#include "importer/FfmpegDecoders.h"

namespace {

// Sets the clip length, the range of requested picture indices and the audio length estimate
// below.
constexpr int kFrames = 24;

std::string syncClip() {
    makeclip::ClipOptions o = testclips::smallOptions(kFrames, 2);
    // A GOP length of 8 over 24 frames gives three GOPs, so backward and random requests must seek
    // across keyframes while B-frames reorder the decode order.
    o.gopLength = 8;
    return testclips::clip("sync-b2", o);
}

// Owns a zeroed array of decoders opened on one clip and closes them on destruction; the tests use
// slots 0 and 1 for the two video streams, slot 2 for audio, and treat slot 3 as unused.
struct DecoderSet {
    Decoder d[kDecoderSetSize];
    explicit DecoderSet(const std::string& path) {
        std::memset(d, 0, sizeof(d));
        EXPECT_EQ(ffmpeg_decoders_open(d, path.c_str()), 0);
    }
    ~DecoderSet() { ffmpeg_decoders_close(d); }
};

TEST(SyncDecode, FormatsOfAClip) {
    DecoderSet set(syncClip());
    DecoderFormats f;
    std::memset(&f, 0, sizeof(f));
    EXPECT_EQ(ffmpeg_get_formats(set.d, &f), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(f.video[i].width, 256);
        EXPECT_EQ(f.video[i].height, 256);
        EXPECT_EQ(f.video[i].frame_rate_num, 30000);
        EXPECT_EQ(f.video[i].frame_rate_den, 1001);
        EXPECT_EQ(f.video[i].frames_num, kFrames);
        EXPECT_EQ(f.video[i].bit_depth, 8);
        EXPECT_EQ(f.video[i].yuv_colorspace, 709);
        EXPECT_EQ(f.video[i].pix_fmt, 0);
    }
    EXPECT_EQ(f.nb_channels, 2);
    EXPECT_EQ(f.sample_rate, 48000);
    // The sample count must follow from rate and duration, e.g. 48000 Hz over 1000 ms gives 48000
    // frames.
    EXPECT_EQ(f.audio_frames_num, f.sample_rate * f.audio_duration_ms / 1000);
    // A null decoder array or a null path is refused with -1 before anything is opened.
    EXPECT_EQ(ffmpeg_decoders_open(nullptr, "x"), -1);
    EXPECT_EQ(ffmpeg_decoders_open(set.d, nullptr), -1);
}

TEST(SyncDecode, EveryPictureByIndex) {
    DecoderSet set(syncClip());
    // The planes are sized for 4:2:0 at 256x256, where each chroma plane is halved in both
    // dimensions to 128x128.
    std::vector<uint8_t> y(256 * 256), cb(128 * 128), cr(128 * 128);
    for (int s = 0; s < 2; ++s) {
        VideoRequest r;
        std::memset(&r, 0, sizeof(r));
        r.dst[0] = y.data();
        r.dst[1] = cb.data();
        r.dst[2] = cr.data();
        r.dst_stride[0] = 256;
        r.dst_stride[1] = 128;
        r.dst_stride[2] = 128;
        r.width = 256;
        r.height = 256;
        r.last_frame_index = -1;
        r.frame_rate = 30000.f / 1001.f;
        std::vector<int> order;
        for (int n = 0; n < kFrames; ++n) order.push_back(n);          // in order: no seeks
        for (int n = kFrames - 1; n >= 0; n -= 3) order.push_back(n);  // backwards
        std::mt19937 rng(3);
        // Fifteen pseudo-random indices from a fixed seed, so each run asks for the same pictures.
        for (int i = 0; i < 15; ++i) order.push_back(static_cast<int>(rng() % kFrames));
        for (int n : order) {
            r.frame_index = n;
            ASSERT_EQ(ffmpeg_decode_video(&set.d[s], &r), 0);
            ASSERT_TRUE(r.done) << n;
            // Every picture carries its own index coded in its luma, so this confirms the exact
            // frame was delivered and not a neighbour.
            EXPECT_EQ(makeclip::readFrameCodeLuma(y.data(), 256, 256, 256), n) << "stream " << s;
        }
        // Past the end: no picture, and no hang.
        r.frame_index = kFrames + 5;
        // A request beyond the last picture still returns 0; r.done stays false to show nothing
        // was written.
        EXPECT_EQ(ffmpeg_decode_video(&set.d[s], &r), 0);
        EXPECT_FALSE(r.done);
        // A request of another size is refused.
        r.frame_index = 2;
        r.width = 128;
        EXPECT_EQ(ffmpeg_decode_video(&set.d[s], &r), -1);
        EXPECT_FALSE(r.done);
    }
    VideoRequest none;
    std::memset(&none, 0, sizeof(none));
    EXPECT_EQ(ffmpeg_decode_video(&set.d[3], &none), -1);  // the unused slot
}

TEST(SyncDecode, AudioEqualsAStraightDecode) {
    const std::string path = syncClip();
    // Reference: one request for everything from the start.
    DecoderSet ref(path);
    // The expected sample count over the video's duration is 48000 * 24 * 1001 / 30000 = 38438,
    // plus 2048 samples of margin for 40486 in all.
    const int64_t total = 48000 * kFrames * 1001 / 30000 + 2048;
    std::vector<float> left(total), right(total);
    AudioRequest all;
    std::memset(&all, 0, sizeof(all));
    all.dst[0] = left.data();
    all.dst[1] = right.data();
    all.samples_wanted = total;
    all.seek_sample = 0;
    all.channels = 2;
    all.bytes_per_sample = 4;
    all.sample_rate = 48000;
    ASSERT_EQ(ffmpeg_decode_audio(&ref.d[2], &all), 0);

    DecoderSet set(path);
    // Start positions include unaligned ones (5, 20001) and total - 100, where 600 of the 700
    // samples fall past the end and must come back as zero.
    for (int64_t first : {int64_t{0}, int64_t{5}, int64_t{1024}, int64_t{9000}, int64_t{20001}, total - 100}) {
        // Prefilling with 99 exposes any sample the decoder leaves unwritten.
        std::vector<float> l(700, 99.f), r(700, 99.f);
        AudioRequest q;
        std::memset(&q, 0, sizeof(q));
        q.dst[0] = l.data();
        q.dst[1] = r.data();
        q.samples_wanted = 700;
        q.seek_sample = first;
        q.channels = 2;
        q.bytes_per_sample = 4;
        q.sample_rate = 48000;
        ASSERT_EQ(ffmpeg_decode_audio(&set.d[2], &q), 0);
        EXPECT_EQ(q.samples_delivered, 700);
        for (int i = 0; i < 700; ++i) {
            const int64_t at = first + i;
            // Exact float equality: after a seek, decoding must reproduce the straight decode bit
            // for bit.
            ASSERT_EQ(l[i], at < total ? left[at] : 0.f) << at;
            ASSERT_EQ(r[i], at < total ? right[at] : 0.f) << at;
        }
    }
    // A request that does not match the stream's layout is refused with zeros.
    std::vector<float> l(10, 5.f);
    AudioRequest bad;
    std::memset(&bad, 0, sizeof(bad));
    bad.dst[0] = l.data();
    bad.samples_wanted = 10;
    bad.channels = 1;
    bad.bytes_per_sample = 4;
    // A one-channel request against the stereo stream returns -1, and the destination is
    // overwritten with zeros.
    EXPECT_EQ(ffmpeg_decode_audio(&set.d[2], &bad), -1);
    EXPECT_EQ(l, std::vector<float>(10, 0.f));
}

}  // namespace
