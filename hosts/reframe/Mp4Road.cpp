// The video road of the reframe program: every frame of the input through the effect into an
// H.264 MP4, with the input's first audio stream (AudioCopier.h).
//
// Three threads share the work, each on another frame: a reader decodes up to kAhead frames ahead
// of the render and hands the decoded pictures, and the audio packets read between them, through
// a small queue in the order it read them; the calling thread converts each picture into the
// effect's input frame and renders it; an encoder thread narrows the rendered frame to YUV 4:2:0
// (BT.709, video range, through libswscale a band of rows at a time), encodes it and writes it,
// with the audio copier's packets up to its end, into the one muxer (Muxer.h), which only that
// thread writes to, to the end of the file. FFmpeg's encoder and muxer get the same calls in the
// same order as from one thread, so the file is the same byte for byte. A failure anywhere, an
// early end and the end stop both threads, and Run waits for them before it returns; whatever a
// thread throws ends the run with its reason.
//
// Every time the MP4 gets is decided by the reader's and the output's clocks (MediaClock.h): the
// reader's bridges the jumps of an MPEG-TS clock as the packets are read, the output's counts from
// the first frame.
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "AudioCopier.h"
#include "MediaClock.h"
#include "MediaInputImpl.h"
#include "Mp4FragmentStart.h"
#include "Muxer.h"
#include "thread/ThreadStart.h"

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

// The room a thread keeps in its error from its start, to say a shortage in without asking for
// memory (platform::sayMemoryShortage).
constexpr size_t kSaidRoom = 512;

// An audio packet read, and whether it is the first after a join.
struct ReadAudio {
    PacketPtr packet;
    bool startsRecording = false;
};

