// The video road of the reframe program: every frame of the input through the effect into an
// H.264 MP4, with the input's first audio stream (AudioEncoder.h).
//
// Three threads share the work, each on another frame: a reader decodes up to kAhead frames ahead
// of the render and hands the decoded pictures, and the audio packets read between them, through
// a small queue in the order it read them; the calling thread converts each picture into the
// effect's input frame and renders it; an encoder thread narrows the rendered frame to YUV 4:2:0
// (BT.709, video range, through libswscale a band of rows at a time), encodes and muxes it while
// the next frame renders. FFmpeg's encoder and muxer get the same calls in the same order as from
// one thread, so the file is the same byte for byte. A failure anywhere, an early end and the end
// stop both threads, and Run waits for them before it returns.
//
// Every time the MP4 gets is decided by the Timeline (its comment says how).
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "AudioEncoder.h"
#include "MediaInputImpl.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

using namespace mediaio;

bool Mp4TakesSize(int width, int height, std::string* why, bool inputSize) {
    // The input's own size cannot be chosen: a PNG holds any size, and a view has a size of its own.
    const char* ownSize =
        "the input's own size at resolution 11, Original: write a .png, or choose a view of another "
        "size (a resolution other than 11)";
    char buf[400];
    if (width % 2 != 0 || height % 2 != 0) {
        if (inputSize)
            std::snprintf(buf, sizeof(buf),
                          "an MP4 (H.264, 4:2:0 colour) takes even widths and heights only, and the frames would be "
                          "%dx%d, %s",
                          width, height, ownSize);
        else
            std::snprintf(buf, sizeof(buf),
                          "an MP4 (H.264, 4:2:0 colour) takes even widths and heights only, and the frames would be "
                          "%dx%d: choose an even size (such as %dx%d) or write a .png",
                          width, height, width + width % 2, height + height % 2);
        *why = buf;
        return false;
    }
    // FFmpeg's encoders take a picture whose size with a margin of 128 pixels on each axis stays
    // under 2^31 / 8 pixels.
    if (av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) {
        const int64_t limit = INT_MAX / 8;
        int fit = static_cast<int>(std::min<int64_t>(height, (limit - 1) / (width + 128) - 128));
        fit -= fit % 2;
        if (inputSize)
            std::snprintf(buf, sizeof(buf),
                          "the video encoder takes frames up to (width + 128) x (height + 128) = %lld pixels, and "
                          "the frames would be %dx%d, %s",
                          static_cast<long long>(limit), width, height, ownSize);
        else if (fit >= 2)
            std::snprintf(buf, sizeof(buf),
                          "the video encoder takes frames up to (width + 128) x (height + 128) = %lld pixels, and "
                          "the frames would be %dx%d: choose a smaller size (such as %dx%d) or write a .png",
                          static_cast<long long>(limit), width, height, width, fit);
        else
            std::snprintf(buf, sizeof(buf),
                          "the video encoder takes frames up to (width + 128) x (height + 128) = %lld pixels, and "
                          "the frames would be %dx%d: choose a smaller size or write a .png",
                          static_cast<long long>(limit), width, height);
        *why = buf;
        return false;
    }
    return true;
}

namespace {

// The times of the MP4. The encoder counts in the input video's time base, each frame at its
// decoded time and with its own duration (the last frame's duration is what makes the output as
// long as the input); where the input gives no time the frame follows the one before, where it
// gives no duration the frame rate's period stands in, and a frame that would not come after the
// one before goes one tick after it (the encoder takes rising times only). The output starts at the
// first frame: its time, the origin, is taken off every frame's and every audio packet's (an
// MPEG-TS stream starts well after 0).
//
// A format that allows its clock to jump (MPEG-TS: recordings joined end to end, a broadcast's
// clock reset) has its jumps bridged as the packets are read, before anything is decoded: a video
// or audio packet whose time falls more than kJumpBack behind its stream's last, or lands more
// than kJumpAhead past where its stream was to go on, moves that packet and every later one of
// both streams by one offset, so that its stream goes on where it was and the other stays in sync
// with it. An audio packet that then starts no later than the one before it (the two recordings'
// audio overlapping by a few packets at the join) is left out: an MP4 holds rising times. Any
// other gap in the times, in any format, is kept as it is.
class Timeline {
public:
    static constexpr int64_t kJumpBack = AV_TIME_BASE / 10;   // 0.1 s
    static constexpr int64_t kJumpAhead = 10 * AV_TIME_BASE;  // 10 s

