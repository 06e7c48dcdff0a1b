// make-remap: the importer bundle's calibration resources for the synthetic dual-fisheye lenses.
//
// Usage: make-remap FOLDER [GRID_WIDTH [GRID_HEIGHT [FISHEYE_SIZE]]] (--help explains them)
// Writes into the folder five files that are one whole (hosts/common/OutputFile.h): each is
// written into a temporary beside it, and only once all five are complete do they replace what
// the folder held, together; a run that fails or is interrupted leaves the folder as it was:
//   remap_0.bin, remap_1.bin  csv_data records of the cylinder grid (3840 x 1920 by default), row
//                             by row; remap_0.bin serves the passes' first input texture, which the
//                             renderer fills with the second video stream (the lens looking along
//                             world -z), remap_1.bin the first stream's lens (+z);
//   the three mask images the clip worker can name (lens image circles, 1920 x 1920 grey PNG).
// Each record: the cylinder point of the record (render/PanoCylinder.h) -> world direction ->
// the lens model's pixel (tools/lens/DualFisheyeModel.h), stored so that the readers'
// u = x / (W - 1) / 100 is that pixel's exact texture coordinate. The flat-view remap road reads
// the same records through its mirrored, doubled-v rule (1 - u, 1 - 2 v): that addresses the
// half-fisheye frames of its recordings (the upper half of each lens image turned by 180 degrees),
// so one layout serves both roads; records whose pixel lies in a lens image's lower half fall
// outside those frames. Directions a lens does not see
// continue its equidistant projection, clamped to the image, so that neighbouring mesh vertices
// stay continuous.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CommandLine.h"
#include "DualFisheyeModel.h"
#include "OutputFile.h"
#include "ProgramStreams.h"
#include "imageio/PngFile.h"
#include "render/PanoCylinder.h"
#include "thread/ThreadStart.h"

namespace {

struct Record {
    uint32_t x, y;
};
static_assert(sizeof(Record) == 8);

// The equidistant projection of a camera-space direction, also beyond the image circle.
void projectUnclamped(int lens, const lens::Vec3& camDir, int w, double& px, double& py) {
    double ix, iy, iz;
    lens::cameraToLens(lens, camDir, ix, iy, iz);
    const double len = std::sqrt(ix * ix + iy * iy + iz * iz);
    const double theta = std::acos(std::clamp(iz / len, -1.0, 1.0));
    const double rho = std::sqrt(ix * ix + iy * iy);
    const double r = theta / lens::kThetaMaxRad * (w * 0.5);
    px = w * 0.5 + (rho > 0 ? r * ix / rho : 0.0);
    py = w * 0.5 + (rho > 0 ? r * iy / rho : 0.0);
}

uint32_t encode(double position, int w) {
    const double v = std::round(100.0 * position * (w - 1) / w);
    return static_cast<uint32_t>(std::clamp(v, 0.0, 100.0 * (w - 1)));
}

// Fills the records of one lens and writes them into the output's temporary.
bool writeRemap(const hostio::OutputFile& output, int lens, int gridW, int gridH, int fisheye,
                std::vector<Record>& records, std::string& error) {
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // Rows interleaved by part; a part whose thread is refused runs on this thread.
    platform::runParts(threads, [&](unsigned t) {
        for (int row = static_cast<int>(t); row < gridH; row += static_cast<int>(threads)) {
            const double tc = static_cast<double>(row + 1) / gridH;
            for (int col = 0; col < gridW; ++col) {
                const double sc = static_cast<double>(col) / gridW;
                const pano_cylinder::Dir c = pano_cylinder::directionOfCylinder(sc, tc);
                const pano_cylinder::Dir d = pano_cylinder::cylinderToWorld(c);
                double px, py;
                projectUnclamped(lens, {d.x, d.y, d.z}, fisheye, px, py);
                records[static_cast<size_t>(row) * gridW + col] = {encode(px, fisheye), encode(py, fisheye)};
            }
        }
    });
    // The error is that of the call that failed: a full disk shows only when the buffered bytes
    // reach it, often at the close, and errno may hold anything before then.
    FILE* f = std::fopen(output.path().c_str(), "wb");
    int writeErrno = f ? 0 : errno;
    if (f && std::fwrite(records.data(), sizeof(Record), records.size(), f) != records.size()) writeErrno = errno;
    if (f && std::fclose(f) != 0 && writeErrno == 0) writeErrno = errno;
    if (writeErrno != 0) {
        error = "cannot write " + output.target() + ": " + platform::errorWords(writeErrno);
        return false;
    }
    return true;
}

// White inside the image circle grown by `marginPx` pixels of a 3840-pixel lens image, written
// into the output's temporary.
bool writeMask(const hostio::OutputFile& output, int size, double marginPx, std::string& error) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * size);
    const double radius = size * 0.5 * (1.0 + marginPx / 1920.0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - size * 0.5, dy = y + 0.5 - size * 0.5;
            pixels[static_cast<size_t>(y) * size + x] = dx * dx + dy * dy <= radius * radius ? 255 : 0;
        }
    if (imageio::writePngFile(output.path(), pixels.data(), size, size, size, imageio::PngPixelFormat::Gray8, &error))
        return true;
    error = hostio::nameTarget(error, output.path(), output.target());
    return false;
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: make-remap FOLDER [GRID_WIDTH [GRID_HEIGHT [FISHEYE_SIZE]]]\n"
                 "\n"
                 "Writes the importer bundle's calibration resources for the synthetic dual-fisheye lenses\n"
                 "into FOLDER, which must exist (the build writes them into the bundle's Resource folder):\n"
                 "  remap_0.bin, remap_1.bin  the lens pixel of every point of the cylinder grid, 8 bytes a\n"
                 "                            point (GRID_WIDTH x GRID_HEIGHT x 8 bytes each)\n"
                 "  mask_00.png and two more  the lens image circles, 1920 x 1920 grey\n"
                 "  GRID_WIDTH    points per grid row, 1 to 65536 (default 3840)\n"
                 "  GRID_HEIGHT   grid rows, 1 to 65536 (default 1920)\n"
                 "  FISHEYE_SIZE  the lens image's width and height in pixels, 2 to 65536 (default 3840)\n"
                 "  -h, --help    this help\n"
                 "The files are written into temporary files beside them and replace the old ones together\n"
                 "once all five are complete: a run that fails or is interrupted leaves FOLDER as it was.\n"
                 "Exit status: 0 done; 1 a file cannot be written (one line); 2 a usage error (one line).\n");
}

