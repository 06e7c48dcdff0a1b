// panorama-import: plays the editor for the importer plug-in on one camera recording.
//
//   panorama-import INPUT --info            one JSON object with the clip's properties
//   panorama-import INPUT --audio OUT.wav   the clip's audio through the audio selector
//   panorama-import INPUT -o OUT.mp4        the stitched video (with the clip's audio) as MP4
//   panorama-import INPUT --png DIR         the stitched frames as DIR/frame_000000.png, ...
// The exports ask the importer for every frame in order through the frame selector and show a
// progress bar on standard error when it is a terminal. The settings dialog is answered from the
// options; --help explains each.
//
// The selector sequence is the editor's: initialise, file format, file information, open, file
// information again, settings (size request, then the dialog), pixel format, preferred size,
// the requests, quiet, close. A run's outputs are one whole (hosts/common/OutputFile.h): they
// replace their targets together once the last is complete, so that a failed or interrupted run
// leaves every target (the PNG folder too) as it was; two outputs at one path (frames through their
// links among them, once the clip's length is known), and an output that is the input, are refused
// before anything is written. Standard output holds only the JSON
// object of --info, and standard error only the program's own lines: what the plug-in and its
// libraries print goes nowhere, or with --verbose to standard error (ProgramStreams.h). Exit status: 0
// success, 1 the input cannot be imported or an output cannot be written (one line on standard
// error), 2 usage errors (one line).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CommandLine.h"
#include "DialogScript.h"
#include "FrameExport.h"
#include "ImporterHost.h"
#include "OutputFile.h"
#include "PluginBundle.h"
#include "ProgramStreams.h"
#include "ProgressBar.h"
#include "RecordingProbe.h"
#include "VideoModeProbe.h"
#include "Watchdog.h"
#include "WavWriter.h"
#include "memory/LargeBlock.h"
#include "thread/ThreadStart.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitImport = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: panorama-import INPUT (--info | --audio OUT.wav | -o OUT.mp4 | --png DIR)... [options]\n"
                 "\n"
                 "Opens a dual-fisheye camera recording through the PanoramaImporter plug-in, as an editor would,\n"
                 "and exports what the plug-in hands out. One or more of:\n"
                 "  --info                  print the clip's properties as one JSON object on standard output\n"
                 "                          (which holds nothing else). Its field \"cut_short\" is null for a\n"
                 "                          whole recording; for one cut short it says what the file holds\n"
                 "                          (frames, audio samples). The video's fields are null for a file\n"
                 "                          without video; the audio's field \"not_served\" says why the importer\n"
                 "                          does not serve the audio (it serves two channels of 32-bit float\n"
                 "                          samples, as AAC decodes), null when it does. Such audio is left out\n"
                 "                          of -o (with a warning) and refused by --audio. MP4 and QuickTime\n"
                 "                          files only: another container, and a fragmented MP4, is refused\n"
                 "  --audio OUT.wav         export the clip's audio as a 32-bit float WAV file (the clip's\n"
                 "                          channels and sample rate); the name must end in .wav\n"
                 "  -o, --output OUT.mp4    export the stitched video as MP4 (H.264, or MPEG-4 part 2 when FFmpeg\n"
                 "                          has no libx264) with the clip's audio (AAC); the name must end in .mp4\n"
                 "                          or .m4v. An odd picture width or height loses its last column or row\n"
                 "  --png DIR               export the stitched frames as DIR/frame_000000.png, ... (8-bit RGB,\n"
                 "                          every pixel); DIR is made when missing. The frames replace those of\n"
                 "                          the same names when the run is complete; the other files in DIR\n"
                 "                          stay, also frames numbered beyond this export's last\n"
                 "\n"
                 "Export (-o and --png only):\n"
                 "  --frames N              export only the first N frames, N from 1 on (default: every frame);\n"
                 "                          the MP4's audio then ends with the last frame\n"
                 "  --progress              show the progress bar also when standard error is not a terminal\n"
                 "\n"
                 "The clip's settings, answered in its settings dialog (default: the importer's own):\n"
                 "  --stitching normal|protector   the lens kind: bare lenses or lenses behind protectors\n"
                 "                                 (default normal)\n"
                 "  --optical-flow on|off          optical-flow stitching at the seams; off: simple stitching\n"
                 "                                 (default on)\n"
                 "  --color-correction on|off      colour correction across the seams (default on)\n"
                 "  --stabilize on|off             stabilization (default on)\n"
                 "  --direction-lock on|off        on: the view turns with the camera, following its heading\n"
                 "                                 smoothed; off: the view keeps the heading of the first frame\n"
                 "                                 (default off)\n"
                 "  --projection wide|ultra-wide|dewarping\n"
                 "                                 the view of a flat-view recording: wide (48.4 degrees vertical\n"
                 "                                 field of view), ultra-wide (52 degrees) or dewarping (80 degrees)\n"
                 "                                 (default wide; 360-degree recordings have no projection)\n"
                 "  --dialog ok|cancel|close       how the dialog is left: ok takes the answers, cancel and close\n"
                 "                                 keep the clip's settings (default ok)\n"
                 "The settings act on the exported frames (-o, --png): with --info or --audio alone they change\n"
                 "nothing (the program says so). The stitching, optical-flow, colour-correction, stabilization\n"
                 "and direction-lock settings act on recordings with camera metadata. A recording without it is\n"
                 "stitched with the bundle's calibration files, unstabilized, and those settings change nothing\n"
                 "(the program says so).\n"
                 "\n"
                 "Program:\n"
                 "  --bundle PATH           the importer plug-in: its bundle folder or the binary in it (default:\n"
                 "                          PanoramaImporter.bundle beside this program's folder)\n"
                 "  --verbose               show on standard error what the plug-in and the libraries it loads\n"
                 "                          print (the decoding library's messages among them); without it,\n"
                 "                          standard error holds only this program's lines\n"
                 "  --call-timeout SECONDS  longest wait for one call into the importer, 1 to 86400 (default 120)\n"
                 "  -h, --help              this help\n"
                 "Each option may be given once.\n"
                 "\n"
                 "A run's outputs are one whole: each file is written into a temporary file beside it and the PNG\n"
                 "frames into a temporary folder inside DIR, and only when the last output is complete do they\n"
                 "all replace what stood there, together. A failed or interrupted run leaves every target as it\n"
                 "was (a DIR it made goes again). Two outputs at one path (by any name: links, \"..\"), and an\n"
                 "output that is the input, are refused before anything is written. The importer creates\n"
                 "~/pluginLog/importLog.txt, empty, at each start and writes nothing into it.\n"
                 "Exit status: 0 done; 1 the input cannot be imported or an output cannot be written (one line on\n"
                 "standard error); 2 a usage error (one line).\n");
}

struct Options {
    std::string input;
    bool info = false;
    std::string audioOut;
    std::string videoOut;
    // Where they are written: the paths above, or the program's kept standard output for a path
    // that leads there (ProgramStreams.h).
    std::string audioWrite;
    std::string videoWrite;
    std::string pngDir;
    int64_t frameLimit = -1;
    bool progress = false;
    std::string bundle;
    bool verbose = false;
    int timeoutSeconds = 120;
    DialogAnswers answers;
    std::vector<std::string> given;  // the settings options given, in order
};

bool parseOnOff(const std::string& v, bool& out) {
    if (v == "on") return out = true, true;
    if (v == "off") return out = false, true;
    return false;
}