    Timeline(const MediaInput::Impl& m, int audioIndex)
        : fmt_(m.fmt),
          videoIndex_(m.videoIndex),
          audioIndex_(audioIndex),
          base_(m.fmt->streams[m.videoIndex]->time_base),
          period_(std::max<int64_t>(1, av_rescale_q(1, av_inv_q(m.frameRate), base_))),
          bridges_(m.fmt->iformat && (m.fmt->iformat->flags & AVFMT_TS_DISCONT)) {}

    // The video's time base, in which the encoder counts.
    AVRational base() const { return base_; }
    bool started() const { return origin_ != AV_NOPTS_VALUE; }

    // Bridges a jump at a packet as it is read (on the reader's side, packet after packet).
    void Read(AVPacket* p) {
        if (!bridges_ || (p->stream_index != videoIndex_ && p->stream_index != audioIndex_)) return;
        const AVRational base = fmt_->streams[p->stream_index]->time_base;
        Move(p, av_rescale_q(offset_, base_, base));
        const int64_t at = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (at == AV_NOPTS_VALUE) return;
        Track& t = p->stream_index == videoIndex_ ? video_ : audio_;
        int64_t now = av_rescale_q(at, base, AV_TIME_BASE_Q);
        if (t.next != AV_NOPTS_VALUE) {
            const int64_t ahead = now - t.next;
            if (ahead > kJumpAhead || now + kJumpBack < t.last) {
                const int64_t shift = t.nextInBase - at;  // in the packet's time base
                Move(p, shift);
                offset_ += av_rescale_q(shift, base, base_);
                now = t.next;
            }
        }
        // The next packet is due at this one's end; where a packet does not say its duration,
        // the step from the one before stands in.
        const int64_t bridged = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (p->duration > 0)
            t.step = p->duration;
        else if (t.lastInBase != AV_NOPTS_VALUE && bridged > t.lastInBase)
            t.step = bridged - t.lastInBase;
        t.last = now;
        t.lastInBase = bridged;
        t.nextInBase = bridged + t.step;
        t.next = av_rescale_q(t.nextInBase, base, AV_TIME_BASE_Q);
    }

    // A decoded frame's time and duration on the output, in the video's time base; the first
    // frame sets the origin.
    struct Placed {
        int64_t pts, duration;
    };
    Placed Frame(const AVFrame* f) {
        int64_t pts = f->best_effort_timestamp;
        if (origin_ == AV_NOPTS_VALUE) origin_ = pts == AV_NOPTS_VALUE ? 0 : pts;
        pts = pts == AV_NOPTS_VALUE ? nextPts_ : pts - origin_;
        if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) pts = lastPts_ + 1;
#if LIBAVUTIL_VERSION_MAJOR >= 58
        int64_t duration = f->duration;
#else
        int64_t duration = f->pkt_duration;
#endif
        if (duration <= 0) duration = period_;
        lastPts_ = pts;
        nextPts_ = pts + duration;
        return {pts, duration};
    }

    // An audio packet (the origin known) moved to the output's clock, and what becomes of it.
    enum class Audio { Take, BeforeStart, LeaveOut };
    Audio PlaceAudio(AVPacket* p, AVRational base) {
        Move(p, -av_rescale_q(origin_, base_, base));
        const int64_t at = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (lastAudio_ == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE && p->pts + std::max<int64_t>(0, p->duration) <= 0)
            return Audio::BeforeStart;
        if (at != AV_NOPTS_VALUE) {
            if (lastAudio_ != AV_NOPTS_VALUE && at <= lastAudio_) return Audio::LeaveOut;
            lastAudio_ = at;
        }
        return Audio::Take;
    }

private:
    static void Move(AVPacket* p, int64_t by) {
        if (by == 0) return;
        if (p->pts != AV_NOPTS_VALUE) p->pts += by;
        if (p->dts != AV_NOPTS_VALUE) p->dts += by;
    }
    struct Track {
        int64_t last = AV_NOPTS_VALUE;  // the last packet's time (microseconds, bridged)
        int64_t next = AV_NOPTS_VALUE;  // where the next is to come (microseconds)
        int64_t lastInBase = AV_NOPTS_VALUE, nextInBase = AV_NOPTS_VALUE;  // the same in the stream's time base
        int64_t step = 0;  // the last packet's duration, in the stream's time base
    };

