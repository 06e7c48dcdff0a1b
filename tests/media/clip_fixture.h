// Synthetic recordings made at test time: a temporary folder per test program and a cache of
// clips by name, written with make-clip's library (small lenses, few frames: fast).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "ClipWriter.h"
#include "scratch_dir.h"

extern "C" {
#include <libavutil/log.h>
}

namespace testclips {

// The test program's scratch folder, removed at exit (a crash leaves it behind).
inline const std::filesystem::path& tempDir() {
    static const scratch::ScratchDir dir = [] {
        av_log_set_level(AV_LOG_QUIET);
        return scratch::ScratchDir("media-tests");
    }();
    return dir.path();
}

// Small clip options: 256 x 256 lenses, 30000/1001, fast preset.
inline makeclip::ClipOptions smallOptions(int frames = 20, int bFrames = 2) {
    makeclip::ClipOptions o;
    o.lensWidth = 256;
    o.frameCount = frames;
    o.bFrames = bFrames;
    o.gopLength = 12;
    o.threads = 2;
    return o;
}

// Writes the clip once per name and returns its path.
inline std::string clip(const std::string& name, const makeclip::ClipOptions& options) {
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = (tempDir() / (name + ".mp4")).string();
    std::string error;
    if (!makeclip::writeClip(path, options, &error)) {
        ADD_FAILURE() << "make-clip failed for " << name << ": " << error;
        return path;
    }
    made[name] = path;
    return path;
}

}  // namespace testclips
