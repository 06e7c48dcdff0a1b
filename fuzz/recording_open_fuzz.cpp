// Fuzz target: opening a recording through the importer's entry point, as an editor does when a
// file is imported (what `panorama-import --info` and `--audio` do). The input is a whole file
// (seeds: make-clip recordings with every atom form, B-frames, one or two streams, audio).
//
// Steps per input: write it to the scratch file; ask for the file's information (the decoders
// open the streams, the user-data atoms and the presentation-order table are read), open it, ask
// again, ask for a block of audio when the clip has some, quiet and close. What the host is told
// must be consistent: sizes and counts never negative.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ImporterHost.h"
#include "fuzz_support.h"
#include "importer/SDK_File_Import.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

ImporterHost* host() {
    static ImporterHost* h = [] {
        av_log_set_level(AV_LOG_QUIET);
        auto* made = new ImporterHost;
        made->useEntry(&xImportEntry);
        imImportInfoRec info{};
        made->init(&info);
        return made;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::scratchPath("recording.mp4");
    if (!fuzz::writeFile(path, data, size)) return 0;
    ImporterHost& h = *host();

    ImporterHost::File file;
    file.path = std::u16string(path.begin(), path.end());
    ClipInfo info;
    h.getInfo(file, &info);
    if (h.open(file) == 0) {
        h.getInfo(file, &info);
        FUZZ_CHECK(info.width >= 0 && info.height >= 0 && info.frames >= 0 && info.samples >= 0);
        if (info.hasAudio && info.channels == 2) {
            std::vector<float> left(512), right(512);
            float* buffers[2] = {left.data(), right.data()};
            h.importAudio(file, 0, 512, buffers);
        }
        h.quiet(file);
    }
    h.close(file);
    FUZZ_CHECK(h.liveHandles() == 0);
    return 0;
}
