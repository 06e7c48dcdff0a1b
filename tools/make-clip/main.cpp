// make-clip: writes a synthetic dual-fisheye camera recording (see ClipWriter.h).
//
//   make-clip OUT.mp4 [options]
// With no options: two 960 x 960 lens streams at 30000/1001 fps, two seconds, stereo AAC, the
// user-data atoms and the product tag "ZORV 360". --help explains every option. The recording is
// written whole (hosts/common/OutputFile.h), with a progress bar on standard error when it is a
// terminal. Exit status: 0 done, 1 failure (one line), 2 usage errors (one line).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CameraMeta.h"
#include "ClipWriter.h"
#include "CommandLine.h"
#include "OutputFile.h"
#include "ProgramStreams.h"
#include "ProgressBar.h"
#include "thread/ThreadStart.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Writes the recording into a device (/dev/null, a disk): the writer reads its movie box back and
// rewrites it at the end of the file, which a device cannot give back as written, so the recording
// is made whole in a scratch file of the temporary folder first and then copied into the device
// from its start. The scratch file goes as any unfinished output goes (a signal included).
bool writeClipToDevice(const std::string& device, const makeclip::ClipOptions& o, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    // The scratch file is named after a name that holds nothing, so that whatever stands in a
    // shared temporary folder (a folder, another user's file, a link to elsewhere) neither refuses
    // the run nor takes the scratch file elsewhere; the first such name is the usual one, under
    // which a later run clears what a killed one left.
    std::string name = folder + "/make-clip.mp4";
    struct stat st {};
    for (int k = 1; k < 100 && ::lstat(name.c_str(), &st) == 0; ++k)
        name = folder + "/make-clip." + std::to_string(k) + ".mp4";
    hostio::OutputFile scratch;
    std::string why;
    if (!scratch.begin(name, &why)) {
        *error = "cannot make a scratch file for the recording before it goes into " + device + " (" + why +
                 "): set TMPDIR to a folder that takes one";
        return false;
    }
    if (!makeclip::writeClip(scratch.path(), o, &why)) {
        *error = hostio::nameTarget(why, scratch.path(), "the scratch file " + scratch.path());
        return false;
    }
    FILE* in = std::fopen(scratch.path().c_str(), "rb");
    FILE* out = in ? std::fopen(device.c_str(), "wb") : nullptr;
    bool ok = in && out;
    if (!in) *error = "cannot read the scratch file " + scratch.path() + ": " + std::strerror(errno);
    if (in && !out) *error = "cannot write " + device + ": " + std::strerror(errno);
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0) {
            if (std::ferror(in)) {
                *error = "cannot read the scratch file " + scratch.path() + ": " + std::strerror(errno);
                ok = false;
            }
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, out) != n) {
            *error = "cannot write " + device + ": " + std::strerror(errno);
            ok = false;
        }
    }
    if (out && std::fclose(out) != 0 && ok) {
        *error = "cannot write " + device + ": " + std::strerror(errno);
        ok = false;
    }
    if (in) std::fclose(in);
    return ok;
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: make-clip OUT.mp4 [options] (the options before or after OUT)\n"
                 "\n"
                 "Writes a synthetic dual-fisheye camera recording: two back-to-back fisheye lenses looking at a\n"
                 "known panorama, H.264 video, a stereo AAC test tone, the camera's user-data atoms and product\n"
                 "tag. OUT must end in .mp4 (or .m4v), or be a device such as /dev/null.\n"
                 "  --size W              lens image width and height in pixels, even, 64 to 8192 (default 960);\n"
                 "                        a multiple of 4 for half lens frames\n"
                 "  --frames N            frame count, 1 to 1000000 (default 60)\n"
                 "  --rate NUM[/DEN]      frame rate in frames per second, 1 to 1000, e.g. 30 or 30000/1001 (default\n"
                 "                        30000/1001)\n"
                 "  --bframes N           B-frames between references, 0 to 16 (default 2)\n"
                 "  --gop N               key-frame interval in frames, 1 or more (default 30)\n"
                 "  --mode two|one        one video stream per lens, or one stream with both lenses side by side\n"
                 "                        (default two)\n"
                 "  --lens-frame whole|half  whole lens images, or the flat-view modes' frames: the upper half\n"
                 "                        of each lens image turned by 180 degrees (default: half when --dbpm\n"
                 "                        names a flat-view mode, 00000019 or 0000001B, else whole)\n"
                 "  --no-audio            no audio stream\n"
                 "  --no-code             no frame-index block code in the pictures\n"
                 "  --yaw-per-frame DEG   camera yaw turned per frame, in degrees, -1000000 to 1000000 (default 0)\n"
                 "  --shake DEG           a hand-held camera: yaw, pitch and roll shaking by up to DEG degrees,\n"
                 "                        0 to 30 (deterministic; default 0)\n"
                 "  --camera-meta         write the camera metadata of the rendered motion (IMU attitudes,\n"
                 "                        exposure, sensor timing, lens calibration) in two metadata tracks:\n"
                 "                        the importer stabilizes the recording\n"
                 "  --preset NAME         x264 preset, ultrafast to placebo (default ultrafast)\n"
                 "  --crf N               x264 quality, 0 (lossless) to 51 (default 18)\n"
                 "  --threads N           threads drawing the lens pictures, 0 for all cores (default 0)\n"
                 "  --dbpm HEX|none       the 'dbpm' atom's payload as hexadecimal bytes, or no atom (default\n"
                 "                        00000015); it names the video mode: 15 360-degree, 19 and 1B flat view\n"
                 "  --dbpa HEX|none       the 'dbpa' atom's payload (default 00000000)\n"
                 "  --dbcm HEX|none       the 'dbcm' atom's payload (default 00000000)\n"
                 "  --atom-form udta|ilst user-data text records or item-list 'data' boxes (default udta)\n"
                 "  --product TEXT|none   the container tag \"encoder\" naming the camera (default \"ZORV 360\")\n"
                 "  --meta-track CODE:FILE  a camera metadata track (CODE zvqa or kpwe) of samples from FILE, a\n"
                 "                        sequence of {32-bit big-endian length, bytes}; one frame per sample;\n"
                 "                        repeatable, a track each\n"
                 "  --nested camd|META    put the metadata tracks into a nested container in that top-level box\n"
                 "  --progress            show the progress bar also when standard error is not a terminal\n"
                 "  -h, --help            this help\n"
                 "Each option may be given once, but --meta-track, which repeats.\n"
                 "\n"
                 "The recording is written into a temporary file beside OUT and renamed over it when complete: a\n"
                 "failed or interrupted run leaves the file that stood there as it was.\n"
                 "Exit status: 0 done; 1 failure (one line on standard error); 2 a usage error (one line).\n");
}

