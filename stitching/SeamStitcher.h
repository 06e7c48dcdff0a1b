// Seamwright: the seam-stitching library's public interface.
//
// A client makes one Stitcher per stream of seam-strip pairs from a set-up record, then hands it
// the two strips of every frame (GPU textures of seam_w x seam_h in the record's pixel format:
// lens 00's overlap first, lens 01's second) and gets one blended strip back:
//   dynamicStitchSeams / novelStitchSeams  optical flow aligns the strips, a two-band blend
//                                          merges them (dynamic also renews the per-column
//                                          selfie-stick information)
//   simpleStitchSeams                      linear blend across the seam height, no flow
//   equalWeightsStitchSeams                both strips with equal weights
// The blended strip is the Stitcher's own texture, overwritten by the next stitch. The library
// encodes into command buffers of the client's queue; the flow stitches return when the GPU has
// completed, the simple ones when it has scheduled. Preconditions (device, queue, sizes, pixel
// formats, mask files) are asserted: a violation stops the process with a report naming the
// function, source, line and condition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "foundation/Foundation.h"
#include "metal/Metal.h"

#define SEAMWRIGHT_EXPORT __attribute__((visibility("default")))

namespace stitching_modules {
class StitcherSharedContext;
class PISFlow;
class FlowBlender;
class Compensator;
class EdgeCompensator;
}  // namespace stitching_modules
namespace stitching_utils {
struct SeamImage;
}

// Set-up record, passed by pointer and read only during initWithStitcherInfo (48 bytes, natural
// alignment; object references are borrowed, not owned).
struct SEAMWRIGHT_EXPORT _StitcherSetupInfo {
    MTL::Device* mtl_device;           // must be present
    MTL::CommandQueue* mtl_cmd_queue;  // must be present; the library encodes into its buffers
    uint64_t mtl_pixel_format;         // format of the strips and of the blended strip (80: BGRA8Unorm)
    const NSString* Mask00Path;        // raw ".bin" mask of lens 00, or null
    const NSString* Mask01Path;        // raw ".bin" mask of lens 01, or null
    int32_t seam_h;                    // seam height in texels
    int32_t seam_w;                    // seam width in texels
};
static_assert(sizeof(_StitcherSetupInfo) == 48, "the set-up record crosses deliverables");
static_assert(offsetof(_StitcherSetupInfo, mtl_pixel_format) == 16 && offsetof(_StitcherSetupInfo, Mask00Path) == 24 &&
                  offsetof(_StitcherSetupInfo, seam_h) == 40 && offsetof(_StitcherSetupInfo, seam_w) == 44,
              "field offsets of the set-up record");

// Compensation factors by name: a GPU buffer, or an integer ("ext_alpha_h", "edge_ext_alpha_h").
using CpstFactorValue = std::variant<MTL::BufferPtr, int>;
using CpstFactorsDictionary = std::map<std::string, CpstFactorValue>;

// A timing record (start of a monotonic clock in ms, total ms, count); nothing updates it.
struct SeamwrightTimer {
    double _start_time = 0.0;
    double _total_time = 0.0;
    int _count = 0;
};

class SEAMWRIGHT_EXPORT Stitcher {
public:
    // The stitcher for the record's device, queue, format and seam size (null record: asserted).
    static std::shared_ptr<Stitcher> initWithStitcherInfo(const _StitcherSetupInfo* setup_info);
    ~Stitcher();
    Stitcher(const Stitcher&) = delete;
    Stitcher& operator=(const Stitcher&) = delete;

