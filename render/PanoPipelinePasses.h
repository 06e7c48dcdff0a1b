// Internal to the pipelines: the passes they drive and the flags they copy into them.
#pragma once

#include "PanoPipeline.h"
#include "PanoPass.h"

// The stabilization pipelines copy their five per-frame switches into each pass before a frame.
inline void panoPushStitchFlags(PanoPass& pass, const PanoPipeline& pipeline) {
    pass.intraFrameStabilize = pipeline.intraFrameStabilize;
    pass.interFrameStabilize = pipeline.interFrameStabilize;
    pass.useStitcher = pipeline.useStitcher;
    pass.stitcherMeshType = pipeline.stitcherMeshType;
    pass.stitcherColorAdjust = pipeline.stitcherColorAdjust;
}