// A usage error: one line, and the program ends with status 2.
[[noreturn]] void usageError(const std::string& msg) {
    std::fprintf(stderr, "make-clip: %s (see --help)\n", msg.c_str());
    std::exit(2);
}

// Hexadecimal bytes, two digits each ("00000015"), or "none" for no atom. Only the digits 0-9,
// a-f and A-F: the C library's reader would also take " 1", "+1" and "-1" (as 0xFF) for a byte.
bool parseHex(const std::string& s, std::optional<std::vector<uint8_t>>& out) {
    if (s == "none") {
        out.reset();
        return true;
    }
    if (s.size() % 2) return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < s.size(); i += 2) {
        const int high = digit(s[i]), low = digit(s[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    out = bytes;
    return true;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return hostio::printHelp("make-clip", usage);
    }
    std::string outPath;
    makeclip::ClipOptions o;
    double yawPerFrameDegree = 0;
    double shakeDegree = 0;
    bool cameraMeta = false;
    std::string lensFrame;
    std::string nestedBox;
    std::vector<std::string> inputs;      // files read, which the output must not replace
    std::vector<std::string> metaTracks;  // the --meta-track values, read once the frame rate is known
    bool progress = false;
    hostio::OptionsGiven given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.empty() || a[0] != '-') {
            if (!outPath.empty()) usageError("more than one output (" + outPath + " and " + a + "): give one");
            outPath = a;
            continue;
        }
        // Each option once, but the metadata tracks, which are added in turn.
        auto noteOnce = [&](const std::string& value) {
            if (a == "--meta-track") return;
            if (const std::string twice = given.once(a, value); !twice.empty()) usageError(twice);
        };
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usageError(a + " needs a value");
            noteOnce(argv[i + 1]);
            return argv[++i];
        };
        if (a == "--no-audio" || a == "--no-code" || a == "--progress" || a == "--camera-meta") noteOnce("");
        auto number = [&](const std::string& v, long lo, long hi) {
            int n = 0;
            if (!hostio::parseWholeNumber(v, lo, hi, &n))
                usageError(a + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                           ", not " + hostio::shown(v));
            return n;
        };
        if (a == "--size")
            o.lensWidth = number(next(), 64, 8192);
        else if (a == "--frames")
            o.frameCount = number(next(), 1, 1000000);
        else if (a == "--rate") {
            const std::string v = next();
            const size_t slash = v.find('/');
            int num = 0, den = 1;
            if (!hostio::parseWholeNumber(v.substr(0, slash), 0, 1000000, &num) ||
                (slash != std::string::npos && !hostio::parseWholeNumber(v.substr(slash + 1), 0, 1000000, &den)))
                usageError("--rate takes NUM or NUM/DEN frames per second, whole numbers up to 1000000, not " +
                           hostio::shown(v));
            if (den < 1) usageError("--rate " + v + ": the denominator must be 1 or more");
            // Below one frame a second each frame carries minutes of audio (1/1000: 48 million
            // samples a frame); above 1000 a frame holds less audio than one AAC frame.
            if (num < den || num > int64_t{1000} * den)
                usageError("--rate " + v + ": the frame rate must be from 1 to 1000 frames per second");
            o.frameRateNum = num;
            o.frameRateDen = den;
        } else if (a == "--bframes")
            o.bFrames = number(next(), 0, 16);
        else if (a == "--gop")
            o.gopLength = number(next(), 1, 1000000);
        else if (a == "--mode") {
            const std::string v = next();
            if (v == "two")
                o.layout = makeclip::VideoLayout::TwoStreams;
            else if (v == "one")
                o.layout = makeclip::VideoLayout::OneStream;
            else
                usageError("--mode takes two or one, not " + v);
        } else if (a == "--lens-frame") {
            lensFrame = next();
            if (lensFrame != "whole" && lensFrame != "half") usageError("--lens-frame takes whole or half");
        } else if (a == "--no-audio")
            o.audio = false;
        else if (a == "--no-code")
            o.frameCode = false;
        else if (a == "--progress")
            progress = true;
        else if (a == "--yaw-per-frame") {
            // Up to a million degrees a frame: over make-clip's million frames the camera turns at
            // most 1e12 degrees, where a double's rounding of the angle stays near a thousandth of
            // a degree, a small part of a lens pixel. Far beyond it the angle loses the picture (1e308
            // degrees a frame turns to no number at all from the second frame on).
            const std::string v = next();
            if (!hostio::parseDecimalNumber(v, -1e6, 1e6, &yawPerFrameDegree))
                usageError("--yaw-per-frame takes degrees from -1000000 to 1000000, not " + hostio::shown(v));
        } else if (a == "--shake") {
            const std::string v = next();
            if (!hostio::parseDecimalNumber(v, 0, 30, &shakeDegree))
                usageError("--shake takes degrees from 0 to 30, not " + hostio::shown(v));
        } else if (a == "--camera-meta")
            cameraMeta = true;
        else if (a == "--preset") {
            o.preset = next();
            const char* const presets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                           "medium",    "slow",      "slower",   "veryslow", "placebo"};
            if (std::none_of(std::begin(presets), std::end(presets), [&o](const char* p) { return o.preset == p; }))
                usageError("--preset takes an x264 preset, ultrafast to placebo, not " + o.preset);
        } else if (a == "--crf")
            o.crf = number(next(), 0, 51);
        else if (a == "--threads")
            o.threads = number(next(), 0, 1024);
        else if (a == "--dbpm" || a == "--dbpa" || a == "--dbcm") {
            auto& slot = a == "--dbpm" ? o.dbpm : a == "--dbpa" ? o.dbpa : o.dbcm;
            const std::string v = next();
            if (!parseHex(v, slot))
                usageError(a + " takes hexadecimal bytes (two digits each) or none, not " + hostio::shown(v));
            if (slot && slot->size() > 0xFFFF) usageError(a + " takes at most 65535 bytes");
        } else if (a == "--atom-form") {
            const std::string v = next();
            if (v == "udta")
                o.atomForm = makeclip::AtomForm::UserData;
            else if (v == "ilst")
                o.atomForm = makeclip::AtomForm::ItemList;
            else
                usageError("--atom-form takes udta or ilst, not " + v);
        } else if (a == "--product") {
            const std::string v = next();
            if (v == "none")
                o.productTag.reset();
            else
                o.productTag = v;
        } else if (a == "--meta-track") {
            const std::string v = next();
            if (v.find(':') != 4 || (v.compare(0, 4, "zvqa") != 0 && v.compare(0, 4, "kpwe") != 0) || v.size() == 5)
                usageError("--meta-track takes CODE:FILE, CODE zvqa or kpwe, not " + v);
            metaTracks.push_back(v);
            inputs.push_back(v.substr(5));
        } else if (a == "--nested") {
            nestedBox = next();
            if (nestedBox != "camd" && nestedBox != "META") usageError("--nested takes camd or META");
        } else {
            usageError("unknown option " + a);
        }
    }
    if (outPath.empty()) usageError("no output file");
    // The name says what is written; a device (/dev/null) takes the recording, as it does from the
    // other programs.
    if (!hostio::endsWithNoCase(outPath, ".mp4") && !hostio::endsWithNoCase(outPath, ".m4v") &&
        !hostio::isDeviceOrPipe(outPath))
        usageError("the recording is an MP4 file: give a name ending in .mp4 or .m4v, not " + outPath);
    if (const std::string why = hostio::unseekable(outPath); !why.empty())
        usageError(outPath + ": " + why + ", and an MP4 needs a file it can seek in: give a file");
    // Writing over a file it reads would lose it: refused before anything is written.
    if (const std::string why = hostio::refuseOutput(outPath, inputs); !why.empty())
        usageError(why + ": choose another output");
    // One sample per frame, at the frame rate the command line gives wherever --rate stands.
    for (const std::string& v : metaTracks) {
        makeclip::MetadataTrack t;
        t.sampleEntry = v.substr(0, 4);
        t.timescale = static_cast<uint32_t>(o.frameRateNum);
        std::string why;
        if (!makeclip::readSampleFile(v.substr(5), t.samples, static_cast<uint32_t>(o.frameRateDen), &why)) {
            std::fprintf(stderr, "make-clip: --meta-track %s: cannot read samples from %s: %s\n", v.c_str(),
                         v.substr(5).c_str(), why.c_str());
            return 1;
        }
        o.metadataTracks.push_back(std::move(t));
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
    if (o.lensWidth % 2) usageError("--size takes an even width, not " + std::to_string(o.lensWidth));
    if (o.lensFrame == makeclip::LensFrame::UpperHalf && o.lensWidth % 4) {
        const std::string width = std::to_string(o.lensWidth);
        if (lensFrame == "half") usageError("--lens-frame half needs a --size divisible by 4, not " + width);
        usageError("--dbpm names a flat-view mode, whose half lens frames need a --size divisible by 4, not " + width +
                   "; or give --lens-frame whole");
    }
    // In the flat-view modes the camera is held with lens 0 up and its underside toward the subject.
    const lens::Mat3 hold = flatViewMode ? lens::flatViewHold() : lens::Mat3{};
    if (cameraMeta || shakeDegree != 0) {
        // The motion runs on the IMU's clock; the yaw per frame becomes a steady yaw rate.
        const camerameta::Motion shake =
            camerameta::shakeMotion(shakeDegree, yawPerFrameDegree * o.frameRateNum / o.frameRateDen);
        const camerameta::Motion motion = [shake, hold](double ms) { return lens::multiply(shake(ms), hold); };
        // Without metadata the frames take the same instants, so that a recording with camera
        // metadata and one without hold the same pictures.
        if (cameraMeta)
            camerameta::addCameraMetadata(o, motion);
        else
            o.rotation = camerameta::frameRotation(motion, o.frameRateNum, o.frameRateDen);
    } else if (yawPerFrameDegree != 0 || flatViewMode) {
        o.rotation = [yawPerFrameDegree, hold](int n) {
            return lens::multiply(lens::rotationYawPitchRoll(n * yawPerFrameDegree * lens::kPi / 180.0, 0, 0), hold);
        };
    }
    av_log_set_level(AV_LOG_ERROR);
    hostio::installSignalCleanup();
    hostio::noteInputs(inputs);
    std::string error;
    hostio::OutputFile output;
    bool ok = output.begin(outPath, &error);
    if (ok) {
        hostio::ProgressBar bar(progress || ::isatty(STDERR_FILENO), o.frameCount);
        o.progress = [&bar](int done, int) { bar.update(done); };
        ok = hostio::isDeviceOrPipe(output.path()) ? writeClipToDevice(output.path(), o, &error)
                                                   : makeclip::writeClip(output.path(), o, &error);
    }
    if (ok) ok = output.commit(&error);
    if (!ok) {
        std::fprintf(stderr, "make-clip: %s\n", hostio::nameTarget(error, output.path(), outPath).c_str());
        return 1;
    }
    return 0;
}

// Whatever is thrown ends the run with one line and the output discarded (its destructor runs on
// the way out), never with an abort.
int main(int argc, char** argv) {
    hostio::ignoreWriteSignals();
    return hostio::runMain(
        "make-clip", [&] { return runProgram(argc, argv); }, 1);
}