    AVFormatContext* fmt_;
    int videoIndex_, audioIndex_;
    AVRational base_;
    int64_t period_;
    bool bridges_;
    // The reader's side.
    int64_t offset_ = 0;  // added to every time read (in the video's time base)
    Track video_, audio_;
    // The render's side.
    int64_t origin_ = AV_NOPTS_VALUE;  // the first frame's time in the input
    int64_t nextPts_ = 0, lastPts_ = AV_NOPTS_VALUE;
    int64_t lastAudio_ = AV_NOPTS_VALUE;  // the last audio packet's time taken, on the output
};

// The reader thread: decodes frames ahead of the render and hands them, with the audio packets
// read between them, through a queue that holds at most kAhead frames.
class Reader {
public:
    static constexpr size_t kAhead = 2;
    struct Item {
        FramePtr frame;   // a decoded frame, or
        PacketPtr audio;  // an audio packet, or neither: the end (an error when `error` says one)
        std::string error;
    };

    Reader(Decoder& dec, Timeline& time, int audioIndex, int64_t maxFrames)
        : dec_(dec), time_(time), audioIndex_(audioIndex), maxFrames_(maxFrames) {}
    ~Reader() { Stop(); }

    void Start() {
        dec_.OnRead([this](AVPacket* p) { time_.Read(p); });
        thread_ = std::thread([this] { Loop(); });
    }
    // The next item (waits for it).
    Item Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !items_.empty(); });
        Item item = std::move(items_.front());
        items_.pop_front();
        if (item.frame) --frames_;
        lock.unlock();
        changed_.notify_all();
        return item;
    }
    // Stops the thread (after the item in hand) and waits for it; the decoder is the caller's
    // again. The items not taken are dropped.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            items_.clear();
            frames_ = 0;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        dec_.OnRead(nullptr);
    }

private:
    // Queues an item; false once the road has stopped the reader.
    bool Put(Item item) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (item.frame) changed_.wait(lock, [&] { return stop_ || frames_ < kAhead; });
        if (stop_) return false;
        if (item.frame) ++frames_;
        items_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
        return true;
    }
    void Loop() {
        struct Stopped {};  // the road has stopped the reader: leave the decoder where it is
        Item end;
        try {
            for (int64_t read = 0; maxFrames_ <= 0 || read < maxFrames_; ++read) {
                AVFrame* f = nullptr;
                const int got = dec_.Next(
                    &f,
                    [&](AVPacket* p) {
                        if (p->stream_index != audioIndex_) return;
                        Item a;
                        a.audio.reset(av_packet_clone(p));
                        if (!a.audio) throw std::bad_alloc();
                        if (!Put(std::move(a))) throw Stopped();
                    },
                    &end.error);
                if (got <= 0) break;
                Item frame;
                frame.frame.reset(av_frame_alloc());
                if (!frame.frame) throw std::bad_alloc();
                av_frame_move_ref(frame.frame.get(), f);
                if (!Put(std::move(frame))) return;
            }
        } catch (const Stopped&) {
            return;
        } catch (const std::bad_alloc&) {
            end.error = "out of memory";
        }
        Put(std::move(end));
    }

    Decoder& dec_;
    Timeline& time_;
    const int audioIndex_;
    const int64_t maxFrames_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    size_t frames_ = 0;  // frames in items_
    bool stop_ = false;
};

// A thread that runs one job at a time behind its caller: Post hands it the next job once the
// one before has ended. Its pool work (the conversion's bands) shares the workers with the
// render's as equals: whichever is slower sets the pace.
class Behind {
public:
    using Job = std::function<bool(std::string* error)>;
    ~Behind() { Stop(); }

