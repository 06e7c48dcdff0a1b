// The per-clip settings blob (defaults, bounded path copy, validation of host blobs) and the two
// modal settings dialogs built on the AppKit model.
//
// Building a dialog:
//  1. Centre a 320-wide window (324 high for 360-degree clips, 344 for flat-view clips) on the
//     main screen; floating, titled and closable.
//  2. Make the controller with the blob; fill a content view with OK and Cancel and, from the
//     bottom up, one group view per setting (option buttons at x 28, a caption above them).
//  3. Run the modal loop; the controller's actions edit the blob and end it.
// Inside a group the buttons are added in the order of their positions, which the actions use
// to turn a click into a value (stitching 1 - p, projection 2 - p, optimisation 2 - p).
#include <algorithm>
#include <cstring>
#include <string>

#include "ImportLog.h"
#include "PrefsSettingController.h"
#include "UIStrings.h"

// ---- The blob -------------------------------------------------------------------------------

PrefsValues LocalPrefsSetting::workingValues() const {
    // Copies the nine editable fields. stabilizeEnabled is not part of PrefsValues:
    // okButtonClicked and cancelButtonClicked commit and restore it separately.
    PrefsValues v;
    v.shotStitchType = shotStitchType;
    v.stitchOptimizeType = stitchOptimizeType;
    v.chromaticAberrationCorrect = chromaticAberrationCorrect;
    v.stabilize = stabilize;
    v.directionLock = directionLock;
    v.directionLockEnabled = directionLockEnabled;
    v.projectionChoicesType = projectionChoicesType;
    v.fov = fov;
    v.eyez = eyez;
    return v;
}

// The inverse of workingValues. initPrefsSetting uses it to install defaults, and
// cancelButtonClicked uses it to restore committedSetting.
void LocalPrefsSetting::setWorkingValues(const PrefsValues& v) {
    shotStitchType = v.shotStitchType;
    stitchOptimizeType = v.stitchOptimizeType;
    chromaticAberrationCorrect = v.chromaticAberrationCorrect;
    stabilize = v.stabilize;
    directionLock = v.directionLock;
    directionLockEnabled = v.directionLockEnabled;
    projectionChoicesType = v.projectionChoicesType;
    fov = v.fov;
    eyez = v.eyez;
}

// Gives the fov and eyez that ProjectionChoicesButtonClicked stores. Any type other than ultra
// wide or dewarping, ProjectionWide included, gets 48.4 and 0.81.
ProjectionView projectionView(int32_t type) {
    switch (type) {
    case ProjectionUltraWide:
        return {52.0, 0.89};
    case ProjectionDewarping:
        return {80.0, 0.2};
    default:
        return {48.4, 0.81};
    }
}

// The working and committed copies get identical defaults, so a Cancel straight after
// initialisation restores exactly these values. A null pointer is ignored.
void initPrefsSetting(LocalPrefsSetting* prefs) {
    if (!prefs) return;
    PrefsValues v{};
    v.shotStitchType = 0;
    v.stitchOptimizeType = 1;
    v.chromaticAberrationCorrect = 1;
    v.stabilize = 1;
    v.directionLock = 0;
    v.directionLockEnabled = 1;
    // These defaults equal projectionView(ProjectionWide), so fov and eyez agree with the default
    // projection.
    v.projectionChoicesType = ProjectionWide;
    v.fov = 48.4;
    v.eyez = 0.81;
    prefs->setWorkingValues(v);
    prefs->committedSetting = v;
    prefs->stabilizeEnabled = 1;
    prefs->committedStabilizeEnabled = 1;
}

// Only a null or short blob is refused; anything at least kLocalPrefsSettingSize long is
// reinterpreted as is, and its contents are not checked. For example, a length of
// kLocalPrefsSettingSize - 1 gives nullptr.
LocalPrefsSetting* prefsFromBlob(void* blob, int32_t length) {
    if (!blob || length < kLocalPrefsSettingSize) return nullptr;
    return static_cast<LocalPrefsSetting*>(blob);
}

// The const overload, with the same length rule.
const LocalPrefsSetting* prefsFromBlob(const void* blob, int32_t length) {
    if (!blob || length < kLocalPrefsSettingSize) return nullptr;
    return static_cast<const LocalPrefsSetting*>(blob);
}

