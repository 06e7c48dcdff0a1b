// reframe: plays the editor's part for the ZorvReframe effect on this machine.
//
// It loads the effect bundle (next to the program's folder, ../ZorvReframe.bundle, unless --bundle
// names one), runs global, parameter and sequence set-up, sets the parameters as a user would
// (choosing the resolution and the projection first, each followed by the user-changed-parameter
// command and a parameter-UI update as the editor sends them for supervised parameters, so that
// presets load; then the explicit values), drags the overlay's handles, and renders every frame
// through the GPU filter: the equirectangular INPUT goes in as 32-bit float RGBA (16-bit with
// --half), the filter's output frame comes back out. --help explains every option.
//
// The output is written whole (hosts/common/OutputFile.h): into a temporary file beside it,
// renamed over it when complete, so that a failed or interrupted run leaves what stood there; an
// output that is the input is refused before anything is written.
//
// Exit status: 0 done, 1 failure (one line on standard error), 2 usage errors (one line).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "EffectHost.h"
#include "MediaIO.h"
#include "OutputFile.h"
#include "PluginBundle.h"
#include "ProgramStreams.h"
#include "ProgressBar.h"
#include "RecordingProbe.h"
#include "thread/ThreadStart.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Drag {
    int zone;
    int dx, dy;
};

struct Options {
    std::string input, output, bundle;
    std::optional<int> resolution, projection;
    std::optional<std::pair<int, int>> custom, sequence;
    std::optional<double> pan, tilt, roll, fov, eyez, sourcePan, sourceTilt, sourceRoll;
    std::vector<Drag> drags;
    bool half = false;
    bool progress = false;
    bool verbose = false;
    int64_t frames = 0;
};

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: reframe INPUT -o OUTPUT [options]\n"
                 "\n"
                 "Cuts a flat view out of an equirectangular 360-degree picture or video with the ZorvReframe\n"
                 "effect, as an editor would, or turns the panorama itself (resolution Original).\n"
                 "  INPUT                   an equirectangular picture (PNG, JPEG, ...) or video\n"
                 "  -o OUTPUT               OUTPUT.png: the first frame as an 8-bit RGB PNG picture;\n"
                 "                          OUTPUT.mp4 (or .m4v): every frame as H.264 video (BT.709, video\n"
                 "                          range, declared so) starting at the input's first frame, with the\n"
                 "                          input's audio (copied, or encoded to AAC where an MP4 cannot hold\n"
                 "                          it: more than 8 channels downmixed to 7.1, ambisonics to stereo),\n"
                 "                          and a progress bar on standard error when it is a terminal.\n"
                 "                          A video's colours are read with the matrix and range its stream\n"
                 "                          declares (undeclared: BT.709 from HD sizes on, BT.601 below)\n"
                 "\n"
                 "The view:\n"
                 "  --resolution N          the view's size, and the output's unless --sequence is given, 1 to\n"
                 "                          12 (default 12, Custom):\n"
                 "                            1 1080P 16:9 (1920x1080)     2 1080P 9:16 (1080x1920)\n"
                 "                            3 1080P 1:1 (1080x1080)      4 1080P 2.35:1 (2538x1080)\n"
                 "                            5 1080P 4:3 (1440x1080)      6 1080P 3:4 (1080x1440)\n"
                 "                            7 4K 16:9 (3840x2160)        8 4K 9:16 (2160x3840)\n"
                 "                            9 4K 1:1 (2160x2160)        10 4K 2.35:1 (3840x1634)\n"
                 "                           11 Original: the input's own size, the panorama turned by the\n"
                 "                              --source-* angles instead of a flat view\n"
                 "                           12 Custom: the --custom size (default: the input's size)\n"
                 "  --custom WxH            the Custom size in pixels, 1 to 16384 each\n"
                 "  --projection N          the preset perspective, 1 to 5 (default 3, Wide): 1 Crystal Ball,\n"
                 "                          2 Asteroid (looks straight down), 3 Wide, 4 Ultra Wide, 5 Dewarping;\n"
                 "                          each sets the field of view and correction angle for the resolution\n"
                 "  --pan D, --tilt D, --roll D\n"
                 "                          the view's direction and roll in degrees, -32768 to 32767 (default\n"
                 "                          0; the Asteroid projection tilts to -90)\n"
                 "  --fov D                 the vertical field of view in degrees, 1 to 178 (default: the\n"
                 "                          projection's, 60 for Wide at 16:9)\n"
                 "  --eyez X                the correction angle, a distance despite its name: how far the eye\n"
                 "                          sits behind the sphere's centre, in sphere radii, from 0 (a plain\n"
                 "                          perspective view) to 1.8; above 1 the eye is outside the sphere, the\n"
                 "                          crystal ball look (default: the projection's, 0.6 for Wide)\n"
                 "  --source-pan D, --source-tilt D, --source-roll D\n"
                 "                          the panorama's turn in degrees at resolution 11, Original, -32768 to\n"
                 "                          32767 (default 0); at the other resolutions each adds to --pan,\n"
                 "                          --tilt and --roll (the editor shows them only at Original)\n"
                 "  --drag ZONE:DX,DY       drag in the effect's on-screen overlay by DX, DY sequence pixels\n"
                 "                          (right and down), from the zone: 1 pantilt (inside the grid: pan and\n"
                 "                          tilt), 2 roll-left and 3 roll-right (beside the grid: roll), 4 fov\n"
                 "                          (above the grid: field of view), 5 eyez-tl, 6 eyez-bl, 7 eyez-tr,\n"
                 "                          8 eyez-br (the corners: correction angle); repeatable, in order;\n"
                 "                          not at Original, which shows no overlay\n"
                 "At Original the view's options (--projection, --pan, --tilt, --roll, --fov, --eyez) are not\n"
                 "read, nor --custom away from Custom: given there, they change nothing, and the program warns.\n"
                 "\n"
                 "The editor:\n"
                 "  --sequence WxH          the sequence's frame size in pixels, 1 to 16384 each (default: the\n"
                 "                          resolution's size; the input's at Original, the custom size at\n"
                 "                          Custom); the overlay and the drags are measured in it. It wins over\n"
                 "                          the size --resolution and --custom choose: the output frame is the\n"
                 "                          sequence's size, with the view of the resolution's size in its\n"
                 "                          middle, cut off where the frame is smaller, black around it where it\n"
                 "                          is larger (at Original the output keeps the input's size)\n"
                 "  --half                  hand the effect 16-bit half-float frames instead of 32-bit float\n"
                 "                          (taken on its own when the two 32-bit frames would pass 2 GiB:\n"
                 "                          the output is 8-bit either way)\n"
                 "  --frames N              render only the first N frames of an MP4 output, N from 1 on\n"
                 "                          (default: all; a count past the video's end takes what there is)\n"
                 "  --progress              show the MP4 output's progress bar also when standard error is not\n"
                 "                          a terminal\n"
                 "  --bundle PATH           the effect: its bundle folder or the binary in it (default:\n"
                 "                          ZorvReframe.bundle beside this program's folder)\n"
                 "  --verbose               show on standard error what the effect and the libraries it loads\n"
                 "                          print (the decoding library's messages among them); without it,\n"
                 "                          standard error holds only this program's lines\n"
                 "  -h, --help              this help\n"
                 "Each option may be given once, but --drag, which repeats.\n"
                 "\n"
                 "The output is written into a temporary file beside it and renamed over it when complete: a\n"
                 "failed or interrupted run leaves the file that stood there as it was. An output that is the\n"
                 "input is refused.\n"
                 "Exit status: 0 done; 1 failure (one line on standard error); 2 a usage error (one line).\n");
}

