// MP4 and PNG export of host frames (see FrameExport.h).
//
// MP4: one H.264 (or MPEG-4 part 2) stream at the clip's frame rate, time base 1/rate and one
// tick per frame; one AAC stream at the clip's sample rate when the clip has audio. Host rows
// are copied into the encoder's frame, or the encoder reads a borrowed host frame's planes in
// place (the host hands it back when the encoder has taken its copy). Audio arrives in
// chunks of any length and is cut into encoder frames here; the last frame is padded with
// silence. PNG: swscale converts the 4:2:0 planes to RGB with the frame's matrix and range.
#include "FrameExport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/spherical.h>
#include <libswscale/swscale.h>
}

#include "imageio/PngFile.h"
#include "thread/ThreadStart.h"
#include "videotoolbox/ChromaSiting.h"

namespace {

std::string avText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

bool isFullRange(PrPixelFormat f) {
    return f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange ||
           f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange;
}

bool is601(PrPixelFormat f) {
    return f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601 ||
           f == PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange;
}

}  // namespace

Mp4Export::Mp4Export() = default;

Mp4Export::~Mp4Export() {
    stopWorker();
    if (format_ && headerWritten_ && !finished_) av_write_trailer(format_);
    if (format_ && !(format_->oformat->flags & AVFMT_NOFILE) && format_->pb) avio_closep(&format_->pb);
    avformat_free_context(format_);
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    for (AVFrame*& f : spareFrames_) av_frame_free(&f);
    for (Item& item : queue_) av_frame_free(&item.video);
    av_frame_free(&audioFrame_);
    av_packet_free(&packet_);
}

const char* Mp4Export::videoEncoderName() const { return video_ && video_->codec ? video_->codec->name : ""; }

bool Mp4Export::open(const std::string& path, int width, int height, int rateNum, int rateDen, PrPixelFormat pf,
                     int channels, int sampleRate, std::string& error) {
    width &= ~1;
    height &= ~1;
    if (width <= 0 || height <= 0 || rateNum <= 0 || rateDen <= 0) {
        error = "no picture to export";
        return false;
    }
    path_ = path;
    int r = avformat_alloc_output_context2(&format_, nullptr, "mp4", path.c_str());
    if (r < 0 || !format_) {
        error = "cannot set up the MP4 writer: " + avText(r);
        return false;
    }
    const AVCodec* vcodec = avcodec_find_encoder_by_name("libx264");
    if (!vcodec) vcodec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!vcodec) {
        error = "no video encoder (libx264 or MPEG-4) in this FFmpeg";
        return false;
    }
    video_ = avcodec_alloc_context3(vcodec);
    videoStream_ = avformat_new_stream(format_, nullptr);
    packet_ = av_packet_alloc();
    if (!video_ || !videoStream_ || !packet_) {
        error = platform::shortageWords(ENOMEM);
        return false;
    }
    picture_ = Picture{width, height, isFullRange(pf) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG,
                       is601(pf) ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709};
    video_->width = width;
    video_->height = height;
    video_->pix_fmt = AV_PIX_FMT_YUV420P;
    video_->time_base = AVRational{rateDen, rateNum};
    video_->framerate = AVRational{rateNum, rateDen};
    video_->gop_size = 30;
    video_->color_range = static_cast<AVColorRange>(picture_.range);
    video_->colorspace = static_cast<AVColorSpace>(picture_.colorspace);
    video_->color_primaries = is601(pf) ? AVCOL_PRI_SMPTE170M : AVCOL_PRI_BT709;
    video_->color_trc = is601(pf) ? AVCOL_TRC_SMPTE170M : AVCOL_TRC_BT709;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (std::strcmp(vcodec->name, "libx264") != 0) {
        video_->bit_rate = static_cast<int64_t>(width) * height * 4;
        video_->qmax = 6;
    }

    channels_ = channels;
    if (channels > 0 && sampleRate > 0) {
        const AVCodec* acodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!acodec) {
            error = "no AAC encoder in this FFmpeg";
            return false;
        }
        audio_ = avcodec_alloc_context3(acodec);
        audioStream_ = avformat_new_stream(format_, nullptr);
        audioFrame_ = av_frame_alloc();
        if (!audio_ || !audioStream_ || !audioFrame_) {
            error = platform::shortageWords(ENOMEM);
            return false;
        }
        audio_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audio_->sample_rate = sampleRate;
        av_channel_layout_default(&audio_->ch_layout, channels);
        audio_->bit_rate = 96000 * channels;
        audio_->time_base = AVRational{1, sampleRate};
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    if ((r = avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        error = "cannot write " + path + ": " + platform::errorWords(AVUNERROR(r), avText(r));
        return false;
    }
    // The encoders are opened on the encoding thread, while the caller goes on to its first frame;
    // the thread counts as busy until they are (drain waits for it).
    busy_ = true;
    int refused = 0;
    if (!platform::startThread(
            worker_, [this] { work(); }, &refused)) {
        busy_ = false;
        error = platform::shortageWords(refused);
        return false;
    }
    return true;
}

