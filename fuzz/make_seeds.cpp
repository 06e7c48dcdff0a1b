// make-fuzz-seeds: writes the seed corpus of every fuzz target, with the project's own writers.
//
//   make-fuzz-seeds OUT_DIR [REMAP_DIR]
//
// One folder per target under OUT_DIR:
//   box_walk, recording_open  tiny make-clip recordings: two streams with audio and B-frames
//                             (sample tables with composition offsets), one stream with the
//                             user-data atoms in item-list form;
//   camera_file               tiny recordings of both camera models with their metadata in a
//                             track and in a nested 'camd' / 'META' container;
//   meta_samples              both models' samples (the schemas' sample builders) in the
//                             target's {model, values, length-prefixed samples} form;
//   settings_blob             settings blobs as the importer initialises them, for each clip kind;
//   settings_frame            such a blob alone, and a short one;
//   reframe_png               small PNG pictures of each colour type;
//   bundle_files              masks (small PNGs) and, when REMAP_DIR holds make-remap's output
//                             for a small grid, that grid's remap files;
//   effect_events             overlay gestures and preset changes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ClipWriter.h"
#include "imageio/PngFile.h"
#include "importer/LocalPrefsSetting.h"
#include "test_samples.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;
namespace ps = pano_samples;
using Bytes = std::vector<uint8_t>;

namespace {

bool writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(out);
}

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void be32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

makeclip::ClipOptions tiny() {
    makeclip::ClipOptions o;
    o.lensWidth = 64;
    o.frameCount = 3;
    o.bFrames = 0;
    o.threads = 1;
    o.frameCode = false;
    o.audio = false;
    return o;
}

std::vector<std::string> samplesOf(bool zyq410, int n) {
    std::vector<std::string> out;
    const ps::ClipSampleInfo clip = ps::typicalClip(zyq410);
    for (int i = 0; i < n; ++i) {
        const ps::FrameSampleInfo f = ps::typicalFrame(uint64_t(i));
        out.push_back(zyq410 ? ps::buildZyq410Sample(f, i == 0 ? &clip : nullptr)
                             : ps::buildVmx270Sample(f, i == 0 ? &clip : nullptr));
    }
    return out;
}

makeclip::MetadataTrack trackOf(const std::vector<std::string>& samples, const char* entry) {
    makeclip::MetadataTrack t;
    t.sampleEntry = entry;
    t.timescale = 30000;
    for (const std::string& s : samples) t.samples.push_back({Bytes(s.begin(), s.end()), 1001});
    return t;
}

bool clip(const fs::path& path, const makeclip::ClipOptions& o) {
    std::string error;
    if (makeclip::writeClip(path.string(), o, &error)) return true;
    std::fprintf(stderr, "make-fuzz-seeds: %s: %s\n", path.c_str(), error.c_str());
    return false;
}

bool recordings(const fs::path& dir) {
    makeclip::ClipOptions withAudio = tiny();
    withAudio.audio = true;
    withAudio.bFrames = 2;
    makeclip::ClipOptions items = tiny();
    items.layout = makeclip::VideoLayout::OneStream;
    items.atomForm = makeclip::AtomForm::ItemList;
    items.dbpm = Bytes{0, 0, 0, 0x19};
    return clip(dir / "two-streams-audio.mp4", withAudio) && clip(dir / "one-stream-items.mp4", items);
}

bool cameraFiles(const fs::path& dir) {
    bool ok = true;
    for (bool zyq : {true, false}) {
        makeclip::ClipOptions o = tiny();
        o.productTag = zyq ? "ZORV 360" : "DEV EDIVODAZIDO";
        const char* entry = zyq ? "zvqa" : "kpwe";
        o.metadataTracks = {trackOf(samplesOf(zyq, 3), entry)};
        ok = ok && clip(dir / (std::string(entry) + "-track.mp4"), o);
        makeclip::ClipOptions nested = tiny();
        nested.productTag = o.productTag;
        nested.nested = makeclip::NestedContainer{zyq ? "camd" : "META", {trackOf(samplesOf(zyq, 3), entry)}, {}};
        ok = ok && clip(dir / (std::string(entry) + "-nested.mp4"), nested);
    }
    return ok;
}

bool metaSamples(const fs::path& dir) {
    bool ok = true;
    for (bool zyq : {true, false}) {
        Bytes seed{static_cast<uint8_t>(zyq ? 0 : 1), 0x56};
        for (const std::string& s : samplesOf(zyq, 3)) {
            be32(seed, static_cast<uint32_t>(s.size()));
            seed.insert(seed.end(), s.begin(), s.end());
        }
        ok = ok && writeBytes(dir / (zyq ? "zyq410" : "vmx270"), seed);
    }
    return ok;
}

bool settingsBlobs(const fs::path& dialogDir, const fs::path& frameDir) {
    LocalPrefsSetting prefs{};
    initPrefsSetting(&prefs);
    const char16_t path[] = u"/tmp/clip.mp4";
    copyPathBounded(prefs.path, kPrefsPathUnits, reinterpret_cast<const prUTF16Char*>(path));
    const auto* p = reinterpret_cast<const uint8_t*>(&prefs);
    const Bytes blob(p, p + sizeof prefs);
    bool ok = writeBytes(frameDir / "blob", blob) && writeBytes(frameDir / "short-blob", Bytes{1, 2, 3});
    for (uint8_t kind = 0; kind < 3; ++kind) {  // the three clips' dialogs
        Bytes seed{kind, static_cast<uint8_t>(kind * 0x45)};
        seed.insert(seed.end(), blob.begin(), blob.end());
        ok = ok && writeBytes(dialogDir / ("blob-" + std::to_string(kind)), seed);
    }
    return ok && writeBytes(dialogDir / "short-blob", Bytes{0, 0x41, 1, 2, 3});
}

