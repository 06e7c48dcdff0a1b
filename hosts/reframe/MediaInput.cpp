// Opening an input and reading its pictures (see MediaIO.h and MediaInputImpl.h).
#include "MediaInputImpl.h"

using namespace mediaio;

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
    int r = avformat_open_input(&m.fmt, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        *error = path + ": cannot open: " + AvError(r);
        return nullptr;
    }
    if ((r = avformat_find_stream_info(m.fmt, nullptr)) < 0) {
        *error = path + ": cannot read: " + AvError(r);
        return nullptr;
    }
    m.videoIndex = av_find_best_stream(m.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m.videoIndex < 0) {
        *error = path + ": no picture or video stream";
        return nullptr;
    }
    in->audioIndex_ = av_find_best_stream(m.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVStream* st = m.fmt->streams[m.videoIndex];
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
    // A picture's decoder fails on damage it would otherwise paint over.
    if (m.picture) m.dec->err_recognition |= AV_EF_EXPLODE;
    if ((r = avcodec_open2(m.dec.get(), codec, nullptr)) < 0) {
        *error = path + ": cannot decode: " + AvError(r);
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