bool Mp4Export::startEncoders(std::string& error) {
    AVDictionary* opts = nullptr;
    const char* name = video_->codec->name;
    if (std::strcmp(name, "libx264") == 0) {
        av_dict_set(&opts, "preset", "veryfast", 0);
        av_dict_set(&opts, "crf", "18", 0);
        // A fixed number of frame threads: the bitstream then does not depend on the machine's
        // core count, and four keep well ahead of the renderer while its pool has the other
        // cores. x264's own choice (one and a half per core) keeps a picture in flight per
        // thread, which at 3840 x 1920 costs half a gigabyte and the page faults of filling it.
        av_dict_set(&opts, "threads", "4", 0);
        // The look-ahead decides on the encoding thread instead of buffering pictures for a
        // thread of its own: the same decisions and bitstream, four pictures fewer held (each a
        // full picture plus its half-size copies: 80 MB at 3840 x 1920), and their pages never
        // faulted in.
        av_dict_set(&opts, "x264-params", "sync-lookahead=0", 0);
    }
    int r = avcodec_open2(video_, video_->codec, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        error = std::string("cannot open the video encoder ") + name + ": " +
                platform::libraryFailureWords(AVUNERROR(r), avText(r));
        return false;
    }
    avcodec_parameters_from_context(videoStream_->codecpar, video_);
    videoStream_->time_base = video_->time_base;
    videoStream_->avg_frame_rate = video_->framerate;
    if (audio_) {
        if ((r = avcodec_open2(audio_, audio_->codec, nullptr)) < 0) {
            error = "cannot open the AAC encoder: " + platform::libraryFailureWords(AVUNERROR(r), avText(r));
            return false;
        }
        avcodec_parameters_from_context(audioStream_->codecpar, audio_);
        audioStream_->time_base = audio_->time_base;
        audioFrame_->format = AV_SAMPLE_FMT_FLTP;
        audioFrame_->sample_rate = audio_->sample_rate;
        av_channel_layout_copy(&audioFrame_->ch_layout, &audio_->ch_layout);
        audioFrame_->nb_samples = audio_->frame_size > 0 ? audio_->frame_size : 1024;
        if (av_frame_get_buffer(audioFrame_, 0) < 0) {
            error = platform::shortageWords(ENOMEM);
            return false;
        }
    }
    if (equirectangular_) {
        // FFmpeg's MP4 muxer writes the spherical boxes (sv3d) from the stream's side data, and
        // only when allowed what the MP4 standard does not define.
        size_t size = 0;
        AVSphericalMapping* map = av_spherical_alloc(&size);
        if (!map) {
            error = "out of memory";
            return false;
        }
        map->projection = AV_SPHERICAL_EQUIRECTANGULAR;
        if (av_stream_add_side_data(videoStream_, AV_PKT_DATA_SPHERICAL, reinterpret_cast<uint8_t*>(map), size) < 0) {
            av_free(map);
            error = "out of memory";
            return false;
        }
        format_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    }
    if ((r = avformat_write_header(format_, nullptr)) < 0) {
        error = "cannot write " + path_ + ": " + platform::errorWords(AVUNERROR(r), avText(r));
        return false;
    }
    headerWritten_ = true;
    return true;
}