// Whole numbers and decimals as every program reads them (CommandLine.h): " 5", "+3", "0x10" and
// "inf" are no numbers.
bool ParseInt(const std::string& s, int* out) { return hostio::parseWholeNumber(s, -1000000, 1000000, out); }

bool ParseSize(const std::string& s, std::pair<int, int>* out) {
    const size_t x = s.find_first_of("xX");
    if (x == std::string::npos) return false;
    int w, h;
    if (!ParseInt(s.substr(0, x), &w) || !ParseInt(s.substr(x + 1), &h) || w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return false;
    *out = {w, h};
    return true;
}
bool ParseDrag(const std::string& s, Drag* d) {
    const size_t colon = s.find(':'), comma = s.find(',', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || comma == std::string::npos) return false;
    const std::string zone = s.substr(0, colon);
    static const char* const names[] = {"pantilt", "roll-left", "roll-right", "fov",
                                        "eyez-tl", "eyez-bl",   "eyez-tr",    "eyez-br"};
    d->zone = 0;
    for (int i = 0; i < 8; ++i)
        if (zone == names[i]) d->zone = i + 1;
    if (!d->zone && (!ParseInt(zone, &d->zone) || d->zone < 1 || d->zone > 8)) return false;
    return ParseInt(s.substr(colon + 1, comma - colon - 1), &d->dx) && ParseInt(s.substr(comma + 1), &d->dy);
}

// The editor keeps an angle as a 16.16 fixed-point number (EffectHost.cpp, ToFixed): angles
// from -32768 to 32767 degrees fit, and a larger one would come out as another angle.
constexpr double kAngleMin = -32768, kAngleMax = 32767;

// The options that take a value; any other word that starts with '-' is unknown.
constexpr const char* kValueOptions[] = {
    "-o",    "--bundle", "--resolution", "--projection", "--custom", "--sequence",   "--frames",      "--drag",
    "--pan", "--tilt",   "--roll",       "--fov",        "--eyez",   "--source-pan", "--source-tilt", "--source-roll"};

// Parses the command line; on a usage error prints one line and returns false.
bool ParseArgs(int argc, char** argv, Options* o, bool* help) {
    auto fail = [](const std::string& msg) {
        std::fprintf(hostio::messages(), "reframe: %s (see --help)\n", msg.c_str());
        return false;
    };
    hostio::OptionsGiven given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            *help = true;
            return true;
        }
        if (a == "--half" || a == "--progress" || a == "--verbose") {
            if (const std::string twice = given.once(a); !twice.empty()) return fail(twice);
            (a == "--half" ? o->half : a == "--progress" ? o->progress : o->verbose) = true;
            continue;
        }
        if (!a.empty() && a[0] == '-' && a != "-") {
            if (std::none_of(std::begin(kValueOptions), std::end(kValueOptions),
                             [&a](const char* name) { return a == name; }))
                return fail("unknown option " + a);
            if (i + 1 >= argc) return fail("option " + a + " needs a value");
            const std::string v = argv[++i];
            // Each once, but the drags, which are made in turn; -o says so in its own words.
            if (a != "--drag" && a != "-o")
                if (const std::string twice = given.once(a, v); !twice.empty()) return fail(twice);
            int n;
            double d;
            std::pair<int, int> sz;
            // A number from lo to hi, in `unit`.
            auto number = [&](std::optional<double>* dst, double lo, double hi, const char* unit) {
                if (!hostio::isDecimal(v)) return fail("option " + a + ": not a number: " + hostio::shown(v));
                if (!hostio::parseDecimalNumber(v, lo, hi, &d)) {
                    char range[96];
                    std::snprintf(range, sizeof(range), "%g to %g %s", lo, hi, unit);
                    return fail("option " + a + ": " + hostio::shown(v) + " is out of range (" + range + ")");
                }
                *dst = d;
                return true;
            };
            auto angle = [&](std::optional<double>* dst) { return number(dst, kAngleMin, kAngleMax, "degrees"); };
            if (a == "-o") {
                // One output per run: a second one would replace the first.
                if (!o->output.empty())
                    return fail("more than one output (" + o->output + " and " + v + "): give -o once");
                o->output = v;
            } else if (a == "--bundle")
                o->bundle = v;
            else if (a == "--resolution") {
                if (!ParseInt(v, &n) || n < 1 || n > 12) return fail("--resolution takes 1..12: " + hostio::shown(v));
                o->resolution = n;
            } else if (a == "--projection") {
                if (!ParseInt(v, &n) || n < 1 || n > 5) return fail("--projection takes 1..5: " + hostio::shown(v));
                o->projection = n;
            } else if (a == "--custom") {
                if (!ParseSize(v, &sz)) return fail("--custom takes WxH: " + hostio::shown(v));
                o->custom = sz;
            } else if (a == "--sequence") {
                if (!ParseSize(v, &sz)) return fail("--sequence takes WxH: " + hostio::shown(v));
                o->sequence = sz;
            } else if (a == "--frames") {
                // As panorama-import takes it: any count from 1 on, one past the clip taking all.
                long long count = 0;
                if (!hostio::parseWholeNumber(v, 1, LLONG_MAX, &count))
                    return fail("--frames takes a whole count from 1 to " + std::to_string(LLONG_MAX) + ": " +
                                hostio::shown(v));
                o->frames = count;
            } else if (a == "--drag") {
                Drag dr;
                if (!ParseDrag(v, &dr)) return fail("--drag takes ZONE:DX,DY: " + hostio::shown(v));
                o->drags.push_back(dr);
            } else if (a == "--pan") {
                if (!angle(&o->pan)) return false;
            } else if (a == "--tilt") {
                if (!angle(&o->tilt)) return false;
            } else if (a == "--roll") {
                if (!angle(&o->roll)) return false;
            } else if (a == "--fov") {
                if (!number(&o->fov, 1, 178, "degrees")) return false;
            } else if (a == "--eyez") {
                if (!number(&o->eyez, 0, 1.8, "sphere radii")) return false;
            } else if (a == "--source-pan") {
                if (!angle(&o->sourcePan)) return false;
            } else if (a == "--source-tilt") {
                if (!angle(&o->sourceTilt)) return false;
            } else if (a == "--source-roll") {
                if (!angle(&o->sourceRoll)) return false;
            } else
                return fail("unknown option " + a);
            continue;
        }
        if (!o->input.empty()) return fail("more than one input: " + a);
        o->input = a;
    }
    if (o->input.empty()) return fail("no input");
    if (o->output.empty()) return fail("no output (-o OUTPUT)");
    // The name says what is written; a device (/dev/null) takes the video.
    if (!hostio::endsWithNoCase(o->output, ".png") && !hostio::endsWithNoCase(o->output, ".mp4") &&
        !hostio::endsWithNoCase(o->output, ".m4v") && !hostio::isDeviceOrPipe(o->output))
        return fail("-o writes a PNG picture (.png) or an MP4 video (.mp4 or .m4v), not " + o->output);
    // A picture is made of the first frame alone, at once.
    if (hostio::endsWithNoCase(o->output, ".png"))
        for (const char* option : {"--frames", "--progress"})
            if (given.has(option))
                return fail(std::string(option) + " acts on an MP4 output; a PNG output takes the first frame alone");
    return true;
}

