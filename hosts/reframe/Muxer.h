// The reframe program's MP4 file and its one writer. The road adds the streams (the video
// encoder's, the audio copier's), writes the header once the video encoder is open, and from then
// on every packet, video or audio, goes into the file through Write, on the one thread that owns
// the output (the encoder thread: the road hands it every job that writes). Finish writes the
// trailer and closes the file; a muxer not finished closes its file as it goes, and the caller's
// output file is discarded.
#pragma once

#include <string>

#include "MediaCommon.h"
#include "thread/ThreadStart.h"

namespace mediaio {

class Muxer {
public:
    Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;
    ~Muxer() {
        if (opened_) avio_closep(&oc_->pb);
        avformat_free_context(oc_);
    }

    bool Open(const std::string& path, std::string* error) {
        path_ = path;
        const int r = avformat_alloc_output_context2(&oc_, nullptr, "mp4", path.c_str());
        if (r < 0 || !oc_) {
            *error = path + ": cannot make an MP4: " + AvError(r);
            return false;
        }
        return true;
    }
    // A new stream (before the header); null when out of memory.
    AVStream* AddStream() { return avformat_new_stream(oc_, nullptr); }
    // Whether encoders must put their headers in the stream's parameters rather than the packets.
    bool globalHeader() const { return oc_->oformat->flags & AVFMT_GLOBALHEADER; }
    // Lets the muxer write boxes that are not in the MP4 standard (the spherical video boxes).
    void AllowUnofficial() { oc_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL; }

    bool WriteHeader(std::string* error) {
        int r;
        if (!(oc_->oformat->flags & AVFMT_NOFILE)) {
            if ((r = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0) {
                *error = path_ + ": cannot write: " + platform::errorWords(AVUNERROR(r), AvError(r));
                return false;
            }
            opened_ = true;
        }
        if ((r = avformat_write_header(oc_, nullptr)) < 0) {
            *error = path_ + ": cannot write the header: " + platform::errorWords(AVUNERROR(r), AvError(r));
            return false;
        }
        return true;
    }
    // Writes a packet whose times are in its stream's time base (the muxer takes its data).
    bool Write(AVPacket* p, std::string* error) {
        const int r = av_interleaved_write_frame(oc_, p);
        if (r < 0) {
            *error = path_ + ": cannot write: " + platform::errorWords(AVUNERROR(r), AvError(r));
            return false;
        }
        return true;
    }
    // The packets the muxer holds back to interleave, the trailer, and the file closed.
    bool Finish(std::string* error) {
        int r;
        if ((r = av_write_trailer(oc_)) < 0) {
            *error = path_ + ": cannot finish the file: " + platform::errorWords(AVUNERROR(r), AvError(r));
            return false;
        }
        if (oc_->pb && oc_->pb->error < 0) {
            *error = path_ + ": cannot finish the file: " +
                     platform::errorWords(AVUNERROR(oc_->pb->error), AvError(oc_->pb->error));
            return false;
        }
        if (opened_) {
            opened_ = false;
            if ((r = avio_closep(&oc_->pb)) < 0) {
                *error = path_ + ": cannot finish the file: " + platform::errorWords(AVUNERROR(r), AvError(r));
                return false;
            }
        }
        return true;
    }

private:
    std::string path_;
    AVFormatContext* oc_ = nullptr;
    bool opened_ = false;
};

}  // namespace mediaio