void Mp4Export::work() {
    std::string startError;
    const bool started = startEncoders(startError);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started) workerError_ = startError;
    busy_ = false;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped with nothing left
        Item item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        const bool skip = !workerError_.empty();  // after a failure the rest is dropped
        lock.unlock();
        std::string error;
        bool ok = true;
        if (!skip) ok = item.video ? encode(video_, videoStream_, item.video, error) : encodeAudio(item.audio, error);
        lock.lock();
        if (!ok && workerError_.empty()) workerError_ = error.empty() ? "encoding failed" : error;
        if (item.video) {
            if (item.borrowed)
                av_frame_free(&item.video);  // hands the planes back to their owner
            else
                spareFrames_.push_back(item.video);
            --framesOut_;
        }
        busy_ = false;
        changed_.notify_all();
    }
}

bool Mp4Export::enqueue(Item item, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workerError_.empty()) {
        error = workerError_;
        if (item.borrowed)
            av_frame_free(&item.video);
        else if (item.video)
            spareFrames_.push_back(item.video);
        return false;
    }
    if (item.video) ++framesOut_;
    queue_.push_back(std::move(item));
    changed_.notify_all();
    return true;
}

bool Mp4Export::drain(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || !worker_.joinable(); });
    if (workerError_.empty()) return true;
    error = workerError_;
    return false;
}

void Mp4Export::stopWorker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    worker_.join();
}

bool Mp4Export::encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame, std::string& error) {
    int r = avcodec_send_frame(codec, frame);
    if (r < 0) {
        error = "the encoder refused a frame: " + platform::libraryFailureWords(AVUNERROR(r), avText(r));
        return false;
    }
    for (;;) {
        r = avcodec_receive_packet(codec, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            error = "encoding failed: " + platform::libraryFailureWords(AVUNERROR(r), avText(r));
            return false;
        }
        av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
        packet_->stream_index = stream->index;
        r = av_interleaved_write_frame(format_, packet_);
        if (r < 0) {
            error = "cannot write " + path_ + ": " + platform::errorWords(AVUNERROR(r), avText(r));
            return false;
        }
    }
}

bool Mp4Export::videoOpen(const HostFrame& frame, std::string& error) const {
    if (!video_ || !worker_.joinable()) {
        error = "the MP4 file is not open";
        return false;
    }
    if (frame.width < picture_.width || frame.height < picture_.height) {
        error = "the importer handed out a frame of the wrong size";
        return false;
    }
    return true;
}

bool Mp4Export::waitForRoom(AVFrame** spare, std::string& error) {
    // A spare frame, or a new one while fewer than kFramesInFlight are out.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return framesOut_ < kFramesInFlight || !workerError_.empty(); });
    if (!workerError_.empty()) {
        error = workerError_;
        return false;
    }
    if (spare && !spareFrames_.empty()) {
        *spare = spareFrames_.back();
        spareFrames_.pop_back();
    }
    return true;
}