// Whether the input is an MP4 (or a QuickTime file) with audio: its first audio packet may be
// stretched back to the track's start (see FirstAudioFrame).
bool Mp4Audio(const AVFormatContext* fmt, const AVStream* audio) {
    return audio && fmt->iformat && std::strcmp(fmt->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0;
}

// Where an MP4 with audio says its video's first sample is composed, in the video stream's time
// base, when that sample lies in a movie fragment (see Mp4FragmentStart.h); AV_NOPTS_VALUE
// otherwise. Read by the input's name, as the program's probe reads it. The pictures' times
// matter only against the sound's: a video alone is left as the demuxer gives it.
int64_t FragmentVideoStart(const MediaInput::Impl& m, bool mp4Audio) {
    if (!mp4Audio) return AV_NOPTS_VALUE;
    const AVStream* video = m.fmt->streams[m.videoIndex];
    const mp4::FileByteSource src(m.path.c_str());
    FragmentStart start;
    if (!src.isOpen() || video->id <= 0 || !FirstFragmentSample(src, static_cast<uint32_t>(video->id), &start) ||
        start.timescale > static_cast<uint32_t>(INT_MAX))
        return AV_NOPTS_VALUE;
    return av_rescale_q(start.time, AVRational{1, static_cast<int>(start.timescale)}, video->time_base);
}

struct ParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

// The reader thread: decodes frames ahead of the render and hands them, with the audio packets
// read between them, through a queue that holds at most kAhead frames.
class Reader {
public:
    static constexpr size_t kAhead = 2;
    struct Item {
        FramePtr frame;                // a decoded frame, or
        PacketPtr audio;               // an audio packet, or neither: the end (an error when `error` says one)
        bool startsRecording = false;  // the audio packet is the first after a join
        std::string error;
    };

    // `onRead` sees every packet as it is read, before anything is decoded from it, and gives the
    // audio packets to hand on from then (a packet's own, or ones it held before).
    // True where a video packet starts another recording (the decoder starts anew there).
    using OnRead = std::function<bool(AVPacket*, std::vector<ReadAudio>* audio)>;
    Reader(Decoder& dec, OnRead onRead, int64_t maxFrames)
        : dec_(dec), onRead_(std::move(onRead)), maxFrames_(maxFrames) {}
    ~Reader() { Stop(); }

    // False, with the reason, when the system refuses the thread.
    bool Start(std::string* error) {
        dec_.OnRead([this](AVPacket* p) {
            std::vector<ReadAudio> audio;
            const bool starts = onRead_(p, &audio);
            for (ReadAudio& a : audio) {
                Item item;
                item.audio = std::move(a.packet);
                item.startsRecording = a.startsRecording;
                if (!Put(std::move(item))) throw Stopped();
            }
            return starts;
        });
        int refused = 0;
        if (platform::startThread(
                thread_, [this] { Loop(); }, &refused))
            return true;
        *error = "the reader's thread: " + platform::shortageWords(refused);
        return false;
    }
    // The next item (waits for it); the last, the end, once every other is taken.
    Item Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !items_.empty() || end_; });
        if (items_.empty()) return std::move(*end_);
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
    // Hands over the end of the reading (with its error, if any): kept apart from the queue, so that
    // ending asks for no memory.
    void Finish(Item end) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            end_ = std::move(end);
        }
        changed_.notify_all();
    }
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
    struct Stopped {};  // the road has stopped the reader: leave the decoder where it is
    void Loop() {
        Item end;
        try {
            end.error.reserve(kSaidRoom);  // room to say a shortage in without asking for memory
            for (int64_t read = 0; maxFrames_ <= 0 || read < maxFrames_; ++read) {
                AVFrame* f = nullptr;
                const int got = dec_.Next(&f, nullptr, &end.error);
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
            platform::sayMemoryShortage(end.error, "the reader's thread: ");
        } catch (const std::exception& e) {
            // Whatever else is thrown here ends the run with its reason, as on the calling thread.
            try {
                end.error = std::string("reading the input failed: ") + e.what();
            } catch (const std::bad_alloc&) {
                platform::sayMemoryShortage(end.error, "the reader's thread: ");
            }
        }
        Finish(std::move(end));
    }

    Decoder& dec_;
    const OnRead onRead_;
    const int64_t maxFrames_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::optional<Item> end_;  // once the reading has ended
    size_t frames_ = 0;        // frames in items_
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
        int refused = 0;
        if (!thread_.joinable() && !platform::startThread(
                                       thread_, [this] { Loop(); }, &refused)) {
            *error = "the encoder's thread: " + platform::shortageWords(refused);
            return false;
        }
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
        std::string error;  // a job's, with room to say a shortage in without asking for memory
        try {
            error.reserve(kSaidRoom);
        } catch (const std::bad_alloc&) {
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || job_; });
            if (!job_) return;
            lock.unlock();
            error.clear();
            bool ok;
            try {
                ok = job_(&error);
            } catch (const std::bad_alloc&) {
                ok = false;
                platform::sayMemoryShortage(error, "the encoder's thread: ");
            } catch (const std::exception& e) {
                ok = false;
                try {
                    error = std::string("writing the output failed: ") + e.what();
                } catch (const std::bad_alloc&) {
                    platform::sayMemoryShortage(error, "the encoder's thread: ");
                }
            }
            lock.lock();
            if (!ok && !failed_) {
                failed_ = true;
                error_.swap(error);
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

// What the road writes into the MP4: the encoder's video packets and the audio copier's packets,
// all through the one muxer, on the encoder thread.
class Mp4Road {
public:
    // The input's audio stream is `audioIndex` (none when negative), and it holds `frames` frames
    // (0 when it does not say). `wholePicture`: the output is the input's picture itself (turned,
    // at resolution Original), which keeps its spherical tags and its pixels' aspect.
    Mp4Road(MediaInput::Impl& m, int audioIndex, int64_t frames, const std::string& path, int64_t maxFrames,
            const ProcessPicture& process, const VideoRoad::Progress& progress, bool wholePicture)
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
          audioCodec_(audioIndex >= 0 ? m.fmt->streams[audioIndex]->codecpar->codec_id : AV_CODEC_ID_NONE),
          framesCut_(m.fmt->iformat && (m.fmt->iformat->flags & AVFMT_TS_DISCONT)),
          firstAudioHeld_(Mp4Audio(m.fmt, inAudio_)),
          videoFileStart_(FragmentVideoStart(m, firstAudioHeld_)),
          readClock_(m.fmt->iformat && (m.fmt->iformat->flags & AVFMT_TS_DISCONT)),
          outClock_(
              m.fmt->streams[m.videoIndex]->time_base,
              std::max<int64_t>(1, av_rescale_q(1, av_inv_q(m.frameRate), m.fmt->streams[m.videoIndex]->time_base))),
          dec_(m_),
          reader_(
              dec_, [this](AVPacket* p, std::vector<ReadAudio>* audio) { return Bridge(p, audio); }, maxFrames) {
        if (wholePicture) KeepPictureTags();
        if (firstAudioHeld_) {
            firstAudioCodec_.reset(avcodec_parameters_alloc());
            if (!firstAudioCodec_ || avcodec_parameters_copy(firstAudioCodec_.get(), inAudio_->codecpar) < 0)
                throw std::bad_alloc();
        }
    }
    ~Mp4Road() {
        reader_.Stop();
        encoder_.Stop();
    }

    // `warning`: what the output leaves out of the input, said when the run succeeds.
    bool Run(std::string* error, std::string* warning) {
        if (!OpenOutput(error)) return false;
        bool ok = Frames(error);
        reader_.Stop();
        std::string late;
        if (!encoder_.Wait(&late) && ok) {
            *error = late;
            ok = false;
        }
        if (ok && done_ == 0) {
            *error = m_.path + ": no picture can be decoded from it";
            ok = false;
        }
        // The rest is written on the encoder thread too, the one that owns the muxer; the reader
        // has stopped, and the demuxer is the encoder thread's now.
        const bool cut = maxFrames_ > 0 && done_ >= maxFrames_;
        if (ok && audio_)
            ok = encoder_.Post([this, cut](std::string* e) { return AudioToTheEnd(cut, e); }, error) &&
                 encoder_.Wait(error);
        // A video whose container states a longer duration than its streams reach, or whose demuxer
        // failed before the end, is cut short (an MP4's own index is checked before the run).
        if (const std::string why = ok && !cut ? InputIncomplete(dec_.Span(done_)) : ""; !why.empty()) {
            *error = m_.path + ": cut short or damaged: " + why;
            ok = false;
        }
        // A read that failed (a card that fails to read) is no damage of the input.
        if (const int failed = ReadErrorOf(m_.fmt->pb); failed != 0) {
            *error = "cannot read " + m_.path + ": " + std::strerror(failed) + " (after " + std::to_string(done_) +
                     " frames)";
            ok = false;
        }
        if (ok) ok = encoder_.Post([this](std::string* e) { return Finish(e); }, error) && encoder_.Wait(error);
        encoder_.Stop();
        if (ok && lostTicks_ > 0 && warning) {
            char words[400];
            std::snprintf(words, sizeof(words),
                          "%.2f s of its audio cannot be read as %s and are left out (an audio track whose codec or "
                          "sample rate changes part way, such as recordings of other codecs joined on one track id, "
                          "is read as it starts only)",
                          lostTicks_ * av_q2d(inAudio_->time_base), avcodec_get_name(audioCodec_));
            *warning = words;
        }
        if (ok && overlappedTicks_ > 0 && warning) {
            char words[400];
            std::snprintf(words, sizeof(words),
                          "%.2f s of its audio are left out where a joined recording's sound overlaps the sound of "
                          "the recording before it, which runs on past that recording's pictures",
                          overlappedTicks_ * av_q2d(inAudio_->time_base));
            *warning += (warning->empty() ? "" : "; ") + std::string(words);
        }
        return ok;
    }

private:
    // The input's spherical video tags (a 360-degree picture's projection, a stereo layout) and
    // its pixels' aspect, kept for an output that is the input's picture itself.
    void KeepPictureTags() {
        AVStream* st = m_.fmt->streams[m_.videoIndex];
        for (AVPacketSideDataType type : {AV_PKT_DATA_SPHERICAL, AV_PKT_DATA_STEREO3D}) {
            size_t size = 0;
            const uint8_t* data = av_stream_get_side_data(st, type, &size);
            if (data && size > 0) pictureTags_.push_back({type, std::vector<uint8_t>(data, data + size)});
        }
        const AVRational sar = av_guess_sample_aspect_ratio(m_.fmt, st, nullptr);
        if (sar.num > 0 && sar.den > 0 && av_cmp_q(sar, AVRational{1, 1}) != 0) sampleAspect_ = sar;
    }

    // Bridges a jump of the input's clock at a packet as it is read (see MediaClock.h). The audio
    // packets whose times are decided go to `audio` (copies), in the order they were read: this
    // one's, or ones held until the video crossed a join. True where a video packet starts
    // another recording.
    bool Bridge(AVPacket* p, std::vector<ReadAudio>* audio) {
        const bool video = p->stream_index == m_.videoIndex;
        if (!video && p->stream_index != audioIndex_) return false;
        const AVRational base = m_.fmt->streams[p->stream_index]->time_base;
        if (video) PlaceAsTheFileSays(p);
        auto us = [&](int64_t t) { return t == AV_NOPTS_VALUE ? t : av_rescale_q(t, base, AV_TIME_BASE_Q); };
        const int64_t offsetUs =
            readClock_.Bridge({video ? ClockStream::Video : ClockStream::Audio, us(p->dts), us(p->pts),
                               p->duration > 0 ? us(p->duration) : 0, (p->flags & AV_PKT_FLAG_KEY) != 0});
        int64_t releasedUs;
        if (readClock_.Released(&releasedUs)) ReleaseHeld(releasedUs, audio);
        if (offsetUs != ReaderClock::kHeld) Shift(p, offsetUs, base);
        if (video) return readClock_.videoStartsRecording();
        PacketPtr copy(av_packet_clone(p));
        if (!copy) throw std::bad_alloc();
        if (offsetUs == ReaderClock::kHeld)
            held_.push_back(std::move(copy));
        else
            Decided(std::move(copy), audio);
        return false;
    }
    // A video packet of an MP4 whose first sample lies in a fragment, moved back by as much as
    // the demuxer moved the first (see Mp4FragmentStart.h): the pictures are composed where the
    // file says, as their sound is. The demuxer moves them later only, by one amount for the track.
    void PlaceAsTheFileSays(AVPacket* p) {
        if (videoFileStart_ == AV_NOPTS_VALUE) return;
        if (!videoMoveKnown_ && p->pts != AV_NOPTS_VALUE) {
            videoMoveKnown_ = true;
            videoMove_ = std::max<int64_t>(0, p->pts - videoFileStart_);
        }
        if (videoMove_ == 0) return;
        if (p->pts != AV_NOPTS_VALUE) p->pts -= videoMove_;
        if (p->dts != AV_NOPTS_VALUE) p->dts -= videoMove_;
    }
    // The held audio packets with their offset decided, to `audio`.
    void ReleaseHeld(int64_t offsetUs, std::vector<ReadAudio>* audio) {
        for (PacketPtr& h : held_) {
            Shift(h.get(), offsetUs, inAudio_->time_base);
            Decided(std::move(h), audio);
        }
        held_.clear();
    }
    // An audio packet whose times are decided, to `audio`, with whether it starts a recording
    // after a join.
    void Decided(PacketPtr p, std::vector<ReadAudio>* audio) {
        auto us = [&](int64_t t) {
            return t == AV_NOPTS_VALUE ? t : av_rescale_q(t, inAudio_->time_base, AV_TIME_BASE_Q);
        };
        const bool starts = readClock_.StartsRecording(us(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts),
                                                       p->duration > 0 ? us(p->duration) : 0);
        audio->push_back({std::move(p), starts});
    }
    static void Shift(AVPacket* p, int64_t offsetUs, AVRational base) {
        if (offsetUs == 0) return;
        const int64_t by = av_rescale_q(offsetUs, AV_TIME_BASE_Q, base);
        if (p->pts != AV_NOPTS_VALUE) p->pts += by;
        if (p->dts != AV_NOPTS_VALUE) p->dts += by;
    }

    // The MP4 with its video stream and, when the input has audio, its audio stream.
    bool OpenOutput(std::string* error) {
        if (!mux_.Open(path_, error)) return false;
        codec_ = avcodec_find_encoder_by_name("libx264");
        if (!codec_) codec_ = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec_) codec_ = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec_) {
            *error = "no video encoder";
            return false;
        }
        vs_ = mux_.AddStream();
        if (inAudio_) {
            audio_.emplace();
            if (!audio_->Open(m_.path, inAudio_, mux_, error)) return false;
        }
        pkt_.reset(av_packet_alloc());
        outFrame_.reset(av_frame_alloc());
        if (!vs_ || !pkt_ || !outFrame_) {
            *error = "cannot start writing " + path_ + ": " + platform::shortageWords(ENOMEM);
            return false;
        }
        return true;
    }

    // Every frame through the effect to the encoder thread.
    bool Frames(std::string* error) {
        if (!reader_.Start(error)) return false;
        ToFloat toFloat;
        for (;;) {
            if (maxFrames_ > 0 && done_ >= maxFrames_) return true;
            Reader::Item item = reader_.Take();
            if (item.audio) {
                TakeAudio(std::move(item.audio), item.startsRecording);
                continue;
            }
            if (!item.frame) {
                if (item.error.empty()) return true;
                *error = item.error;
                return false;
            }
            AVFrame* f = item.frame.get();
#if LIBAVUTIL_VERSION_MAJOR >= 58
            const int64_t duration = f->duration;
#else
            const int64_t duration = f->pkt_duration;
#endif
            const OutputClock::Placed at = outClock_.Frame(f->best_effort_timestamp, duration);
            for (ReadAudio& a : std::exchange(early_, {})) TakeAudio(std::move(a.packet), a.startsRecording);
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
            auto audio = std::make_shared<std::deque<ReadAudio>>(std::move(taken_));
            taken_.clear();
            auto job = [this, result, at, audio](std::string* e) {
                for (ReadAudio& p : *audio) pendingAudio_.push_back(std::move(p));
                return Encode(result, at, e);
            };
            if (!encoder_.Post(job, error)) return false;
            ++done_;
            if (progress_) progress_(done_, total_);
        }
    }

    // Takes an audio packet read from the input. Before the first frame's time is known it waits;
    // then its times go to the output's clock. Packets that end before the first frame are left
    // out but the last of them, which the decoder needs to start the first sound right (an AAC
    // stream's priming packet is one); it goes out before 0, as the input has it. The last
    // packets taken wait for the ones after them: the first packet after a join may leave them
    // out (see MediaClock.h).
    void TakeAudio(PacketPtr p, bool startsRecording) {
        if (!audio_ || p->stream_index != audioIndex_) return;
        // An MP4's first audio packet waits for the next, where it ends (FirstAudioFrame).
        if (firstAudioHeld_ && !firstAudioPlaced_) {
            if (!firstAudio_.packet) {
                firstAudio_ = {std::move(p), startsRecording};
                return;
            }
            PlaceFirstAudio(p->dts != AV_NOPTS_VALUE ? p->dts : p->pts);
        }
        if (!outClock_.started()) {
            early_.push_back({std::move(p), startsRecording});
            return;
        }
        if (Unframed(*p)) {
            // Sound that cannot be read is left out, and counted until the next packet that can.
            if (lostFrom_ == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE)
                lostFrom_ = outClock_.ToOutput(p->pts, inAudio_->time_base);
            return;
        }
        PacketTimes times{p->pts, p->dts, p->duration};
        const OutputClock::AudioVerdict placed = outClock_.PlaceAudio(&times, inAudio_->time_base, startsRecording);
        if (placed.audio == OutputClock::Audio::Take && lostFrom_ != AV_NOPTS_VALUE && times.pts != AV_NOPTS_VALUE) {
            lostTicks_ += std::max<int64_t>(0, times.pts - lostFrom_);
            lostFrom_ = AV_NOPTS_VALUE;
        }
        p->pts = times.pts;
        p->dts = times.dts;
        switch (placed.audio) {
        case OutputClock::Audio::BeforeStart:
            preroll_ = std::move(p);
            return;
        case OutputClock::Audio::LeaveOut:
            // A joined recording's sound that overlaps more of the sound before it than can still
            // be left out (the recording before ran on past its pictures, and that is written
            // already) is left out itself, and counted until its first packet taken.
            if ((startsRecording || overlappedFrom_ != AV_NOPTS_VALUE) && times.pts != AV_NOPTS_VALUE) {
                if (overlappedFrom_ == AV_NOPTS_VALUE) overlappedFrom_ = times.pts;
                overlappedTo_ = times.pts + std::max<int64_t>(0, p->duration);
            }
            return;
        case OutputClock::Audio::Take:
            break;
        }
        if (overlappedFrom_ != AV_NOPTS_VALUE) {
            overlappedTicks_ += std::max<int64_t>(0, overlappedTo_ - overlappedFrom_);
            overlappedFrom_ = AV_NOPTS_VALUE;
        }
        if (preroll_) taken_.push_back({std::move(preroll_)});
        recent_.resize(recent_.size() - std::min(placed.dropTaken, recent_.size()));
        recent_.push_back({std::move(p), startsRecording});
        if (recent_.size() > OutputClock::kRecent) {
            taken_.push_back(std::move(recent_.front()));
            recent_.pop_front();
        }
    }

    // Takes the first audio packet, held until now, where it ends: at `nextStart` (the next
    // packet's start; AV_NOPTS_VALUE when none follows).
    void PlaceFirstAudio(int64_t nextStart) {
        firstAudioPlaced_ = true;
        AVPacket* p = firstAudio_.packet.get();
        const PacketTimes times =
            FirstAudioFrame(PacketTimes{p->pts, p->dts, p->duration}, nextStart,
                            AudioPacketLength(firstAudioCodec_.get(), inAudio_->time_base, p), inAudio_->time_base);
        p->pts = times.pts;
        p->dts = times.dts;
        p->duration = times.duration;
        ReadAudio first = std::move(firstAudio_);
        TakeAudio(std::move(first.packet), first.startsRecording);
    }

    // Whether an audio packet cannot be read as its track's codec, as when a track's codec changes
    // part way (recordings of other codecs joined on one track id). The codecs whose frames are at
    // most a few KiB (AAC, AC-3, MPEG audio) hand out what their parser could not cut into frames
    // as one packet, larger than a frame can be. Where a parser cuts the track's frames and they
    // start with their headers (a transport stream's), it may cut another codec's data at what
    // looks like a header too: a packet that does not start with one of the kind the track starts
    // with (an AAC track's sample rate among it, which the MP4's one description holds), or is not
    // the size its header says, is not the track's codec either.
    bool Unframed(const AVPacket& p) {
        const AVCodecID codec = audioCodec_;
        switch (codec) {
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
            break;
        default:
            return false;
        }
        if (p.size > 16384) return true;
        if (!framesCut_ || p.size <= 0) return false;
        const AudioFrameHeader h = ReadAudioFrameHeader(codec, p.data, p.size);
        if (!headersKnown_) {
            headersKnown_ = true;
            headered_ = h.valid;
            headerKind_ = h.kind;
        }
        if (!headered_) return false;
        return !h.valid || h.kind != headerKind_ ||
               (h.size > 0 && (h.sizeAtLeast ? h.size > p.size : h.size != p.size));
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
            *error = "cannot start the video encoder: " + platform::shortageWords(ENOMEM);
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
        // Its chroma is the mean of each 2 x 2 pixels (FromFloat), so it sits at their centre; a
        // stream that says nothing is read as left-sited.
        enc_->chroma_sample_location = AVCHROMA_LOC_CENTER;
        enc_->color_primaries = sourcePrimaries_ != AVCOL_PRI_UNSPECIFIED ? sourcePrimaries_ : AVCOL_PRI_BT709;
        enc_->color_trc = sourceTrc_ != AVCOL_TRC_UNSPECIFIED ? sourceTrc_ : AVCOL_TRC_BT709;
        enc_->time_base = outClock_.base();
        enc_->framerate = m_.frameRate;
        if (sampleAspect_.num > 0) enc_->sample_aspect_ratio = sampleAspect_;
        enc_->thread_count = 0;
        if (mux_.globalHeader()) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The importer's quality: a view or a turned panorama is a step in a chain of encodes.
        if (std::string(codec_->name) == "libx264") {
            av_opt_set(enc_->priv_data, "preset", "veryfast", 0);
            av_opt_set(enc_->priv_data, "crf", "18", 0);
        }
        int r;
        if ((r = avcodec_open2(enc_.get(), codec_, nullptr)) < 0) {
            char size[64];
            std::snprintf(size, sizeof(size), "%dx%d", enc_->width, enc_->height);
            // x264 says no more than "Generic error in an external library" when its threads or
            // pictures were refused: the limits in force are named with it.
            *error = std::string("cannot start the video encoder for ") + size +
                     " frames: " + platform::libraryFailureWords(AVUNERROR(r), AvError(r)) +
                     " (--verbose shows the encoder's messages)";
            return false;
        }
        avcodec_parameters_from_context(vs_->codecpar, enc_.get());
        vs_->time_base = enc_->time_base;
        vs_->avg_frame_rate = m_.frameRate;
        if (sampleAspect_.num > 0) vs_->sample_aspect_ratio = sampleAspect_;
        // FFmpeg's MP4 muxer writes the spherical video boxes (sv3d, st3d) from the stream's side
        // data, and only when allowed what the MP4 standard does not define.
        for (const auto& [type, bytes] : pictureTags_) {
            uint8_t* data = av_stream_new_side_data(vs_, type, bytes.size());
            if (!data) {
                *error = "cannot write the panorama's tags: " + platform::shortageWords(ENOMEM);
                return false;
            }
            std::memcpy(data, bytes.data(), bytes.size());
        }
        if (!pictureTags_.empty()) mux_.AllowUnofficial();
        if (!mux_.WriteHeader(error)) return false;
        outFrame_->width = enc_->width;
        outFrame_->height = enc_->height;
        outFrame_->format = enc_->pix_fmt;
        outFrame_->colorspace = enc_->colorspace;
        outFrame_->color_range = enc_->color_range;
        outFrame_->chroma_location = enc_->chroma_sample_location;
        outFrame_->color_primaries = enc_->color_primaries;
        outFrame_->color_trc = enc_->color_trc;
        if (av_frame_get_buffer(outFrame_.get(), 0) < 0) {
            *error = "cannot make the encoder's picture: " + platform::shortageWords(ENOMEM);
            return false;
        }
        return true;
    }

    // The encoder thread's part of a frame: narrowed to YUV, encoded and muxed, with the audio
    // that starts before its end.
    bool Encode(const FramePixels& result, OutputClock::Placed at, std::string* error) {
        if (!conv_.Convert(result, outFrame_.get())) {
            *error = "cannot convert a rendered frame for the video encoder";
            return false;
        }
        outFrame_->pts = at.pts;
        durations_[at.pts] = at.duration;
        int r;
        if ((r = avcodec_send_frame(enc_.get(), outFrame_.get())) < 0) {
            *error = "encoding the video failed: " + platform::libraryFailureWords(AVUNERROR(r), AvError(r));
            return false;
        }
        if (!Drain(error)) return false;
        videoEnd_ = at.pts + at.duration;
        return !audio_ || FlushAudio(av_rescale_q(videoEnd_, outClock_.base(), inAudio_->time_base), error);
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
            if (!mux_.Write(pkt_.get(), error)) return false;
        }
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        *error = "encoding the video failed: " + platform::libraryFailureWords(AVUNERROR(r), AvError(r));
        return false;
    }

    static int64_t AudioTime(const PacketPtr& p) { return p->pts == AV_NOPTS_VALUE ? 0 : p->pts; }

    // Writes the waiting audio that starts before `until` (audio time base), all of it when
    // `until` is AV_NOPTS_VALUE. Audio waits until the video has reached its time: the decoder
    // reads ahead of the frames it gives, and a run cut by maxFrames ends the audio with the last
    // frame.
    bool FlushAudio(int64_t until, std::string* error) {
        while (!pendingAudio_.empty()) {
            if (until != AV_NOPTS_VALUE && AudioTime(pendingAudio_.front().packet) >= until) break;
            const ReadAudio p = std::move(pendingAudio_.front());
            pendingAudio_.pop_front();
            if (!audio_->Write(p.packet.get(), error, p.startsRecording)) return false;
        }
        return true;
    }

    // After the last frame: a run that stopped at maxFrames ends its audio with the last frame;
    // one that read the whole video takes the audio to the end of the input. The reader has
    // stopped: the demuxer is this thread's.
    bool AudioToTheEnd(bool cut, std::string* error) {
        auto takeWaiting = [&] {
            for (ReadAudio& p : taken_) pendingAudio_.push_back(std::move(p));
            taken_.clear();
        };
        takeWaiting();
        const int64_t until = cut ? av_rescale_q(videoEnd_, outClock_.base(), inAudio_->time_base) : AV_NOPTS_VALUE;
        dec_.OnRead(nullptr);
        bool ok = true;
        std::vector<ReadAudio> audio;
        while (ok &&
               (pendingAudio_.empty() || until == AV_NOPTS_VALUE || AudioTime(pendingAudio_.back().packet) < until)) {
            if (av_read_frame(m_.fmt, pkt_.get()) < 0) break;
            dec_.NoteEnd(pkt_.get());
            Bridge(pkt_.get(), &audio);
            for (ReadAudio& a : audio) TakeAudio(std::move(a.packet), a.startsRecording);
            audio.clear();
            av_packet_unref(pkt_.get());
            takeWaiting();
            if (!pendingAudio_.empty() && until == AV_NOPTS_VALUE) ok = FlushAudio(AV_NOPTS_VALUE, error);
        }
        // What is still held and the last packet taken end the audio.
        if (firstAudioHeld_ && !firstAudioPlaced_ && firstAudio_.packet) PlaceFirstAudio(AV_NOPTS_VALUE);
        ReleaseHeld(readClock_.ReleaseHeld(), &audio);
        for (ReadAudio& a : audio) TakeAudio(std::move(a.packet), a.startsRecording);
        for (ReadAudio& p : recent_) taken_.push_back(std::move(p));
        recent_.clear();
        if (lostFrom_ != AV_NOPTS_VALUE && videoEnd_ != AV_NOPTS_VALUE) {
            lostTicks_ +=
                std::max<int64_t>(0, av_rescale_q(videoEnd_, outClock_.base(), inAudio_->time_base) - lostFrom_);
            lostFrom_ = AV_NOPTS_VALUE;
        }
        takeWaiting();
        if (ok) ok = FlushAudio(until, error);
        if (ok) ok = audio_->Finish(error);
        return ok;
    }

    // The encoder's last packets, the trailer, and the file closed.
    bool Finish(std::string* error) {
        int r;
        if ((r = avcodec_send_frame(enc_.get(), nullptr)) < 0 && r != AVERROR_EOF) {
            *error = "encoding the video failed: " + platform::libraryFailureWords(AVUNERROR(r), AvError(r));
            return false;
        }
        return Drain(error) && mux_.Finish(error);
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
    const AVCodecID audioCodec_;  // the audio track's codec as it starts (its parser may say another later)
    // Whether the input's audio packets are cut one frame each from a stream of bytes by a parser
    // (a transport stream's, whose clock may jump: recordings joined end to end); a container's
    // own packets may hold several frames.
    const bool framesCut_;
    // Whether the input is an MP4 whose first audio packet waits for the next, which tells where
    // it ends (see FirstAudioFrame), and its audio's parameters, read before the reader runs, which
    // tell the packet's own length.
    const bool firstAudioHeld_;
    std::unique_ptr<AVCodecParameters, ParametersDeleter> firstAudioCodec_;
    // Where the MP4 says its first video sample is composed (FragmentVideoStart), and the reader
    // thread's: how far the demuxer moved the pictures, once the first video packet told.
    const int64_t videoFileStart_;
    bool videoMoveKnown_ = false;
    int64_t videoMove_ = 0;
    // Kept from the input for an output that is its whole picture (none otherwise).
    std::vector<std::pair<AVPacketSideDataType, std::vector<uint8_t>>> pictureTags_;
    AVRational sampleAspect_{0, 1};
    int64_t done_ = 0;  // frames handed to the encoder thread

    // The output: the encoder thread's while a job is in hand, and the render thread's only with
    // none (before the first frame's job, to open the encoder and write the header).
    Muxer mux_;
    const AVCodec* codec_ = nullptr;
    AVStream* vs_ = nullptr;
    std::optional<AudioCopier> audio_;
    CodecPtr enc_;
    FramePtr outFrame_;
    FromFloat conv_;
    PacketPtr pkt_;
    std::map<int64_t, int64_t> durations_;  // frame time -> duration, until its packet comes out
    std::deque<ReadAudio> pendingAudio_;    // audio on the output's clock waiting for the video
    int64_t videoEnd_ = AV_NOPTS_VALUE;     // the end of the frames encoded, from the origin

    // The render thread's: audio taken since the last frame, audio read before the first frame's
    // time was known, and the last audio packet before the start.
    std::deque<ReadAudio> taken_;
    std::vector<ReadAudio> early_;
    PacketPtr preroll_;
    // Sound that cannot be read: where the part not yet ended starts, and how long the parts left
    // out last (audio ticks on the output's clock).
    int64_t lostFrom_ = AV_NOPTS_VALUE, lostTicks_ = 0;
    // A joined recording's sound left out under the tail of the one before: where the part not
    // yet ended starts and ends, and how long the parts left out last (the same ticks).
    int64_t overlappedFrom_ = AV_NOPTS_VALUE, overlappedTo_ = 0, overlappedTicks_ = 0;
    // Whether the first audio packet has been seen, whether it started with its frame's header,
    // and that header's kind (AudioFrameHeader).
    bool headersKnown_ = false, headered_ = false;
    int headerKind_ = 0;
    // The MP4's first audio packet, held until the next says where it ends, and whether it has
    // been taken.
    ReadAudio firstAudio_;
    bool firstAudioPlaced_ = false;
    std::deque<ReadAudio> recent_;  // the last packets taken, which a join may leave out still
    // The reader thread's: audio held until the video crosses.
    std::vector<PacketPtr> held_;

    ReaderClock readClock_;  // the reader thread's
    OutputClock outClock_;   // the render thread's
    Decoder dec_;
    // Last, so that they stop before anything they use goes.
    Reader reader_;
    Behind encoder_;
};

}  // namespace

bool VideoRoad::Run(MediaInput& in, const std::string& path, int64_t maxFrames, const ProcessPicture& process,
                    const Progress& progress, std::string* error, bool wholePicture, std::string* warning) {
    Mp4Road road(*in.impl_, in.hasAudio() ? in.audioIndex_ : -1, in.frameCount(), path, maxFrames, process, progress,
                 wholePicture);
    return road.Run(error, warning);
}
