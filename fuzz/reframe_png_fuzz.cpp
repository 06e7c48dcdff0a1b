// Fuzz target: the reframe program's picture input, as `reframe --in PICTURE.png` reads it: open
// the file through FFmpeg, decode its first picture and convert it to the RGBA float frame the
// effect is given. Seeds: small PNGs of every colour type from make-fuzz-seeds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MediaIO.h"
#include "fuzz_support.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        av_log_set_level(AV_LOG_QUIET);
        return fuzz::scratchPath("picture.png");
    }();
    if (!fuzz::writeFile(path, data, size)) return 0;
    std::string error;
    std::unique_ptr<MediaInput> in = MediaInput::Open(path, &error);
    if (!in) return 0;
    RgbaFrame frame;
    if (ReadFirstFrame(*in, &frame, &error)) {
        FUZZ_CHECK(frame.width > 0 && frame.height > 0);
        FUZZ_CHECK(frame.px.size() == static_cast<size_t>(frame.width) * frame.height * 4);
    }
    return 0;
}
