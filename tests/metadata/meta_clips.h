// Recordings with camera metadata, made at test time with make-clip's library.
//
// The video is the smallest make-clip writes (64 x 64 lenses, a few frames, no audio): the
// metadata reader never decodes it, it only has to be there. Metadata samples come from the
// hand-encoded sample builders of the schemas (test_samples.h), so every value the reader
// returns can be checked against the value the sample was built from.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CameraMeta.h"
#include "ClipWriter.h"
#include "metadata/product_adapter.h"
#include "scratch_dir.h"
#include "test_samples.h"

extern "C" {
#include <libavutil/log.h>
}

namespace metaclips {

namespace ps = pano_samples;

// The test program's scratch folder, removed at exit (a crash leaves it behind).
inline const std::filesystem::path& tempDir() {
    static const scratch::ScratchDir dir = [] {
        av_log_set_level(AV_LOG_QUIET);
        return scratch::ScratchDir("metadata-tests");
    }();
    return dir.path();
}

inline void registerProducts() {
    mltproto_register_vmx270("DEV EDIVODAZIDO");
    mltproto_register_zyq410("ZORV 360");
}

// n samples of one camera model: frame i from typicalFrame(i), the clip and stream parts on the
// first sample. `tweakClip` and `tweakFrame` adjust the values before encoding.
template <class ClipFn = void (*)(ps::ClipSampleInfo&), class FrameFn = void (*)(uint64_t, ps::FrameSampleInfo&)>
std::vector<std::string> samples(
    bool zyq410, int n, ClipFn tweakClip = [](ps::ClipSampleInfo&) {},
    FrameFn tweakFrame = [](uint64_t, ps::FrameSampleInfo&) {}) {
    ps::ClipSampleInfo clip = ps::typicalClip(zyq410);
    tweakClip(clip);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        ps::FrameSampleInfo f = ps::typicalFrame(uint64_t(i));
        tweakFrame(uint64_t(i), f);
        const ps::ClipSampleInfo* c = i == 0 ? &clip : nullptr;
        out.push_back(zyq410 ? ps::buildZyq410Sample(f, c) : ps::buildVmx270Sample(f, c));
    }
    return out;
}

// A track of those samples, one per frame at 30000/1001 frames per second.
inline makeclip::MetadataTrack track(const std::vector<std::string>& samples, const std::string& entry = "zvqa") {
    return camerameta::track(samples, 30000, 1001, entry);
}

inline makeclip::ClipOptions tinyOptions(const std::string& product = "ZORV 360", int frames = 3) {
    makeclip::ClipOptions o;
    o.lensWidth = 64;
    o.frameCount = frames;
    o.bFrames = 0;
    o.gopLength = 12;
    o.threads = 1;
    o.audio = false;
    o.frameCode = false;
    o.productTag = product;
    return o;
}

// Writes the recording and returns its path ("" after a reported failure).
inline std::string write(const std::string& name, const makeclip::ClipOptions& o) {
    const std::string path = (tempDir() / (name + ".mp4")).string();
    std::string error;
    if (!makeclip::writeClip(path, o, &error)) {
        ADD_FAILURE() << "make-clip failed for " << name << ": " << error;
        return "";
    }
    return path;
}

}  // namespace metaclips