// Copies at most units - 1 code units and always terminates. For example, with units 4 and src
// "abcdef", dst becomes "abc" with the terminator at dst[3]. A null src gives an empty string; a
// null dst or zero units writes nothing.
void copyPathBounded(prUTF16Char* dst, std::size_t units, const prUTF16Char* src) {
    if (!dst || units == 0) return;
    std::size_t n = 0;
    if (src) {
        // The condition n + 1 < units keeps the last unit free for the terminator.
        while (n + 1 < units && src[n] != 0) {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = 0;
}

// ---- CustomButton ---------------------------------------------------------------------------

void CustomButtonCell::drawBezelWithFrame(NSGraphicsContext& context, NSRect frame, NSView*) {
    // Without a colour no bezel is drawn at all. With one, the frame is filled as a rounded
    // rectangle with radius 4.
    if (!backgroundColor_) return;
    NSBezierPath::bezierPathWithRoundedRect(frame, 4, 4).fill(context, *backgroundColor_);
}

void CustomButton::setBackgroundColor(const NSColor& color) {
    ensureCell();
    // Redisplay is requested so the new colour shows at once.
    cell()->setBackgroundColor(color);
    setNeedsDisplay(true);
}

void CustomButton::setEnabled(bool enabled) {
    // The platform's enabled flag stays as it is: the button only stops answering.
    if (enabled) {
        // Enabling always installs the direction-lock action, whichever button this is. A caller
        // that wants a different action must set it after calling setEnabled.
        setAction("stabilizeDirectionLockButtonClicked:");
        setAlphaValue(1.0);
    } else {
        setAction("");
        // An empty action matches no entry in kActions, so a click would do nothing. The alpha
        // value is also what hitTest reads.
        setAlphaValue(0.5);
    }
}

NSView* CustomButton::hitTest(NSPoint p) {
    // Any alpha below 1.0 makes the button ignore the mouse entirely.
    if (alphaValue() < 1.0) return nullptr;
    return NSButton::hitTest(p);
}

// ---- PrefsSettingController -----------------------------------------------------------------

namespace {

// The text of a key, with the built-in English text when the bundle cannot give one.
std::string uiText(const char* key, int row) {
    // Falls back to the row's built-in text, and then to an empty string, so a title is never
    // built from a null pointer.
    const char* text = GetStringInterPtr(NSString(key), row);
    if (!text) text = GetStringPtr(row);
    return text ? text : "";
}

// The buttons among the sender's siblings, in the order they were added.
std::vector<NSButton*> groupButtons(NSView* sender) {
    // Order follows addSubview order, which the click actions turn into values. A null sender, or
    // one without a superview, gives an empty list, and the actions' loops then change nothing.
    std::vector<NSButton*> buttons;
    if (!sender || !sender->superview()) return buttons;
    for (auto& v : sender->superview()->subviews()) {
        if (auto* b = dynamic_cast<NSButton*>(v.get())) buttons.push_back(b);
    }
    return buttons;
}

// A null sender, as windowWillClose passes to cancelButtonClicked, or a non-button reads as 0,
// which the actions treat as off.
int senderState(NSView* sender) {
    auto* b = dynamic_cast<NSButton*>(sender);
    return b ? b->state() : 0;
}

using Action = void (PrefsSettingController::*)(NSView*);
struct ActionEntry {
    const char* selector;
    Action method;
};
// Every action string set on a button must appear here exactly. respondsToSelector and
// performSelector scan this table in order, and an unlisted selector is ignored.
constexpr ActionEntry kActions[] = {
    {"stabilizeStabilizeButtonClicked:", &PrefsSettingController::stabilizeStabilizeButtonClicked},
    {"stabilizeDirectionLockButtonClicked:", &PrefsSettingController::stabilizeDirectionLockButtonClicked},
    {"stitchOptimizeChromaticAberrationCorrectButtonClicked:",
     &PrefsSettingController::stitchOptimizeChromaticAberrationCorrectButtonClicked},
    {"stitchOptimizeButtonClicked:", &PrefsSettingController::stitchOptimizeButtonClicked},
    {"shotStitchButtonClicked:", &PrefsSettingController::shotStitchButtonClicked},
    {"ProjectionChoicesButtonClicked:", &PrefsSettingController::ProjectionChoicesButtonClicked},
    {"okButtonClicked:", &PrefsSettingController::okButtonClicked},
    {"cancelButtonClicked:", &PrefsSettingController::cancelButtonClicked},
};

}  // namespace

// Works by literal concatenation, so name must be a string literal.
#define CONTROLLER_FN(name) "-[PrefsSettingController " name "]"

PrefsSettingController::PrefsSettingController(std::shared_ptr<NSWindow> window)
    : NSWindowController(std::move(window)) {}

PrefsSettingController::~PrefsSettingController() {
    // The delegate is cleared only while it still points here, so a window that outlives the
    // controller does not call into a destroyed object.
    if (window_ && window_->delegate() == this) window_->setDelegate(nullptr);
    IMPORT_LOG_AS(40, CONTROLLER_FN("dealloc"), "lll PrefsSettingController dealloc\n");
}

bool PrefsSettingController::respondsToSelector(const SEL& sel) const {
    return std::any_of(std::begin(kActions), std::end(kActions),
                       [&](const ActionEntry& e) { return sel == e.selector; });
}

void PrefsSettingController::performSelector(const SEL& sel, NSView* sender) {
    for (const auto& e : kActions) {
        if (sel == e.selector) {
            (this->*e.method)(sender);
            return;
        }
    }
}

void PrefsSettingController::stabilizeStabilizeButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("stabilizeStabilizeButtonClicked:");
    int state = senderState(sender);
    IMPORT_LOG_AS(40, fn, "lll stabilizeStabilizeButtonClicked state %d\n", state);
    // The click is logged before the null check, so it is recorded even without a blob.
    if (!localPrefsSetting_) return;
    bool on = state == NSControlStateValueOn;
    // Every other button in the group, the direction-lock box, is unchecked and follows the
    // stabilize state. This matches the blob's directionLock reset and directionLockEnabled below.
    for (NSButton* b : groupButtons(sender)) {
        if (b == sender) continue;
        b->setState(NSControlStateValueOff);
        b->setEnabled(on);
    }
    localPrefsSetting_->stabilize = on ? 1 : 0;
    // Direction lock is cleared on every stabilize click, whether stabilize is turned on or off.
    localPrefsSetting_->directionLock = 0;
    localPrefsSetting_->directionLockEnabled = on ? 1 : 0;
    IMPORT_LOG_AS(40, fn, "lll stabilizeStabilizeButtonClicked stabilize %d\n", localPrefsSetting_->stabilize);
}

void PrefsSettingController::stabilizeDirectionLockButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("stabilizeDirectionLockButtonClicked:");
    int state = senderState(sender);
    IMPORT_LOG_AS(40, fn, "lll stabilizeDirectionLockButtonClicked state %d\n", state);
    if (!localPrefsSetting_) return;
    // Only the flag changes. Whether direction lock may be used is decided by
    // stabilizeStabilizeButtonClicked.
    localPrefsSetting_->directionLock = state == NSControlStateValueOn ? 1 : 0;
    IMPORT_LOG_AS(40, fn, "lll stabilizeDirectionLockButtonClicked directionLock %d\n",
                  localPrefsSetting_->directionLock);
}