// The options that take a value (--output is -o's long name).
constexpr const char* kValueOptions[] = {
    "--call-timeout", "--audio",         "-o",           "--output", "--png",          "--frames",
    "--bundle",       "--stitching",     "--projection", "--dialog", "--optical-flow", "--color-correction",
    "--stabilize",    "--direction-lock"};

// What is wrong when a file output is, through a link, one of the frames that --png writes (the
// last of the two to be put in place would replace the other); empty when none is.
std::string frameOfThePngFolder(const Options& o) {
    if (o.pngDir.empty()) return {};
    for (const auto& [option, path] :
         {std::pair<std::string, std::string>{"-o", o.videoOut}, {"--audio", o.audioOut}}) {
        std::error_code ec;
        const std::filesystem::path real =
            path.empty() ? std::filesystem::path() : std::filesystem::canonical(path, ec);
        const std::string name = real.filename().string();
        if (real.empty() || ec || strncasecmp(name.c_str(), "frame_", 6) != 0 ||
            !hostio::endsWithNoCase(name, ".png") || name.find_first_not_of("0123456789", 6) != name.size() - 4 ||
            name.size() < 16)
            continue;
        // The frame as the export spells it, which is this output also in another letter case
        // where the folder folds case (a FAT card).
        const std::string frame = "frame_" + name.substr(6, name.size() - 10) + ".png";
        if (hostio::sameFile(real.string(), (std::filesystem::path(o.pngDir) / frame).string()))
            return option + " " + path + " is " + frame + " of --png " + o.pngDir +
                   ", a frame the export writes: give each output a path of its own";
    }
    return {};
}

// The frame of --png that is the input (its own name, another name of it in the folder, a link to
// it, or its name in another letter case where the folder folds case) as "<folder>/<frame>", or
// empty when none is: the export would replace it. The frames written are those below --frames,
// or, before the clip is opened, any number.
std::string inputAmongTheFrames(const Options& o) {
    struct stat input {};
    if (o.pngDir.empty() || ::stat(o.input.c_str(), &input) != 0) return {};
    DIR* folder = ::opendir(o.pngDir.c_str());
    if (!folder) return {};
    std::string found;
    while (const dirent* e = ::readdir(folder)) {
        const std::string listed = e->d_name;
        if (listed.size() < 16 || strncasecmp(listed.c_str(), "frame_", 6) != 0 ||
            !hostio::endsWithNoCase(listed, ".png") || listed.find_first_not_of("0123456789", 6) != listed.size() - 4)
            continue;
        const std::string name = "frame_" + listed.substr(6, listed.size() - 10) + ".png";  // as the export spells it
        const std::string digits = name.substr(6, name.size() - 10);
        if (digits.size() > 18 || (digits.size() > 6 && digits[0] == '0')) continue;  // not a name the export gives
        const long long number = std::stoll(digits);
        if (o.frameLimit >= 0 && number >= o.frameLimit) continue;
        const std::string path = o.pngDir + (o.pngDir.back() == '/' ? "" : "/") + name;
        if (hostio::sameFile(path, o.input)) {
            found = path;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// The name of frame `i` in the PNG folder.
std::string frameName(int64_t i) {
    char name[32];
    std::snprintf(name, sizeof(name), "frame_%06" PRId64 ".png", i);
    return std::string(name);
}

// Two outputs that land on one file through the links among the frames --png writes (the first
// `total`): two frames whose links lead to one file, a link to a frame the export writes, or a
// frame and -o or --audio (links followed, a missing file where its link points). Empty when each
// has a file of its own; else both named, for a usage error: the commit would write one over the
// other, and one picture or output would be nowhere.
std::string framesAtOnePath(const Options& o, int64_t total) {
    if (o.pngDir.empty() || total <= 0) return {};
    std::vector<std::string> frames(static_cast<size_t>(total));
    for (int64_t i = 0; i < total; ++i) frames[static_cast<size_t>(i)] = frameName(i);
    std::vector<hostio::NamedOutput> others;
    if (!o.videoOut.empty()) others.push_back({"-o", o.videoWrite});
    if (!o.audioOut.empty()) others.push_back({"--audio", o.audioWrite});
    const std::string shared = hostio::sharedFolderPath({"--png", o.pngDir}, frames, others);
    return hostio::nameTarget(hostio::nameTarget(shared, o.videoWrite, o.videoOut), o.audioWrite, o.audioOut);
}

// Parses the command line; on a usage error prints one line and returns false.
bool parse(int argc, char** argv, Options& o) {
    auto fail = [](const std::string& msg) {
        std::fprintf(hostio::messages(), "panorama-import: %s (see --help)\n", msg.c_str());
        return false;
    };
    hostio::OptionsGiven given;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const bool takesValue = std::any_of(std::begin(kValueOptions), std::end(kValueOptions),
                                            [&a](const char* name) { return a == name; });
        // Every option may be given once; the outputs say so in their own words below.
        if (a != "-o" && a != "--output" && a != "--audio" && a != "--png" && (takesValue || a[0] == '-') &&
            (!takesValue || i + 1 < argc)) {
            const std::string twice = given.once(a, takesValue ? argv[i + 1] : "");
            if (!twice.empty()) return fail(twice);
        }
        std::string v;
        if (a == "-h" || a == "--help") {
            std::exit(hostio::printHelp("panorama-import", usage) == 0 ? kExitOk : kExitImport);
        } else if (a == "--call-timeout") {
            if (!value(v)) return fail("--call-timeout needs seconds");
            if (!hostio::parseWholeNumber(v, 1, 86400, &o.timeoutSeconds))
                return fail("--call-timeout takes 1 to 86400 seconds, not " + hostio::shown(v));
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--info") {
            o.info = true;
        } else if (a == "--audio" || a == "-o" || a == "--output" || a == "--png") {
            // One file of each kind per run: a second one would replace the first.
            std::string& out = a == "--audio" ? o.audioOut : a == "--png" ? o.pngDir : o.videoOut;
            const std::string before = out;
            if (!value(out) || out.empty())
                return fail(a + (a == "--png" ? " needs a folder" : " needs an output file"));
            if (!before.empty())
                return fail(std::string(a == "--audio" ? "more than one WAV output"
                                        : a == "--png" ? "more than one PNG folder"
                                                       : "more than one MP4 output") +
                            " (" + before + " and " + out + "): give " + (a == "--output" ? "-o" : a) + " once");
        } else if (a == "--frames") {
            if (!value(v)) return fail("--frames needs a count");
            // Any count from 1 on: one past the clip exports the frames there are.
            long long n = 0;
            if (!hostio::parseWholeNumber(v, 1, LLONG_MAX, &n))
                return fail("--frames takes a whole count from 1 to " + std::to_string(LLONG_MAX) + ": " +
                            hostio::shown(v));
            o.frameLimit = n;
        } else if (a == "--progress") {
            o.progress = true;
        } else if (a == "--bundle") {
            if (!value(o.bundle)) return fail("--bundle needs a path");
        } else if (a == "--stitching") {
            if (!value(v) || (v != "normal" && v != "protector")) return fail("--stitching takes normal or protector");
            o.answers.stitching = v;
            o.given.push_back(a);
        } else if (a == "--projection") {
            if (!value(v) || (v != "wide" && v != "ultra-wide" && v != "dewarping"))
                return fail("--projection takes wide, ultra-wide or dewarping");
            o.answers.projection = v;
            o.given.push_back(a);
        } else if (a == "--dialog") {
            if (!value(v) || (v != "ok" && v != "cancel" && v != "close"))
                return fail("--dialog takes ok, cancel or close");
            o.answers.finish = v;
        } else if (a == "--optical-flow" || a == "--color-correction" || a == "--stabilize" ||
                   a == "--direction-lock") {
            bool on;
            if (!value(v) || !parseOnOff(v, on)) return fail(a + " takes on or off");
            o.given.push_back(a);
            if (a == "--optical-flow") o.answers.opticalFlow = on;
            if (a == "--color-correction") o.answers.colorCorrection = on;
            if (a == "--stabilize") o.answers.stabilize = on;
            if (a == "--direction-lock") o.answers.directionLock = on;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option " + a);
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            return fail("more than one input (" + o.input + " and " + a + "): give one");
        }
    }
    if (o.input.empty()) return fail("no input file");
    if (!o.info && o.audioOut.empty() && o.videoOut.empty() && o.pngDir.empty())
        return fail("nothing to do: give --info, --audio OUT.wav, -o OUT.mp4 or --png DIR");
    // Options that only the frame exports read would do nothing at all.
    if (o.videoOut.empty() && o.pngDir.empty()) {
        for (const char* option : {"--frames", "--progress"})
            if (given.has(option))
                return fail(std::string(option) + " acts on the frame exports, -o and --png, and neither is given");
    }
    // The file name says what the file holds; a device (/dev/null) takes anything.
    if (!o.videoOut.empty() && !hostio::endsWithNoCase(o.videoOut, ".mp4") &&
        !hostio::endsWithNoCase(o.videoOut, ".m4v") && !hostio::isDeviceOrPipe(o.videoOut))
        return fail("-o writes an MP4 file: give a name ending in .mp4 or .m4v, not " + o.videoOut);
    if (!o.audioOut.empty() && !hostio::endsWithNoCase(o.audioOut, ".wav") && !hostio::isDeviceOrPipe(o.audioOut))
        return fail("--audio writes a WAV file: give a name ending in .wav, not " + o.audioOut);
    // The outputs are committed together: two at one path would leave one of them, or neither.
    std::vector<hostio::NamedOutput> outputs;
    if (!o.videoOut.empty()) outputs.push_back({"-o", o.videoOut});
    if (!o.audioOut.empty()) outputs.push_back({"--audio", o.audioOut});
    if (!o.pngDir.empty()) outputs.push_back({"--png", o.pngDir});
    if (const std::string shared = hostio::sharedOutputPath(outputs); !shared.empty())
        return fail(shared + " are one path: give each output a path of its own");
    if (const std::string frame = frameOfThePngFolder(o); !frame.empty()) return fail(frame);
    return true;
}

// UTF-8 as UTF-16; false for bytes that are no UTF-8.
bool utf8ToUtf16(const std::string& text, std::u16string& out) {
    out.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        char32_t c = s[i];
        const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + extra >= n + (extra == 0 ? 1 : 0)) return false;
        if (extra > 0) c &= 0x3F >> extra;
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            c = c << 6 | (s[i + k] & 0x3F);
        }
        constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += extra + 1;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}

