// PanoUtil: the remap calibration files, the texture factory of the pipelines and debug writers.
//
// Remap files ("remap_0.bin" for the passes' first input texture, "remap_1.bin" for the second)
// are headerless little-endian arrays of csv_data records, row by row, mesh_width records per row
// and mesh_height rows: the record at (row, column) is the fisheye pixel that lands at that point
// of the equirectangular ("cylinder") grid, in pixels x 100. A consumer turns a record into a
// texture coordinate as u = x / (fisheye_width - 1) / 100, v = y / (fisheye_height - 1) / 100.
//
// The reader fills caller-owned buffers of mesh_width x mesh_height records (zero-filled by the
// caller; records a file does not supply stay (0, 0)) and never writes past them. Files it cannot
// open are reported on standard error; every problem is logged and reported to the caller, and
// rendering goes on with what the buffers hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PanoContext.h"

struct csv_data {
    uint32_t x;  // horizontal fisheye position, pixels x 100
    uint32_t y;  // vertical fisheye position (rows downwards), pixels x 100
};
static_assert(sizeof(csv_data) == 8, "a remap record is 8 bytes, no padding");

namespace MTL {
class Texture;
using TexturePtr = std::shared_ptr<Texture>;
}  // namespace MTL

class PanoRemapTables;

class PanoUtil {
public:
    PanoUtil() = delete;

    // The mesh bundle name, whatever the argument (callers pass the render context).
    static std::string getMeshPathFromSerialNum(const void* anything);

    // Fills buf00 from "<resource_path>/remap_0.bin" and buf01 from "<resource_path>/remap_1.bin".
    // Each buffer holds mesh_width x mesh_height records of the context. An unopenable lens-0 file
    // does not keep lens 1 from being read; a lens-0 file of a bad size or that delivers fewer
    // records than it holds stops the reading (lens 1 stays as it is). A file longer than the grid
    // gives its first mesh_width x mesh_height records. Returns true when both files were read
    // completely; bundleName plays no part.
    static bool setBinCSVBuf00(csv_data* buf00, csv_data* buf01, const std::string& bundleName,
                               const PanoContext* panoContext);

    // The two remap tables of the context as a pipeline build reads them (see PanoRemapTables).
    static std::unique_ptr<PanoRemapTables> loadRemapTables(const PanoContext* panoContext);

    // A new 2D texture, one mip level, usage shader read | write | render target; nullptr when the
    // device cannot make it.
    static MTL::TexturePtr creatTextureWithDevice(const MTL::DevicePtr& device, uint64_t width, uint64_t height,
                                                  uint64_t pixelFormat);

    // Debug writers (nothing on the frame road calls them).
    static bool saveTextureDataToBinFile(const MTL::TexturePtr& texture, const std::string& filePath);
    static MTL::TexturePtr createTextureFromBinFile(const std::string& filePath, const MTL::DevicePtr& device,
                                                    uint64_t width, uint64_t height);
    static bool saveBGRATextureAsPNG(const MTL::TexturePtr& texture, const std::string& filePath);
    static bool saveBuffer(const float* buffer, size_t size, const std::string& filePath);
    // seamType bit 1 writes PNG files, bit 2 raw files; seamName bits 1, 2, 4 select elements
    // 0 ("_00"), 1 ("_01") and 2 (no suffix) of textures.
    static void saveSeam(const std::vector<MTL::TexturePtr>& textures, uint32_t seamType, uint32_t seamName, int index,
                         const std::string& filename);
    static void drawString(const std::string& text, const MTL::TexturePtr& texture) {}
};

// The remap tables of both lenses for a reader that only looks at them (the pipeline builders):
// the same records as setBinCSVBuf00 leaves in zero-filled buffers of mesh_width x mesh_height
// records. When both files hold a whole number of records and at least the whole grid, each table
// is a read-only mapping of its file, so nothing is copied or zeroed and the kernel reads in only
// the pages the builders touch (their meshes take every downsample_step-th record); otherwise the
// tables are zero-filled buffers filled by setBinCSVBuf00, with its logs and outcomes.
class PanoRemapTables {
public:
    PanoRemapTables() = default;
    ~PanoRemapTables();
    PanoRemapTables(const PanoRemapTables&) = delete;
    PanoRemapTables& operator=(const PanoRemapTables&) = delete;

    const csv_data* lens0() const { return static_cast<const csv_data*>(tables_[0].data); }
    const csv_data* lens1() const { return static_cast<const csv_data*>(tables_[1].data); }
    bool mapped() const { return tables_[0].mapped; }

private:
    friend class PanoUtil;
    struct Table {
        void* data = nullptr;
        size_t bytes = 0;     // mapped length (mapped tables only)
        bool mapped = false;  // a file mapping (else a calloc'd buffer)
    };
    Table tables_[2];
};
