// What the clip worker keeps of the render side: the render context it owns and the renderer.
// The decoded frames and the worker's own frame bring their GPU textures with them (FrameData).
//
// Teardown order matters: the renderer (with its pipelines, passes and wrappers) keeps plain
// pointers into the context and the metadata store, so the worker releases the renderer first
// (releaseRenderer), then the metadata store, then this state with the context.
#pragma once

#include <memory>

#include "PanoContext.h"

#if PANO_HAVE_RENDERER
#include "PanoRendererImpl.h"
#endif

struct PanoRenderState {
  PanoContext* context = nullptr;  // owned
#if PANO_HAVE_RENDERER
  std::shared_ptr<PanoRendererImpl> renderer;
#endif

  PanoRenderState() = default;
  PanoRenderState(const PanoRenderState&) = delete;
  PanoRenderState& operator=(const PanoRenderState&) = delete;
  ~PanoRenderState() {
    releaseRenderer();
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
};