std::string defaultBundle() {
    const std::string folder = hostio::programFolder();
    if (folder.empty()) return {};
    return (std::filesystem::path(folder).parent_path() / "PanoramaImporter.bundle").string();
}

// Set once the options are read: whether what the plug-in and its libraries print is shown.
bool gVerbose = false;

// The pointer to what the libraries said about a failure, which --verbose shows.
std::string verboseHint() { return gVerbose ? std::string() : "; --verbose shows what the libraries said"; }

// A request the importer did not serve, in words: "the importer could not read frame 3 of 6: it
// handed out nothing (result 0x80000000); --verbose shows what the libraries said".
std::string requestFailure(const std::string& request, csSDK_int32 r) {
    return "the importer could not " + request + ": " +
           (r == imNoErr ? std::string("it reported success but handed out nothing") : resultWords(r)) + verboseHint();
}

std::string audioSpan(int64_t first, uint32_t count) {
    return "read the audio at samples " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

// The input as the run found it when it began (set once the input is known).
std::unique_ptr<InputWatch> gInput;

// How the input has changed since the run began, as the clause of a failure, or empty when it has
// not: what the importer read of it is then not the recording.
std::string inputChanged() { return gInput ? gInput->changed() : std::string(); }

// The line of a failure that names the input: "cannot read REC: ..." stands as it is; any other
// clause follows the input's name.
std::string aboutInput(const std::string& input, const std::string& error) {
    const std::string read = "cannot read " + input + ": ";
    return error.compare(0, read.size(), read) == 0 ? error : input + ": " + error;
}

// A request that failed for a read of the recording (imReadFailed; imFileOpenFailed, an open of it
// that failed while the run holds it open), or another that failed while the recording changed:
// "cannot read REC: Input/output error (when the importer went to ...)" with
// the error a read of the file meets from the host (`found`, an errno; 0 when it met none), or
// what the importer said. Empty for another failure.
std::string readFailure(const std::string& input, const std::string& request, csSDK_int32 r, int found) {
    const std::string when = " (when the importer went to " + request + ")";
    if (const std::string changed = inputChanged(); !changed.empty()) return changed + when;
    if (found != 0) return "cannot read " + input + ": " + platform::errorWords(found) + when;
    if (r != imReadFailed && r != imFileOpenFailed) return {};
    return "cannot read " + input + ": a read of it failed when the importer went to " + request + " (" +
           resultCode(r) + ")" + verboseHint();
}

// The error of a read that fails when the input's streams are read (their headers, then their
// packets), for an importer that could not read them: 0 when the host's reads all succeed.
int streamsReadError(const std::string& path) {
    const int error = openingReadError(path);
    return error != 0 ? error : packetReadError(path);
}

// The failure of an audio request, in words.
std::string audioFailure(const std::string& input, int64_t first, uint32_t count, csSDK_int32 r) {
    const std::string request = audioSpan(first, count);
    const std::string read = readFailure(input, request, r, r == imReadFailed ? packetReadError(input) : 0);
    return read.empty() ? requestFailure(request, r) : read;
}

std::string jsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Exports the audio in chunks through the audio selector, each at an explicit position, into
// `output`'s temporary file; the run commits it with its other outputs.
bool exportAudio(ImporterHost& host, ImporterHost::File& file, const ClipInfo& info, const std::string& input,
                 const std::string& out, const std::string& write, hostio::OutputFile& output, std::string& error) {
    if (!output.begin(write, &error)) {
        error = hostio::nameTarget(error, write, out);
        return false;
    }
    WavWriter wav;
    if (!wav.open(output.path(), info.channels, static_cast<int>(info.sampleRate))) {
        error = "cannot write " + out + ": " + platform::errorWords(errno);
        return false;
    }
    constexpr uint32_t kChunk = 48000;
    std::vector<std::vector<float>> planes(info.channels, std::vector<float>(kChunk));
    std::vector<float*> pointers(info.channels);
    for (int64_t pos = 0; pos < info.samples;) {
        uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kChunk, info.samples - pos));
        for (int c = 0; c < info.channels; ++c) {
            std::fill(planes[c].begin(), planes[c].begin() + n, 0.0f);
            pointers[c] = planes[c].data();
        }
        csSDK_int32 r = host.importAudio(file, pos, n, pointers.data());
        if (r != imNoErr) {
            error = audioFailure(input, pos, n, r) + "; no WAV file is written";
            return false;
        }
        if (!wav.write(pointers.data(), n)) {
            error = "cannot write " + out + ": " + platform::errorWords(errno);
            return false;
        }
        pos += n;
    }
    if (!wav.close()) {
        error = "cannot write " + out + ": " + platform::errorWords(errno);
        return false;
    }
    return true;
}

