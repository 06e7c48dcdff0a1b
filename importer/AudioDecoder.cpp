// Sample-exact audio decoding into the host's planar float buffers (see AudioDecoder.h).
#include "AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>

#include "log/log.h"

#define DLOG(level, fmt, ...) vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

AudioDecoder::AudioDecoder() : DecoderBase(DecoderTypeAudio) { DLOG(24, "AudioDecoder::AudioDecoder\n"); }

// The thread is stopped and joined only if one was started. stopDecoder clears running and wakes
// every wait first, so the join cannot block on a thread still waiting for a request.
AudioDecoder::~AudioDecoder() {
    DLOG(24, "AudioDecoder::~AudioDecoder\n");
    if (thread) {
        stopDecoder();
        threadJoin();
    }
}

int32_t AudioDecoder::getAVMediaType() { return AVMEDIA_TYPE_AUDIO; }

// Finds the decoder for the stream that streamIndex chose, allocates a context, copies the stream
// parameters into it and opens it. Each failure returns a negative AVERROR code. A context
// allocated before a later failure stays in codecContext, and the base destructor frees it.
int32_t AudioDecoder::openCodecContext() {
    AVStream* st = formatContext->streams[streamIndex];
    const char* typeName = av_get_media_type_string(AVMEDIA_TYPE_AUDIO);
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) {
        DLOG(8, "Failed to find %s codec\n\n", typeName);
        return AVERROR(EINVAL);
    }
    codecContext = avcodec_alloc_context3(decoder);
    if (!codecContext) {
        DLOG(8, "Failed to allocate the %s codec context\n\n", typeName);
        noteShortageOf(AVERROR(ENOMEM));
        return AVERROR(ENOMEM);
    }
    int ret = avcodec_parameters_to_context(codecContext, st->codecpar);
    if (ret < 0) {
        DLOG(8, "Failed to copy %s codec parameters to decoder context\n\n", typeName);
        return ret;
    }
    ret = avcodec_open2(codecContext, decoder, nullptr);
    if (ret < 0) {
        // An EAGAIN from opening means the codec's threads were refused, so it is recorded as a
        // memory shortage.
        noteShortageOf(ret == AVERROR(EAGAIN) ? AVERROR(ENOMEM) : ret);  // its threads refused too
        DLOG(8, "Failed to open %s codec\n\n", typeName);
        return ret;
    }
    return 0;
}

// Reads channel count, sample rate and sample format from the opened codec, then derives
// durationMs and frameCount from the stream duration.
void AudioDecoder::getDecoderFormats() {
    AVStream* st = formatContext->streams[streamIndex];
    channelsCount = codecContext->ch_layout.nb_channels;
    sampleRate = codecContext->sample_rate;
    const int64_t duration = st->duration != AV_NOPTS_VALUE ? st->duration : 0;
    // The duration comes from the file's sample tables: a broken table can make it negative or
    // so large that it has no microsecond value (av_rescale_q answers INT64_MIN then) or no
    // sample count. Such a stream has an unknown length (0), as one without a duration.
    int64_t durationUs = av_rescale_q(duration, st->time_base, AVRational{1, 1000000});
    int64_t samplesTimes1000 = 0;
    if (duration < 0 || durationUs < 0 || sampleRate < 0 ||
        __builtin_mul_overflow(durationUs / 1000, static_cast<int64_t>(sampleRate), &samplesTimes1000)) {
        DLOG(8, "audio stream duration %lld (time base %d/%d) out of range: length unknown\n",
             static_cast<long long>(duration), st->time_base.num, st->time_base.den);
        durationUs = 0;
        samplesTimes1000 = 0;
    }
    durationMs = durationUs / 1000;
    // The count goes through whole milliseconds, so a duration of 10,000,500 µs still gives
    // 480,000 frames at 48 kHz.
    frameCount = samplesTimes1000 / 1000;
    sampleFormat = codecContext->sample_fmt;
    bytesPerSample = av_get_bytes_per_sample(codecContext->sample_fmt);
    // seekTo uses startPts and firstIndexTs to map sample positions to timestamps. With no index
    // entries, firstIndexTs equals startPts.
    startPts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const AVIndexEntry* first = avformat_index_get_entries_count(st) > 0 ? avformat_index_get_entry(st, 0) : nullptr;
    firstIndexTs = first ? first->timestamp : startPts;
}