bool Mp4Export::writeVideo(const HostFrame& frame, std::string& error) {
    if (!videoOpen(frame, error)) return false;
    AVFrame* f = nullptr;
    if (!waitForRoom(&f, error)) return false;
    if (!f) {
        f = av_frame_alloc();
        if (f) {
            f->format = AV_PIX_FMT_YUV420P;
            f->width = picture_.width;
            f->height = picture_.height;
            f->color_range = static_cast<AVColorRange>(picture_.range);
            f->colorspace = static_cast<AVColorSpace>(picture_.colorspace);
        }
        if (!f || av_frame_get_buffer(f, 0) < 0) {
            av_frame_free(&f);
            error = platform::shortageWords(ENOMEM);
            return false;
        }
    } else if (av_frame_make_writable(f) < 0) {
        av_frame_free(&f);
        error = platform::shortageWords(ENOMEM);
        return false;
    }
    const int w[3] = {picture_.width, picture_.width / 2, picture_.width / 2};
    const int h[3] = {picture_.height, picture_.height / 2, picture_.height / 2};
    for (int p = 0; p < 3; ++p) {
        av_image_copy_plane(f->data[p], f->linesize[p], frame.planes[p].data(), static_cast<int>(frame.rowBytes[p]),
                            w[p], h[p]);
    }
    f->pts = videoPts_++;
    Item item;
    item.video = f;
    return enqueue(std::move(item), error);
}

namespace {
// Frees a borrowed frame's buffer: tells its owner the planes are no longer needed.
void releaseBorrowed(void* opaque, uint8_t*) {
    auto* release = static_cast<std::function<void()>*>(opaque);
    (*release)();
    delete release;
}
}  // namespace

bool Mp4Export::writeVideo(const HostFrame& frame, std::function<void()> release, std::string& error) {
    if (!videoOpen(frame, error) || !waitForRoom(nullptr, error)) {
        release();
        return false;
    }
    // One buffer reference over the frame's planes whose end calls release: the encoder's own
    // references keep the planes for as long as it reads them.
    auto* owner = new std::function<void()>(std::move(release));
    AVBufferRef* buffer = av_buffer_create(const_cast<uint8_t*>(frame.planes[0].data()), frame.planes[0].size(),
                                           releaseBorrowed, owner, 0);
    AVFrame* f = buffer ? av_frame_alloc() : nullptr;
    if (!f) {
        if (buffer)
            av_buffer_unref(&buffer);  // calls release
        else
            releaseBorrowed(owner, nullptr);
        error = platform::shortageWords(ENOMEM);
        return false;
    }
    f->format = AV_PIX_FMT_YUV420P;
    f->width = picture_.width;
    f->height = picture_.height;
    f->color_range = static_cast<AVColorRange>(picture_.range);
    f->colorspace = static_cast<AVColorSpace>(picture_.colorspace);
    f->buf[0] = buffer;
    for (int p = 0; p < 3; ++p) {
        f->data[p] = const_cast<uint8_t*>(frame.planes[p].data());
        f->linesize[p] = static_cast<int>(frame.rowBytes[p]);
    }
    f->pts = videoPts_++;
    Item item;
    item.video = f;
    item.borrowed = true;
    return enqueue(std::move(item), error);
}

bool Mp4Export::flushAudio(bool final, std::string& error) {
    if (audioFill_ == 0) return true;
    if (!final && audioFill_ < audioFrame_->nb_samples) return true;
    const int size = audioFrame_->nb_samples;
    for (int c = 0; c < channels_; ++c) {
        auto* dst = reinterpret_cast<float*>(audioFrame_->data[c]);
        std::fill(dst + audioFill_, dst + size, 0.0f);
    }
    audioFrame_->pts = audioPts_;
    audioPts_ += size;
    audioFill_ = 0;
    return encode(audio_, audioStream_, audioFrame_, error);
}

bool Mp4Export::writeAudio(float* const* planes, int count, std::string& error) {
    if (!audio_) return true;
    if (count <= 0) return true;
    if (!worker_.joinable()) {
        error = "the MP4 file is not open";
        return false;
    }
    Item item;
    item.audio.resize(static_cast<size_t>(channels_));
    for (int c = 0; c < channels_; ++c) item.audio[c].assign(planes[c], planes[c] + count);
    return enqueue(std::move(item), error);
}

