// Fuzz target: a frame request under a settings blob the editor hands back (from an older or
// damaged project): the importer reads the blob's stitching, flow, stabilisation and projection
// choices and renders a frame of the clip with them. The blob alone is the input (seeds: blobs
// the importer wrote, made by make-fuzz-seeds).
//
// Steps: a tiny flat-view recording is made with make-clip's library, its information read and
// the clip opened once. Per input: the first frame under the blob (a new blob, so the host's
// cache misses); a frame the importer reports made must exist. The host's cache is emptied
// afterwards, as the editor's would keep every frame of every blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "settings_clips.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ClipSession* s = fuzz::makeClipSession({fuzz::kClipModes[1]});
    static ImporterHost::File* clip = [] {
        auto* f = new ImporterHost::File;
        f->path = s->clips[0];
        s->host.getInfo(*f);
        if (s->host.open(*f) != 0) std::abort();
        return f;
    }();
    clip->prefs.assign(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    imFrameFormat format{0, 0, 0};
    PPixHand frame = nullptr;
    if (s->host.getSourceVideo(*clip, 0, &format, &frame) == 0) FUZZ_CHECK(frame != nullptr);
    s->host.expireAll();
    return 0;
}