// Host time of frame i: i frame durations in the host's ticks.
PrTime frameTicks(int64_t i, PrTime ticksPerSecond, const ClipInfo& info) {
    const __int128 t = static_cast<__int128>(i) * ticksPerSecond * info.frameRateDen / info.frameRateNum;
    return static_cast<PrTime>(t);
}

// Sample frames of audio that belong to the first n video frames.
int64_t audioSamplesFor(int64_t n, const ClipInfo& info) {
    const double s = std::round(static_cast<double>(n) * info.frameRateDen * info.sampleRate / info.frameRateNum);
    return std::min<int64_t>(info.samples, static_cast<int64_t>(s));
}

std::string frameFailure(int64_t i, int64_t total, csSDK_int32 r, const RecordingProbe& probe,
                         const std::string& input) {
    if (const std::string changed = inputChanged(); !changed.empty()) return changed;
    if (probe.cutShort()) {
        return "the recording is cut short: it ended after " + std::to_string(i) + " of " + std::to_string(total) +
               " frames (" + heldBytes(probe) + ")";
    }
    // Short of memory or threads the recording is not at fault, and the search for damage below
    // would run short the same way.
    if (r == imOutOfMemory)
        return requestFailure("read frame " + std::to_string(i) + " of " + std::to_string(total), r);
    // Two lens streams that do not pair frame for frame leave the importer without a pair.
    const std::string differ = lensStreamsDiffer(probe);
    if (!differ.empty())
        return "the importer could not read frame " + std::to_string(i) + " of " + std::to_string(total) + ": " +
               differ + " (" + resultCode(r) + ")";
    // Damaged data: the importer's decoder hands out nothing for a picture it cannot decode, and
    // says no more; the program's own decoding up to that frame finds the damage.
    const DamagedVideo damage = findDamagedVideo(input, i);
    if (damage.shortOfMemory)
        return "the importer could not read frame " + std::to_string(i) + " of " + std::to_string(total) + " (" +
               resultCode(r) +
               "), and looking for damage in the recording ran out of memory: " + platform::shortageWords(ENOMEM);
    // A card that fails to read: the data is not damaged, it cannot be read.
    // (The frame is the one the importer could not read: the host's read stops at a packet in
    // decoding order, whose frame in showing order it cannot tell from the packets read.)
    if (damage.readError != 0 && (damage.unreadable || damage.frame < 0))
        return "cannot read " + input + ": " + platform::errorWords(damage.readError) + " at frame " +
               std::to_string(i) + " of " + std::to_string(total);
    // A read failed elsewhere than in the pictures (the camera data, say): the host's read of
    // every packet finds it.
    const std::string request = "read frame " + std::to_string(i) + " of " + std::to_string(total);
    if (const std::string read = readFailure(input, request, r, r == imReadFailed ? packetReadError(input) : 0);
        !read.empty())
        return read;
    if (damage.frame >= 0) {
        const std::string stream = damage.streams < 2   ? "its video stream"
                                   : damage.stream == 1 ? "its first video stream"
                                                        : "its second video stream";
        const std::string failed =
            "the importer could not read frame " + std::to_string(i) + " of " + std::to_string(total) + ": ";
        // Under a limit of memory or threads the decoding library can lose what it needs to decode
        // (a picture's parameters) without saying it ran short: every picture after it then fails
        // as invalid data, and a good recording is not to be called damaged for that.
        const std::string limits = platform::resourceLimits();
        if (!damage.unreadable && !limits.empty())
            return failed + "frame " + std::to_string(damage.frame) + " of " + stream +
                   " does not decode here (memory or threads may have run short: " + limits + ") (" + resultCode(r) +
                   ")";
        return failed + "the recording's data is damaged at frame " + std::to_string(damage.frame) + " of " + stream +
               ", " + (damage.unreadable ? "which cannot be read" : "which does not decode") + " (" + resultCode(r) +
               ")";
    }
    return requestFailure("read frame " + std::to_string(i) + " of " + std::to_string(total), r);
}

// Asks the importer for every frame in order and writes the MP4 (with the audio up to the end of
// each frame) and/or the PNG files: the MP4 into `videoOut`'s temporary file, the PNG files into
// `pngs`' temporary folder inside the PNG folder. The run commits them with its other outputs.
bool exportFrames(ImporterHost& host, ImporterHost::File& file, const ClipInfo& info, const Options& o,
                  const RecordingProbe& probe, const hostio::OutputFile& audioOut, hostio::OutputFile& videoOut,
                  hostio::OutputFolder& pngs, std::string& error) {
    if (!info.hasVideo || info.frames <= 0 || info.frameRateNum <= 0 || info.frameRateDen <= 0) {
        error = "the clip has no video";
        return false;
    }
    const int64_t total = o.frameLimit >= 0 ? std::min(o.frameLimit, info.frames) : info.frames;
    const bool withAudio = info.hasAudio && info.channels > 0 && info.sampleRate > 0;
    std::unique_ptr<Mp4Export> mp4;
    if (!o.videoOut.empty() && !videoOut.begin(o.videoWrite, &error)) {
        error = hostio::nameTarget(error, o.videoWrite, o.videoOut);
        return false;
    }
    if (!o.pngDir.empty()) {
        if (!pngs.begin(o.pngDir, &error)) return false;
        // A folder at a frame's name, a link that no frame can be renamed through, or links into
        // more folders than the commit may hold open would fail the export at its end: said before
        // any frame. (Before the MP4 writer opens its file, which is closed again by the commit:
        // the descriptors open now are those open then.)
        std::vector<std::string> names(static_cast<size_t>(total));
        for (int64_t i = 0; i < total; ++i) names[static_cast<size_t>(i)] = frameName(i);
        error = pngs.refuseNames(names, {&audioOut, &videoOut});  // the run's other outputs, begun by now
        if (!error.empty()) return false;
    }
    if (!o.videoOut.empty()) {
        mp4 = std::make_unique<Mp4Export>();
        // The flat-view modes (1 and 2) render a flat view; every other clip a 360-degree panorama.
        int readError = 0;
        const int mode = probeVideoMode(o.input, &readError);
        if (readError != 0) {
            const std::string changed = inputChanged();
            error = !changed.empty() ? changed : "cannot read " + o.input + ": " + platform::errorWords(readError);
            return false;
        }
        if (mode != 1 && mode != 2) mp4->markEquirectangular();
        if (!mp4->open(videoOut.path(), info.width, info.height, info.frameRateNum, info.frameRateDen, info.pixelFormat,
                       withAudio ? info.channels : 0, withAudio ? static_cast<int>(info.sampleRate) : 0, error)) {
            error = hostio::nameTarget(error, videoOut.path(), o.videoOut);
            return false;
        }
    }
    constexpr uint32_t kAudioChunk = 8192;
    std::vector<std::vector<float>> planes(withAudio ? info.channels : 0, std::vector<float>(kAudioChunk));
    std::vector<float*> pointers(planes.size());
    int64_t audioPos = 0;
    auto audioUpTo = [&](int64_t end) {
        while (mp4 && withAudio && audioPos < end) {
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kAudioChunk, end - audioPos));
            for (size_t c = 0; c < planes.size(); ++c) {
                std::fill(planes[c].begin(), planes[c].begin() + n, 0.0f);
                pointers[c] = planes[c].data();
            }
            const csSDK_int32 r = host.importAudio(file, audioPos, n, pointers.data());
            if (r != imNoErr) {
                error = audioFailure(o.input, audioPos, n, r);
                return false;
            }
            if (!mp4->writeAudio(pointers.data(), static_cast<int>(n), error)) return false;
            audioPos += n;
        }
        return true;
    };

    hostio::ProgressBar bar(o.progress || ::isatty(STDERR_FILENO), total);
    bar.update(0);
    for (int64_t i = 0; i < total; ++i) {
        // The importer opens the recording by its name again as it makes frames (for its first
        // one): a change is said as soon as it is seen rather than after the whole export.
        if (const std::string changed = inputChanged(); !changed.empty()) {
            bar.end();
            error = changed + "; no output is written";
            return false;
        }
        imFrameFormat format{};
        format.inFrameWidth = info.width;
        format.inFrameHeight = info.height;
        format.inPixelFormat = info.pixelFormat;
        PPixHand frame = nullptr;
        const csSDK_int32 r = host.getSourceVideo(file, frameTicks(i, host.ticksPerSecond(), info), &format, &frame, i);
        HostFrame* picture = ImporterHost::frameOf(frame);
        if (r != imNoErr || !picture) {
            bar.end();
            error = frameFailure(i, total, r, probe, o.input);
            return false;
        }
        bool ok = true;
        if (!o.pngDir.empty()) {
            const std::string name = frameName(i), staged = pngs.stage(name);
            ok = writeHostFramePng(*picture, staged, error);
            if (!ok) error = hostio::nameTarget(error, staged, pngs.target(name));
        }
        // The frame is written: the host lets go of it (and of its cache entry); the encoder reads
        // it in place and lets go of it once it has taken its copy.
        if (ok && mp4)
            ok = mp4->writeVideo(
                *picture, [&host, frame] { host.disposeFrame(frame); }, error);
        else
            host.disposeFrame(frame);
        if (!ok || !audioUpTo(audioSamplesFor(i + 1, info))) {
            bar.end();
            if (mp4) error = hostio::nameTarget(error, videoOut.path(), o.videoOut);
            return false;
        }
        bar.update(i + 1);
    }
    bar.end();
    if (mp4) {
        if ((total == info.frames && !audioUpTo(info.samples)) || !mp4->finish(error)) {
            error = hostio::nameTarget(error, videoOut.path(), o.videoOut);
            return false;
        }
        mp4.reset();
    }
    return true;
}

