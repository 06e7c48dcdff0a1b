// make-clip: writes a synthetic dual-fisheye camera recording (see ClipWriter.h).
//
//   make-clip OUT.mp4 [options]
// With no options: two 960 x 960 lens streams at 30000/1001 fps, two seconds, stereo AAC, the
// user-data atoms and the product tag "ZORV 360".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CameraMeta.h"
#include "ClipWriter.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: make-clip OUT.mp4 [options]\n"
                 "  --size W              lens width and height in pixels (even, default 960)\n"
                 "  --frames N            frame count (default 60)\n"
                 "  --rate NUM[/DEN]      frame rate (default 30000/1001)\n"
                 "  --bframes N           B-frames between references (default 2)\n"
                 "  --gop N               key-frame interval (default 30)\n"
                 "  --mode two|one        one stream per lens, or one stream with both lenses (default two)\n"
                 "  --lens-frame whole|half  whole lens images, or the flat-view modes' frames: the upper half\n"
                 "                        of each lens image turned by 180 degrees (default: half when --dbpm\n"
                 "                        names a flat-view mode, 00000019 or 0000001B, else whole)\n"
                 "  --no-audio            no audio stream\n"
                 "  --no-code             no frame-index block code in the pictures\n"
                 "  --yaw-per-frame DEG   camera yaw turned per frame (default 0)\n"
                 "  --shake DEG           a hand-held camera: yaw, pitch and roll shaking by up to DEG degrees\n"
                 "                        (deterministic; default 0)\n"
                 "  --camera-meta         write the camera metadata of the rendered motion (IMU attitudes,\n"
                 "                        exposure, sensor timing, lens calibration) in two metadata tracks:\n"
                 "                        the importer stabilizes the recording\n"
                 "  --preset NAME         x264 preset (default ultrafast)\n"
                 "  --crf N               x264 quality (default 18)\n"
                 "  --threads N           worker threads (default: all cores)\n"
                 "  --dbpm HEX|none       'dbpm' payload as hexadecimal bytes (default 00000015)\n"
                 "  --dbpa HEX|none       'dbpa' payload (default 00000000)\n"
                 "  --dbcm HEX|none       'dbcm' payload (default 00000000)\n"
                 "  --atom-form udta|ilst user-data text records or item-list 'data' boxes (default udta)\n"
                 "  --product TEXT|none   the container tag \"encoder\" (default \"ZORV 360\")\n"
                 "  --meta-track CODE:FILE  metadata track (CODE zvqa or kpwe) of samples from FILE, a\n"
                 "                        sequence of {32-bit big-endian length, bytes}; one frame per sample\n"
                 "  --nested camd|META    put the metadata tracks into a nested container in that box\n");
}

