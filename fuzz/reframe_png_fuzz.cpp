// Fuzz target: the reframe program's picture input, as `reframe PICTURE.png` reads it: open the
// file through FFmpeg, decode its first picture and convert it into an RGBA float frame as the
// effect is given it. Seeds: small PNGs of every colour type from make-fuzz-seeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    std::vector<float> px;
    ReadFirstPicture(
        *in,
        [&](DecodedPicture& picture) {
            FUZZ_CHECK(picture.width() > 0 && picture.height() > 0);
            px.assign(static_cast<size_t>(picture.width()) * picture.height() * 4, -1.f);
            const FramePixels frame{picture.width(), picture.height(), reinterpret_cast<uint8_t*>(px.data()),
                                    static_cast<size_t>(picture.width()) * 16, false};
            FUZZ_CHECK(picture.WriteTo(frame));
            for (float v : px) FUZZ_CHECK(v >= 0.f && v <= 1.f);
            return true;
        },
        &error);
    return 0;
}