// Notifies under audioMutex. A waiter that has checked its predicate but not yet blocked holds
// that mutex, so it cannot miss this wake-up.
void AudioDecoder::notify() {
    DLOG(40, "0. AudioDecoder::notify\n");
    {
        std::lock_guard<std::mutex> lock(audioMutex);
        audioCond.notify_all();
    }
    DLOG(40, "1. AudioDecoder::notify\n");
}

// The caller holds audioMutex. It zeroes each channel from audioCount to audioSize and then marks
// the request full. Null channel pointers are skipped.
void AudioDecoder::zeroFillRest() {
    if (!audioBuffer) return;
    for (int c = 0; c < channelsCount; ++c)
        if (audioBuffer[c] && audioCount < audioSize)
            std::fill(audioBuffer[c] + audioCount, audioBuffer[c] + audioSize, 0.0f);
    audioCount = audioSize;
}

// requestMutex keeps a second caller out until this request's members are reset. The request is
// published under audioMutex. The call then waits until the thread sets requestDone or stops
// running.
int32_t AudioDecoder::getAudioFrameData(float** buffers, int32_t size, int64_t seekSample) {
    if (size == 0) return 0;
    if (!buffers || size < 0) return -1;
    std::lock_guard<std::mutex> serial(requestMutex);
    std::unique_lock<std::mutex> lock(audioMutex);
    audioBuffer = buffers;
    audioSize = size;
    audioSeekSample = seekSample;
    audioCount = 0;
    requestDone = false;
    requestStatus = 0;
    DLOG(40, "0. AudioDecoder::getAudioFrameData audioCount %d, audioSize %d, audioSeekSample %lld, running %d\n",
         audioCount, audioSize, static_cast<long long>(audioSeekSample), running.load() ? 1 : 0);
    // Wakes the decoder thread waiting for a request in startDecoderFfmpeg.
    audioCond.notify_all();
    audioCond.wait(lock, [&] { return requestDone || !running; });
    int32_t status = requestDone ? requestStatus : -1;
    if (!requestDone) zeroFillRest();  // not running, or stopped midway: no garbage in the buffers
    DLOG(40, "1. AudioDecoder::getAudioFrameData audioCount %d, audioSize %d, audioSeekSample %lld, running %d\n",
         audioCount, audioSize, static_cast<long long>(audioSeekSample), running.load() ? 1 : 0);
    // The reset makes the thread's wait predicate false until the next request. It also makes
    // outputAudioFrame ignore late frames.
    audioBuffer = nullptr;
    audioSize = 0;
    audioSeekSample = 0;
    audioCount = 0;
    requestDone = false;
    return status;
}

int32_t AudioDecoder::startDecoderFfmpeg() {
    DLOG(40, "AudioDecoder::startDecoderFfmpeg start\n");
    if (!formatContext || !codecContext || !running) return -1;
    // outputAudioFrame copies exactly two float planes, so any other layout is refused here.
    if (sampleFormat != AV_SAMPLE_FMT_FLTP || channelsCount != 2) {
        DLOG(8, "audio stream not served: sample format %d, channels %d\n", sampleFormat, channelsCount);
        return -1;  // run() marks the decoder not running and wakes any caller
    }
    // decodePos -1 never equals a request start (each start is 0 or more), so the first request
    // always seeks or uses carry.
    decodePos = -1;
    lastEnd = 0;
    carry[0].clear();
    carry[1].clear();
    while (running) {
        {
            std::unique_lock<std::mutex> lock(audioMutex);
            DLOG(40, "0. AudioDecoder::startDecoderFfmpeg start audioBuffer %p, running %d\n",
                 static_cast<void*>(audioBuffer), running.load() ? 1 : 0);
            audioCond.wait(lock, [&] { return !running || (audioBuffer && !requestDone); });
            if (!running) break;
            // A negative seek sample continues at lastEnd. Example: a previous request of 512
            // samples from 1000 gives lastEnd 1512.
            requestStart = audioSeekSample >= 0 ? audioSeekSample : lastEnd;
            DLOG(40,
                 "1. AudioDecoder::startDecoderFfmpeg start audioBuffer %p, running %d, audioSeekSample %lld, "
                 "audioCount %d, audioSize %d\n",
                 static_cast<void*>(audioBuffer), running.load() ? 1 : 0, static_cast<long long>(audioSeekSample),
                 audioCount, audioSize);
        }
        // Decoding runs without audioMutex held. The lock is taken only to write into the buffers
        // and to check progress, so the caller can still be woken on stop.
        if (serveRequest() == Served::Stopped) break;
    }
    DLOG(40, "AudioDecoder::startDecoderFfmpeg finish\n");
    return 0;
}

