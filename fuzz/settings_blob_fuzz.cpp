// Fuzz target: the per-clip settings blob as the editor hands it back to the importer (it keeps
// the blob in its projects, so it may come from an older or damaged project), through the
// settings selector and its dialog.
//
// Input: one byte choosing the clip (a 360-degree recording, a flat-view one, a mode-4 one) or a
// frame request, one byte of dialog answers (which boxes to tick, the projection, OK / Cancel /
// close), then the blob of any length (seeds: blobs the importer wrote, made by make-fuzz-seeds).
//
// Steps: the three clips are made with make-clip's library and their information read once (the
// importer learns their video modes); the flat-view clip stays open. Per input: the settings call
// with the blob, answered by the dialog script (a blob of the full size must come back with the
// clip's path terminated in it), or a frame of the flat-view clip with the blob as its settings.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ClipWriter.h"
#include "DialogScript.h"
#include "ImporterHost.h"
#include "fuzz_support.h"
#include "importer/LocalPrefsSetting.h"
#include "importer/SDK_File_Import.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

struct Session {
    ImporterHost host;
    std::vector<std::u16string> clips;
    ImporterHost::File flatView;  // the flat-view clip, open for frame requests
    DialogReport report;
};

Session& session() {
    static Session* s = [] {
        av_log_set_level(AV_LOG_QUIET);
        auto* made = new Session;
        made->host.useEntry(&xImportEntry);
        imImportInfoRec info{};
        made->host.init(&info);
        const std::vector<uint8_t> modes[] = {{0, 0, 0, 0x15}, {0, 0, 0, 0x19}, {0, 0, 0, 0x18}};
        for (const auto& dbpm : modes) {
            makeclip::ClipOptions o;
            o.lensWidth = 64;
            o.frameCount = 2;
            o.audio = false;
            o.threads = 1;
            o.dbpm = dbpm;
            const std::string path = fuzz::scratchPath("clip" + std::to_string(made->clips.size()) + ".mp4");
            if (!makeclip::writeClip(path, o)) std::abort();
            ImporterHost::File f;
            f.path = std::u16string(path.begin(), path.end());
            made->host.getInfo(f);
            made->clips.push_back(f.path);
        }
        made->flatView.path = made->clips[1];
        made->host.getInfo(made->flatView);
        if (made->host.open(made->flatView) != 0) std::abort();
        return made;
    }();
    return *s;
}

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
    Session& s = session();
    fuzz::Reader in(data, size);
    const uint8_t clip = in.u8() % (s.clips.size() + 1);
    const uint8_t answers = in.u8();
    std::vector<char> blob(reinterpret_cast<const char*>(in.rest()),
                           reinterpret_cast<const char*>(in.rest()) + in.restSize());
    if (clip == s.clips.size()) {
        // A frame of the flat-view clip under this blob (the host's cache misses: a new blob).
        s.flatView.prefs = blob;
        imFrameFormat format{0, 0, 0};
        PPixHand frame = nullptr;
        if (s.host.getSourceVideo(s.flatView, 0, &format, &frame) == 0) FUZZ_CHECK(frame != nullptr);
        s.host.expireAll();  // the editor's cache would keep every frame of every blob
        return 0;
    }
    ImporterHost::File file;
    file.path = s.clips[clip];
    installDialogScript(answersFrom(answers), &s.report);
    file.prefs = blob;
    const bool full = file.prefs.size() >= static_cast<size_t>(kLocalPrefsSettingSize);
    s.host.getPrefs(file);
    removeDialogScript();
    if (full) {
        LocalPrefsSetting prefs;
        std::memcpy(&prefs, file.prefs.data(), sizeof prefs);
        // The clip's path was copied in, terminated inside its field.
        FUZZ_CHECK(std::find(prefs.path, prefs.path + kPrefsPathUnits, 0) != prefs.path + kPrefsPathUnits);
    }
    return 0;
}