    // Waits for the job in hand; false with its error if it failed (and then every later Post).
    bool Wait(std::string* error) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !job_; });
        if (failed_) *error = error_;
        return !failed_;
    }
    // Waits for the job in hand, then hands over `job`; false when a job has failed.
    bool Post(Job job, std::string* error) {
        if (!Wait(error)) return false;
        if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
        }
        changed_.notify_all();
        return true;
    }
    // Lets the job in hand end and stops the thread.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || job_; });
            if (!job_) return;
            lock.unlock();
            std::string error;
            bool ok;
            try {
                ok = job_(&error);
            } catch (const std::bad_alloc&) {
                ok = false;
                error = "out of memory";
            }
            lock.lock();
            if (!ok && !failed_) {
                failed_ = true;
                error_ = error;
            }
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Job job_;
    bool stop_ = false, failed_ = false;
    std::string error_;
};

struct PacketQueueFree {
    template <class Q>
    void operator()(Q& q) const {
        for (AVPacket* p : q) av_packet_free(&p);
        q.clear();
    }
};

class Mp4Road {
public:
    // The input's audio stream is `audioIndex` (none when negative), and it holds `frames` frames
    // (0 when it does not say).
    Mp4Road(MediaInput::Impl& m, int audioIndex, int64_t frames, const std::string& path, int64_t maxFrames,
            const ProcessPicture& process, const VideoRoad::Progress& progress)
        : m_(m),
          path_(path),
          maxFrames_(maxFrames),
          process_(process),
          progress_(progress),
          inAudio_(audioIndex >= 0 ? m_.fmt->streams[audioIndex] : nullptr),
          audioIndex_(audioIndex),
          total_(maxFrames > 0 && (frames == 0 || maxFrames < frames) ? maxFrames : frames),
          // Read before the reader runs: the demuxer may change its stream's parameters.
          sourcePrimaries_(m.fmt->streams[m.videoIndex]->codecpar->color_primaries),
          sourceTrc_(m.fmt->streams[m.videoIndex]->codecpar->color_trc),
          time_(m_, audioIndex),
          dec_(m_),
          reader_(dec_, time_, audioIndex, maxFrames) {}
    ~Mp4Road() {
        reader_.Stop();
        encoder_.Stop();
        PacketQueueFree()(pendingAudio_);
        PacketQueueFree()(taken_);
        PacketQueueFree()(early_);
        av_packet_free(&preroll_);
        if (opened_) avio_closep(&oc_->pb);
        avformat_free_context(oc_);
    }