// Audio samples of the clip that lie in the first `seconds` of it.
int64_t audioSamplesIn(double seconds, const ClipInfo& info) {
    return std::clamp<int64_t>(static_cast<int64_t>(std::floor(seconds * info.sampleRate + 1e-6)), 0, info.samples);
}

// What the outputs asked for need that a cut-short recording does not hold, as one clause (empty
// when they have all they need): the frames exported, the MP4's audio up to its last frame, the
// whole audio for --audio.
std::string missingForOutputs(const Options& o, const ClipInfo& info, const RecordingProbe& probe) {
    if (!probe.samplesCut()) return {};
    const bool audio = info.hasAudio && info.sampleRate > 0;
    if (!o.audioOut.empty() && audio) {
        const std::string m =
            missingMedia(probe, "the recording", 0, static_cast<double>(info.samples) / info.sampleRate);
        if (!m.empty()) return m + ": no WAV file is written";
    }
    if ((o.videoOut.empty() && o.pngDir.empty()) || !info.hasVideo || info.frameRateNum <= 0) return {};
    const int64_t total = o.frameLimit >= 0 ? std::min(o.frameLimit, info.frames) : info.frames;
    double seconds = 0;
    if (!o.videoOut.empty() && audio)
        seconds =
            static_cast<double>(total == info.frames ? info.samples : audioSamplesFor(total, info)) / info.sampleRate;
    return missingMedia(probe, "the recording", total, seconds);
}

// One warning line for an export from a recording cut short that still holds what the export
// needs: when the frames exported have pictures but not all their camera data, those without it
// are not stabilized; otherwise what is missing is nothing the export reads. (An export that
// needs what is missing has failed before; a file cut before or inside its index has had its own
// warning.)
void warnAboutTheCut(const Options& o, const ClipInfo& info, const RecordingProbe& probe) {
    if (!probe.cutShort() || !incompleteRecording(probe).empty()) return;
    const HeldMedia m = heldMedia(probe);
    const int64_t total = o.frameLimit >= 0 ? std::min(o.frameLimit, info.frames) : info.frames;
    const bool frames = (!o.videoOut.empty() || !o.pngDir.empty()) && info.hasVideo;
    if (frames && probe.knownProduct && m.cameraCut() && m.cameraFramesHeld < total) {
        std::fprintf(hostio::messages(),
                     "panorama-import: warning: %s: the recording is cut short: its camera data from frame %" PRId64
                     " on is missing, so those frames are not stabilized\n",
                     o.input.c_str(), m.cameraFramesHeld);
        return;
    }
    std::fprintf(hostio::messages(),
                 "panorama-import: warning: %s: the recording is cut short (%s): what this export reads is all in "
                 "the part the file holds\n",
                 o.input.c_str(), heldBytes(probe).c_str());
}

// The --info field "cut_short": null for a whole recording, else what the file holds.
std::string cutShortJson(const ClipInfo& info, const RecordingProbe& probe) {
    if (!probe.cutShort()) return "null";
    const HeldMedia m = heldMedia(probe);
    auto count = [](int64_t n) { return n < 0 ? std::string("null") : std::to_string(n); };
    const int64_t audioHeld = m.audioSecondsHeld < 0 || !info.hasAudio ? -1
                              : m.audioCut()                           ? audioSamplesIn(m.audioSecondsHeld, info)
                                                                       : info.samples;
    return "{\"file_bytes\": " + std::to_string(probe.fileBytes) +
           ", \"expected_bytes\": " + std::to_string(probe.expectedBytes()) + ", \"index\": \"" +
           (probe.indexMissing() ? "missing"
            : probe.indexCut()   ? "cut"
                                 : "whole") +
           "\", \"video_frames_held\": " + count(m.videoFramesHeld) + ", \"audio_samples_held\": " + count(audioHeld) +
           ", \"camera_data_frames_held\": " + count(m.cameraFramesHeld) + "}";
}

// One warning line for settings options given to a run that exports no frames: the clip's
// settings act on its pictures alone, and --info and --audio read none.
void warnAboutSettingsWithoutFrames(const Options& o) {
    if (o.given.empty()) return;
    std::fprintf(hostio::messages(),
                 "panorama-import: warning: %s %s nothing here: the clip's settings act on the frame exports, -o "
                 "and --png, and neither is given\n",
                 hostio::nameList(o.given).c_str(), o.given.size() == 1 ? "changes" : "change");
}

