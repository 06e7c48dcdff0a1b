// Opening an input and reading its pictures (see MediaIO.h and MediaInputImpl.h).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "MediaInputImpl.h"
#include "RecordingProbe.h"
#include "importer/EarlyEnd.h"
#include "importer/UserDataAtoms.h"
#include "thread/ThreadStart.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

using namespace mediaio;

namespace {

// The decoder watched and what it logged (one at a time: a program decodes one picture at once).
std::mutex gWatchMutex;
const AVCodecContext* gWatched = nullptr;
int gErrors = 0;
std::string gFirst;

void LogCallback(void* avcl, int level, const char* format, va_list args) {
    if (level <= AV_LOG_ERROR && avcl) {
        std::lock_guard<std::mutex> lock(gWatchMutex);
        if (avcl == gWatched && ++gErrors == 1) {
            char line[256];
            va_list copy;
            va_copy(copy, args);
            std::vsnprintf(line, sizeof(line), format, copy);
            va_end(copy);
            gFirst = line;
            while (!gFirst.empty() && (gFirst.back() == '\n' || gFirst.back() == ' ')) gFirst.pop_back();
        }
    }
    av_log_default_callback(avcl, level, format, args);
}

// Whether an audio track's format is still unknown (no channels or no rate).
bool AudioUnknown(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    return par->codec_type == AVMEDIA_TYPE_AUDIO && (par->ch_layout.nb_channels <= 0 || par->sample_rate <= 0);
}

// Whether stream `a` belongs to a program of the input (a transport stream's channel) that
// stream `b` does not share; false for an input of no programs.
bool InAnotherProgram(const AVFormatContext* fmt, int a, int b) {
    bool inOne = false;
    for (unsigned p = 0; p < fmt->nb_programs; ++p) {
        const AVProgram* program = fmt->programs[p];
        bool hasA = false, hasB = false;
        for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
            hasA |= static_cast<int>(program->stream_index[k]) == a;
            hasB |= static_cast<int>(program->stream_index[k]) == b;
        }
        if (hasA && hasB) return false;
        inOne |= hasA;
    }
    return inOne;
}

// An audio track whose packets start late in the input (recordings joined end to end, each on a
// track of its own) is still unknown after FFmpeg's usual look at the input's first seconds: the
// input is opened anew with a longer look (a minute, or 64 MiB, and every program table of a
// transport stream read), so that the track is named as it is. Other inputs are opened once, as
// before.
void ProbeLateAudio(AVFormatContext** fmt, const std::string& url) {
    bool unknown = false;
    for (unsigned i = 0; i < (*fmt)->nb_streams; ++i) unknown |= AudioUnknown((*fmt)->streams[i]);
    if (!unknown) return;
    AVFormatContext* again = nullptr;
    AVDictionary* further = nullptr;
    av_dict_set(&further, "analyzeduration", "60000000", 0);
    av_dict_set(&further, "probesize", "67108864", 0);
    // A transport stream's later recordings announce their tracks in program tables of their own.
    av_dict_set(&further, "scan_all_pmts", "1", 0);
    if (openFileInput(&again, url.c_str(), &further) >= 0 && avformat_find_stream_info(again, nullptr) >= 0) {
        avformat_close_input(fmt);
        *fmt = again;
    } else {
        avformat_close_input(&again);
    }
    av_dict_free(&further);
}

}  // namespace

DecoderLogWatch::DecoderLogWatch(const AVCodecContext* decoder) : decoder_(decoder) {
    // Installed once, before the first decode, and kept: FFmpeg's log callback is one for the
    // process and has no way to ask for the one it replaces (FFmpeg's own printer here).
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(LogCallback); });
    std::lock_guard<std::mutex> lock(gWatchMutex);
    gWatched = decoder_;
    gErrors = 0;
    gFirst.clear();
}
DecoderLogWatch::~DecoderLogWatch() {
    std::lock_guard<std::mutex> lock(gWatchMutex);
    if (gWatched == decoder_) gWatched = nullptr;
}
int DecoderLogWatch::errors() const {
    std::lock_guard<std::mutex> lock(gWatchMutex);
    return gWatched == decoder_ ? gErrors : 0;
}
std::string DecoderLogWatch::first() const {
    std::lock_guard<std::mutex> lock(gWatchMutex);
    return gWatched == decoder_ ? gFirst : std::string();
}

