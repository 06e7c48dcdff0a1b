// GPU-filter side of EffectHost: the filter's suites (GPU device, PPix, video segment ...) and
// GPU frames. Frames are Metal buffers on the system's default device.
#include "EffectHost.hpp"

const void* GpuSuite(const std::string&, A_long) { return nullptr; }

struct EffectHost::Frame {};
prSuiteError EffectHost::GpuStartup(csSDK_int32) { return suiteError_Fail; }
prSuiteError EffectHost::GpuShutdown() { return suiteError_Fail; }
prSuiteError EffectHost::CreateInstance() { return suiteError_Fail; }
prSuiteError EffectHost::DisposeInstance() { return suiteError_Fail; }
