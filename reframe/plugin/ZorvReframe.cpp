// The ZorvReframe plug-in object. Its code lives in reframe_core; this file only references the two
// host entry points so that the linker pulls them (and everything they use) into the module. The
// version script keeps `EffectMain` and `xGPUFilterEntry` as the only exported symbols.
#include "SDK_ProcAmp.h"
#include "SDK_ProcAmp_GPU.h"

__attribute__((used)) static const void* const kReframeEntryPoints[] = {
    reinterpret_cast<const void*>(&EffectMain),
    reinterpret_cast<const void*>(&xGPUFilterEntry),
};
