// The render context of one clip, the render side's small value types and its timing record.
//
// PanoContext is the one record through which every render object of a clip (renderer, pipelines,
// passes, mesh generators, stitching wrapper) learns its sizes, GPU objects, resource locations,
// pipeline type and stabilization inputs. The clip worker creates and owns it; render objects keep
// a plain pointer to it. Copying a context shares its GPU objects and wrapper (shared_ptr) and
// duplicates its strings and records; a copy never owns the remap tables or the metadata store.
//
// The _MK types are plain float records with the GPU's layout (4x4 matrices column-major, element
// (row r, column c) at 4c + r), so a matrix goes to the GPU as its 64 bytes unchanged.
// Timer accumulates spans of the monotonic clock for the timing lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "metadata/EisRecords.h"

// The GPU objects are only held here; these declarations match the GPU stand-in's
// (metal/Metal.h), so both headers may be included together.
namespace MTL {
class Device;
class CommandQueue;
using DevicePtr = std::shared_ptr<Device>;
using CommandQueuePtr = std::shared_ptr<CommandQueue>;
}  // namespace MTL

class EisWrapper;
class MetaCollector;
struct csv_data;

// ---- codes -------------------------------------------------------------------------------------
// One name per code, used by the worker, the renderer and the tests alike. The video mode and the
// lens type are the stabilization library's VideoMode and LensType (EisApi.h, namespace
// DARAREZEVARURADEVOV).

// Pipeline types, the values of the context's in_out_type.
enum PanoPipelineType : int32_t {
    PanoPipelineTypeCylinderCSV = 3,    // remap tables -> equirectangular output
    PanoPipelineTypeCylinderEis = 4,    // stabilization meshes -> equirectangular output
    PanoPipelineTypeUniformSphere = 5,  // no pipeline: only the "sphere.uniform" pass reads it (F = 1)
    PanoPipelineTypePlaneCSV = 7,       // remap tables -> flat view
    PanoPipelineTypePlaneEis = 8,       // stabilization meshes -> flat view
    PanoPipelineTypePlaneSimple = 9,    // ideal fisheye hemisphere, no stitch
};

// Seam stitch methods, the values of the context's stitcher_type and of useStitcher.
enum PanoStitcherType : int32_t {
    PanoStitcherTypeNone = -1,        // no stitch: the seam band is not blended
    PanoStitcherTypeOpticalFlow = 0,  // dynamic optical-flow stitch
    PanoStitcherTypeSimple = 1,       // simple blend
    PanoStitcherTypeEqual = 2,        // equal-weight blend
};

// ---- value types ---------------------------------------------------------------------------------

struct _MKVector3 {
    float x, y, z;
};
struct _MKVector4 {
    float x, y, z, w;
};
// w is the scalar part; identity (0, 0, 0, 1).
struct _MKQuaternion {
    float x, y, z, w;
};
// Column-major: element (row r, column c) at m[3c + r].
struct _MKMatrix3 {
    float m[9];
};
// Column-major: element (row r, column c) at m[4c + r]; translation in m[12..14].
struct _MKMatrix4 {
    float m[16];
};
static_assert(sizeof(_MKVector3) == 12 && sizeof(_MKVector4) == 16 && sizeof(_MKQuaternion) == 16);
static_assert(sizeof(_MKMatrix3) == 36 && sizeof(_MKMatrix4) == 64);

// ---- timing --------------------------------------------------------------------------------------

struct Timer {
    int64_t _start_time;  // start of the current span, monotonic clock, nanoseconds
    double _total_time;   // milliseconds of all completed spans
    uint64_t _count;      // completed spans

    // What ending a span reports, in the order of a timing line.
    struct Span {
        uint64_t countBefore;  // completed spans before this one
        double elapsedMs;      // this span
        double averageMs;      // _total_time / _count after this span
        double totalMs;        // _total_time after this span
    };

    Timer() : _start_time(nowNs()), _total_time(0.0), _count(0) {}
    void start() { _start_time = nowNs(); }
    Span stop() {
        const double elapsed = static_cast<double>(nowNs() - _start_time) / 1000000.0;
        const uint64_t before = _count;
        _total_time += elapsed;
        ++_count;
        return {before, elapsed, _total_time / static_cast<double>(_count), _total_time};
    }
    double average() const { return _count ? _total_time / static_cast<double>(_count) : 0.0; }

    static int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// ---- the render context --------------------------------------------------------------------------

struct PanoContext {
    int32_t mesh_width = 0;              // records per row of a remap table (3840)
    int32_t mesh_height = 0;             // rows of a remap table (1920)
    int32_t fisheye_width = 0;           // pixel width of the fisheye image the remap x values address (3840)
    int32_t fisheye_height = 0;          // its pixel height (3840)
    const csv_data* remap_00 = nullptr;  // remap table of lens 0, only while a pipeline is being built
    const csv_data* remap_01 = nullptr;  // remap table of lens 1, same lifetime
    int32_t downsample_step = 0;         // remap-grid cells between neighbouring mesh vertices (16)
    int32_t longitude_offset = 0;        // non-zero: remap spheres start their longitude at +90 degrees
    int32_t fisheye_texture_mode = 0;    // 1: one texture per lens; 0: one texture holds both lenses
    double input_width = 0.0;            // pixel width of one decoded lens frame
    double input_height = 0.0;           // pixel height of one decoded lens frame
    double view_rect[4] = {0, 0, 0, 0};  // x, y, width, height of the output
    MTL::DevicePtr mtl_device;
    MTL::CommandQueuePtr mtl_cmd_queue;  // every render object and the stitching library submit here
    uint64_t mtl_pixel_format = 0;       // output, seam and intermediate colour textures (80, BGRA8Unorm)
    std::string metal_lib_path;          // .../Contents/Resources/MetalLib/pano.metalLib
    std::string resource_path;           // .../Contents/Resources/Resource (remap files, masks)
    std::string mask_name;               // mask image file inside resource_path
    int32_t in_out_type = 0;             // PanoPipelineType: 3, 4, 7, 8 or 9
    EisArgs::InnateMeta innate_meta;     // pano grid wGridForPano x hGridForPano sizes every stabilization mesh
    VideoInfo video_info;
    bool innate_meta_usable = false;  // calibration and per-frame metadata valid
    bool innate_ready = false;        // calibration valid: the renderer creates the wrapper
    std::shared_ptr<EisWrapper> eis;  // may be null; the renderer holds the same object
    int32_t static_innate = 0;
    int32_t lens_type = 0;                    // LensType
    int32_t stitcher_type = 0;                // PanoStitcherType: optical-flow stitch or simple blend
    MetaCollector* meta_collector = nullptr;  // borrowed
    int32_t dbpm = 0;                         // 27: bullet-time subject-following view
    bool rolling_shutter_serial = true;       // rolling-shutter meshes on the calling thread
    float seam_ratio = 0.0f;                  // a seam strip is seam_ratio x its width high (0.038)
};
