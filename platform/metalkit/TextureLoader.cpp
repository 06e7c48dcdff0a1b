// MetalKit stand-in: PNG file -> RGBA8Unorm texture (see TextureLoader.h).
#include "metalkit/TextureLoader.h"

#include "imageio/PngFile.h"

MTKTextureLoader::MTKTextureLoader(MTL::DevicePtr device) : device_(std::move(device)) {}

MTL::TexturePtr MTKTextureLoader::newTextureWithContentsOfURL(const std::string& url,
                                                              const MTKTextureLoaderOptions& options,
                                                              std::string* error) const {
    // Every failure goes through here: the reason is written only when the caller passed an error
    // pointer, and the result is always nullptr.
    auto fail = [&](const std::string& why) -> MTL::TexturePtr {
        if (error) *error = why;
        return nullptr;
    };
    if (!device_) return fail("texture loader has no device");
    std::string path = url;
    const std::string scheme = "file://";
    if (path.compare(0, scheme.size(), scheme) == 0) path = path.substr(scheme.size());
    if (path.empty()) return fail("no file given");

    imageio::PngImage image;
    std::string why;
    if (!imageio::readPngFile(path, imageio::PngPixelFormat::RGBA8, image, &why))
        return fail("could not load image file \"" + path + "\": " + why);

    // The pixels are always 8-bit RGBA, whatever the file holds, and the options' SRGB flag is
    // never read, so the format stays RGBA8Unorm.
    MTL::TextureDescriptor desc =
        MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRGBA8Unorm, image.width, image.height, false);
    desc.setUsage(options.textureUsage);
    desc.setStorageMode(options.textureStorageMode);
    MTL::TexturePtr texture = device_->newTextureWithDescriptor(desc);
    if (!texture)
        return fail("could not make a " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                    " texture for \"" + path + "\"");
    // Level 0 is filled in one copy, using the reader's row pitch.
    texture->replaceRegion(MTL::Region::Make2D(0, 0, image.width, image.height), 0, image.pixels.data(),
                           image.bytesPerRow);
    // Clearing the error means an earlier call's text does not remain after a success.
    if (error) error->clear();
    return texture;
}