Bytes png(int w, int h, imageio::PngPixelFormat format, const fs::path& scratch) {
    const int bpp = imageio::pngBytesPerPixel(format);
    Bytes px(size_t(w) * h * bpp);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37);
    if (!imageio::writePngFile(scratch.string(), px.data(), w, h, size_t(w) * bpp, format)) return {};
    return readBytes(scratch);
}

bool pictures(const fs::path& pngDir, const fs::path& bundleDir) {
    const fs::path scratch = pngDir / ".scratch.png";
    const Bytes rgba = png(8, 6, imageio::PngPixelFormat::RGBA8, scratch);
    const Bytes grey = png(5, 3, imageio::PngPixelFormat::Gray8, scratch);
    fs::remove(scratch);
    if (rgba.empty() || grey.empty()) return false;
    bool ok = writeBytes(pngDir / "rgba.png", rgba) && writeBytes(pngDir / "grey.png", grey);
    // Masks: lens width byte 1 (16 pixels) over each picture.
    for (const Bytes* p : {&rgba, &grey}) {
        Bytes seed{1, 1};
        seed.insert(seed.end(), p->begin(), p->end());
        ok = ok && writeBytes(bundleDir / (p == &rgba ? "mask-rgba" : "mask-grey"), seed);
    }
    return ok;
}

bool remapFiles(const fs::path& remapDir, const fs::path& bundleDir, int gridW, int gridH) {
    const Bytes r0 = readBytes(remapDir / "remap_0.bin"), r1 = readBytes(remapDir / "remap_1.bin");
    if (r0.empty() || r1.empty()) {
        std::fprintf(stderr, "make-fuzz-seeds: no remap files in %s\n", remapDir.c_str());
        return false;
    }
    // Kind 0, grid bytes, and the split byte that puts the boundary at the end of remap_0.
    const size_t total = r0.size() + r1.size();
    Bytes seed{0, static_cast<uint8_t>(gridW - 1), static_cast<uint8_t>(gridH - 1),
               static_cast<uint8_t>((r0.size() * 255 + total - 2) / (total - 1))};
    seed.insert(seed.end(), r0.begin(), r0.end());
    seed.insert(seed.end(), r1.begin(), r1.end());
    return writeBytes(bundleDir / "remap-pair", seed);
}

bool effectEvents(const fs::path& dir) {
    struct Step {
        uint8_t op, flags;
        int32_t a, b;
    };
    auto script = [](std::initializer_list<Step> steps) {
        Bytes s{191, 107, 191, 107, 96};  // 192 x 108 layer and sequence, window scale 1
        for (int i = 0; i < 8; ++i) s.push_back(0);
        for (const Step& st : steps) {
            s.push_back(st.op);
            s.push_back(st.flags);
            be32(s, static_cast<uint32_t>(st.a));
            be32(s, static_cast<uint32_t>(st.b));
        }
        return s;
    };
    // Draw, then drag inside the grid, in a side strip, above it and from a corner.
    return writeBytes(dir / "drags", script({{3, 0, 11, 0},
                                             {0, 0, 0, 0},
                                             {1, 0, 90, 50},
                                             {2, 0, 100, 52},
                                             {2, 1, 110, 56},
                                             {1, 0, 30, 50},
                                             {2, 1, 30, 60},
                                             {1, 0, 90, 10},
                                             {2, 1, 98, 10},
                                             {1, 0, 180, 100},
                                             {2, 1, 183, 104}})) &&
           writeBytes(dir / "presets", script({{4, 0, 1, 0},
                                               {3, 0, 11, 0},
                                               {8, 0, 100 << 16, 75 << 16},
                                               {3, 0, 5, 0},
                                               {5, 2, 45 << 16, 0},
                                               {6, 0, 7, 0},
                                               {7, 0, 9, 0},
                                               {0, 2, 0, 0}}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-fuzz-seeds OUT_DIR [REMAP_DIR]\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const fs::path out = argv[1];
    for (const char* t : {"box_walk", "recording_open", "camera_file", "meta_samples", "settings_blob",
                          "settings_frame", "reframe_png", "bundle_files", "effect_events"})
        fs::create_directories(out / t);
    bool ok = recordings(out / "recording_open") && cameraFiles(out / "camera_file") &&
              metaSamples(out / "meta_samples") && settingsBlobs(out / "settings_blob", out / "settings_frame") &&
              pictures(out / "reframe_png", out / "bundle_files") && effectEvents(out / "effect_events");
    // The box walk reads every recording.
    for (const char* from : {"recording_open", "camera_file"})
        for (const auto& e : fs::directory_iterator(out / from))
            fs::copy_file(e.path(), out / "box_walk" / e.path().filename(), fs::copy_options::overwrite_existing);
    if (argc > 2) ok = ok && remapFiles(argv[2], out / "bundle_files", 16, 8);
    return ok ? 0 : 1;
}