void PrefsSettingController::stitchOptimizeChromaticAberrationCorrectButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("stitchOptimizeChromaticAberrationCorrectButtonClicked:");
    int state = senderState(sender);
    IMPORT_LOG_AS(40, fn, "lll stitchOptimizeChromaticAberrationCorrectButtonClicked state %d\n", state);
    if (!localPrefsSetting_) return;
    localPrefsSetting_->chromaticAberrationCorrect = state == NSControlStateValueOn ? 1 : 0;
    IMPORT_LOG_AS(40, fn, "lll stitchOptimizeChromaticAberrationCorrectButtonClicked chromaticAberrationCorrect %d\n",
                  localPrefsSetting_->chromaticAberrationCorrect);
}

void PrefsSettingController::stitchOptimizeButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("stitchOptimizeButtonClicked:");
    IMPORT_LOG_AS(40, fn, "lll stitchOptimizeButtonClicked state %d\n", senderState(sender));
    if (!localPrefsSetting_) return;
    auto buttons = groupButtons(sender);
    // The first button of the group is the chromatic-aberration check box: not part of the choice.
    for (std::size_t p = 1; p < buttons.size(); ++p) {
        // Positions from 1 on are the choices. The optical-flow box at position 1 gives 2 - 1 = 1
        // when checked and 0 when unchecked.
        NSButton* b = buttons[p];
        if (b == sender) {
            IMPORT_LOG_AS(40, fn, "lll state %d\n", b->state());
            // Because the control is a check box, clicking a checked box again turns the
            // optimisation off.
            localPrefsSetting_->stitchOptimizeType =
                b->state() == NSControlStateValueOn ? 2 - static_cast<int32_t>(p) : 0;
        } else {
            b->setState(NSControlStateValueOff);
        }
    }
    IMPORT_LOG_AS(40, fn, "lll stitchOptimizeButtonClicked stitchOptimizeType %d\n",
                  localPrefsSetting_->stitchOptimizeType);
}

