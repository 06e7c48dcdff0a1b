// MetalKit stand-in: the texture loader, turning a PNG image file into a GPU texture.
//
// How it works: the file (a path, or a "file://" URL) is read through the image-file stand-in
// (libpng) as 8-bit RGBA with straight alpha, whatever the file holds (grey, palette, RGB, 16-bit,
// with or without alpha); a 2D RGBA8Unorm texture of the image's size is made on the loader's
// device with the options' usage and storage mode, and filled row by row (row 0 of the file is row
// 0 of the texture, at the top). sRGB conversion does not exist here: the stored values are the
// file's values whether or not the option asks for sRGB, and the format is never an sRGB one.
// A missing or unreadable file gives no texture and an error text.
#pragma once

#include "metal/Metal.h"

#include <string>

struct MTKTextureLoaderOptions {
    bool SRGB = false;  // accepted; see above
    MTL::TextureUsage textureUsage = MTL::TextureUsageShaderRead;
    MTL::StorageMode textureStorageMode = MTL::StorageModeShared;
};

class MTKTextureLoader {
public:
    explicit MTKTextureLoader(MTL::DevicePtr device);
    MTL::DevicePtr device() const { return device_; }

    // The texture of the image file at url (a path or a file:// URL), or nullptr with the reason
    // in *error (when given).
    MTL::TexturePtr newTextureWithContentsOfURL(const std::string& url, const MTKTextureLoaderOptions& options,
                                                std::string* error) const;

private:
    MTL::DevicePtr device_;
};