int DecodedPicture::width() const { return impl_->frame->width; }
int DecodedPicture::height() const { return impl_->frame->height; }
bool DecodedPicture::WriteTo(const FramePixels& dst) const {
    return impl_->frame->data[0] && impl_->conv->Convert(impl_->frame, dst);
}
void DecodedPicture::Release() {
    av_frame_unref(impl_->frame);
    if (impl_->closeDecoder) impl_->closeDecoder->dec.reset();
}

MediaInput::~MediaInput() = default;

std::unique_ptr<MediaInput> MediaInput::Open(const std::string& path, std::string* error) {
    std::unique_ptr<MediaInput> in(new MediaInput());
    in->impl_ = std::make_unique<Impl>();
    Impl& m = *in->impl_;
    m.path = path;
    // The input is a file (the program checks it is one): a name with a colon ("rec:01.mp4") would
    // otherwise be taken for a protocol's URL.
    const std::string url = path.find(':') != std::string::npos ? "file:" + path : path;
    // A read that failed (a card that fails to read) is said as one, not as the demuxer takes it.
    int r = openFileInput(&m.fmt, url.c_str(), nullptr);
    if (r >= 0) r = avformat_find_stream_info(m.fmt, nullptr);
    // (An open the system failed, the file there when the run began, is one too.)
    if (const int failed = r < 0 ? (failedRead(r) ? AVUNERROR(r) : openingReadError(url)) : ReadErrorOf(m.fmt->pb);
        failed != 0) {
        *error = "cannot read " + path + ": " + platform::errorWords(failed);
        return nullptr;
    }
    if (r < 0) {
        *error =
            path + (m.fmt ? ": cannot read: " : ": cannot open: ") + platform::errorWords(AVUNERROR(r), AvError(r));
        return nullptr;
    }
    ProbeLateAudio(&m.fmt, url);
    m.videoIndex = av_find_best_stream(m.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m.videoIndex < 0) {
        *error = path + ": no picture or video stream";
        return nullptr;
    }
    // The sound of the video read: in a transport stream of several programs (channels of a
    // broadcast, each its own pictures and sound), the best audio of the video's program, and
    // none where that program holds none: another program's sound is another channel's.
    in->audioIndex_ = av_find_best_stream(m.fmt, AVMEDIA_TYPE_AUDIO, -1, m.videoIndex, nullptr, 0);
    if (in->audioIndex_ >= 0 && InAnotherProgram(m.fmt, in->audioIndex_, m.videoIndex)) in->audioIndex_ = -1;
    for (unsigned i = 0; in->audioIndex_ < 0 && i < m.fmt->nb_streams; ++i)
        in->otherProgramsSound_ |= m.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
                                   InAnotherProgram(m.fmt, static_cast<int>(i), m.videoIndex);
    for (unsigned i = 0; i < m.fmt->nb_streams; ++i) {
        const AVCodecParameters* par = m.fmt->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        // A layout that names no positions is told by its count's standard one ("mono").
        AVChannelLayout named{};
        if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&named, par->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&named, &par->ch_layout);
        char layout[64] = "";
        av_channel_layout_describe(&named, layout, sizeof(layout));
        av_channel_layout_uninit(&named);
        const std::string name = "#" + std::to_string(i + 1) + " (" + avcodec_get_name(par->codec_id) + ", " + layout +
                                 ", " + std::to_string(par->sample_rate) + " Hz)";
        std::string& list = static_cast<int>(i) == in->audioIndex_ ? in->audioTaken_ : in->audioLeftOut_;
        list += (list.empty() ? "" : ", ") + name;
    }
    for (unsigned i = 0; i < m.fmt->nb_streams; ++i) {
        AVStream* video = m.fmt->streams[i];
        // A picture attached to the file (an album's cover) is a video stream of one picture to
        // FFmpeg, and no track of the video.
        if (video->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
            ((video->disposition & AV_DISPOSITION_ATTACHED_PIC) && static_cast<int>(i) != m.videoIndex))
            continue;
        char name[160];
        const int at =
            std::snprintf(name, sizeof(name), "#%u (%s, %dx%d", i + 1, avcodec_get_name(video->codecpar->codec_id),
                          video->codecpar->width, video->codecpar->height);
        const AVRational rate = av_guess_frame_rate(m.fmt, video, nullptr);
        if (rate.num > 0 && rate.den > 0)
            std::snprintf(name + at, sizeof(name) - static_cast<size_t>(at), ", %.4g fps)", av_q2d(rate));
        else
            std::snprintf(name + at, sizeof(name) - static_cast<size_t>(at), ")");
        std::string& list = static_cast<int>(i) == m.videoIndex ? in->videoTaken_ : in->videoLeftOut_;
        list += (list.empty() ? "" : ", ") + std::string(name);
    }
    AVStream* st = m.fmt->streams[m.videoIndex];
    if (st->codecpar->codec_id == AV_CODEC_ID_MJPEG) m.declaredFields = st->codecpar->field_order;
    size_t matrixBytes = 0;
    if (const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &matrixBytes);
        matrix && matrixBytes >= 9 * sizeof(int32_t)) {
        // The matrix's turn is counterclockwise; players and users speak of it clockwise.
        double clockwise = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (std::isfinite(clockwise)) {
            clockwise = std::fmod(clockwise, 360.0);
            if (clockwise < 0) clockwise += 360;
            if (clockwise > 0.5 && clockwise < 359.5) in->rotation_ = clockwise;
        }
    }
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        *error = path + ": no decoder for its video";
        return nullptr;
    }
    m.dec.reset(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(m.dec.get(), st->codecpar);
    m.dec->thread_count = 0;
    const std::string fmtName = m.fmt->iformat ? m.fmt->iformat->name : "";
    m.picture = fmtName.find("image2") != std::string::npos || fmtName.find("_pipe") != std::string::npos;
    // A picture's decoder checks what it can (a PNG's chunk checksums) and its error messages tell
    // the damage it paints over (DecoderLogWatch); it is not made to fail on every error it finds,
    // as that fails ordinary pictures too: a TIFF decoder stopped by a standard tag it does not
    // read. Its work stays in one context, the one whose messages are counted (frame threads would
    // decode in copies of it, and a single picture gains nothing from them).
    if (m.picture) {
        m.dec->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM;
        m.dec->thread_type = FF_THREAD_SLICE;
    } else {
        // A video's decoder holds a picture per frame thread besides those its frames refer back
        // to, all made (and faulted in) before the first frame comes out: FFmpeg's choice of a
        // thread per core and one more (9 here) held 13 pictures of a 4K H.264 video, 145 MB,
        // and cost a third of a one-frame run's CPU and page faults. Four threads still decode
        // a frame in a fraction of the time the rest of the road takes for it (measured: no
        // slower a frame once running, the one-frame run's page faults 68k -> 44k).
        const int cores = av_cpu_count();
        m.dec->thread_count = cores > 1 ? std::min(cores + 1, 4) : 1;
        m.framePool.Attach(m.dec.get());
    }
    r = avcodec_open2(m.dec.get(), codec, nullptr);
    // Its frame threads refused (ulimit -u): opened again on the calling thread alone, which
    // decodes every frame to the same picture.
    if (r == AVERROR(EAGAIN) && m.dec->thread_count != 1) {
        m.dec->thread_count = 1;
        r = avcodec_open2(m.dec.get(), codec, nullptr);
    }
    if (r < 0) {
        // Its threads refused (EAGAIN) or its memory: said as such, with the limit.
        *error = path + ": cannot decode: " + platform::libraryFailureWords(AVUNERROR(r), AvError(r));
        return nullptr;
    }
    in->width_ = st->codecpar->width;
    in->height_ = st->codecpar->height;
    const AVRational fr = av_guess_frame_rate(m.fmt, st, nullptr);
    if (fr.num > 0 && fr.den > 0) m.frameRate = fr;
    in->fps_ = av_q2d(m.frameRate);
    in->frames_ = st->nb_frames;
    in->picture_ = m.picture;
    if (in->frames_ == 0 && in->picture_) in->frames_ = 1;
    if (in->frames_ == 0 && m.fmt->duration > 0)
        in->frames_ = static_cast<int64_t>(std::llround(m.fmt->duration / 1e6 * in->fps_));
    if (in->width_ <= 0 || in->height_ <= 0) {
        *error = path + ": not a picture or video that can be read";
        return nullptr;
    }
    return in;
}

