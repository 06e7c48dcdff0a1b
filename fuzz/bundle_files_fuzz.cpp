// Fuzz target: the importer bundle's calibration resources, as the renderer loads them: the remap
// files (remap_0.bin, remap_1.bin) and the mask image of the clip.
//
// Input: one byte choosing the file kind. Remap (even): a byte each for the grid's width and
// height (1 to 64), a byte placing the split between the two files, then the files' bytes (seeds:
// make-remap output for a small grid). Mask (odd): a byte choosing the lens width the mask is
// scaled to, then a PNG file (seeds: make-remap's masks and small PNGs from make-fuzz-seeds).
//
// Steps: write the files into a scratch resource folder, then read the remap pair into zeroed
// buffers of the grid's size (ASan guards their ends; records a file does not supply stay zero),
// or load the mask through the pipeline, which scales it to the lens width.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metal/Metal.h"
#include "render/PanoContext.h"
#include "render/PanoPipeline.h"
#include "render/PanoUtil.h"

namespace {

struct MaskPipeline : PanoPipeline {
    void renderToTexture(const MTL::TexturePtr&, const MTL::TexturePtr&, const MTL::TexturePtr&,
                         const PanoMatrixBlock&) override {}
    const char* className() const override { return "MaskPipeline"; }
};

const std::string& resourceDir() {
    static const std::string dir = [] {
        const std::string d = fuzz::scratchPath("resources");
        ::mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

void remap(fuzz::Reader& in) {
    const int w = 1 + in.u8() % 64, h = 1 + in.u8() % 64;
    const size_t split = in.restSize() > 1 ? (in.u8() * (in.restSize() - 1)) / 255 : 0;
    const uint8_t* bytes = in.rest();
    const size_t n = in.restSize();
    if (!fuzz::writeFile(resourceDir() + "/remap_0.bin", bytes, split) ||
        !fuzz::writeFile(resourceDir() + "/remap_1.bin", bytes + split, n - split))
        return;
    PanoContext ctx;
    ctx.mesh_width = w;
    ctx.mesh_height = h;
    ctx.resource_path = resourceDir();
    std::vector<csv_data> buf0(size_t(w) * h, csv_data{0, 0}), buf1(size_t(w) * h, csv_data{0, 0});
    const bool complete = PanoUtil::setBinCSVBuf00(buf0.data(), buf1.data(), "", &ctx);
    if (complete && split / sizeof(csv_data) < buf0.size())
        for (size_t i = split / sizeof(csv_data); i < buf0.size(); ++i) FUZZ_CHECK(buf0[i].x == 0 && buf0[i].y == 0);
}

void mask(fuzz::Reader& in) {
    static const MTL::DevicePtr device = MTLCreateSystemDefaultDevice();
    static const MTL::CommandQueuePtr queue = device->newCommandQueue();
    const int lensWidth = 8 * (1 + in.u8() % 8);
    if (!fuzz::writeFile(resourceDir() + "/mask.png", in.rest(), in.restSize())) return;
    PanoContext ctx;
    ctx.mtl_device = device;
    ctx.mtl_cmd_queue = queue;
    ctx.resource_path = resourceDir();
    ctx.mask_name = "mask.png";
    ctx.input_width = lensWidth;
    ctx.input_height = lensWidth;
    MaskPipeline pipe;
    pipe.panoContext = &ctx;
    if (pipe.updateMask() == 0 && pipe.maskTexture)
        FUZZ_CHECK(pipe.maskTexture->width() == static_cast<uint64_t>(lensWidth));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    if (in.u8() & 1)
        mask(in);
    else
        remap(in);
    return 0;
}