bool AudioDecoder::seekTo(int64_t samplePosition) {
    AVStream* st = formatContext->streams[streamIndex];
    // Example: sample 10000 starts decoding from 5904. Any position up to 4096 starts from 0.
    const int64_t from = std::max<int64_t>(0, samplePosition - kPrerollSamples);
    int64_t ts = av_rescale_q(from, AVRational{1, sampleRate}, st->time_base) + startPts;
    // Never below the first packet (the codec's priming packet precedes position 0).
    if (ts <= startPts) ts = std::min(ts, firstIndexTs);
    const int ret = av_seek_frame(formatContext, streamIndex, ts, AVSEEK_FLAG_BACKWARD);
    // The codec and carry are reset even when the seek fails. decodePos -1 makes the next
    // positions come only from frame timestamps.
    avcodec_flush_buffers(codecContext);
    flushSent = false;
    decodePos = -1;
    carry[0].clear();
    carry[1].clear();
    if (ret < 0) DLOG(24, "audio seek to %lld failed (%s)\n", static_cast<long long>(ts), avErrorText(ret).c_str());
    return ret >= 0;
}

// All positions are absolute sample numbers. Example: requestStart 1000, audioSize 512, audioCount
// 0, and a frame at 900 with 1024 samples. Then from = 1000 and to = 1512, so plane samples
// 100..611 fill the buffer, audioCount becomes 512, and the 412 samples from 1512 go to carry.
void AudioDecoder::outputAudioFrame(const float* const* planes, int64_t pos, int64_t count) {
    if (!audioBuffer || requestDone) return;
    const int64_t want = requestStart + audioCount;
    const int64_t end = requestStart + audioSize;
    // Example: audioCount 0, requestStart 1000, frame at 1100: samples 0..99 are zeroed and
    // audioCount becomes 100.
    if (pos > want) {  // a gap in the stream: silence up to this frame
        const int64_t gapEnd = std::min(pos, end);
        for (int c = 0; c < 2; ++c)
            std::fill(audioBuffer[c] + audioCount, audioBuffer[c] + (gapEnd - requestStart), 0.0f);
        audioCount = static_cast<int32_t>(gapEnd - requestStart);
    }
    const int64_t from = std::max(pos, requestStart + audioCount);
    const int64_t to = std::min(pos + count, end);
    if (to > from) {
        for (int c = 0; c < 2; ++c)
            std::memcpy(audioBuffer[c] + (from - requestStart), planes[c] + (from - pos),
                        static_cast<size_t>(to - from) * sizeof(float));
        audioCount = static_cast<int32_t>(to - requestStart);
    }
    DLOG(40, "audioSize %d, audioCount %d\n", audioSize, audioCount);
    // A frame that starts after the request's end carries nothing, which keeps end - pos from
    // going negative.
    if (pos + count > end && end >= pos) {  // keep the rest for a request that continues here
        carryStart = end;
        for (int c = 0; c < 2; ++c) carry[c].assign(planes[c] + (end - pos), planes[c] + count);
    }
}