void PrefsSettingController::shotStitchButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("shotStitchButtonClicked:");
    IMPORT_LOG_AS(40, fn, "lll shotStitchButtonClicked state %d\n", senderState(sender));
    if (!localPrefsSetting_) return;
    auto buttons = groupButtons(sender);
    for (std::size_t p = 0; p < buttons.size(); ++p) {
        NSButton* b = buttons[p];
        if (b == sender) {
            IMPORT_LOG_AS(40, fn, "lll state %d, selectedIndex %d\n", b->state(), static_cast<int>(p));
            // Position 0 (lens protector) gives 1 and position 1 (normal) gives 0, matching the
            // initial radio states set from shotStitchType. The sender's state is not read here.
            localPrefsSetting_->shotStitchType = 1 - static_cast<int32_t>(p);
        } else {
            b->setState(NSControlStateValueOff);
        }
    }
    IMPORT_LOG_AS(40, fn, "lll shotStitchButtonClicked shotStitchType %d\n", localPrefsSetting_->shotStitchType);
}

void PrefsSettingController::ProjectionChoicesButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("ProjectionChoicesButtonClicked:");
    IMPORT_LOG_AS(40, fn, "lll ProjectionChoicesButtonClicked state %d\n", senderState(sender));
    if (!localPrefsSetting_) return;
    auto buttons = groupButtons(sender);
    for (std::size_t p = 0; p < buttons.size(); ++p) {
        NSButton* b = buttons[p];
        if (b == sender) {
            IMPORT_LOG_AS(40, fn, "lll state %d, selectedIndex %d\n", b->state(), static_cast<int>(p));
            // Positions 0, 1 and 2 give 2, 1 and 0. These must be the values of
            // ProjectionDewarping, ProjectionUltraWide and ProjectionWide, which the dialog
            // compares against when it sets each button's initial state.
            localPrefsSetting_->projectionChoicesType = 2 - static_cast<int32_t>(p);
        } else {
            b->setState(NSControlStateValueOff);
        }
    }
    // fov and eyez follow the projection straight away, and Cancel restores all three together.
    ProjectionView view = projectionView(localPrefsSetting_->projectionChoicesType);
    localPrefsSetting_->fov = view.fov;
    localPrefsSetting_->eyez = view.eyez;
    IMPORT_LOG_AS(40, fn, "lll ProjectionChoicesButtonClicked projectionChoicesType %d, fov %f, eyez %f\n",
                  localPrefsSetting_->projectionChoicesType, static_cast<double>(localPrefsSetting_->fov),
                  static_cast<double>(localPrefsSetting_->eyez));
}

void PrefsSettingController::okButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("okButtonClicked:");
    IMPORT_LOG_AS(40, fn, "lll okButtonClicked state %d\n", senderState(sender));
    if (localPrefsSetting_) {
        // OK is the only place, besides initPrefsSetting, that writes the committed copy.
        localPrefsSetting_->committedSetting = localPrefsSetting_->workingValues();
        localPrefsSetting_->committedStabilizeEnabled = localPrefsSetting_->stabilizeEnabled;
    }
    endDialog();
    IMPORT_LOG_AS(40, fn, "lll okButtonClicked\n");
}