    MTL::TexturePtr dynamicStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                       bool isCompensate = false);
    MTL::TexturePtr novelStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                     bool isCompensate = false);
    MTL::TexturePtr FlowStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, bool isDynamic,
                                    bool isCompensate);
    MTL::TexturePtr simpleStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1,
                                      bool isCompensate = false);
    MTL::TexturePtr equalWeightsStitchSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1);

    // The factors of the last compensated stitch (references to the modules' buffers) and the
    // extension heights.
    CpstFactorsDictionary getCpstFactorsResult() const;
    CpstFactorsDictionary compensateWarpedSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1);
    void compensateWithEdge(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1);
    // The two steps of compensateWarpedSeams: the colour and edge measurement of the strips, and
    // the pass that draws the strips src0 / src1 compensated into dst0 / dst1 (other textures).
    void measureCompensation(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1);
    void drawCompensation(const MTL::TexturePtr& src0, const MTL::TexturePtr& src1, const MTL::TexturePtr& dst0,
                          const MTL::TexturePtr& dst1);
    void updateStickInfoFromSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1);
    void initStickInfo();
    // A texture (4 bytes per texel) with the raw file's texels, or null when it cannot be read.
    MTL::TexturePtr createTextureFromFile(const NSString& path, const MTL::DevicePtr& device, uint32_t width,
                                          uint32_t height);

    std::shared_ptr<stitching_utils::SeamImage> getDebugNovelStitch(const MTL::TexturePtr& seam0,
                                                                    const MTL::TexturePtr& sourceImg1);
    std::shared_ptr<stitching_utils::SeamImage> getDebugDynamicStitch(const MTL::TexturePtr& seam0,
                                                                      const MTL::TexturePtr& sourceImg1);
    std::shared_ptr<stitching_utils::SeamImage> getDebugSimpleStitch(const MTL::TexturePtr& seam0,
                                                                     const MTL::TexturePtr& sourceImg1);

    // For diagnostics and tests.
    const std::shared_ptr<stitching_modules::StitcherSharedContext>& context() const { return _context; }
    const std::shared_ptr<stitching_modules::PISFlow>& pisFlow() const { return _pis_flow; }
    const MTL::TexturePtr& maskLeft() const { return _mask_l; }
    const MTL::TexturePtr& maskRight() const { return _mask_r; }
    const MTL::BufferPtr& stickInfoLeft() const { return _selfi_stick_mask_info_l; }
    const MTL::BufferPtr& stickInfoRight() const { return _selfi_stick_mask_info_r; }
    const MTL::TexturePtr& warpedLeft() const { return _warped_bgra_l; }
    const MTL::TexturePtr& warpedRight() const { return _warped_bgra_r; }

private:
    Stitcher() = default;
    void CheckSimpleSeams(const MTL::TexturePtr& seam0, const MTL::TexturePtr& seam1, int line_size, int line_format);
    void ClearMask(const MTL::TexturePtr& mask);

    std::shared_ptr<stitching_modules::StitcherSharedContext> _context;
    std::shared_ptr<stitching_modules::PISFlow> _pis_flow;
    std::shared_ptr<stitching_modules::FlowBlender> _flow_blender;
    std::shared_ptr<stitching_modules::Compensator> _compensator;
    std::shared_ptr<stitching_modules::EdgeCompensator> _edge_compensator;
    MTL::TexturePtr _img_blended;
    MTL::TexturePtr _mask_l, _mask_r;
    MTL::TexturePtr _warped_bgra_l, _warped_bgra_r;
    MTL::TexturePtr _tmp_bgra_l, _tmp_bgra_r;
    MTL::TexturePtr _gauss_warped_bgra_l, _gauss_warped_bgra_r;
    MTL::BufferPtr _selfi_stick_mask_info_l, _selfi_stick_mask_info_r;
    MTL::ComputePipelineStatePtr _init_stick_state;
    MTL::ComputePipelineStatePtr _update_stick_state;
    MTL::RenderPipelineStatePtr _cpst_with_edge_state;
    std::map<std::string, MTL::BufferPtr> _cpst_factors_res;
    std::map<std::string, MTL::BufferPtr> _edge_factors_res;
    SeamwrightTimer timer;
};

extern "C" SEAMWRIGHT_EXPORT const double SeamwrightVersionNumber;
extern "C" SEAMWRIGHT_EXPORT const unsigned char SeamwrightVersionString[];