std::string ProgramFolder() {
    const std::string folder = hostio::programFolder();
    return folder.empty() ? "." : folder;
}

// What the effect's GPU filter reported when it rendered no frame, in words. It answers every
// shortage with the memory error; the process's note of the last (the effect shares the platform
// library with this program) tells a refused descriptor from memory. Another failure under a limit
// of memory or threads may be one the filter could not name.
std::string gpuFilterFailure(prSuiteError r) {
    if (r == suiteError_OutOfMemory) {
        const int noted = platform::lastShortage();
        return platform::shortageWords(noted == EMFILE || noted == ENFILE ? noted : ENOMEM);
    }
    return platform::libraryFailureWords(0, "a failure and no reason");
}

// The largest side of a GPU texture on this platform, the effect's input frame among them.
constexpr int kMaxTextureSide = 16384;

// Above this many bytes of 32-bit float frames, the effect gets 16-bit half-float frames.
constexpr double kHalfFramesFromBytes = 2.0 * (1ull << 30);

constexpr int kResolutionSizes[10][2] = {{1920, 1080}, {1080, 1920}, {1080, 1080}, {2538, 1080}, {1440, 1080},
                                         {1080, 1440}, {3840, 2160}, {2160, 3840}, {2160, 2160}, {3840, 1634}};