bool Mp4Export::encodeAudio(const std::vector<std::vector<float>>& planes, std::string& error) {
    const int count = planes.empty() ? 0 : static_cast<int>(planes[0].size());
    int done = 0;
    while (done < count) {
        if (audioFill_ == 0 && av_frame_make_writable(audioFrame_) < 0) {
            error = platform::shortageWords(ENOMEM);
            return false;
        }
        const int n = std::min(count - done, audioFrame_->nb_samples - audioFill_);
        for (int c = 0; c < channels_; ++c) {
            auto* dst = reinterpret_cast<float*>(audioFrame_->data[c]);
            std::memcpy(dst + audioFill_, planes[c].data() + done, sizeof(float) * n);
        }
        audioFill_ += n;
        done += n;
        if (!flushAudio(false, error)) return false;
    }
    return true;
}

bool Mp4Export::finish(std::string& error) {
    if (!worker_.joinable() || finished_) {
        error = "the MP4 file is not open";
        return false;
    }
    const bool drained = drain(error);
    stopWorker();
    if (!drained) return false;
    if (!encode(video_, videoStream_, nullptr, error)) return false;
    if (audio_) {
        if (!flushAudio(true, error)) return false;
        if (!encode(audio_, audioStream_, nullptr, error)) return false;
    }
    finished_ = true;
    int r = av_write_trailer(format_);
    if (r < 0) {
        error = "cannot finish " + path_ + ": " + platform::errorWords(AVUNERROR(r), avText(r));
        return false;
    }
    if (format_->pb && (r = avio_closep(&format_->pb)) < 0) {
        error = "cannot finish " + path_ + ": " + platform::errorWords(AVUNERROR(r), avText(r));
        return false;
    }
    return true;
}

bool hostFrameToRgb(const HostFrame& frame, std::vector<uint8_t>& rgb) {
    if (frame.width <= 0 || frame.height <= 0) return false;
    // The chroma goes to swscale as planar 4:2:2, each chroma row spread over its own two luma
    // rows (videotoolbox/ChromaSiting.h; swscale's accurate 4:2:0 path would site it half a row low
    // and move colours down). Odd sizes: the chroma planes cover the even part; the last column/row
    // reuses the chroma beside it.
    const int w = frame.width, h = frame.height;
    const int cw = (w + 1) / 2;
    std::vector<uint8_t> chroma[2];
    const uint8_t* src[4] = {frame.planes[0].data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {static_cast<int>(frame.rowBytes[0]), cw, cw, 0};
    for (int p = 1; p < 3; ++p) {
        chroma[p - 1].resize(static_cast<size_t>(cw) * h);
        videotoolbox::spreadChromaRows(frame.planes[p].data(), frame.rowBytes[p], 1, static_cast<size_t>(w / 2),
                                       static_cast<size_t>(h / 2), chroma[p - 1].data(), static_cast<size_t>(cw),
                                       static_cast<size_t>(cw), 0, static_cast<size_t>(h));
        src[p] = chroma[p - 1].data();
    }
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV422P, w, h, AV_PIX_FMT_RGB24,
                                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws) return false;
    const int* coefficients = sws_getCoefficients(is601(frame.pixelFormat) ? SWS_CS_ITU601 : SWS_CS_ITU709);
    const int* dstCoefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws, coefficients, isFullRange(frame.pixelFormat) ? 1 : 0, dstCoefficients, 1, 0, 1 << 16,
                             1 << 16);
    rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {w * 3, 0, 0, 0};
    const int rows = sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return rows == h;
}

bool writeHostFramePng(const HostFrame& frame, const std::string& path, std::string& error) {
    std::vector<uint8_t> rgb;
    if (!hostFrameToRgb(frame, rgb)) {
        error = "cannot convert a frame of " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                " to RGB for " + path;
        return false;
    }
    return imageio::writePngFile(path, rgb.data(), frame.width, frame.height, static_cast<size_t>(frame.width) * 3,
                                 imageio::PngPixelFormat::RGB8, &error);
}
