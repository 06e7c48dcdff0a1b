// Answers the importer's settings dialog the way a user would: it is installed as the AppKit
// model's modal responder, finds the dialog's buttons by their titles and clicks those whose
// state differs from what the options ask for, then presses OK (or Cancel, or the close button).
#pragma once

#include <optional>
#include <string>
#include <vector>

struct DialogAnswers {
    std::optional<std::string> stitching;  // "normal" | "protector"
    std::optional<bool> opticalFlow;       // optical-flow stitching
    std::optional<bool> colorCorrection;   // chromatic aberration correction
    std::optional<bool> stabilize;
    std::optional<bool> directionLock;
    std::optional<std::string> projection;  // "wide" | "ultra-wide" | "dewarping"
    std::string finish = "ok";              // "ok" | "cancel" | "close"
};

// What the script did: one line per click or refusal, for the host's standard error.
struct DialogReport {
    int dialogsShown = 0;
    bool flatViewDialog = false;        // the dialog had projection choices
    std::string title;                  // the last dialog's window title
    std::vector<std::string> warnings;  // options the dialog could not take
};

// Installs the responder for every modal dialog shown from now on; the report is filled as
// dialogs are answered and must outlive them.
void installDialogScript(const DialogAnswers& answers, DialogReport* report);
// Removes it (dialogs then close at once as cancelled).
void removeDialogScript();