std::string MediaInput::fieldOrder() const {
    switch (impl_->codedFields != AV_FIELD_UNKNOWN ? impl_->codedFields : impl_->declaredFields) {
    case AV_FIELD_TT:
        return "top field first";
    case AV_FIELD_BB:
        return "bottom field first";
    case AV_FIELD_TB:
        return "top field stored first, bottom field shown first";
    case AV_FIELD_BT:
        return "bottom field stored first, top field shown first";
    default:
        return "";
    }
}

bool ReadFirstPicture(MediaInput& in, const std::function<bool(DecodedPicture&)>& use, std::string* error) {
    if (!in.impl_->dec) {
        *error = "the input has been read";
        return false;
    }
    Decoder dec(*in.impl_);
    AVFrame* f = nullptr;
    const int r = dec.Next(&f, nullptr, error);
    if (r <= 0) {
        if (r == 0) *error = in.impl_->path + ": no picture can be decoded from it";
        return false;
    }
    ToFloat conv;
    DecodedPicture::Impl impl{f, &conv, in.impl_.get()};
    DecodedPicture picture(&impl);
    return use(picture);
}

namespace {

// How many bytes of a last, unfinished packet a transport stream of `packetBytes`-byte packets
// holds (0 when it ends where a packet ends). The packets are counted from the first of three
// sync bytes a packet apart, which skips any bytes before the stream (a 192-byte packet has its
// sync byte after a 4-byte time code).
int64_t PartialPacketBytes(const std::string& path, int packetBytes, int64_t fileBytes) {
    const int syncAt = packetBytes == 192 ? 4 : 0;
    std::vector<char> head(static_cast<size_t>(packetBytes) * 8);
    std::ifstream f(path, std::ios::binary);
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    const size_t got = static_cast<size_t>(f.gcount());
    for (size_t i = syncAt; i + 2 * static_cast<size_t>(packetBytes) < got; ++i) {
        if (head[i] == 0x47 && head[i + packetBytes] == 0x47 && head[i + 2 * packetBytes] == 0x47)
            return (fileBytes - static_cast<int64_t>(i - syncAt)) % packetBytes;
    }
    return 0;  // no run of packets at its start: nothing to count from
}

}  // namespace

