// PanoUtil's texture factory and debug writers (raw texel files, PNG files, float buffers, seam
// strip dumps). Only the factory is on the frame road; the writers serve debugging.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "PanoUtil.h"
#include "imageio/PngFile.h"
#include "log/log.h"
#include "metal/Metal.h"

// The format arrives as a plain integer and is cast to MTL::PixelFormat unchecked. The false
// argument asks for no mipmaps, and the usage mask lets one texture be sampled, written by a
// shader and drawn into.
MTL::TexturePtr PanoUtil::creatTextureWithDevice(const MTL::DevicePtr& device, uint64_t width, uint64_t height,
                                                 uint64_t pixelFormat) {
    // A null device gives nullptr before any descriptor is built, the same answer the header gives
    // for a failed allocation.
    if (!device) return nullptr;
    MTL::TextureDescriptor desc =
        MTL::TextureDescriptor::texture2DDescriptor(static_cast<MTL::PixelFormat>(pixelFormat), width, height, false);
    desc.setTextureType(MTL::TextureType2D);
    desc.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    return device->newTextureWithDescriptor(desc);
}

namespace {
// Copies mip level 0 of the whole texture into a tightly packed buffer with row pitch w * 4, so
// the texture must have 4 bytes per texel; both callers check this first. A 1920 x 1080 texture
// gives 8,294,400 bytes.
std::vector<uint8_t> texelsOf(const MTL::TexturePtr& texture) {
    const size_t w = texture->width(), h = texture->height();
    std::vector<uint8_t> bytes(w * h * 4);
    texture->getBytes(bytes.data(), w * 4, MTLRegionMake2D(0, 0, w, h), 0);
    return bytes;
}

// Writes through a temporary file renamed into place, so a reader never sees half a file.
bool writeAtomically(const std::string& path, const void* data, size_t size) {
    // The temporary file sits beside the target, so the rename stays within one folder. The "wb"
    // open truncates any leftover from an earlier failed write.
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose runs first and always, so the handle is released even after a short write. rename
    // runs only when both the write and the close succeeded. On any failure the temporary is
    // removed and the target keeps its previous content.
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Works like mkdir -p: for "a/b/c" it tries "a", then "a/b", then "a/b/c". Starting at 1 skips the
// empty prefix of an absolute path. EEXIST counts as success; any other error stops the loop.
bool makeFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    return true;
}
}  // namespace

// The file is the raw texel rows with no header. Reading it back therefore needs the width and
// height from elsewhere (see createTextureFromBinFile).
bool PanoUtil::saveTextureDataToBinFile(const MTL::TexturePtr& texture, const std::string& filePath) {
    if (!texture || MTL::bytesPerPixel(texture->pixelFormat()) != 4) {
        vlog(8, "Failed to save texture data: %s", "not a 4-byte texture");
        return false;
    }
    const std::vector<uint8_t> bytes = texelsOf(texture);
    if (!writeAtomically(filePath, bytes.data(), bytes.size())) {
        vlog(8, "Failed to save texture data: %s", std::strerror(errno));
        return false;
    }
    vlog(40, "Texture data saved to %s", filePath.c_str());
    return true;
}

MTL::TexturePtr PanoUtil::createTextureFromBinFile(const std::string& filePath, const MTL::DevicePtr& device,
                                                   uint64_t width, uint64_t height) {
    std::ifstream in(filePath, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // If the stream is in a failed state other than end of file, whatever was read is discarded,
    // and the empty vector is then rejected below.
    if (!in.good() && !in.eof()) bytes.clear();
    // The file must hold at least width x height x 4 bytes (32 for a 4 x 2 texture); any extra
    // bytes are ignored.
    if (!device || bytes.empty() || bytes.size() < width * height * 4) {
        vlog(8, "Failed to read texture data: %s", filePath.c_str());
        return nullptr;
    }
    // The new texture is always BGRA8Unorm, whatever format the file was saved from.
    MTL::TextureDescriptor desc =
        MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatBGRA8Unorm, width, height, false);
    MTL::TexturePtr t = device->newTextureWithDescriptor(desc);
    if (!t) return nullptr;
    // Uploads with row pitch width * 4, the same tight packing texelsOf produces, so a file saved
    // from a texture of the same size loads back into the same layout.
    t->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, bytes.data(), width * 4);
    vlog(40, "Texture created from file: %s", filePath.c_str());
    return t;
}

bool PanoUtil::saveBGRATextureAsPNG(const MTL::TexturePtr& texture, const std::string& filePath) {
    // Only BGRA8Unorm is accepted, because the bytes go to the PNG writer unconverted and tagged
    // as BGRA8.
    if (!texture || texture->pixelFormat() != MTL::PixelFormatBGRA8Unorm) {
        vlog(8, "Failed to create image destination");
        return false;
    }
    const std::vector<uint8_t> bytes = texelsOf(texture);
    std::string error;
    if (!imageio::writePngFile(filePath, bytes.data(), static_cast<int>(texture->width()),
                               static_cast<int>(texture->height()), texture->width() * 4,
                               imageio::PngPixelFormat::BGRA8, &error)) {
        vlog(8, "Failed to create image destination");
        return false;
    }
    vlog(40, "Texture saved as PNG to %s", filePath.c_str());
    return true;
}

void PanoUtil::saveSeam(const std::vector<MTL::TexturePtr>& textures, uint32_t seamType, uint32_t seamName, int index,
                        const std::string& filename) {
    // When HOME is unset or empty, the working folder is used instead. filename is the prefix of
    // two folders, one for raw dumps and one for PNG dumps.
    const char* home = std::getenv("HOME");
    const std::string base = std::string(home && *home ? home : ".") + "/Documents/panorama_debug_output/" + filename;
    const std::string binFolder = base + "_seam_bin", pngFolder = base + "_seam_png";
    // Both folders are made on every call, even when seamType asks for only one kind of file.
    if (!makeFolders(binFolder) || !makeFolders(pngFolder)) {
        vlog(8, "%s creat failed", binFolder.c_str());
        return;
    }
    char name[64];
    // The path hint is logged once per process, carrying only the index of the first call.
    static std::once_flag logged;
    std::call_once(logged, [&] {
        vlog(40, "上缝路径[%s/test_%d_00.bin] 下缝路径[%s/test_%d_01.bin]", binFolder.c_str(), index, binFolder.c_str(),
             index);
    });
    // Maps each seamName bit to a texture element and a file suffix. With seamName 5 and index 3,
    // elements 0 and 2 are written as test_3_00 and test_3.
    const struct {
        uint32_t bit;
        size_t element;
        const char* suffix;
    } parts[] = {{1, 0, "_00"}, {2, 1, "_01"}, {4, 2, ""}};
    for (const auto& p : parts) {
        // A clear bit, an element past the end of the vector or a null texture is skipped, so a
        // short vector is accepted.
        if ((seamName & p.bit) == 0 || p.element >= textures.size() || !textures[p.element]) continue;
        if (seamType & 1) {
            std::snprintf(name, sizeof name, "/test_%d%s.png", index, p.suffix);
            saveBGRATextureAsPNG(textures[p.element], pngFolder + name);
        }
        if (seamType & 2) {
            std::snprintf(name, sizeof name, "/test_%d%s.bin", index, p.suffix);
            saveTextureDataToBinFile(textures[p.element], binFolder + name);
        }
    }
}
