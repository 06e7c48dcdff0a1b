// What the clip worker keeps of the render side: the render context it owns and the renderer.
// The decoded frames and the worker's own frame bring their GPU textures with them (FrameData).
//
// Teardown order matters: the renderer (with its pipelines, passes and wrappers) keeps plain
// pointers into the context and the metadata store, so the worker releases the renderer first
// (releaseRenderer), then the metadata store, then this state with the context.
#pragma once

#include <memory>

#include "render/PanoContext.h"
#include "render/PanoRendererImpl.h"

struct PanoRenderState {
    std::unique_ptr<PanoContext> context;
    std::shared_ptr<PanoRendererImpl> renderer;

    PanoRenderState() = default;
    PanoRenderState(const PanoRenderState&) = delete;
    PanoRenderState& operator=(const PanoRenderState&) = delete;
    ~PanoRenderState() {
        releaseRenderer();
        context.reset();
    }
    bool hasRenderer() const { return renderer != nullptr; }
    void releaseRenderer() { renderer.reset(); }
};