[[noreturn]] void usageError(const std::string& msg) {
    std::fprintf(stderr, "make-remap: %s (see --help)\n", msg.c_str());
    std::exit(2);
}

// A whole number in [lo, hi]: every character a digit ("100x" is refused).
int parseSize(const char* what, const std::string& v, long lo, long hi) {
    int n = 0;
    if (!hostio::parseWholeNumber(v, lo, hi, &n))
        usageError(std::string(what) + " takes a whole number from " + std::to_string(lo) + " to " +
                   std::to_string(hi) + ", not " + hostio::shown(v));
    return n;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return hostio::printHelp("make-remap", usage);
    }
    // The program takes no options but --help: a word that starts with '-' and is no number is
    // refused as one, wherever it stands.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && !std::isdigit(static_cast<unsigned char>(argv[i][1])))
            usageError("unknown option " + std::string(argv[i]));
    if (argc < 2) usageError("no folder");
    if (argc > 5) usageError("one folder and at most three sizes, not " + std::string(argv[5]));
    if (argv[1][0] == '-') usageError("unknown option " + std::string(argv[1]));
    const std::string dir = argv[1];
    const int gridW = argc > 2 ? parseSize("GRID_WIDTH", argv[2], 1, 65536) : 3840;
    const int gridH = argc > 3 ? parseSize("GRID_HEIGHT", argv[3], 1, 65536) : 1920;
    const int fisheye = argc > 4 ? parseSize("FISHEYE_SIZE", argv[4], 2, 65536) : 3840;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        const std::string file = hostio::notAFolder(dir);
        usageError(dir + ": " + (file.empty() ? "no such folder: make it first" : hostio::notAFolderReason(file)));
    }
    if (!S_ISDIR(st.st_mode)) usageError(dir + ": not a folder");
    // Input 0 of the passes is the second stream's lens (model lens 1), input 1 the first's.
    struct Mask {
        const char* name;
        double marginPx;
    };
    const Mask masks[] = {{"mask_00.png", 0.0},
                          {"mask+10px_CAM_20240105010324_0019_D.QZV.mp4.00.png", 10.0},
                          {"mask-15-CAM_20250412142457_0016_D.QZV.mp4.00.png", -15.0}};
    std::vector<std::string> paths = {dir + "/remap_0.bin", dir + "/remap_1.bin"};
    for (const Mask& m : masks) paths.push_back(dir + "/" + m.name);
    // The files are committed together: two of them at one path (a link from one name to another)
    // would leave one of them, or neither.
    for (size_t i = 0; i < paths.size(); ++i)
        for (size_t k = i + 1; k < paths.size(); ++k)
            if (!hostio::sharedOutputPath({{"", paths[i]}, {"", paths[k]}}).empty())
                usageError(paths[i] + " and " + paths[k] + " are one file: each output needs a file of its own");
    // One grid's records are held in memory while a file is written: refuse what the machine
    // cannot hold instead of failing halfway.
    const uint64_t bytes = static_cast<uint64_t>(gridW) * static_cast<uint64_t>(gridH) * sizeof(Record);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    const uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * pageSize : 0;
    auto tooLarge = [&] {
        std::fprintf(stderr,
                     "make-remap: a grid of %d x %d needs %.1f GB of memory for its records (and as much disk "
                     "for each of the two files); this machine has %.1f GB (see --help)\n",
                     gridW, gridH, bytes / 1e9, memory / 1e9);
        return 2;
    };
    if (memory > 0 && bytes > memory / 2) return tooLarge();
    std::vector<Record> records;
    try {
        records.resize(static_cast<size_t>(bytes / sizeof(Record)));
    } catch (const std::bad_alloc&) {
        // The machine has the memory (above): a limit of this process refused it, and it is said.
        std::fprintf(stderr, "make-remap: a grid of %d x %d needs %.1f GB of memory for its records: %s\n", gridW,
                     gridH, bytes / 1e9, platform::shortageWords(ENOMEM).c_str());
        return 1;
    }
    hostio::installSignalCleanup();
    hostio::OutputFile outputs[5];
    hostio::OutputGroup group;
    std::string error;
    bool ok = true;
    for (size_t i = 0; ok && i < paths.size(); ++i) {
        ok = outputs[i].begin(paths[i], &error);
        group.add(outputs[i]);
    }
    ok = ok && writeRemap(outputs[0], 1, gridW, gridH, fisheye, records, error) &&
         writeRemap(outputs[1], 0, gridW, gridH, fisheye, records, error);
    for (size_t i = 0; ok && i < 3; ++i) ok = writeMask(outputs[2 + i], 1920, masks[i].marginPx, error);
    if (!ok || !group.commit(&error)) {
        std::fprintf(stderr, "make-remap: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Whatever is thrown ends the run with one line and the outputs discarded (their destructors run
// on the way out), never with an abort.
int main(int argc, char** argv) {
    return hostio::runMain(
        "make-remap", [&] { return runProgram(argc, argv); }, 1);
}