// One warning line for a recording that no known dual-lens camera made (it is still imported, as
// the importer does: the picture taken for two lens images and stitched with the calibration
// files), and one naming the settings options the recording's road does not use.
void warnAboutTheRoad(const Options& o, const RecordingProbe& probe) {
    if (!probe.readable) return;
    if (!probe.knownProduct) {
        // A file cut inside its index may have lost the tag with the rest: it then says so.
        const std::string tag = probe.hasProductTag ? "product tag \"" + probe.productTag + "\""
                                : probe.indexCut()  ? "no product tag in the part of its index the file holds"
                                                    : "no product tag";
        const char* lenses = probe.videoStreams >= 2 ? "its first two video streams are taken as the two lens images"
                                                     : "its picture is taken as the two lens images side by side";
        std::fprintf(hostio::messages(),
                     "panorama-import: warning: %s is %s a recording of a known dual-lens camera (%s): %s, "
                     "stitched with the bundle's calibration files and not stabilized\n",
                     o.input.c_str(), probe.indexCut() ? "not taken for" : "not", tag.c_str(), lenses);
    }
    // Settings the road does not read: without camera metadata (or from a camera whose metadata the
    // importer does not read) every one of the dialog's but the projection, which the dialog script
    // already names when the dialog has no such choice.
    if (probe.metadata && probe.knownProduct) return;
    std::vector<std::string> unused;
    for (const std::string& option : o.given)
        if (option != "--projection" && std::find(unused.begin(), unused.end(), option) == unused.end())
            unused.push_back(option);
    if (unused.empty() || o.answers.finish != "ok") return;
    std::fprintf(hostio::messages(),
                 "panorama-import: warning: %s %s nothing here: %s, so it is stitched with the bundle's calibration "
                 "files, unstabilized\n",
                 hostio::nameList(unused).c_str(), unused.size() == 1 ? "changes" : "change",
                 probe.metadata ? "the importer reads no camera metadata of a recording of no known camera"
                                : "the recording carries no camera metadata");
}