// The click point of a zone, from the overlay's grid lines (window coordinates).
bool ZonePoint(const EffectHost& host, int zone, int* x, int* y) {
    struct Borders {
        float left, right, top, bottom;
    };
    PF_Handle h = host.sequenceData();
    if (!h || !*h) return false;
    const auto* raw = static_cast<const uint8_t*>(*h);
    Borders b;
    std::memcpy(&b, raw + 12, sizeof(b));  // the sequence record's border fields
    const float midX = (b.left + b.right) / 2, midY = (b.top + b.bottom) / 2;
    // Just outside the grid lines (window coordinates may run negative: they are only numbers here).
    const float mx = std::max(4.0f, 0.05f * (b.right - b.left)), my = std::max(4.0f, 0.05f * (b.bottom - b.top));
    const float outL = b.left - mx, outR = b.right + mx, outT = b.top - my, outB = b.bottom + my;
    float px = midX, py = midY;
    switch (zone) {
    case 1:
        break;
    case 2:
        px = outL;
        break;
    case 3:
        px = outR;
        break;
    case 4:
        py = outT;
        break;
    case 5:
        px = outL, py = outT;
        break;
    case 6:
        px = outL, py = outB;
        break;
    case 7:
        px = outR, py = outT;
        break;
    case 8:
        px = outR, py = outB;
        break;
    default:
        return false;
    }
    *x = static_cast<int>(std::lround(px));
    *y = static_cast<int>(std::lround(py));
    return true;
}

// One warning line for the options the chosen resolution does not read, as the import warns of
// settings that change nothing: at Original the panorama itself is turned and no view is cut out of
// it, so the view's options and the projection go unread; the --custom size is read at Custom alone.
void WarnAboutUnusedOptions(const Options& o, int resolution) {
    std::vector<std::string> view;
    if (resolution == 11) {
        const std::pair<const char*, bool> options[] = {{"--projection", o.projection.has_value()},
                                                        {"--pan", o.pan.has_value()},
                                                        {"--tilt", o.tilt.has_value()},
                                                        {"--roll", o.roll.has_value()},
                                                        {"--fov", o.fov.has_value()},
                                                        {"--eyez", o.eyez.has_value()}};
        for (const auto& [name, given] : options)
            if (given) view.push_back(name);
    }
    if (!view.empty())
        std::fprintf(hostio::messages(),
                     "reframe: warning: %s %s nothing here: at resolution 11, Original, the panorama itself is turned "
                     "by the --source-* angles and no view is cut out of it\n",
                     hostio::nameList(view).c_str(), view.size() == 1 ? "changes" : "change");
    if (o.custom && resolution != 12)
        std::fprintf(hostio::messages(),
                     "reframe: warning: --custom changes nothing here: it sets the size of resolution 12, Custom, and "
                     "resolution %d is chosen\n",
                     resolution);
}

}  // namespace