void PrefsSettingController::cancelButtonClicked(NSView* sender) {
    const char* fn = CONTROLLER_FN("cancelButtonClicked:");
    IMPORT_LOG_AS(40, fn, "lll cancelButtonClicked state %d\n", senderState(sender));
    if (localPrefsSetting_) {
        // Undoes every click since the last OK or initialisation.
        localPrefsSetting_->setWorkingValues(localPrefsSetting_->committedSetting);
        localPrefsSetting_->stabilizeEnabled = localPrefsSetting_->committedStabilizeEnabled;
    }
    endDialog();
    IMPORT_LOG_AS(40, fn, "lll cancelButtonClicked\n");
}

void PrefsSettingController::endDialog() {
    // Set first, so a close notification arriving after OK does not run Cancel over the committed
    // values.
    ended_ = true;
    // Ends the loop that DialogBuilder::run is blocked in. The window is only hidden here, not
    // closed.
    NSApplication::sharedApplication().stopModal();
    if (window_) window_->orderOut(nullptr);
}

void PrefsSettingController::windowWillClose(const NSNotification&) {
    IMPORT_LOG_AS(40, CONTROLLER_FN("windowWillClose:"), "lll Window will close\n");
    // The close button ends the dialog as Cancel would: without it the modal loop would never end.
    if (!ended_) cancelButtonClicked(nullptr);
}
// This and the remaining delegate callbacks only log.
void PrefsSettingController::windowDidBecomeMain(const NSNotification&) {
    IMPORT_LOG_AS(40, CONTROLLER_FN("windowDidBecomeMain:"), "lll Window did become main\n");
}
void PrefsSettingController::windowDidMiniaturize(const NSNotification&) {
    IMPORT_LOG_AS(40, CONTROLLER_FN("windowDidMiniaturize:"), "lll Window did miniaturize\n");
}
void PrefsSettingController::windowDidDeminiaturize(const NSNotification&) {
    IMPORT_LOG_AS(40, CONTROLLER_FN("windowDidDeminiaturize:"), "lll Window did deminiaturize\n");
}
void PrefsSettingController::windowDidMove(const NSNotification&) {
    IMPORT_LOG_AS(40, CONTROLLER_FN("windowDidMove:"), "lll Window did move\n");
}
void PrefsSettingController::windowDidResize(const NSNotification&) {
    IMPORT_LOG_AS(40, CONTROLLER_FN("windowDidResize:"), "lll Window did resize\n");
}

// ---- Dialogs --------------------------------------------------------------------------------

namespace {

// The constructor centres the window with half of this width, 160.
constexpr double kWindowWidth = 320;
const NSColor kWindowBackground = NSColor::colorWithWhite(0.13671875, 1);
const NSColor kCancelBackground = NSColor::colorWithRed(0.40625, 0.41015625, 0.42578125, 1);
const NSColor kOkBackground = NSColor::colorWithRed(0.30078125, 0.99609375, 0.78515625, 1);
const NSColor kCaptionColor = NSColor::colorWithWhite(0.9296875, 1);

struct TextStyles {
    NSFont font = NSFont::systemFontOfSize(12);
    NSColor light = NSColor::whiteColor();
    NSColor grey = NSColor::colorWithWhite(0.59765625, 1);
    NSColor dark = NSColor::blackColor();
};

// Holds one dialog's window, controller and content view until the show function returns. The
// constructor places Cancel and OK; groups are then added at the y positions their callers give.
class DialogBuilder {
public:
    DialogBuilder(double height, LocalPrefsSetting* prefs) {
        std::shared_ptr<NSScreen> screen = NSScreen::mainScreen();
        // Without a main screen the frame is all zero, and the window is centred on the origin
        // instead.
        NSRect screenFrame = screen ? screen->frame() : NSRect{};
        NSRect content =
            NSMakeRect(screenFrame.origin.x + screenFrame.size.width / 2 - 160,
                       screenFrame.origin.y + screenFrame.size.height / 2 - height / 2, kWindowWidth, height);
        window = std::make_shared<NSWindow>(content, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable,
                                            NSBackingStoreType::Buffered, false);
        window->setLevel(NSFloatingWindowLevel);
        // The builder owns the controller, so the controller outlives run and the delegate link
        // that run clears.
        controller = std::make_unique<PrefsSettingController>(window);
        controller->setLocalPrefsSetting(prefs);
        window->setTitle(uiText("Str_PrefsSetting", 0));
        window->setBackgroundColor(kWindowBackground);
        contentView = std::make_shared<NSView>(NSMakeRect(0, 0, kWindowWidth, height));

        // Cancel sits at x 28 and OK at x 164, each 128 wide. That leaves 8 between them and 28 on
        // the right: 320 - 292.
        auto cancel = std::make_shared<CustomButton>(NSMakeRect(28, 24, 128, 32));
        cancel->setButtonType(NSButtonType::MomentaryPushIn);
        cancel->setBackgroundColor(kCancelBackground);
        cancel->setAttributedTitle({uiText("Str_PrefsSetting_Cancel", 1), styles.font, styles.light});
        cancel->setTarget(controller.get());
        cancel->setAction("cancelButtonClicked:");
        contentView->addSubview(cancel);

        auto ok = std::make_shared<CustomButton>(NSMakeRect(164, 24, 128, 32));
        ok->setButtonType(NSButtonType::MomentaryPushIn);
        ok->setBackgroundColor(kOkBackground);
        ok->setAttributedTitle({uiText("Str_PrefsSetting_OK", 2), styles.font, styles.dark});
        ok->setTarget(controller.get());
        ok->setAction("okButtonClicked:");
        contentView->addSubview(ok);
    }