// The import, once the options are read; the JSON object of --info goes to `json`, the program's
// own standard output.
int importRecording(const Options& o, FILE* json) {
    // The decoding library reports damaged input itself; this program's own line says what went
    // wrong, and the library's lines are shown with --verbose alone.
    if (!o.verbose) av_log_set_level(AV_LOG_QUIET);
    gVerbose = o.verbose;

    // Input checks the editor makes before it offers a file to an importer.
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(o.input, ec)) {
        std::fprintf(hostio::messages(), "panorama-import: %s: no such file\n", o.input.c_str());
        return kExitImport;
    }
    if (!fs::is_regular_file(o.input, ec)) {
        std::fprintf(hostio::messages(), "panorama-import: %s: not a file\n", o.input.c_str());
        return kExitImport;
    }
    if (::access(o.input.c_str(), R_OK) != 0) {
        std::fprintf(hostio::messages(), "panorama-import: %s: cannot read: %s\n", o.input.c_str(),
                     std::strerror(errno));
        return kExitImport;
    }
    std::string absolute = fs::absolute(o.input, ec).lexically_normal().string();
    // An output that is the input would destroy the recording: refused before anything is written,
    // as are a folder and a missing folder.
    // (Checked where it is written: an output through standard output is the file that is.)
    for (const auto& [out, write] : {std::pair{&o.videoOut, &o.videoWrite}, std::pair{&o.audioOut, &o.audioWrite}}) {
        if (out->empty()) continue;
        const std::string why = hostio::nameTarget(hostio::refuseOutput(*write, {o.input}), *write, *out);
        if (!why.empty()) {
            std::fprintf(hostio::messages(), "panorama-import: %s: choose another output (see --help)\n", why.c_str());
            return kExitUsage;
        }
    }
    if (const std::string frame = inputAmongTheFrames(o); !frame.empty()) {
        std::fprintf(hostio::messages(),
                     "panorama-import: --png %s: %s is the input file %s, and the export writes that frame: choose "
                     "another output (see --help)\n",
                     o.pngDir.c_str(), frame.c_str(), o.input.c_str());
        return kExitUsage;
    }
    // The frames' folder is made with its missing parents, which a file in its place prevents.
    const std::string pngFile = o.pngDir.empty() ? std::string() : hostio::notAFolder(o.pngDir);
    if (!pngFile.empty() && pngFile == o.pngDir) {
        std::fprintf(hostio::messages(),
                     "panorama-import: --png %s: it is %s, and the frames go into a folder: choose another output (see "
                     "--help)\n",
                     o.pngDir.c_str(), fs::is_regular_file(o.pngDir, ec) ? "a file" : "no folder");
        return kExitUsage;
    } else if (!pngFile.empty()) {
        std::fprintf(hostio::messages(), "panorama-import: --png %s: %s: choose another output (see --help)\n",
                     o.pngDir.c_str(), hostio::notAFolderReason(pngFile).c_str());
        return kExitUsage;
    } else if (const std::string why = o.pngDir.empty() ? std::string() : hostio::refuseOutputFolder(o.pngDir, 16);
               !why.empty()) {
        std::fprintf(hostio::messages(), "panorama-import: --png %s: choose another output (see --help)\n",
                     why.c_str());
        return kExitUsage;
    }
    hostio::installSignalCleanup();
    hostio::noteInputs({o.input});
    const bool exporting = !o.videoOut.empty() || !o.pngDir.empty();
    // What the file itself says of the recording, for this program's messages.
    gInput = std::make_unique<InputWatch>(o.input, "the recording", "the import");
    // An input the watch cannot hold (removed since it was named, a card that fails, no descriptor
    // left) could change unseen: the run ends before any work.
    if (const int error = gInput->openError(); error != 0) {
        std::fprintf(hostio::messages(), "panorama-import: cannot read %s: %s\n", o.input.c_str(),
                     platform::errorWords(error).c_str());
        return kExitImport;
    }
    const RecordingProbe probe = probeRecording(o.input);
    const std::string incomplete = incompleteRecording(probe);
    // A card that fails to read: what the rest of the probe says is not of the recording. A
    // failure that a change of the input explains is said as that change.
    if (probe.readError != 0) {
        if (const std::string changed = inputChanged(); !changed.empty())
            std::fprintf(hostio::messages(), "panorama-import: %s: %s; no output is written\n", o.input.c_str(),
                         changed.c_str());
        else
            std::fprintf(hostio::messages(), "panorama-import: cannot read %s: %s\n", o.input.c_str(),
                         platform::errorWords(probe.readError).c_str());
        return kExitImport;
    }

    // No call into the importer may take longer than this: a stuck decoder ends the program with
    // status 1 and one line instead of a hang.
    Watchdog watchdog(std::chrono::seconds(o.timeoutSeconds),
                      "panorama-import: " + o.input + ": the importer stopped answering", kExitImport);
    watchdog.setBeforeExit(&hostio::removeTemporaries);
    if (watchdog.startError() != 0) {  // a run without its guard could hang for good
        std::fprintf(hostio::messages(), "panorama-import: %s: %s\n", o.input.c_str(),
                     platform::shortageWords(watchdog.startError()).c_str());
        return kExitImport;
    }
    ImporterHost host;
    host.setWatchdog(&watchdog);
    const std::string bundle = o.bundle.empty() ? defaultBundle() : o.bundle;
    hostio::PluginPath plugin = hostio::findPlugin(bundle, "PanoramaImporter");
    if (!plugin.binary.empty() && !host.load(plugin.binary)) {
        // A bundle's binary that does not load is a broken importer; another file is no importer.
        if (plugin.inFolder) {
            std::fprintf(hostio::messages(), "panorama-import: cannot load the importer %s: %s\n",
                         plugin.binary.c_str(), host.error().c_str());
            return kExitImport;
        }
        plugin.notBundle = "not a bundle folder, and not an importer plug-in binary (" + host.error() + ")";
    }
    if (!plugin.notBundle.empty()) {
        std::fprintf(hostio::messages(), "panorama-import: %s is not an importer bundle: %s\n", bundle.c_str(),
                     plugin.notBundle.c_str());
        return kExitImport;
    }

    DialogReport dialog;
    installDialogScript(o.answers, &dialog);

    imImportInfoRec importInfo{};
    host.init(&importInfo);
    imIndFormatRec format{};
    host.getIndFormat(0, &format);

    // The editor hands the importer the clip's absolute path in UTF-16. A path that is no UTF-8
    // (file names are bytes), or that is longer than the system takes (a deep current folder),
    // cannot be handed as it stands: the importer is then given /proc/self/fd/N of the input
    // opened here, a short name of the same file, kept open for the run.
    std::string handed = absolute;
    ImporterHost::File file;
    if (absolute.empty() || absolute.size() >= PATH_MAX || !utf8ToUtf16(absolute, file.path)) {
        const int fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(hostio::messages(), "panorama-import: %s: cannot read: %s\n", o.input.c_str(),
                         platform::errorWords(errno).c_str());
            return kExitImport;
        }
        handed = "/proc/self/fd/" + std::to_string(fd);
        utf8ToUtf16(handed, file.path);
    }
    host.getInfo(file);
    csSDK_int32 r = host.open(file);
    int status = kExitOk;
    ClipInfo info;
    // The run's outputs, begun as their exports start and committed together at the end; a failed
    // run discards them with these objects.
    hostio::OutputFile audioOut, videoOut;
    hostio::OutputFolder pngs;
    // The importer has opened the recording by its name, in several places (its reader and each
    // decoder): another file renamed over that name since the run began would have given it another
    // recording, or some of them one and the rest the other.
    if (const std::string changed = inputChanged(); !changed.empty()) {
        std::fprintf(hostio::messages(), "panorama-import: %s: %s; no output is written\n", o.input.c_str(),
                     changed.c_str());
        status = kExitImport;
    } else if (r == imFileOpenFailed) {
        // The run holds the recording open (its watch): an importer that cannot open it met the
        // system's failure to open it (a card that fails to read, its permissions taken).
        std::fprintf(hostio::messages(), "panorama-import: %s\n",
                     aboutInput(o.input, readFailure(o.input, "open it", r, openingReadError(handed))).c_str());
        status = kExitImport;
    } else if (r != imNoErr && !probe.fragmented) {
        const std::string why = resultWords(r);
        if (!incomplete.empty()) {
            std::fprintf(hostio::messages(), "panorama-import: %s: the importer cannot open it (%s): %s\n",
                         o.input.c_str(), why.c_str(), incomplete.c_str());
        } else if (probe.cutShort()) {
            std::fprintf(hostio::messages(),
                         "panorama-import: %s: the importer cannot open it (%s): the recording is cut short (%s)\n",
                         o.input.c_str(), why.c_str(), heldBytes(probe).c_str());
        } else {
            std::fprintf(hostio::messages(), "panorama-import: %s: the importer cannot open it: %s%s\n",
                         o.input.c_str(), why.c_str(), verboseHint().c_str());
        }
        status = kExitImport;
    } else if (probe.readable && !probe.mp4Family) {
        // The importer's reader of the container (its sample order, the camera's atoms and
        // metadata) knows MP4 and QuickTime files alone: from another container it would report
        // streams without their pictures or lengths.
        std::fprintf(hostio::messages(),
                     "panorama-import: %s: not an MP4 or QuickTime file (it is %s), and the importer reads camera "
                     "recordings in those containers only\n",
                     o.input.c_str(), probe.container.c_str());
        status = kExitImport;
    } else if (probe.fragmented) {
        // The importer's reader takes a recording's samples from its index alone: of a fragmented
        // file it would see the samples before the first fragment (often none), and end there.
        std::fprintf(hostio::messages(),
                     "panorama-import: %s: a fragmented MP4 (its samples lie in movie fragments that its index does "
                     "not list), and the importer reads recordings whose index lists every sample only: rewrite it "
                     "whole first (e.g. ffmpeg -i %s -map 0 -c copy whole.mp4)\n",
                     o.input.c_str(), o.input.c_str());
        status = kExitImport;
    } else if ((r = host.getInfo(file, &info)) == imOutOfMemory) {
        std::fprintf(hostio::messages(), "panorama-import: %s: %s\n", o.input.c_str(),
                     requestFailure("read the clip's streams", r).c_str());
        status = kExitImport;
    } else if (r == imReadFailed) {
        std::fprintf(
            hostio::messages(), "panorama-import: %s\n",
            aboutInput(o.input, readFailure(o.input, "read the clip's streams", r, streamsReadError(handed))).c_str());
        status = kExitImport;
    } else if (r != imNoErr) {
        std::fprintf(hostio::messages(), "panorama-import: %s: the importer cannot describe the clip: %s\n",
                     o.input.c_str(), resultWords(r).c_str());
        status = kExitImport;
    } else {
        if (!info.hasVideo && !info.hasAudio) {
            if (probe.indexCut())
                std::fprintf(hostio::messages(), "panorama-import: %s: %s, and no stream can be read from the rest\n",
                             o.input.c_str(), incomplete.c_str());
            else if (!incomplete.empty())
                std::fprintf(hostio::messages(), "panorama-import: %s: %s\n", o.input.c_str(), incomplete.c_str());
            else
                std::fprintf(hostio::messages(),
                             "panorama-import: %s: not a camera recording (no video or audio stream)\n",
                             o.input.c_str());
            status = kExitImport;
        }
    }
    // A recording cut short with its index in front lists samples past the end of the file: an
    // output that needs them fails here, before anything is written.
    // The importer serves two-channel planar float audio alone: other audio is told apart here, when
    // the file is opened, and left out of every output (the JSON of --info says why).
    const std::string audioReason = info.hasAudio ? audioNotServed(probe, info.channels) : std::string();
    ClipInfo served = info;
    if (!audioReason.empty()) served.hasAudio = false;
    if (status == kExitOk) {
        const std::string missing = missingForOutputs(o, served, probe);
        if (!missing.empty()) {
            std::fprintf(hostio::messages(), "panorama-import: %s: %s\n", o.input.c_str(), missing.c_str());
            status = kExitImport;
        }
    }
    // The frames are known now: those that meet each other or another output through links are
    // refused as two outputs at one path are, before any work.
    if (status == kExitOk && served.hasVideo && served.frames > 0) {
        const int64_t total = o.frameLimit >= 0 ? std::min(o.frameLimit, served.frames) : served.frames;
        if (const std::string shared = framesAtOnePath(o, total); !shared.empty()) {
            std::fprintf(hostio::messages(),
                         "panorama-import: %s are one path: give each output a path of its own (see --help)\n",
                         shared.c_str());
            status = kExitUsage;
        }
    }
    if (status == kExitOk) {
        if (!incomplete.empty())
            std::fprintf(hostio::messages(),
                         "panorama-import: warning: %s: %s; what the importer reads of the rest is imported\n",
                         o.input.c_str(), incomplete.c_str());
        host.getPrefs(file);
        for (const auto& w : dialog.warnings)
            std::fprintf(hostio::messages(), "panorama-import: warning: %s\n", w.c_str());
        if (exporting && info.hasVideo) warnAboutTheRoad(o, probe);
        if (!exporting) warnAboutSettingsWithoutFrames(o);
        if (exporting || !o.audioOut.empty()) warnAboutTheCut(o, served, probe);
        if (exporting && info.hasVideo && !audioReason.empty())
            std::fprintf(hostio::messages(), "panorama-import: warning: %s: the audio is left out: %s\n",
                         o.input.c_str(), audioReason.c_str());
        PrPixelFormat pf = 0;
        host.getPixelFormat(file, 0, &pf);
        int32_t w = 0, h = 0;
        host.getPreferredFrameSize(file, 0, &w, &h);

        if (o.info) {
            // What the clip lacks is null: a file without video has no size, rate, length or mode.
            std::string video =
                "\"width\": null, \"height\": null, \"frame_rate\": null, \"frames\": null, "
                "\"duration_us\": null, \"pixel_format\": null, \"video_mode\": null";
            int modeReadError = 0;
            const int mode = info.hasVideo ? probeVideoMode(handed, &modeReadError) : -1;
            if (info.hasVideo) {
                int64_t durationUs = 0;
                if (info.frameRateNum > 0)
                    durationUs = static_cast<int64_t>(
                        std::llround(static_cast<double>(info.frames) * info.frameRateDen * 1e6 / info.frameRateNum));
                video = "\"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) +
                        ", \"frame_rate\": \"" + std::to_string(info.frameRateNum) + "/" +
                        std::to_string(info.frameRateDen) + "\", \"frames\": " + std::to_string(info.frames) +
                        ", \"duration_us\": " + std::to_string(durationUs) + ", \"pixel_format\": \"" +
                        jsonEscape(pixelFormatName(info.pixelFormat)) + "\", \"video_mode\": " + std::to_string(mode);
            }
            // The audio the file holds, and why the importer does not serve it (null when it does).
            std::string audio = "null";
            if (info.hasAudio)
                audio = "{\"channels\": " + std::to_string(info.channels) +
                        ", \"sample_rate\": " + std::to_string(static_cast<int>(info.sampleRate)) +
                        ", \"samples\": " + std::to_string(info.samples) + ", \"not_served\": " +
                        (audioReason.empty() ? std::string("null") : "\"" + jsonEscape(audioReason) + "\"") + "}";
            // The video mode is read by the input's name, after the rest: the properties are of one
            // recording only when the name still leads to the file the run began with.
            if (const std::string changed = inputChanged(); !changed.empty()) {
                std::fprintf(hostio::messages(), "panorama-import: %s: %s; no output is written\n", o.input.c_str(),
                             changed.c_str());
                status = kExitImport;
            } else if (modeReadError != 0) {
                std::fprintf(hostio::messages(), "panorama-import: cannot read %s: %s\n", o.input.c_str(),
                             platform::errorWords(modeReadError).c_str());
                status = kExitImport;
            } else if (json) {
                std::fprintf(json, "{%s, \"audio\": %s, \"cut_short\": %s}\n", video.c_str(), audio.c_str(),
                             cutShortJson(info, probe).c_str());
            }
            if (status == kExitOk && (!json || std::fflush(json) != 0 || std::ferror(json))) {
                std::fprintf(hostio::messages(),
                             "panorama-import: cannot write the clip's properties to standard output: %s\n",
                             json ? std::strerror(errno) : "it is closed");
                status = kExitImport;
            }
        }
        if (!o.audioOut.empty()) {
            std::string error;
            if (!info.hasAudio) {
                std::fprintf(hostio::messages(), "panorama-import: %s: the clip has no audio\n", o.input.c_str());
                status = kExitImport;
            } else if (!audioReason.empty()) {
                std::fprintf(hostio::messages(),
                             "panorama-import: %s: the audio cannot be imported: %s; no WAV file is written\n",
                             o.input.c_str(), audioReason.c_str());
                status = kExitImport;
            } else if (!exportAudio(host, file, info, o.input, o.audioOut, o.audioWrite, audioOut, error)) {
                std::fprintf(hostio::messages(), "panorama-import: %s\n", aboutInput(o.input, error).c_str());
                status = kExitImport;
            }
        }
        if (status == kExitOk && (!o.videoOut.empty() || !o.pngDir.empty())) {
            std::string error;
            if (!exportFrames(host, file, served, o, probe, audioOut, videoOut, pngs, error)) {
                std::fprintf(hostio::messages(), "panorama-import: %s\n", aboutInput(o.input, error).c_str());
                status = kExitImport;
            }
        }
        // What was read of a recording that changed meanwhile is not the recording; nor is it the
        // recording of that name when another file was put in its place after the last read.
        if (status == kExitOk && (!o.audioOut.empty() || exporting)) {
            if (const std::string changed = inputChanged(); !changed.empty()) {
                std::fprintf(hostio::messages(), "panorama-import: %s: %s; no output is written\n", o.input.c_str(),
                             changed.c_str());
                status = kExitImport;
            }
        }
        // Every output is complete: they replace their targets together.
        if (status == kExitOk) {
            hostio::OutputGroup outputs;
            if (!o.audioOut.empty()) outputs.add(audioOut);
            if (!o.videoOut.empty()) outputs.add(videoOut);
            if (!o.pngDir.empty()) outputs.add(pngs);
            std::string error;
            if (!outputs.commit(&error)) {
                error =
                    hostio::nameTarget(hostio::nameTarget(error, o.audioWrite, o.audioOut), o.videoWrite, o.videoOut);
                std::fprintf(hostio::messages(), "panorama-import: %s: %s\n", o.input.c_str(), error.c_str());
                status = kExitImport;
            }
        }
    }
    host.quiet(file);
    host.close(file);
    removeDialogScript();
    return status;
}

