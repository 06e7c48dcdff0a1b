// What the clip worker keeps of the render side: the render context it owns, the renderer, the
// texture cache through which its frames' pixel buffers become GPU textures, and the texture over
// the worker's own BGRA frame.
//
// Teardown order matters: the renderer (with its pipelines, passes and wrappers) keeps plain
// pointers into the context and the metadata store, so the worker releases the renderer first
// (releaseRenderer), then the metadata store, then this state with the context.
#pragma once

#include <memory>

#include "PanoContext.h"
#include "corevideo/CoreVideo.hpp"
#include "metal/Metal.hpp"

#if PANO_HAVE_RENDERER
#include "PanoRendererImpl.h"
#endif

struct PanoRenderState {
  PanoContext* context = nullptr;  // owned
#if PANO_HAVE_RENDERER
  std::shared_ptr<PanoRendererImpl> renderer;
#endif
  CVMetalTextureCacheRef textureCache = nullptr;
  MTL::TexturePtr ownTexture;  // view of the worker's own frame

  PanoRenderState() = default;
  PanoRenderState(const PanoRenderState&) = delete;
  PanoRenderState& operator=(const PanoRenderState&) = delete;
  ~PanoRenderState() {
    releaseRenderer();
    if (textureCache) CVMetalTextureCacheRelease(textureCache);
    delete context;
  }
  bool hasRenderer() const {
#if PANO_HAVE_RENDERER
    return renderer != nullptr;
#else
    return false;
#endif
  }
  void releaseRenderer() {
#if PANO_HAVE_RENDERER
    renderer.reset();
#endif
  }
  void deleteContext() {
    delete context;
    context = nullptr;
  }
  // A BGRA texture viewing the pixel buffer, or null.
  MTL::TexturePtr textureOf(CVPixelBufferRef pixelBuffer) {
    if (!pixelBuffer || !textureCache) return nullptr;
    CVMetalTextureRef view = nullptr;
    if (CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, textureCache, pixelBuffer, nullptr,
                                                  MTL::PixelFormatBGRA8Unorm, CVPixelBufferGetWidth(pixelBuffer),
                                                  CVPixelBufferGetHeight(pixelBuffer), 0,
                                                  &view) != kCVReturnSuccess)
      return nullptr;
    MTL::TexturePtr texture = CVMetalTextureGetTexture(view);
    CVBufferRelease(view);
    return texture;
  }
};