    std::shared_ptr<NSView> addGroup(double y, double height) {
        auto group = std::make_shared<NSView>(NSMakeRect(0, y, kWindowWidth, height));
        contentView->addSubview(group);
        return group;
    }

    // The stabilization group instantiates this with CustomButton so the fading and click refusal
    // apply. No action is set here; callers chain setAction on the returned button.
    template <class ButtonClass = NSButton>
    std::shared_ptr<ButtonClass> addOption(NSView& group, double y, NSButtonType type, const char* key, int row,
                                           bool on, int tag) {
        auto b = std::make_shared<ButtonClass>(NSMakeRect(28, y, 200, 16));
        b->setButtonType(type);
        b->setAttributedTitle({uiText(key, row), styles.font, styles.grey});
        b->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
        b->setTarget(controller.get());
        // Tags are numbered across the whole dialog, but the actions go by a button's position in
        // its group, not by its tag.
        b->setTag(tag);
        group.addSubview(b);
        return b;
    }

    // The caption is added after the buttons. Because it is not a button, it takes no position in
    // groupButtons.
    void addCaption(NSView& group, double y, const char* key, int row) {
        auto label = std::make_shared<NSTextField>(NSMakeRect(28, y, 200, 16));
        label->setStringValue(uiText(key, row));
        label->setBezeled(false);
        label->setDrawsBackground(false);
        label->setEditable(false);
        label->setSelectable(false);
        label->setTextColor(kCaptionColor);
        label->setFont(NSFont::systemFontOfSize(12));
        label->setTarget(controller.get());
        group.addSubview(label);
    }

    // Stitching Optimization: chromatic aberration (first), optical flow, caption.
    void addStitchOptimizeGroup(double y, const LocalPrefsSetting& p, int firstTag) {
        auto group = addGroup(y, 60);
        // The chromatic-aberration box must be added first: stitchOptimizeButtonClicked skips
        // position 0.
        addOption(*group, 0, NSButtonType::Switch, "Str_StitchOptimize_ChromaticAberrationCorrect", 11,
                  p.chromaticAberrationCorrect == 1, firstTag)
            ->setAction("stitchOptimizeChromaticAberrationCorrectButtonClicked:");
        addOption(*group, 20, NSButtonType::Switch, "Str_StitchOptimize_OpticalFlow", 9, p.stitchOptimizeType == 1,
                  firstTag + 1)
            ->setAction("stitchOptimizeButtonClicked:");
        addCaption(*group, 44, "Str_StitchOptimize", 8);
    }

    // Stitching: lens protector (position 0), normal (position 1), caption.
    void addShotStitchGroup(double y, const LocalPrefsSetting& p, int firstTag) {
        auto group = addGroup(y, 60);
        addOption(*group, 0, NSButtonType::Radio, "Str_ShotStitch_ProtectiveLens", 5, p.shotStitchType == 1, firstTag)
            ->setAction("shotStitchButtonClicked:");
        addOption(*group, 20, NSButtonType::Radio, "Str_ShotStitch_Normal", 4, p.shotStitchType == 0, firstTag + 1)
            ->setAction("shotStitchButtonClicked:");
        addCaption(*group, 44, "Str_ShotStitch", 3);
    }