// Whatever is thrown ends the run with one line and the outputs discarded (their destructors run on
// the way out), never with an abort.
int runProgram(int argc, char** argv) {
    try {
        Options o;
        if (!parse(argc, argv, o)) return kExitUsage;
        FILE* json = hostio::divertStandardStreams(o.verbose, {o.audioOut, o.videoOut});
        for (auto [option, path, write] :
             {std::tuple<const char*, const std::string*, std::string*>{"--audio", &o.audioOut, &o.audioWrite},
              {"-o", &o.videoOut, &o.videoWrite}}) {
            if (path->empty()) continue;
            std::string why;
            *write = hostio::outputPath(*path, true, &why);
            if (write->empty() || (o.info && *write != *path)) {
                std::fprintf(hostio::messages(), "panorama-import: %s %s: %s (see --help)\n", option, path->c_str(),
                             write->empty() ? (why + ": choose another output").c_str()
                                            : "--info writes to standard output too: give each output a path of its "
                                              "own");
                return kExitUsage;
            }
        }
        hostio::warnAboutEnvironment("panorama-import");
        return importRecording(o, json);
    } catch (const std::exception& e) {
        std::fprintf(hostio::messages(), "panorama-import: %s\n", hostio::exceptionWords(e).c_str());
        return kExitImport;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Frame-sized heap blocks (the encoder's pictures, the probing decoders') are freed and
    // asked for again all through an import: kept in the heap, a freed one is taken again with its
    // pages in place instead of faulted in and zeroed by the kernel anew, which on a virtual
    // machine costs more than filling them.
    platform::keepHeapBlocks();
    hostio::ignoreWriteSignals();
    return hostio::runMain(
        "panorama-import", [&] { return runProgram(argc, argv); }, kExitImport);
}
