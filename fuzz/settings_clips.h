// The importer session of the two settings-blob targets: the importer's entry point behind the
// host stand-in, initialised once, and tiny make-clip recordings whose information it has read
// (so the importer knows their video modes), as an editor has them after importing the clips.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClipWriter.h"
#include "ImporterHost.h"
#include "fuzz_support.h"
#include "importer/SDK_File_Import.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fuzz {

// The video modes of the clips a blob may belong to: a 360-degree recording, a flat-view one
// and a mode-4 one.
inline const std::vector<uint8_t> kClipModes[] = {{0, 0, 0, 0x15}, {0, 0, 0, 0x19}, {0, 0, 0, 0x18}};

struct ClipSession {
    ImporterHost host;
    std::vector<std::u16string> clips;
};

// A session with a clip of each given mode, written to this process's scratch files once.
inline ClipSession* makeClipSession(const std::vector<std::vector<uint8_t>>& modes) {
    av_log_set_level(AV_LOG_QUIET);
    auto* made = new ClipSession;
    made->host.useEntry(&xImportEntry);
    imImportInfoRec info{};
    made->host.init(&info);
    for (const auto& dbpm : modes) {
        makeclip::ClipOptions o;
        o.lensWidth = 64;
        o.frameCount = 2;
        o.audio = false;
        o.threads = 1;
        o.dbpm = dbpm;
        const std::string path = scratchPath("clip" + std::to_string(made->clips.size()) + ".mp4");
        if (!makeclip::writeClip(path, o)) std::abort();
        ImporterHost::File f;
        f.path = std::u16string(path.begin(), path.end());
        made->host.getInfo(f);
        made->clips.push_back(f.path);
    }
    return made;
}

}  // namespace fuzz
