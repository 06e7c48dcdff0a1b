// AudioDecoder: requests at arbitrary positions equal a straight decode of the file sample for
// sample, past the end is silence, requests of one clip are serialised, and what cannot be
// served is reported (with zeros, never garbage) within bounded time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "clip_fixture.h"
#include "importer/AudioDecoder.h"

namespace {

// Every sample of the first audio stream, decoded from the start in one go.
std::vector<float> straightDecode(const std::string& path, int channel) {
    // Opens the file, decodes every packet of the best audio stream and collects the samples of
    // one channel. Plane `channel` is read as floats, so this expects the decoder to give planar
    // float samples, one plane per channel.
    std::vector<float> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, fmt->streams[si]->codecpar);
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes every frame the decoder has ready; the loop ends when receive returns a negative code
    // because no frame is left for now or the stream is finished.
    auto drain = [&] {
        while (avcodec_receive_frame(c, frame) >= 0) {
            const float* p = reinterpret_cast<const float*>(frame->data[channel]);
            out.insert(out.end(), p, p + frame->nb_samples);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == si) {
            avcodec_send_packet(c, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    // A null packet puts the decoder into draining, so frames it still holds come out. Without it
    // the tail would be missing and requests near the end would be compared against too short a
    // reference.
    avcodec_send_packet(c, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    avformat_close_input(&fmt);
    return out;
}

// Builds the clip through the fixture with a lens width of 64, so the video part stays small; only
// its audio is used here.
std::string audioClip() {
    makeclip::ClipOptions o = testclips::smallOptions(40, 0);
    o.lensWidth = 64;
    return testclips::clip("audio", o);
}

struct StartedAudio {
    AudioDecoder decoder;
    explicit StartedAudio(const std::string& path) {
        EXPECT_GE(decoder.prepareDecoder(path.c_str()), 0);
        EXPECT_EQ(decoder.startDecoder(path.c_str()), 0);
    }
    ~StartedAudio() {
        decoder.stopDecoder();
        decoder.threadJoin();
    }
};

// A request, run with a watchdog, into freshly poisoned buffers.
struct Request {
    std::vector<float> left, right;
    int32_t status = 0;
};

// Both buffers start at 12345, a value no decoded sample should have, so any sample the decoder
// leaves unwritten shows up as a mismatch. The call runs on its own thread; if it has not returned
// after 20 seconds the test fails and the decoder is stopped, which must make the call return,
// since f.get() still waits for it.
Request request(AudioDecoder& d, int32_t size, int64_t first) {
    Request r;
    r.left.assign(size, 12345.f);
    r.right.assign(size, 12345.f);
    auto f = std::async(std::launch::async, [&] {
        float* buffers[2] = {r.left.data(), r.right.data()};
        return d.getAudioFrameData(buffers, size, first);
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "audio request did not return";
        d.stopDecoder();
    }
    r.status = f.get();
    return r;
}

// Sample i of the request is sample first + i of the straight decode, and 0 past its end. For
// example, first = total - 100 and size 1000 compares the last 100 decoded samples, then expects
// 900 zeros. Exact equality holds because both sides come from the same decoder.
void expectSamples(const Request& r, const std::vector<float>& left, const std::vector<float>& right, int64_t first,
                   const char* what) {
    for (size_t i = 0; i < r.left.size(); ++i) {
        const int64_t at = first + static_cast<int64_t>(i);
        const float wantL = at < static_cast<int64_t>(left.size()) ? left[at] : 0.f;
        const float wantR = at < static_cast<int64_t>(right.size()) ? right[at] : 0.f;
        ASSERT_EQ(r.left[i], wantL) << what << " sample " << at;
        ASSERT_EQ(r.right[i], wantR) << what << " sample " << at;
    }
}

TEST(AudioDecoder, ArbitraryPositionsEqualAStraightDecode) {
    const std::string path = audioClip();
    const std::vector<float> left = straightDecode(path, 0), right = straightDecode(path, 1);
    ASSERT_GT(left.size(), 60000u);
    StartedAudio s(path);
    EXPECT_EQ(s.decoder.getChannelsCount(), 2);
    EXPECT_EQ(s.decoder.getSampleRate(), 48000);
    EXPECT_GT(s.decoder.getFrameCount(), 60000);
    const int64_t total = static_cast<int64_t>(left.size());
    struct Case {
        int64_t first;
        int32_t size;
    };
    // The cases start at 0 and at odd offsets, straddle the 1024 mark (1023 + 3), go back to 0
    // after later positions, end just before the end, straddle the end, and lie wholly past it.
    for (const Case& c :
         {Case{0, 1024}, Case{1, 100}, Case{1023, 3}, Case{1024, 5000}, Case{48000 / 3, 1}, Case{4097, 2048},
          Case{30000, 777}, Case{0, 2000}, Case{total - 500, 300}, Case{total - 100, 1000}, Case{total + 5000, 64}}) {
        const Request r = request(s.decoder, c.size, c.first);
        EXPECT_EQ(r.status, 0);
        expectSamples(r, left, right, c.first, "positioned");
    }
}

TEST(AudioDecoder, ConsecutiveRequestsContinueSeamlessly) {
    const std::string path = audioClip();
    const std::vector<float> left = straightDecode(path, 0), right = straightDecode(path, 1);
    StartedAudio s(path);
    int64_t at = 700;
    for (int32_t size : {1000, 1600, 1, 4096, 333}) {  // each starts where the previous ended
        const Request r = request(s.decoder, size, at);
        expectSamples(r, left, right, at, "consecutive");
        at += size;
    }
    // After the loop `at` is 700 + 1000 + 1600 + 1 + 4096 + 333 = 7730, so this request must start
    // there.
    const Request r = request(s.decoder, 2000, -1);  // negative: continue after the last request
    expectSamples(r, left, right, at, "continued");
}

TEST(AudioDecoder, ConcurrentRequestsAreServedOneAtATime) {
    const std::string path = audioClip();
    const std::vector<float> left = straightDecode(path, 0), right = straightDecode(path, 1);
    StartedAudio s(path);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // This is (7919 * k) % 50000 + 1000 with k = t * 5 + i, so first stays in
                // 1000..50999 and a 1500-sample request ends inside the clip. For example, t = 1
                // and i = 2 give k = 7, 55433 % 50000 = 5433, first = 6433.
                const int64_t first = 1000 + 7919 * (t * 5 + i) % 50000;
                const Request r = request(s.decoder, 1500, first);
                EXPECT_EQ(r.status, 0);
                expectSamples(r, left, right, first, "concurrent");
            }
        });
    for (auto& c : callers) c.join();
}

TEST(AudioDecoder, UnservableRequestsReportFailureWithZeros) {
    const std::string path = audioClip();
    {  // not started
        AudioDecoder d;
        ASSERT_GE(d.prepareDecoder(path.c_str()), 0);
        // Prepared but never started: the request must fail and overwrite the poisoned buffers
        // with zeros.
        const Request r = request(d, 256, 0);
        EXPECT_LT(r.status, 0);
        EXPECT_EQ(r.left, std::vector<float>(256, 0.f));
        EXPECT_EQ(r.right, std::vector<float>(256, 0.f));
        float* none[2] = {nullptr, nullptr};
        // A size of 0 returns 0 without touching the null buffers.
        EXPECT_EQ(d.getAudioFrameData(none, 0, 0), 0);  // empty request: nothing to do
    }
    {  // a mono stream is not served
        makeclip::ClipOptions o = testclips::smallOptions(10, 0);
        o.lensWidth = 64;
        o.audioChannels = 1;
        StartedAudio s(testclips::clip("audio-mono", o));
        EXPECT_EQ(s.decoder.getChannelsCount(), 1);
        // The single buffer starts at 9, so the zeros checked below show the decoder cleared it
        // while refusing the request.
        std::vector<float> mono(128, 9.f);
        float* buffers[1] = {mono.data()};
        EXPECT_LT(s.decoder.getAudioFrameData(buffers, 128, 0), 0);
        EXPECT_EQ(mono, std::vector<float>(128, 0.f));
    }
    {  // stopped while a request waits: the caller returns
        StartedAudio s(path);
        // Stopped before the request is made: the request must come back with a negative status on
        // its own, before the 20-second watchdog.
        s.decoder.stopDecoder();
        const Request r = request(s.decoder, 4096, 0);
        EXPECT_LT(r.status, 0);
    }
    {  // a clip without audio has no audio decoder
        makeclip::ClipOptions o = testclips::smallOptions(4, 0);
        o.lensWidth = 64;
        o.audio = false;
        AudioDecoder d;
        EXPECT_LT(d.prepareDecoder(testclips::clip("audio-none", o).c_str()), 0);
    }
}

}  // namespace