    bool Run(std::string* error) {
        if (!OpenOutput(error)) return false;
        bool ok = Frames(error);
        reader_.Stop();
        std::string late;
        if (!encoder_.Wait(&late) && ok) {
            *error = late;
            ok = false;
        }
        encoder_.Stop();
        if (ok && done_ == 0) {
            *error = m_.path + ": no picture can be decoded from it";
            ok = false;
        }
        const bool cut = maxFrames_ > 0 && done_ >= maxFrames_;
        if (ok && audio_) ok = AudioToTheEnd(cut, error);
        // A video whose container states a longer duration than its streams reach, or whose demuxer
        // failed before the end, is cut short (an MP4's own index is checked before the run).
        if (const std::string why = ok && !cut ? InputIncomplete(dec_.Span(done_)) : ""; !why.empty()) {
            *error = m_.path + ": cut short or damaged: " + why;
            ok = false;
        }
        if (ok) ok = Finish(error);
        return ok;
    }

private:
    // The MP4 with its video stream and, when the input has audio, its audio stream.
    bool OpenOutput(std::string* error) {
        int r = avformat_alloc_output_context2(&oc_, nullptr, "mp4", path_.c_str());
        if (r < 0 || !oc_) {
            *error = path_ + ": cannot make an MP4: " + AvError(r);
            return false;
        }
        codec_ = avcodec_find_encoder_by_name("libx264");
        if (!codec_) codec_ = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec_) codec_ = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec_) {
            *error = "no video encoder";
            return false;
        }
        vs_ = avformat_new_stream(oc_, nullptr);
        if (inAudio_) {
            audio_.emplace();
            if (!audio_->Open(m_.path, path_, inAudio_, oc_, error)) return false;
        }
        pkt_.reset(av_packet_alloc());
        outFrame_.reset(av_frame_alloc());
        if (!vs_ || !pkt_ || !outFrame_) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

    // Every frame through the effect to the encoder thread.
    bool Frames(std::string* error) {
        reader_.Start();
        ToFloat toFloat;
        for (;;) {
            if (maxFrames_ > 0 && done_ >= maxFrames_) return true;
            Reader::Item item = reader_.Take();
            if (item.audio) {
                TakeAudio(item.audio.get());
                continue;
            }
            if (!item.frame) {
                if (item.error.empty()) return true;
                *error = item.error;
                return false;
            }
            AVFrame* f = item.frame.get();
            const Timeline::Placed at = time_.Frame(f);
            if (!early_.empty()) {
                for (AVPacket* p : early_) TakeAudio(p);
                PacketQueueFree()(early_);
            }
            FramePixels result;
            DecodedPicture::Impl impl{f, &toFloat, nullptr};
            DecodedPicture picture(&impl);
            if (!process_(picture, &result, error)) return false;
            item.frame.reset();
            if (!enc_ && !StartEncoder(result, error)) return false;
            if (result.width != enc_->width || result.height != enc_->height) {
                *error = "the effect changed its frame size during the video";
                return false;
            }
            // The audio taken since the last frame goes with this one: the encoder thread writes
            // what starts before the frame's end.
            auto audio = std::make_shared<std::deque<AVPacket*>>();
            audio->swap(taken_);
            auto job = [this, result, at, audio](std::string* e) {
                for (AVPacket*& p : *audio) pendingAudio_.push_back(std::exchange(p, nullptr));
                return Encode(result, at, e);
            };
            if (!encoder_.Post(job, error)) {
                PacketQueueFree()(*audio);
                return false;
            }
            ++done_;
            if (progress_) progress_(done_, total_);
        }
    }

    // Takes an audio packet read from the input. Before the first frame's time is known it waits;
    // then its times go to the output's clock. Packets that end before the first frame are left
    // out but the last of them, which the decoder needs to start the first sound right (an AAC
    // stream's priming packet is one); it goes out before 0, as the input has it.
    void TakeAudio(const AVPacket* p) {
        if (!audio_ || p->stream_index != audioIndex_) return;
        AVPacket* c = av_packet_clone(p);
        if (!c) return;
        if (!time_.started()) {
            early_.push_back(c);
            return;
        }
        switch (time_.PlaceAudio(c, inAudio_->time_base)) {
        case Timeline::Audio::BeforeStart:
            av_packet_free(&preroll_);
            preroll_ = c;
            return;
        case Timeline::Audio::LeaveOut:
            av_packet_free(&c);
            return;
        case Timeline::Audio::Take:
            break;
        }
        if (preroll_) taken_.push_back(std::exchange(preroll_, nullptr));
        taken_.push_back(c);
    }

    // Opens the encoder for the first rendered frame's size and writes the MP4's header.
    bool StartEncoder(const FramePixels& first, std::string* error) {
        std::string why;
        if (!Mp4TakesSize(first.width, first.height, &why)) {
            *error = why;
            return false;
        }
        enc_.reset(avcodec_alloc_context3(codec_));
        if (!enc_) {
            *error = "out of memory";
            return false;
        }
        enc_->width = first.width;
        enc_->height = first.height;
        enc_->pix_fmt = AV_PIX_FMT_YUV420P;
        // Written in BT.709 at video range, as players take HD video, and declared so; the
        // pixels keep the input's primaries and transfer (sRGB's for a picture, which are
        // BT.709's primaries).
        enc_->colorspace = AVCOL_SPC_BT709;
        enc_->color_range = AVCOL_RANGE_MPEG;
        enc_->color_primaries = sourcePrimaries_ != AVCOL_PRI_UNSPECIFIED ? sourcePrimaries_ : AVCOL_PRI_BT709;
        enc_->color_trc = sourceTrc_ != AVCOL_TRC_UNSPECIFIED ? sourceTrc_ : AVCOL_TRC_BT709;
        enc_->time_base = time_.base();
        enc_->framerate = m_.frameRate;
        enc_->thread_count = 0;
        if (oc_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The importer's quality: a view or a turned panorama is a step in a chain of encodes.
        if (std::string(codec_->name) == "libx264") {
            av_opt_set(enc_->priv_data, "preset", "veryfast", 0);
            av_opt_set(enc_->priv_data, "crf", "18", 0);
        }
        int r;
        if ((r = avcodec_open2(enc_.get(), codec_, nullptr)) < 0) {
            char size[64];
            std::snprintf(size, sizeof(size), "%dx%d", enc_->width, enc_->height);
            *error = std::string("cannot start the video encoder for ") + size + " frames: " + AvError(r) +
                     " (--verbose shows the encoder's messages)";
            return false;
        }
        avcodec_parameters_from_context(vs_->codecpar, enc_.get());
        vs_->time_base = enc_->time_base;
        vs_->avg_frame_rate = m_.frameRate;
        if (!(oc_->oformat->flags & AVFMT_NOFILE)) {
            if ((r = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0) {
                *error = path_ + ": cannot write: " + AvError(r);
                return false;
            }
            opened_ = true;
        }
        if ((r = avformat_write_header(oc_, nullptr)) < 0) {
            *error = path_ + ": cannot write the header: " + AvError(r);
            return false;
        }
        outFrame_->width = enc_->width;
        outFrame_->height = enc_->height;
        outFrame_->format = enc_->pix_fmt;
        outFrame_->colorspace = enc_->colorspace;
        outFrame_->color_range = enc_->color_range;
        outFrame_->color_primaries = enc_->color_primaries;
        outFrame_->color_trc = enc_->color_trc;
        if (av_frame_get_buffer(outFrame_.get(), 0) < 0) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

    // The encoder thread's part of a frame: narrowed to YUV, encoded and muxed, with the audio
    // that starts before its end.
    bool Encode(const FramePixels& result, Timeline::Placed at, std::string* error) {
        if (!conv_.Convert(result, outFrame_.get())) {
            *error = "cannot convert a rendered frame for the video encoder";
            return false;
        }
        outFrame_->pts = at.pts;
        durations_[at.pts] = at.duration;
        int r;
        if ((r = avcodec_send_frame(enc_.get(), outFrame_.get())) < 0) {
            *error = "encoding the video failed: " + AvError(r);
            return false;
        }
        if (!Drain(error)) return false;
        videoEnd_ = at.pts + at.duration;
        return !audio_ || FlushAudio(av_rescale_q(videoEnd_, time_.base(), inAudio_->time_base), error);
    }

    // Muxes the encoder's packets, each with its frame's duration.
    bool Drain(std::string* error) {
        int r;
        while ((r = avcodec_receive_packet(enc_.get(), pkt_.get())) == 0) {
            auto d = durations_.find(pkt_->pts);
            if (d != durations_.end()) {
                pkt_->duration = d->second;
                durations_.erase(d);
            }
            av_packet_rescale_ts(pkt_.get(), enc_->time_base, vs_->time_base);
            pkt_->stream_index = vs_->index;
            if ((r = av_interleaved_write_frame(oc_, pkt_.get())) < 0) {
                *error = path_ + ": cannot write: " + AvError(r);
                return false;
            }
        }
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        *error = "encoding the video failed: " + AvError(r);
        return false;
    }

    static int64_t AudioTime(const AVPacket* p) { return p->pts == AV_NOPTS_VALUE ? 0 : p->pts; }

    // Writes the waiting audio that starts before `until` (audio time base), all of it when
    // `until` is AV_NOPTS_VALUE. Audio waits until the video has reached its time: the decoder
    // reads ahead of the frames it gives, and a run cut by maxFrames ends the audio with the last
    // frame.
    bool FlushAudio(int64_t until, std::string* error) {
        while (!pendingAudio_.empty()) {
            AVPacket* p = pendingAudio_.front();
            if (until != AV_NOPTS_VALUE && AudioTime(p) >= until) break;
            pendingAudio_.pop_front();
            const bool ok = audio_->Write(p, error);
            av_packet_free(&p);
            if (!ok) return false;
        }
        return true;
    }

    // After the last frame: a run that stopped at maxFrames ends its audio with the last frame;
    // one that read the whole video takes the audio to the end of the input. The threads have
    // ended: the demuxer and the audio are this thread's.
    bool AudioToTheEnd(bool cut, std::string* error) {
        for (AVPacket* p : taken_) pendingAudio_.push_back(p);
        taken_.clear();
        const int64_t until = cut ? av_rescale_q(videoEnd_, time_.base(), inAudio_->time_base) : AV_NOPTS_VALUE;
        dec_.OnRead(nullptr);
        bool ok = true;
        while (ok && (pendingAudio_.empty() || until == AV_NOPTS_VALUE || AudioTime(pendingAudio_.back()) < until)) {
            if (av_read_frame(m_.fmt, pkt_.get()) < 0) break;
            dec_.NoteEnd(pkt_.get());
            time_.Read(pkt_.get());
            TakeAudio(pkt_.get());
            av_packet_unref(pkt_.get());
            for (AVPacket* p : taken_) pendingAudio_.push_back(p);
            taken_.clear();
            if (!pendingAudio_.empty() && until == AV_NOPTS_VALUE) ok = FlushAudio(AV_NOPTS_VALUE, error);
        }
        if (ok) ok = FlushAudio(until, error);
        if (ok) ok = audio_->Finish(error);
        return ok;
    }

    // The encoder's last packets, the trailer, and the file closed.
    bool Finish(std::string* error) {
        int r;
        if ((r = avcodec_send_frame(enc_.get(), nullptr)) < 0 && r != AVERROR_EOF) {
            *error = "encoding the video failed: " + AvError(r);
            return false;
        }
        if (!Drain(error)) return false;
        if ((r = av_write_trailer(oc_)) < 0) {
            *error = path_ + ": cannot finish the file: " + AvError(r);
            return false;
        }
        if (oc_->pb && oc_->pb->error < 0) {
            *error = path_ + ": cannot finish the file: " + AvError(oc_->pb->error);
            return false;
        }
        if (opened_) {
            opened_ = false;
            if ((r = avio_closep(&oc_->pb)) < 0) {
                *error = path_ + ": cannot finish the file: " + AvError(r);
                return false;
            }
        }
        return true;
    }

    MediaInput::Impl& m_;
    const std::string path_;
    const int64_t maxFrames_;
    const ProcessPicture& process_;
    const VideoRoad::Progress& progress_;
    AVStream* const inAudio_;
    const int audioIndex_;
    const int64_t total_;
    const AVColorPrimaries sourcePrimaries_;  // the input video's, kept in the MP4
    const AVColorTransferCharacteristic sourceTrc_;
    int64_t done_ = 0;  // frames handed to the encoder thread

    // The output. Once the encoder thread runs, what it uses (the encoder, the muxer and the
    // audio, the durations, the waiting audio and the video's end) is its own while a job is in
    // hand, and the render thread's only with none.
    AVFormatContext* oc_ = nullptr;
    bool opened_ = false;
    const AVCodec* codec_ = nullptr;
    AVStream* vs_ = nullptr;
    std::optional<AudioOut> audio_;
    CodecPtr enc_;
    FramePtr outFrame_;
    FromFloat conv_;
    PacketPtr pkt_;
    std::map<int64_t, int64_t> durations_;  // frame time -> duration, until its packet comes out
    std::deque<AVPacket*> pendingAudio_;    // audio on the output's clock waiting for the video
    int64_t videoEnd_ = AV_NOPTS_VALUE;     // the end of the frames encoded, from the origin

    // The render thread's: audio taken since the last frame, audio read before the first frame's
    // time was known, and the last audio packet before the start.
    std::deque<AVPacket*> taken_;
    std::vector<AVPacket*> early_;
    AVPacket* preroll_ = nullptr;

    Timeline time_;
    Decoder dec_;
    // Last, so that they stop before anything they use goes.
    Reader reader_;
    Behind encoder_;
};

}  // namespace

bool VideoRoad::Run(MediaInput& in, const std::string& path, int64_t maxFrames, const ProcessPicture& process,
                    const Progress& progress, std::string* error) {
    Mp4Road road(*in.impl_, in.hasAudio() ? in.audioIndex_ : -1, in.frameCount(), path, maxFrames, process, progress);
    return road.Run(error);
}