ReadSpan Decoder::Span(int64_t frames) const {
    ReadSpan s;
    AVFormatContext* fmt = m_.fmt;
    s.container = fmt->iformat ? fmt->iformat->name : "";
    s.start = fmt->start_time == AV_NOPTS_VALUE ? 0 : fmt->start_time / 1e6;
    if (fmt->duration > 0 && fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        s.stated = fmt->duration / 1e6;
    s.readEnd = readEnd_;
    s.frameRate = av_q2d(m_.frameRate);
    s.readError = readError_;
    s.frames = frames;
    // A transport stream states no length of its own: a packet cut part way at its end is the one
    // sign that the file was cut. The demuxer exports the packet size it found.
    int64_t packetBytes = 0;
    if (fmt->iformat && fmt->priv_data && fmt->iformat->priv_class &&
        av_opt_get_int(fmt->priv_data, "ts_packetsize", 0, &packetBytes) >= 0 && packetBytes > 0 && fmt->pb &&
        !(fmt->flags & AVFMT_FLAG_CUSTOM_IO)) {
        s.packetBytes = static_cast<int>(packetBytes);
        s.fileBytes = avio_size(fmt->pb);
        if (s.fileBytes > 0) s.partialBytes = PartialPacketBytes(m_.path, s.packetBytes, s.fileBytes);
    }
    return s;
}