bool parseHex(const std::string& s, std::optional<std::vector<uint8_t>>& out) {
    if (s == "none") {
        out.reset();
        return true;
    }
    if (s.size() % 2) return false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = s.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        bytes.push_back(static_cast<uint8_t>(v));
    }
    out = bytes;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        usage();
        return 2;
    }
    const std::string outPath = argv[1];
    makeclip::ClipOptions o;
    double yawPerFrameDegree = 0;
    double shakeDegree = 0;
    bool cameraMeta = false;
    std::string lensFrame;
    std::string nestedBox;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make-clip: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](const std::string& v) {
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end) {
                std::fprintf(stderr, "make-clip: %s: not a number: %s\n", a.c_str(), v.c_str());
                std::exit(2);
            }
            return static_cast<int>(n);
        };
        if (a == "--size")
            o.lensWidth = number(next());
        else if (a == "--frames")
            o.frameCount = number(next());
        else if (a == "--rate") {
            const std::string v = next();
            const size_t slash = v.find('/');
            o.frameRateNum = number(v.substr(0, slash));
            o.frameRateDen = slash == std::string::npos ? 1 : number(v.substr(slash + 1));
        } else if (a == "--bframes")
            o.bFrames = number(next());
        else if (a == "--gop")
            o.gopLength = number(next());
        else if (a == "--mode") {
            const std::string v = next();
            if (v == "two")
                o.layout = makeclip::VideoLayout::TwoStreams;
            else if (v == "one")
                o.layout = makeclip::VideoLayout::OneStream;
            else {
                std::fprintf(stderr, "make-clip: --mode must be two or one\n");
                return 2;
            }
        } else if (a == "--lens-frame") {
            lensFrame = next();
            if (lensFrame != "whole" && lensFrame != "half") {
                std::fprintf(stderr, "make-clip: --lens-frame must be whole or half\n");
                return 2;
            }
        } else if (a == "--no-audio")
            o.audio = false;
        else if (a == "--no-code")
            o.frameCode = false;
        else if (a == "--yaw-per-frame")
            yawPerFrameDegree = std::atof(next().c_str());
        else if (a == "--shake") {
            const std::string v = next();
            char* end = nullptr;
            shakeDegree = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || !(shakeDegree >= 0 && shakeDegree <= 30)) {
                std::fprintf(stderr, "make-clip: --shake must be a number of degrees from 0 to 30\n");
                return 2;
            }
        } else if (a == "--camera-meta")
            cameraMeta = true;
        else if (a == "--preset")
            o.preset = next();
        else if (a == "--crf")
            o.crf = number(next());
        else if (a == "--threads")
            o.threads = number(next());
        else if (a == "--dbpm" || a == "--dbpa" || a == "--dbcm") {
            auto& slot = a == "--dbpm" ? o.dbpm : a == "--dbpa" ? o.dbpa : o.dbcm;
            if (!parseHex(next(), slot)) {
                std::fprintf(stderr, "make-clip: %s: bad hexadecimal bytes\n", a.c_str());
                return 2;
            }
        } else if (a == "--atom-form") {
            const std::string v = next();
            if (v == "udta")
                o.atomForm = makeclip::AtomForm::UserData;
            else if (v == "ilst")
                o.atomForm = makeclip::AtomForm::ItemList;
            else {
                std::fprintf(stderr, "make-clip: --atom-form must be udta or ilst\n");
                return 2;
            }
        } else if (a == "--product") {
            const std::string v = next();
            if (v == "none")
                o.productTag.reset();
            else
                o.productTag = v;
        } else if (a == "--meta-track") {
            const std::string v = next();
            const size_t colon = v.find(':');
            if (colon != 4) {
                std::fprintf(stderr, "make-clip: --meta-track wants CODE:FILE\n");
                return 2;
            }
            makeclip::MetadataTrack t;
            t.sampleEntry = v.substr(0, 4);
            t.timescale = static_cast<uint32_t>(o.frameRateNum);
            if (!makeclip::readSampleFile(v.substr(5), t.samples, static_cast<uint32_t>(o.frameRateDen))) {
                std::fprintf(stderr, "make-clip: cannot read samples from %s\n", v.substr(5).c_str());
                return 1;
            }
            o.metadataTracks.push_back(std::move(t));
        } else if (a == "--nested") {
            nestedBox = next();
            if (nestedBox != "camd" && nestedBox != "META") {
                std::fprintf(stderr, "make-clip: --nested must be camd or META\n");
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "make-clip: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (!nestedBox.empty()) {
        // Tracks given with --meta-track were read at the command line's frame rate; keep them.
        makeclip::NestedContainer nested;
        nested.boxType = nestedBox;
        nested.tracks = std::move(o.metadataTracks);
        o.metadataTracks.clear();
        o.nested = std::move(nested);
    }
    // The flat-view modes (dbpm 25 and 27) record half lens frames, which is what the calibration
    // files' flat-view rule addresses.
    const bool flatViewMode = o.dbpm && o.dbpm->size() == 4 && (*o.dbpm)[0] == 0 && (*o.dbpm)[1] == 0 &&
                              (*o.dbpm)[2] == 0 && ((*o.dbpm)[3] == 0x19 || (*o.dbpm)[3] == 0x1B);
    if (lensFrame == "half" || (lensFrame.empty() && flatViewMode)) o.lensFrame = makeclip::LensFrame::UpperHalf;
    if (cameraMeta) {
        // The motion runs on the IMU's clock; the yaw per frame becomes a steady yaw rate.
        const double yawPerSecond = yawPerFrameDegree * o.frameRateNum / o.frameRateDen;
        camerameta::addCameraMetadata(o, camerameta::shakeMotion(shakeDegree, yawPerSecond));
    } else if (shakeDegree != 0) {
        const camerameta::Motion motion =
            camerameta::shakeMotion(shakeDegree, yawPerFrameDegree * o.frameRateNum / o.frameRateDen);
        const double frameMs = 1000.0 * o.frameRateDen / o.frameRateNum;
        o.rotation = [motion, frameMs](int n) { return motion(n * frameMs); };
    } else if (yawPerFrameDegree != 0) {
        o.rotation = [yawPerFrameDegree](int n) {
            return lens::rotationYawPitchRoll(n * yawPerFrameDegree * lens::kPi / 180.0, 0, 0);
        };
    }
    av_log_set_level(AV_LOG_ERROR);
    std::string error;
    if (!makeclip::writeClip(outPath, o, &error)) {
        std::fprintf(stderr, "make-clip: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