static int runProgram(int argc, char** argv) {
    Options o;
    bool help = false;
    if (!ParseArgs(argc, argv, &o, &help)) return kExitUsage;
    if (help) return hostio::printHelp("reframe", usage);
    const bool pngOut = hostio::endsWithNoCase(o.output, ".png");
    // Failures are reported in one line of our own; the effect's and the libraries' lines are
    // shown with --verbose alone.
    if (!o.verbose) av_log_set_level(AV_LOG_QUIET);
    FILE* own = hostio::divertStandardStreams(o.verbose, {o.output});
    // An MP4 is finished by going back to its index; a PNG is written front to back.
    std::string why;
    const std::string outputPath = hostio::outputPath(o.output, !pngOut, &why);
    if (outputPath.empty()) {
        std::fprintf(hostio::messages(), "reframe: -o %s: %s: choose another output (see --help)\n", o.output.c_str(),
                     why.c_str());
        return kExitUsage;
    }
    // The program prints nothing on standard output but its help, and the output when it goes there.
    if (own && outputPath == o.output) std::fclose(own);
    hostio::warnAboutEnvironment("reframe");

    struct stat st {};
    if (stat(o.input.c_str(), &st) != 0) {
        std::fprintf(hostio::messages(), "reframe: %s: no such file\n", o.input.c_str());
        return kExitFailure;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(hostio::messages(), "reframe: %s: not a file\n", o.input.c_str());
        return kExitFailure;
    }
    // Writing over the input would destroy it: refused before anything is written (checked where
    // it is written: an output through standard output is the file that is).
    if (const std::string why = hostio::nameTarget(hostio::refuseOutput(outputPath, {o.input}), outputPath, o.output);
        !why.empty()) {
        std::fprintf(hostio::messages(), "reframe: %s: choose another output (see --help)\n", why.c_str());
        return kExitUsage;
    }
    // An MP4 cut short (its index missing or cut, or listing samples past the end of the file)
    // fails before anything is written when the output needs what it lacks: a PNG its first
    // frame, an MP4 its frames and their audio.
    const InputWatch watch(o.input, "the input", "the run");
    // An input the watch cannot hold (removed since it was named, a card that fails, no descriptor
    // left) could change unseen: the run ends before any work.
    if (const int error = watch.openError(); error != 0) {
        std::fprintf(hostio::messages(), "reframe: cannot read %s: %s\n", o.input.c_str(),
                     platform::errorWords(error).c_str());
        return kExitFailure;
    }
    // The probe and the reader open the input by its name: a change of the input by then (another
    // file renamed over it, as a sync tool writes) is said once they have, and a failure of theirs
    // that it explains is said as that change, not as a fault of a file the run did not begin with.
    auto saidChanged = [&] {
        const std::string changed = watch.changed();
        if (!changed.empty())
            std::fprintf(hostio::messages(), "reframe: %s: %s; no output is written\n", o.input.c_str(),
                         changed.c_str());
        return !changed.empty();
    };
    {
        const RecordingProbe probe = probeRecording(o.input);
        if (saidChanged()) return kExitFailure;
        if (probe.readError != 0) {  // a card that fails to read: nothing else the probe says holds
            std::fprintf(hostio::messages(), "reframe: cannot read %s: %s\n", o.input.c_str(),
                         platform::errorWords(probe.readError).c_str());
            return kExitFailure;
        }
        std::string why = incompleteRecording(probe, "the input");
        if (why.empty()) {
            const HeldMedia held = heldMedia(probe);
            const bool limited = o.frames > 0 && held.videoFrames > 0 && o.frames < held.videoFrames;
            const double audio = pngOut    ? 0
                                 : limited ? held.videoSeconds * static_cast<double>(o.frames) / held.videoFrames
                                           : -1;
            why = missingMedia(probe, "the input", pngOut ? 1 : limited ? o.frames : -1, audio);
            // A file whose boxes end where the file ends was not cut: an index that lists samples
            // past its end is damaged.
            if (!why.empty() && probe.declaredBytes == probe.fileBytes)
                why =
                    "the input is damaged: its index lists samples past the end of the file (" + heldBytes(probe) + ")";
        }
        if (!why.empty()) {
            std::fprintf(hostio::messages(), "reframe: %s: %s\n", o.input.c_str(), why.c_str());
            return kExitFailure;
        }
    }
    hostio::installSignalCleanup();
    hostio::noteInputs({o.input});
    std::string error;
    std::unique_ptr<MediaInput> in = MediaInput::Open(o.input, &error);
    if (!in) {
        if (!saidChanged()) std::fprintf(hostio::messages(), "reframe: %s\n", error.c_str());
        return kExitFailure;
    }

    // What the output does not carry over is said before the work: a turn a player would apply,
    // and video tracks past the one read and audio tracks past the one an MP4 takes.
    if (in->rotationDegrees() != 0)
        std::fprintf(hostio::messages(),
                     "reframe: warning: %s: players show its video turned %g degrees clockwise (its display matrix); "
                     "reframe reads the picture as it is stored, and the output is not turned (ffmpeg turns it "
                     "when it encodes it anew: reframe that copy to have the picture as players show it)\n",
                     o.input.c_str(), in->rotationDegrees());
    if (!in->videoLeftOut().empty())
        std::fprintf(hostio::messages(), "reframe: warning: %s: reframe reads one video track, %s; left out: %s\n",
                     o.input.c_str(), in->videoTaken().c_str(), in->videoLeftOut().c_str());
    if (!pngOut && !in->audioLeftOut().empty()) {
        if (in->hasAudio())
            std::fprintf(hostio::messages(), "reframe: warning: %s: the MP4 takes one audio track, %s; left out: %s\n",
                         o.input.c_str(), in->audioTaken().c_str(), in->audioLeftOut().c_str());
        else
            std::fprintf(hostio::messages(), "reframe: warning: %s: the MP4 has no sound: %s; left out: %s\n",
                         o.input.c_str(),
                         in->otherProgramsSound() ? "the program its video is in holds no audio track"
                                                  : "no audio track says its channels and sample rate",
                         in->audioLeftOut().c_str());
    }

    // The effect bundle.
    const std::string bundle = o.bundle.empty() ? ProgramFolder() + "/../ZorvReframe.bundle" : o.bundle;
    hostio::PluginPath plugin = hostio::findPlugin(bundle, "ZorvReframe");
    void* lib = nullptr;
    PF_EffectMainFunc effectMain = nullptr;
    PrGPUFilterEntryFunc gpuEntry = nullptr;
    if (!plugin.binary.empty()) {
        std::string loadError;
        lib = platform::openLibrary(plugin.binary, &loadError);
        // A bundle's binary that does not load is a broken effect; another file is no effect.
        if (!lib && plugin.inFolder) {
            std::fprintf(hostio::messages(), "reframe: cannot load the effect %s: %s\n", plugin.binary.c_str(),
                         loadError.c_str());
            return kExitFailure;
        }
        if (lib) {
            effectMain = reinterpret_cast<PF_EffectMainFunc>(dlsym(lib, "EffectMain"));
            gpuEntry = reinterpret_cast<PrGPUFilterEntryFunc>(dlsym(lib, "xGPUFilterEntry"));
        }
        if ((!effectMain || !gpuEntry) && plugin.inFolder) {
            std::fprintf(hostio::messages(), "reframe: %s is not a video effect (no EffectMain / xGPUFilterEntry)\n",
                         plugin.binary.c_str());
            return kExitFailure;
        }
        if (!lib)
            plugin.notBundle = "not a bundle folder, and not an effect plug-in binary (" + loadError + ")";
        else if (!effectMain || !gpuEntry)
            plugin.notBundle =
                "not a bundle folder, and not an effect plug-in binary (no EffectMain / xGPUFilterEntry)";
    }
    if (!plugin.notBundle.empty()) {
        std::fprintf(hostio::messages(), "reframe: %s is not an effect bundle: %s\n", bundle.c_str(),
                     plugin.notBundle.c_str());
        return kExitFailure;
    }

    // Sizes: the layer is the input picture; the sequence the chosen view unless given.
    const int resolution = o.resolution.value_or(12);
    WarnAboutUnusedOptions(o, resolution);
    std::pair<int, int> seq{in->width(), in->height()};
    if (resolution >= 1 && resolution <= 10)
        seq = {kResolutionSizes[resolution - 1][0], kResolutionSizes[resolution - 1][1]};
    if (resolution == 12 && o.custom) seq = *o.custom;
    if (o.sequence) seq = *o.sequence;

    // The encoder's sizes are checked before anything is rendered or written: the frames are the
    // input's size at Original, the sequence's otherwise.
    if (!pngOut) {
        const std::pair<int, int> frame = resolution == 11 ? std::make_pair(in->width(), in->height()) : seq;
        std::string why;
        if (!Mp4TakesSize(frame.first, frame.second, &why, resolution == 11)) {
            std::fprintf(hostio::messages(), "reframe: %s\n", why.c_str());
            return kExitUsage;
        }
    }

    // The effect reads its input frame as one GPU texture, and a texture is at most 16384 pixels on
    // a side: a larger picture cannot be rendered at all.
    if (in->width() > kMaxTextureSide || in->height() > kMaxTextureSide) {
        std::fprintf(hostio::messages(),
                     "reframe: %s: the picture is %dx%d, and the effect takes pictures of at most %d pixels a side "
                     "(its GPU textures' limit): scale it down first\n",
                     o.input.c_str(), in->width(), in->height(), kMaxTextureSide);
        return kExitFailure;
    }

    // The effect holds its input frame (the input's size) and its output frame (the frame size
    // above) at once. As 32-bit floats a 16000 x 8000 panorama takes 2 GB per frame; 16-bit floats
    // halve that and still hold more than the 8 bits per channel that the PNG or MP4 keeps.
    if (!o.half) {
        const double outPixels = resolution == 11 ? double(in->width()) * in->height() : double(seq.first) * seq.second;
        const double floatBytes = (double(in->width()) * in->height() + outPixels) * 4 * sizeof(float);
        if (floatBytes > kHalfFramesFromBytes) {
            o.half = true;
            std::fprintf(hostio::messages(),
                         "reframe: the two frames would take %.1f GB as 32-bit floats: using 16-bit half floats "
                         "(--half)\n",
                         floatBytes / 1e9);
        }
    }

    int status = 0;
    {
        EffectHost host(effectMain, gpuEntry);
        host.layerWidth = in->width();
        host.layerHeight = in->height();
        host.sequenceRect = prRect{0, 0, static_cast<int16_t>(seq.second), static_cast<int16_t>(seq.first)};
        PF_Err err = host.Setup();
        if (err) {
            std::fprintf(hostio::messages(),
                         "reframe: the effect refused to set itself up for a %dx%d picture in a %dx%d sequence "
                         "(its error %d; --verbose shows the effect's messages)\n",
                         in->width(), in->height(), seq.first, seq.second, err);
            return kExitFailure;
        }
        // As a user sets them: resolution and projection load presets, explicit values follow.
        bool ok = host.UserSetPopup(1, resolution) == PF_Err_NONE;
        if (ok && o.custom) ok = host.UserSetPoint(2, o.custom->first, o.custom->second) == PF_Err_NONE;
        if (ok && o.projection) ok = host.UserSetPopup(4, *o.projection) == PF_Err_NONE;
        if (ok && o.pan) ok = host.UserSetAngle(5, *o.pan) == PF_Err_NONE;
        if (ok && o.tilt) ok = host.UserSetAngle(6, *o.tilt) == PF_Err_NONE;
        if (ok && o.roll) ok = host.UserSetAngle(7, *o.roll) == PF_Err_NONE;
        if (ok && o.fov) ok = host.UserSetFixed(8, *o.fov) == PF_Err_NONE;
        if (ok && o.eyez) ok = host.UserSetFixed(9, *o.eyez) == PF_Err_NONE;
        if (ok && o.sourcePan) ok = host.UserSetAngle(12, *o.sourcePan) == PF_Err_NONE;
        if (ok && o.sourceTilt) ok = host.UserSetAngle(13, *o.sourceTilt) == PF_Err_NONE;
        if (ok && o.sourceRoll) ok = host.UserSetAngle(14, *o.sourceRoll) == PF_Err_NONE;
        if (!ok) {
            std::fprintf(hostio::messages(), "reframe: the effect refused a parameter change\n");
            return kExitFailure;
        }
        if (!o.drags.empty()) {
            if (resolution == 11) {
                std::fprintf(hostio::messages(),
                             "reframe: --drag: the overlay is not shown at Original (see --help)\n");
                return kExitUsage;
            }
            // The overlay must be on screen before its handles can be grabbed.
            if (host.Draw(PF_Window_COMP) != PF_Err_NONE) {
                std::fprintf(hostio::messages(), "reframe: the effect could not draw its overlay\n");
                return kExitFailure;
            }
            for (const Drag& d : o.drags) {
                int x = 0, y = 0;
                if (!ZonePoint(host, d.zone, &x, &y) || host.ClickAndDrag(x, y, d.dx, d.dy, 4) != PF_Err_NONE) {
                    std::fprintf(hostio::messages(), "reframe: the drag in zone %d failed\n", d.zone);
                    return kExitFailure;
                }
                host.Draw(PF_Window_COMP);
            }
        }

        if (host.GpuStartup() != suiteError_NoError || host.CreateInstance() != suiteError_NoError) {
            std::fprintf(hostio::messages(), "reframe: the effect's GPU filter did not start\n");
            return kExitFailure;
        }
        host.renderParams = PrGPUFilterRenderParams{};
        host.renderParams.inRenderWidth = static_cast<csSDK_uint32>(seq.first);
        host.renderParams.inRenderHeight = static_cast<csSDK_uint32>(seq.second);
        host.renderParams.inDownsampleFactorX = host.renderParams.inDownsampleFactorY = 1;
        host.renderParams.inRenderPARNum = host.renderParams.inRenderPARDen = 1;
        host.renderParams.inQuality = kPrRenderQuality_High;
        const PrPixelFormat format = o.half ? PrPixelFormat_GPU_BGRA_4444_16f : PrPixelFormat_GPU_BGRA_4444_32f;
        PPixHand inputFrame = nullptr;
        // The last two output frames: the video's encoder reads one while the next renders.
        PPixHand outputs[2] = {nullptr, nullptr};
        int64_t index = 0;
        auto pixelsOf = [&](PPixHand f) {
            return FramePixels{host.frameWidth(f), host.frameHeight(f), host.frameData(f),
                               static_cast<size_t>(host.frameRowBytes(f)), o.half};
        };

        // The picture goes straight into the effect's input frame, and the effect's output frame is
        // handed to the encoder as it stands; it goes back to the host's pool two frames later,
        // once the encoder has read it (VideoRoad).
        auto renderFrame = [&](DecodedPicture& picture, FramePixels* result, std::string* e) -> bool {
            if (outputs[0]) host.DisposeFrame(outputs[0]);
            outputs[0] = std::exchange(outputs[1], nullptr);
            if (!inputFrame) inputFrame = host.NewFrame(format, picture.width(), picture.height());
            if (!inputFrame) {
                // Its buffer is all it needs: the memory was refused.
                *e = "cannot make a GPU frame of " + std::to_string(picture.width()) + "x" +
                     std::to_string(picture.height()) + ": " + platform::shortageWords(ENOMEM);
                return false;
            }
            // A stream that changes its size part way (recordings joined end to end) goes on in a
            // view, whose size is its own: the effect's input frame takes the new size. At Original
            // the output is the input's size, and an MP4 holds one size.
            const int frameW = host.frameWidth(inputFrame), frameH = host.frameHeight(inputFrame);
            if ((picture.width() != frameW || picture.height() != frameH) && resolution != 11) {
                host.DisposeFrame(inputFrame);
                host.layerWidth = picture.width();
                host.layerHeight = picture.height();
                inputFrame = host.NewFrame(format, picture.width(), picture.height());
                if (!inputFrame) {
                    *e = "cannot make a GPU frame";
                    return false;
                }
            } else if (picture.width() != frameW || picture.height() != frameH) {
                char b[200];
                std::snprintf(b, sizeof(b),
                              ": frame %lld is %dx%d, but the video began at %dx%d: at resolution 11, Original, the "
                              "output has the input's size, and an MP4 holds one (a view, another resolution, goes on)",
                              static_cast<long long>(index + 1), picture.width(), picture.height(), frameW, frameH);
                *e = o.input + b;
                return false;
            }
            if (!picture.WriteTo(pixelsOf(inputFrame))) {
                char b[160];
                std::snprintf(b, sizeof(b), ": cannot convert frame %lld (%dx%d) for the effect",
                              static_cast<long long>(index + 1), picture.width(), picture.height());
                *e = o.input + b;
                return false;
            }
            const int pictureW = picture.width(), pictureH = picture.height();  // gone with the release
            picture.Release();
            host.renderParams.inClipTime = host.renderParams.inSequenceTime = index * 10160640000LL / 25;
            ++index;
            PPixHand out = nullptr;
            const prSuiteError r = host.Render(inputFrame, &out);
            if (r != suiteError_NoError || !out) {
                char b[320];
                std::snprintf(b, sizeof(b),
                              "the effect failed to render frame %lld of %s (a %dx%d picture): its GPU filter "
                              "reported ",
                              static_cast<long long>(index), o.input.c_str(), pictureW, pictureH);
                *e = b + gpuFilterFailure(r) + " (--verbose shows the effect's messages)";
                return false;
            }
            outputs[1] = out;
            *result = pixelsOf(out);
            return true;
        };

        // Memory refused on the way (a buffer of the effect's, of a picture's) ends the run naming
        // the frame it was for.
        auto render = [&](DecodedPicture& picture, FramePixels* result, std::string* e) -> bool {
            const int64_t frame = index + 1;
            try {
                return renderFrame(picture, result, e);
            } catch (const std::bad_alloc&) {
                *e = "cannot render frame " + std::to_string(frame) + " of " + o.input + ": " +
                     platform::shortageWords(ENOMEM);
                return false;
            }
        };

        hostio::OutputFile output;
        std::string leftOut;  // what the MP4 leaves out of the input, said once it is written
        ok = output.begin(outputPath, &error);
        try {
            if (ok && pngOut) {
                ok = PictureRoad(*in, output.path(), render, &error);
            } else if (ok) {
                // Drawn on a terminal, or where --progress asks; the count alone when the input does
                // not say how many frames it holds.
                std::optional<hostio::ProgressBar> bar;
                ok = VideoRoad::Run(
                    *in, output.path(), o.frames, render,
                    [&](int64_t done, int64_t total) {
                        if (!bar)
                            bar.emplace(o.progress || ::isatty(STDERR_FILENO),
                                        total > 0 ? total : hostio::ProgressBar::kUnknownTotal);
                        bar->update(done);
                    },
                    &error, resolution == 11, &leftOut);
            }
        } catch (const std::bad_alloc&) {
            // Between the frames: reading the input or writing the output.
            ok = false;
            error = "cannot make " + output.path() + " from " + o.input + ": " + platform::shortageWords(ENOMEM);
        }
        // What was read of an input that changed meanwhile is not the input, and explains a
        // failure better than what the decoder made of it.
        if (const std::string changed = watch.changed(); !changed.empty()) {
            ok = false;
            error = o.input + ": " + changed + "; no output is written";
        }
        if (ok) ok = output.commit(&error);
        // Interlace is said once the frames have said it (a stream's own word for it can be wrong).
        if (ok && !in->fieldOrder().empty())
            std::fprintf(hostio::messages(),
                         "reframe: warning: %s: its video is interlaced, %s; reframe reads each frame whole, its two "
                         "fields woven together, and its output is progressive (ffmpeg's bwdif filter deinterlaces "
                         "it: reframe that copy to have no combing where things move)\n",
                         o.input.c_str(), in->fieldOrder().c_str());
        if (ok && !leftOut.empty())
            std::fprintf(hostio::messages(), "reframe: warning: %s: %s\n", o.input.c_str(), leftOut.c_str());
        error = hostio::nameTarget(hostio::nameTarget(error, output.path(), o.output), outputPath, o.output);
        if (!ok) {
            std::fprintf(hostio::messages(), "reframe: %s\n", error.c_str());
            status = kExitFailure;
        }
        for (PPixHand f : outputs)
            if (f) host.DisposeFrame(f);
        if (inputFrame) host.DisposeFrame(inputFrame);
    }
    return status;
}

// Whatever is thrown ends the run with one line and the output discarded (its destructor runs on
// the way out), never with an abort.
int main(int argc, char** argv) {
    hostio::ignoreWriteSignals();
    return hostio::runMain(
        "reframe", [&] { return runProgram(argc, argv); }, kExitFailure);
}
