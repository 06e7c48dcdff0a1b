// Fuzz target: the per-clip settings blob as the editor hands it back to the importer (it keeps
// the blob in its projects, so it may come from an older or damaged project), through the
// settings selector and its dialog. A frame made under a blob is the settings_frame target's.
//
// Input: one byte choosing the clip (a 360-degree recording, a flat-view one, a mode-4 one), one
// byte of dialog answers (which boxes to tick, the projection, OK / Cancel / close), then the
// blob of any length (seeds: blobs the importer wrote, made by make-fuzz-seeds).
//
// Steps: the three clips are made with make-clip's library and their information read once (the
// importer learns their video modes). Per input: the settings call with the blob, answered by
// the dialog script; a blob of the full size must come back with the clip's path terminated in it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DialogScript.h"
#include "importer/LocalPrefsSetting.h"
#include "settings_clips.h"

namespace {

DialogAnswers answersFrom(uint8_t b) {
    static const char* const projections[] = {"wide", "ultra-wide", "dewarping"};
    static const char* const finishes[] = {"ok", "cancel", "close", "ok"};
    DialogAnswers a;
    if (b & 1) a.stitching = b & 2 ? "protector" : "normal";
    if (b & 4) a.opticalFlow = (b & 8) != 0;
    if (b & 16) a.stabilize = (b & 2) != 0;
    if (b & 32) a.directionLock = (b & 8) != 0;
    a.colorCorrection = (b & 64) != 0;
    a.projection = projections[(b >> 2) % 3];
    a.finish = finishes[b >> 6];
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ClipSession* s = fuzz::makeClipSession({std::begin(fuzz::kClipModes), std::end(fuzz::kClipModes)});
    fuzz::Reader in(data, size);
    const uint8_t clip = in.u8() % s->clips.size();
    const uint8_t answers = in.u8();
    ImporterHost::File file;
    file.path = s->clips[clip];
    file.prefs.assign(reinterpret_cast<const char*>(in.rest()),
                      reinterpret_cast<const char*>(in.rest()) + in.restSize());
    const bool full = file.prefs.size() >= static_cast<size_t>(kLocalPrefsSettingSize);
    // A report of this input alone: one kept across inputs grows with every warning, and memory
    // that grows per input makes libFuzzer run a full leak check after each one.
    DialogReport report;
    installDialogScript(answersFrom(answers), &report);
    s->host.getPrefs(file);
    removeDialogScript();
    if (full) {
        LocalPrefsSetting prefs;
        std::memcpy(&prefs, file.prefs.data(), sizeof prefs);
        // The clip's path was copied in, terminated inside its field.
        FUZZ_CHECK(std::find(prefs.path, prefs.path + kPrefsPathUnits, 0) != prefs.path + kPrefsPathUnits);
    }
    return 0;
}