AudioDecoder::Served AudioDecoder::serveRequest() {
    AVStream* st = formatContext->streams[streamIndex];
    const int64_t start = requestStart;
    // Continue without a seek when the carried samples or the codec's position meet the request.
    const bool carryMeets =
        !carry[0].empty() && carryStart <= start && start < carryStart + static_cast<int64_t>(carry[0].size());
    const bool codecMeets = carry[0].empty() && decodePos == start;
    if (carryMeets) {
        // The carry is moved out first because outputAudioFrame may refill it with its own
        // remainder when the request is shorter than the carry.
        std::vector<float> saved[2] = {std::move(carry[0]), std::move(carry[1])};
        carry[0].clear();
        carry[1].clear();
        const float* planes[2] = {saved[0].data(), saved[1].data()};
        std::lock_guard<std::mutex> lock(audioMutex);
        outputAudioFrame(planes, carryStart, static_cast<int64_t>(saved[0].size()));
    } else if (!codecMeets) {
        seekTo(start);
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(audioMutex);
            // The loop ends only once the buffer is full, whether from samples, gap silence or
            // end-of-stream zeros.
            if (audioCount >= audioSize) break;
        }
        if (!running) return Served::Stopped;
        int ret = avcodec_receive_frame(codecContext, frame);
        if (ret == 0) {
            // A frame timestamp is converted to samples relative to the stream start. A frame
            // without one continues at decodePos.
            const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            int64_t pos = pts != AV_NOPTS_VALUE ? av_rescale_q(pts - startPts, st->time_base, AVRational{1, sampleRate})
                                                : decodePos;
            // A frame of another layout is dropped and the loop receives the next one.
            if (frame->ch_layout.nb_channels != channelsCount ||
                av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) != bytesPerSample ||
                frame->format != AV_SAMPLE_FMT_FLTP) {
                DLOG(8, "channels or format is not match %d %d,  %d %d\n", channelsCount, frame->ch_layout.nb_channels,
                     bytesPerSample, av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)));
                av_frame_unref(frame);
                continue;
            }
            // With no timestamp and no known position, the frame is placed at sample 0.
            if (pts == AV_NOPTS_VALUE && decodePos < 0) pos = 0;
            decodePos = pos + frame->nb_samples;
            {
                const float* planes[2] = {reinterpret_cast<const float*>(frame->data[0]),
                                          reinterpret_cast<const float*>(frame->data[1])};
                std::lock_guard<std::mutex> lock(audioMutex);
                outputAudioFrame(planes, pos, frame->nb_samples);
            }
            av_frame_unref(frame);
            continue;
        }
        // After EOF the codec is drained, so the rest is silence. decodePos -1 makes the next
        // request seek.
        if (ret == AVERROR_EOF) {  // the stream is over: silence for the rest
            DLOG(24, "audio EOF or EAGAIN, codec type %d\n", AVMEDIA_TYPE_AUDIO);
            std::lock_guard<std::mutex> lock(audioMutex);
            zeroFillRest();
            decodePos = -1;  // the codec is drained: the next request seeks
            break;
        }
        if (ret != AVERROR(EAGAIN)) DLOG(8, "Error during decoding (%s)\n", avErrorText(ret).c_str());
        // After the drain signal no packet can be fed, so EAGAIN would repeat forever; the rest is
        // zero-filled instead.
        if (flushSent && ret == AVERROR(EAGAIN)) {  // cannot happen after the end signal; never spin
            std::lock_guard<std::mutex> lock(audioMutex);
            zeroFillRest();
            decodePos = -1;
            break;
        }
        // feedPacket answers false only when the stream has ended and the decoder has stopped
        // running.
        if (!feedPacket(__func__)) return Served::Stopped;
    }
    std::lock_guard<std::mutex> lock(audioMutex);
    // Records where this request ended, so a following request with a negative seek sample
    // continues from here.
    lastEnd = requestStart + audioSize;
    requestDone = true;
    // Silence after a failed read would stand for sound the recording holds.
    requestStatus = readFailed ? kReadFailedStatus : 0;
    // Wakes getAudioFrameData, which reads requestStatus.
    audioCond.notify_all();
    return Served::Complete;
}