    void run(const char* functionName) {
        // The content view is installed only once every group has been added.
        window->setContentView(contentView);
        IMPORT_LOG_AS(40, functionName, "lll 1 - [%s] %p\n\n", functionName, static_cast<void*>(window.get()));
        window->makeKeyAndOrderFront(nullptr);
        // The delegate is set just before the modal loop and cleared after it, so close and move
        // notifications reach the controller only while the dialog runs.
        window->setDelegate(controller.get());
        NSApplication::sharedApplication().runModalForWindow(window.get());
        // runModalForWindow returns only after endDialog calls stopModal.
        window->setDelegate(nullptr);
    }

    TextStyles styles;
    std::shared_ptr<NSWindow> window;
    std::unique_ptr<PrefsSettingController> controller;
    std::shared_ptr<NSView> contentView;
};

}  // namespace

void showPrefsSettingCustomAlert(LocalPrefsSetting* prefs) {
    // No blob means no dialog.
    if (!prefs) return;
    // Groups at 80, 160 and 240, each 60 high, end at 300. That leaves 24 above them, the same 24
    // the buttons keep below.
    DialogBuilder d(324, prefs);

    // Stabilization: direction lock (position 0), stabilize (position 1), caption. The enabled
    // state goes first so that the stabilize check box keeps its own action even when disabled.
    auto stabilization = d.addGroup(80, 60);
    // Tags here are 0 and 1; stitch optimisation uses 2 and 3, and stitching uses 4 and 5.
    auto lock = d.addOption<CustomButton>(*stabilization, 0, NSButtonType::Switch, "Str_Stabilize_DirectionLock", 14,
                                          prefs->directionLock == 1, 0);
    // The lock box starts faded and unclickable when directionLockEnabled is 0.
    lock->setEnabled(prefs->directionLockEnabled != 0);
    auto stabilize = d.addOption<CustomButton>(*stabilization, 20, NSButtonType::Switch, "Str_Stabilize_Stabilize", 13,
                                               prefs->stabilize == 1, 1);
    stabilize->setEnabled(prefs->stabilizeEnabled != 0);
    stabilize->setAction("stabilizeStabilizeButtonClicked:");
    d.addCaption(*stabilization, 44, "Str_Stabilize", 12);

    // Each group is 60 high with a 20 gap before the next, hence 160 and 240.
    d.addStitchOptimizeGroup(160, *prefs, 2);
    d.addShotStitchGroup(240, *prefs, 4);
    d.run("showPrefsSettingCustomAlert");
}

void showHemiPrefsSettingCustomAlert(LocalPrefsSetting* prefs) {
    if (!prefs) return;
    DialogBuilder d(344, prefs);

    // Projection Choices: dewarping (position 0), ultra wide (1), wide (2), caption.
    auto projection = d.addGroup(80, 80);
    // Three radios at 0, 20 and 40, with the caption at 64, fit the 80-high group. The groups
    // above start 20 later than in the other dialog, at 180 and 260, ending at 320 in a window 344
    // high.
    d.addOption(*projection, 0, NSButtonType::Radio, "Str_Projection_Choices_Dewarping", 18,
                prefs->projectionChoicesType == ProjectionDewarping, 0)
        ->setAction("ProjectionChoicesButtonClicked:");
    d.addOption(*projection, 20, NSButtonType::Radio, "Str_Projection_Choices_Ultra_Wide", 17,
                prefs->projectionChoicesType == ProjectionUltraWide, 1)
        ->setAction("ProjectionChoicesButtonClicked:");
    d.addOption(*projection, 40, NSButtonType::Radio, "Str_Projection_Choices_Wide", 16,
                prefs->projectionChoicesType == ProjectionWide, 2)
        ->setAction("ProjectionChoicesButtonClicked:");
    d.addCaption(*projection, 64, "Str_Projection_Choices", 15);

    // Projection takes tags 0 to 2, so stitch optimisation starts at 3 and stitching at 5.
    d.addStitchOptimizeGroup(180, *prefs, 3);
    d.addShotStitchGroup(260, *prefs, 5);
    d.run("showHemiPrefsSettingCustomAlert");
}
