// Fuzz target: the reframe effect's parameter changes and overlay events, in the order and with
// the values an editor may send them (the effect's entry point, driven by the host stand-in).
//
// Input: the layer and sequence sizes (up to 256 pixels a side: the overlay's arithmetic does not
// depend on the size), the window mapping, then a script of 10-byte steps: an
// operation byte, a byte of flags and two 32-bit values. Operations: draw the overlay, click, drag
// (last or not), choose the resolution or projection (within the menus' ranges, as a host only
// offers those), set an angle (any value), set FOV or the correction value (within the sliders'
// ranges), set the custom size (any point). Window types alternate between effect, composition
// and layer windows by the flag byte. Seeds: drag gestures and preset changes from
// make-fuzz-seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "EffectHost.h"
#include "SDK_ProcAmp.h"
#include "fuzz_support.h"

namespace {

const int kHome = [] {
    // The effect writes its log file under the home folder.
    setenv("HOME", fuzz::scratchPath("home").c_str(), 1);
    return 0;
}();

PF_WindowType windowOf(uint8_t flags) {
    static const PF_WindowType types[] = {PF_Window_COMP, PF_Window_LAYER, PF_Window_EFFECT};
    return types[(flags >> 1) % 3];
}

int32_t signedOf(uint32_t v) { return static_cast<int32_t>(v); }

// One applied instance for the whole run, as an editor keeps it over a session (setting the
// effect up costs far more than the events); every input starts from its parameters' defaults.
EffectHost& instance() {
    static EffectHost* host = [] {
        auto* h = new EffectHost(&EffectMain, nullptr);
        if (h->Setup() != PF_Err_NONE) std::abort();
        return h;
    }();
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kHome;
    EffectHost& host = instance();
    static PF_ParamDef defaults[REFRAME_NUM_PARAMS];
    static const bool saved = [&] {
        for (int i = 0; i < REFRAME_NUM_PARAMS; ++i) defaults[i] = host.param(i);
        return true;
    }();
    (void)saved;
    for (int i = 0; i < REFRAME_NUM_PARAMS; ++i) host.param(i) = defaults[i];
    host.event = PF_EventExtra{};
    // The host's records of the last input are dropped: kept, they grow with every input, and
    // memory that grows per input makes libFuzzer run a full leak check after each one (and give
    // up leak detection after a thousand).
    host.drawbot.clear();
    host.uiUpdates.clear();

    fuzz::Reader in(data, size);
    host.layerWidth = 1 + in.u8();
    host.layerHeight = 1 + in.u8();
    const int seqW = 1 + in.u8(), seqH = 1 + in.u8();
    host.sequenceRect = prRect{0, 0, static_cast<int16_t>(seqH), static_cast<int16_t>(seqW)};
    host.frameScale = (in.u8() - 64) / 32.0;
    host.frameOffsetX = signedOf(in.u32()) / 256.0;
    host.frameOffsetY = signedOf(in.u32()) / 256.0;

    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        const uint8_t op = in.u8(), flags = in.u8();
        const int32_t a = signedOf(in.u32()), b = signedOf(in.u32());
        const PF_WindowType wt = windowOf(flags);
        switch (op % 9) {
        case 0:
            host.Draw(wt);
            break;
        case 1:
            host.Click(a, b, wt);
            break;
        case 2:
            host.Drag(a, b, flags & 1, wt);
            break;
        case 3:
            host.UserSetPopup(REFRAME_RESOLUTION, 1 + static_cast<uint32_t>(a) % kResolutionCount);
            break;
        case 4:
            host.UserSetPopup(REFRAME_PROJECTION, 1 + static_cast<uint32_t>(a) % kProjectionCount);
            break;
        case 5: {
            static const int angles[] = {REFRAME_PAN,        REFRAME_TILT,        REFRAME_ROLL,
                                         REFRAME_SOURCE_PAN, REFRAME_SOURCE_TILT, REFRAME_SOURCE_ROLL};
            host.param(angles[flags % 6]).u.ad.value = a;
            host.UserChanged(angles[flags % 6]);
            break;
        }
        case 6:
        case 7: {
            PF_ParamDef& d = host.param(op % 9 == 6 ? REFRAME_FOV : REFRAME_EYEZ);
            const int64_t lo = d.u.fd.valid_min, hi = d.u.fd.valid_max;
            d.u.fd.value = static_cast<PF_Fixed>(lo + (hi > lo ? static_cast<uint32_t>(a) % (hi - lo + 1) : 0));
            host.UserChanged(op % 9 == 6 ? REFRAME_FOV : REFRAME_EYEZ);
            break;
        }
        default:
            host.param(REFRAME_CUSTOM).u.td.x_value = a;
            host.param(REFRAME_CUSTOM).u.td.y_value = b;
            host.UserChanged(REFRAME_CUSTOM);
            break;
        }
    }
    // Every path and pen the overlay made was released, and no suite was misused.
    FUZZ_CHECK(host.drawbot.liveObjects() == 0);
    FUZZ_CHECK(host.misuse.empty());
    return 0;
}
