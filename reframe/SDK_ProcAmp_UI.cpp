// On-screen overlay of the reframe effect: drawing and direct manipulation.
//
// Drawing (event type 4): LinePoint lays out 26 segments (four grid lines at 10 % and 90 % of the
// output view, quarter ticks across each line, four small crosses and a centre cross) in the input
// layer's coordinates, with the output view centred in the sequence frame and the sequence frame
// centred on the layer; the host's callbacks map them into window frame coordinates, and the grid
// lines' window positions are stored in the sequence data as the drag handles. DrawHandles strokes
// them through the drawing suites.
//
// Manipulation: a click is classified against the stored grid lines into a zone (inside: pan/tilt;
// left/right strips: roll; above/below: FOV; corners: correction value); each drag event adds a
// change proportional to the mouse movement since the previous event, scaled by the grid's size in
// the window, and clamps FOV and the correction value to their declared ranges. Clicks before the
// first overlay draw (no grid known yet) start no gesture.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ReframeLog.h"
#include "SDK_ProcAmp.h"
#include "effect_sdk/AEFX_SuiteScoper.h"

// The result starts from the layer size, is replaced by the sequence size when sequence data
// exists, and is then replaced by the popup choice. Choices 1 to 10 take a fixed table entry,
// "Original" takes the layer size and "Custom" takes the point parameter. Any other value keeps
// the sequence size.
ResolutionSize ResolutionFromParams(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
    ResolutionSize size{in_data->width, in_data->height};
    {
        LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
        if (seq) size = {seq->width, seq->height};
    }
    // Popup values are 1-based, so choice r reads kResolutionSizes[r - 1].
    const int r = params[REFRAME_RESOLUTION]->u.pd.value;
    if (r >= 1 && r <= 10) {
        size = kResolutionSizes[r - 1];
    } else if (r == kResolutionOriginal) {
        size = {in_data->width, in_data->height};
    } else if (r == kResolutionCustom) {
        // Point parameters are 16.16 fixed values, so dividing by 65536 gives pixels. For example,
        // 1920.5 rounds away from zero to 1921.
        const double cx = std::round(params[REFRAME_CUSTOM]->u.td.x_value / 65536.0);
        const double cy = std::round(params[REFRAME_CUSTOM]->u.td.y_value / 65536.0);
        // A custom size of zero or below would give an empty view: keep the sequence size then.
        if (cx >= 1.0 && cy >= 1.0 && cx < 1e6 && cy < 1e6) size = {static_cast<int32_t>(cx), static_cast<int32_t>(cy)};
    }
    return size;
}

namespace {

// Converts to 16.16, rounding half away from zero. For example, -0.00001 scales to -0.655, becomes
// -1.155 and truncates to -1.
PF_Fixed ToFixed(float v) {
    float scaled = v * 65536.0f;
    double d = static_cast<double>(scaled) + (scaled < 0.f ? -0.5 : 0.5);
    // The clamp keeps the double-to-int cast defined for coordinates far beyond the 16.16 range.
    d = std::clamp(d, -2147483648.0, 2147483647.0);
    return static_cast<PF_Fixed>(d);
}

}  // namespace

void LinePoint(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event,
               OverlaySegment seg[kOverlaySegments], float* lineWidth) {
    const ResolutionSize c = ResolutionFromParams(in_data, out_data, params);
    const int32_t lw = in_data->width, lh = in_data->height;
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    const int32_t sw = seq ? seq->width : lw;
    const int32_t sh = seq ? seq->height : lh;
    RF_LOG(24, "custom (%d, %d), sequence (%d, %d), inFrame (%d, %d)\n", c.width, c.height, sw, sh, lw, lh);

    // The sequence frame is centred in the layer. For example, a 3840x1920 layer with a 1920x1080
    // sequence and a 1080x1920 view gives ox 960 and oy 420. Width 1080 < 1920, so L = 960 + 420 =
    // 1380 and W = 1080. Height 1920 is not below 1080, so T = 420 and H = 1080.
    const int32_t ox = (lw - sw) / 2, oy = (lh - sh) / 2;
    int32_t L, W, T, H;
    // A view side larger than the sequence frame is clipped to the frame on that axis. The grid
    // never extends past the sequence picture.
    if (sw > c.width) {
        L = ox + (sw - c.width) / 2;
        W = c.width;
    } else {
        L = ox;
        W = sw;
    }
    if (sh > c.height) {
        T = oy + (sh - c.height) / 2;
        H = c.height;
    } else {
        T = oy;
        H = sh;
    }
    const float Lf = static_cast<float>(L), Tf = static_cast<float>(T);
    const float R = static_cast<float>(L + W), B = static_cast<float>(T + H);
    // The grid lines sit at 10 % and 90 % of the view: x1 = L + 0.1 W + 0.8 W = L + 0.9 W.
    const float x0 = static_cast<float>(L + 0.1 * W);
    const float y0 = static_cast<float>(T + 0.1 * H);
    const float x1 = static_cast<float>(x0 + 0.8 * W);
    const float y1 = static_cast<float>(y0 + 0.8 * H);
    const float gW = x1 - x0, gH = y1 - y0;
    // Tick half-length is 1.25 % and the centre cross half-length is 2.5 % of the shorter sequence
    // side. For example, a 1080-pixel side gives 13.5 and 27.
    const float m = static_cast<float>(std::min(sw, sh));
    const float t = 0.0125f * m, cc = 0.025f * m;

    // Segments 0 to 3 must stay the left, right, top and bottom grid lines in that order, because
    // the stored drag borders are read from them after mapping.
    seg[0] = {x0, Tf, x0, B};
    seg[1] = {x1, Tf, x1, B};
    seg[2] = {Lf, y0, R, y0};
    seg[3] = {Lf, y1, R, y1};
    // Quarter ticks at k = 1..3 across each grid line: 4 to 6 on the left line, 7 to 9 on the
    // right, 10 to 12 on the top and 13 to 15 on the bottom.
    for (int k = 1; k <= 3; ++k) {
        const float qy = y0 + k * (0.25f * gH);
        const float qx = x0 + k * (0.25f * gW);
        seg[3 + k] = {x0 - t, qy, x0 + t, qy};
        seg[6 + k] = {x0 - t + gW, qy, x0 + t + gW, qy};
        seg[9 + k] = {qx, y0 - t, qx, y0 + t};
        seg[12 + k] = {qx, y0 - t + gH, qx, y0 + t + gH};
    }
    // Small crosses at the quarter and three-quarter points of the grid fill segments 16 to 23,
    // two per cross.
    const float cx[4] = {x0 + 0.25f * gW, x0 + 0.25f * gW, x0 + 3 * (0.25f * gW), x0 + 3 * (0.25f * gW)};
    const float cy[4] = {y0 + 0.25f * gH, y0 + 3 * (0.25f * gH), y0 + 0.25f * gH, y0 + 3 * (0.25f * gH)};
    for (int i = 0; i < 4; ++i) {
        seg[16 + 2 * i] = {cx[i], cy[i] - t, cx[i], cy[i] + t};
        seg[17 + 2 * i] = {cx[i] - t, cy[i], cx[i] + t, cy[i]};
    }
    const float Xc = x0 + 2 * (0.25f * gW), Yc = y0 + 2 * (0.25f * gH);
    seg[24] = {Xc, Yc - cc, Xc, Yc + cc};
    seg[25] = {Xc - cc, Yc, Xc + cc, Yc};
    for (int i = 0; i < kOverlaySegments; ++i)
        RF_LOG(24, "%d. line (%f, %f), (%f, %f)\n", 0, seg[i].x0, seg[i].y0, seg[i].x1, seg[i].y1);

    // Layer -> (composition) -> window frame, through the host's 16.16 callbacks.
    const bool comp = event && event->contextH && *event->contextH && (*event->contextH)->w_type == PF_Window_COMP;
    for (int i = 0; i < kOverlaySegments; ++i) {
        // Points pass through 16.16 fixed form for the host callbacks. Without an event they keep
        // their layer coordinates, rounded to 1/65536.
        PF_FixedPoint pts[2] = {{ToFixed(seg[i].x0), ToFixed(seg[i].y0)}, {ToFixed(seg[i].x1), ToFixed(seg[i].y1)}};
        for (PF_FixedPoint& p : pts) {
            if (event) {
                if (comp && event->cbs.layer_to_comp)
                    event->cbs.layer_to_comp(event->cbs.refcon, event->contextH, in_data->current_time,
                                             static_cast<A_long>(in_data->time_scale), &p);
                if (event->cbs.source_to_frame) event->cbs.source_to_frame(event->cbs.refcon, event->contextH, &p);
            }
        }
        seg[i] = {pts[0].x / 65536.0f, pts[0].y / 65536.0f, pts[1].x / 65536.0f, pts[1].y / 65536.0f};
    }
    *lineWidth = kOverlayLineWidth;
    RF_LOG(24, "lineSize %f, size %d\n", *lineWidth, static_cast<int>(m));
    // The mapped grid lines become the click zones' borders. bordersDrawn lets DoClickHandles
    // start gestures, and every draw refreshes the borders after zoom or pan of the window.
    if (seq) {
        seq->borderLeft = seg[0].x0;
        seq->borderRight = seg[1].x0;
        seq->borderTop = seg[2].y0;
        seq->borderBottom = seg[3].y0;
        seq->bordersDrawn = 1;
    }
    for (int i = 0; i < kOverlaySegments; ++i)
        RF_LOG(24, "%d. line (%f, %f), (%f, %f)\n", 1, seg[i].x0, seg[i].y0, seg[i].x1, seg[i].y1);
}

void DrawHandles(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event) {
    AEFX_SuiteScoper<PF_EffectCustomUISuite1> customUI(in_data, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1,
                                                       out_data);
    AEFX_SuiteScoper<DRAWBOT_DrawbotSuite1> drawSuite(in_data, kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1,
                                                      out_data);
    AEFX_SuiteScoper<DRAWBOT_SupplierSuite1> supplierSuite(in_data, kDRAWBOT_SupplierSuite,
                                                           kDRAWBOT_SupplierSuite_Version1, out_data);
    AEFX_SuiteScoper<DRAWBOT_SurfaceSuite2> surfaceSuite(in_data, kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version2,
                                                         out_data);
    AEFX_SuiteScoper<DRAWBOT_PathSuite1> pathSuite(in_data, kDRAWBOT_PathSuite, kDRAWBOT_PathSuite_Version1, out_data);

    DRAWBOT_DrawRef drawRef = nullptr;
    A_Err err = A_Err_NONE;
    // Without the suite function or a drawing reference nothing is drawn, and the borders are not
    // refreshed either.
    if (customUI->PF_GetDrawingReference) err = customUI->PF_GetDrawingReference(event->contextH, &drawRef);
    if (!drawRef) return;

    OverlaySegment seg[kOverlaySegments];
    float lineWidth = 0.f;
    // LinePoint runs before the drawing objects are requested, so the stored borders are updated
    // even if a later drawing step fails.
    LinePoint(in_data, out_data, params, event, seg, &lineWidth);

    DRAWBOT_SurfaceRef surface = nullptr;
    DRAWBOT_SupplierRef supplier = nullptr;
    DRAWBOT_PathRef path = nullptr;
    DRAWBOT_PenRef pen = nullptr;
    if (!err) err = drawSuite->GetSurface(drawRef, &surface);
    if (!err) err = drawSuite->GetSupplier(drawRef, &supplier);
    if (!err) err = supplierSuite->NewPath(supplier, &path);
    // Each segment is its own subpath (move, line, close). The first error stops adding segments.
    for (int i = 0; i < kOverlaySegments && !err; ++i) {
        err = pathSuite->MoveTo(path, seg[i].x0, seg[i].y0);
        if (!err) err = pathSuite->LineTo(path, seg[i].x1, seg[i].y1);
        if (!err) err = pathSuite->Close(path);
    }

    // Premiere strokes with a pen of fixed colour and the overlay line width. Other hosts use the
    // theme suite's standard overlay stroke.
    if (in_data->appl_id == PF_APPL_ID_PREMIERE) {
        if (surface && supplier && path) {
            const DRAWBOT_ColorRGBA color{0.6f, 0.588235f, 0.584314f, 0.38f};
            if (supplierSuite->NewPen(supplier, &color, lineWidth, &pen) == A_Err_NONE && pen)
                surfaceSuite->StrokePath(surface, pen, path);
        }
    } else {
        AEFX_SuiteScoper<PF_EffectCustomUIOverlayThemeSuite1> theme(
            in_data, kPFEffectCustomUIOverlayThemeSuite, kPFEffectCustomUIOverlayThemeSuiteVersion1, out_data);
        if (!err && path && theme->PF_StrokeStandardOverlayPath)
            theme->PF_StrokeStandardOverlayPath(drawRef, path, false);
    }
    // Only objects created here through the supplier are released.
    if (pen) supplierSuite->ReleaseObject(pen);
    if (path) supplierSuite->ReleaseObject(path);
}

// Corners take priority over strips. With borders L 100, R 500, T 50 and B 350: (80, 30) is
// top-left, (80, 200) is left roll, (300, 400) is FOV and (300, 200) is pan/tilt. A point exactly
// on a border counts as inside.
HandleZone ClassifyZone(const SequenceSizeData& seq, float x, float y) {
    const bool above = y<seq.borderTop, below = y> seq.borderBottom;
    if (x < seq.borderLeft) return above ? kZoneEyezTopLeft : below ? kZoneEyezBottomLeft : kZoneRollLeft;
    if (x > seq.borderRight) return above ? kZoneEyezTopRight : below ? kZoneEyezBottomRight : kZoneRollRight;
    if (above || below) return kZoneFov;
    return kZonePanTilt;
}

namespace {

// continue_refcon carries the gesture between events: its zone, the previous mouse position, and
// whether a drag has happened.
enum { kSlotZone = 0, kSlotX = 1, kSlotY = 2, kSlotDragged = 3 };

void DoClickHandles(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event) {
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!seq) return;
    PF_DoClickEventInfo& click = event->u.do_click;
    if (!seq->bordersDrawn) {  // no grid on screen yet: nothing to grab
        click.continue_refcon[kSlotZone] = kZoneNone;
        return;
    }
    // The click point becomes the previous position, so the first drag event measures its movement
    // from the click.
    click.send_drag = 1;
    click.continue_refcon[kSlotX] = click.screen_point.h;
    click.continue_refcon[kSlotY] = click.screen_point.v;
    click.continue_refcon[kSlotDragged] = 0;
    click.continue_refcon[kSlotZone] =
        ClassifyZone(*seq.get(), static_cast<float>(click.screen_point.h), static_cast<float>(click.screen_point.v));
    RF_LOG(24, "mouseDownPt (%d, %d)\n", click.screen_point.h, click.screen_point.v);
}

// Common tail of every drag handler: store the point, keep or end the gesture.
void EndDragEvent(PF_EventExtra* event, int zone) {
    // Storing the current point makes each drag event add only the movement since the last one. On
    // the last event the zone becomes none and drags stop, so later events fall to DoDrag's
    // default.
    PF_DoClickEventInfo& d = event->u.do_click;
    d.continue_refcon[kSlotZone] = zone;
    d.continue_refcon[kSlotX] = d.screen_point.h;
    d.continue_refcon[kSlotY] = d.screen_point.v;
    d.continue_refcon[kSlotDragged] = 1;
    d.send_drag = 1;
    if (d.last_time) {
        d.continue_refcon[kSlotZone] = kZoneNone;
        d.send_drag = 0;
    }
}

// Mouse positions are the host's 32-bit window coordinates; the movement between two of them
// needs 33 bits and its square 66, so movements are 64-bit and lengths are computed in double.
struct DragInput {
    int32_t x, y, px, py;
    int64_t dx, dy;
    float bw, bh;
};
DragInput ReadDrag(const SequenceSizeData& seq, const PF_EventExtra* event) {
    const PF_DoClickEventInfo& d = event->u.do_click;
    DragInput in{};
    in.x = d.screen_point.h;
    in.y = d.screen_point.v;
    in.px = static_cast<int32_t>(d.continue_refcon[kSlotX]);
    in.py = static_cast<int32_t>(d.continue_refcon[kSlotY]);
    // Both sides are widened before subtracting. For example, x 2147483647 and px -2147483648 give
    // 4294967295, which does not fit in 32 bits.
    in.dx = static_cast<int64_t>(in.x) - in.px;
    in.dy = static_cast<int64_t>(in.y) - in.py;
    // Grid size in window coordinates, used as the scale that turns pixels of movement into
    // parameter change.
    in.bw = seq.borderRight - seq.borderLeft;
    in.bh = seq.borderBottom - seq.borderTop;
    return in;
}

// Adds a change to a parameter value, optionally clamped to [lo, hi], and marks it changed.
void AddChange(PF_Fixed& value, PF_ParamDef* def, float change, PF_Fixed lo, PF_Fixed hi, bool clamp) {
    // The change is converted to 16.16 and summed in 64 bits. The sum is clamped to [lo, hi] when
    // asked, always to the 32-bit range, and then flagged so the host takes the new value.
    int64_t v = static_cast<int64_t>(value) + FloatToFixedRounded(change);
    if (clamp) v = std::clamp<int64_t>(v, lo, hi);
    v = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
    value = static_cast<PF_Fixed>(v);
    def->change_flags = PF_ChangeFlag_CHANGED_VALUE;
}

void LogBorders(const SequenceSizeData& s, const DragInput& in) {
    RF_LOG(24, "border hor %f, %f, ver %f, %f, mouseDownPtOld %d, %d, mouseDownPt %d %d\n", s.borderLeft, s.borderRight,
           s.borderTop, s.borderBottom, in.px, in.py, in.x, in.y);
}

void DoDragHandlesPanTilt(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event) {
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!seq) return;
    const DragInput in = ReadDrag(*seq.get(), event);
    // M is the larger grid side, or the height when the width is NaN. A zero or NaN M skips the
    // change instead of dividing by it.
    const float M = std::isnan(in.bw) ? in.bh : std::max(in.bw, in.bh);
    float panChange = 0.f, tiltChange = 0.f;
    if (M > 0.f) {
        const float a = static_cast<float>(std::atan2(static_cast<double>(in.dy), static_cast<double>(in.dx)));
        const float negRoll = -(params[REFRAME_ROLL]->u.ad.value / 65536.0f);
        // The drag direction is rotated by the negative roll, so pan and tilt follow the rotated
        // picture. For example, roll 0, dx 40, dy 0 and M 400 give pan +9 and tilt 0, so a drag
        // across the grid's larger side adds 90 degrees.
        const float theta = static_cast<float>(a + negRoll * M_PI / 180.0);
        const float d =
            static_cast<float>(std::sqrt(static_cast<double>(in.dx) * in.dx + static_cast<double>(in.dy) * in.dy));
        panChange = 90.f * d * std::cos(theta) / M;
        tiltChange = 90.f * d * std::sin(theta) / M;
    }
    LogBorders(*seq.get(), in);
    AddChange(params[REFRAME_PAN]->u.ad.value, params[REFRAME_PAN], panChange, 0, 0, false);
    AddChange(params[REFRAME_TILT]->u.ad.value, params[REFRAME_TILT], tiltChange, 0, 0, false);
    EndDragEvent(event, kZonePanTilt);
}

void DoDragHandlesRoll(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event,
                       int side) {
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!seq) return;
    const DragInput in = ReadDrag(*seq.get(), event);
    float change = 0.f;
    // Vertical movement over the grid height is scaled to 90 degrees. Dragging down raises roll on
    // the right strip and lowers it on the left. For example, bh 300 and dy 30 on the right give
    // +9.
    if (in.bh > 0.f) change = static_cast<float>(in.dy * (side == 1 ? 90 : -90)) / in.bh;
    LogBorders(*seq.get(), in);
    AddChange(params[REFRAME_ROLL]->u.ad.value, params[REFRAME_ROLL], change, 0, 0, false);
    // The next event returns here only while kZoneRollRight directly follows kZoneRollLeft,
    // matching DoDrag's side mapping.
    EndDragEvent(event, kZoneRollLeft + side);
}

void DoDragHandlesFov(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event) {
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!seq) return;
    const DragInput in = ReadDrag(*seq.get(), event);
    float change = 0.f;
    // Horizontal movement over the grid width is scaled to 90 degrees, and dragging right narrows
    // the FOV. For example, bw 450 and dx 45 give -9, clamped to the declared FOV range.
    if (in.bw > 0.f) change = static_cast<float>(in.dx * -90) / in.bw;
    LogBorders(*seq.get(), in);
    AddChange(params[REFRAME_FOV]->u.fd.value, params[REFRAME_FOV], change, kFovMin, kFovMax, true);
    EndDragEvent(event, kZoneFov);
}

// True when a drag of (dx, dy) moves corner `corner` (0 top-left, 1 bottom-left, 2 top-right,
// 3 bottom-right) outward: strictly within 90 degrees of its outward diagonal.
bool DragsOutward(int corner, int64_t dx, int64_t dy) {
    const bool left = corner <= 1, top = corner == 0 || corner == 2;
    // Pure horizontal or vertical moves are decided by sign alone. Window y grows downward, so
    // "top" corners move outward with negative dy.
    if (dy == 0) return left ? dx < 0 : dx > 0;
    if (dx == 0) return top ? dy < 0 : dy > 0;
    const double a = static_cast<float>(std::atan2(static_cast<float>(dy), static_cast<float>(dx)));
    // q is pi/4 and q3 is 3 pi/4. For the top-left corner, whose outward diagonal is at -3 pi/4,
    // outward means a below -pi/4 or above 3 pi/4.
    constexpr double q = 0.7853981633974483, q3 = 2.356194490192345;
    switch (corner) {
    case 0:
        return a < -q || a > q3;
    case 1:
        return a > q || a < -q3;
    case 2:
        return -q3 < a && a < q;
    default:
        return -q < a && a < q3;
    }
}

void DoDragHandlesEyez(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EventExtra* event,
                       int corner) {
    LockedHandle<SequenceSizeData> seq(in_data, SequenceHandle(in_data, out_data));
    if (!seq) return;
    const DragInput in = ReadDrag(*seq.get(), event);
    // The diagonal only guards against an empty or NaN grid. The size of the change depends on bw
    // alone.
    const float diag =
        static_cast<float>(std::sqrt(static_cast<double>(in.bw) * in.bw + static_cast<double>(in.bh) * in.bh));
    float change = 0.f;
    // The change is scaled by the grid width; a grid without width changes nothing.
    if (diag > 0.f && in.bw > 0.f) {
        const float fdx = static_cast<float>(in.dx), fdy = static_cast<float>(in.dy);
        // The magnitude is 0.8 x drag length / grid width, and an outward drag lowers the value.
        // For example, bw 400 and drag (-30, -40) at the top-left give length 50 and a change of
        // -0.1.
        const float magnitude = static_cast<float>(
            0.8 * std::sqrt(static_cast<double>(fdx) * fdx + static_cast<double>(fdy) * fdy) / in.bw);
        change = DragsOutward(corner, in.dx, in.dy) ? -magnitude : magnitude;
    }
    PF_Fixed before = params[REFRAME_EYEZ]->u.fd.value;
    RF_LOG(24, "border hor %f, %f, ver %f, %f, mouseDownPtOld %d, %d, mouseDownPt %d %d, %d, %d\n", seq->borderLeft,
           seq->borderRight, seq->borderTop, seq->borderBottom, in.px, in.py, in.x, in.y, before,
           FloatToFixedRounded(change));
    AddChange(params[REFRAME_EYEZ]->u.fd.value, params[REFRAME_EYEZ], change, kEyezMin, kEyezMax, true);
    // The four corner zones must stay consecutive in the order top-left, bottom-left, top-right,
    // bottom-right. DragsOutward's numbering and DoDrag's subtraction both depend on it.
    EndDragEvent(event, kZoneEyezTopLeft + corner);
}

void DoDrag(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef*, PF_EventExtra* event) {
    // Dispatches on the zone stored by the click or the previous drag. kZoneNone, set by ended or
    // refused gestures, does nothing.
    switch (event->u.do_click.continue_refcon[kSlotZone]) {
    case kZonePanTilt:
        DoDragHandlesPanTilt(in_data, out_data, params, event);
        break;
    case kZoneRollLeft:
        DoDragHandlesRoll(in_data, out_data, params, event, 0);
        break;
    case kZoneRollRight:
        DoDragHandlesRoll(in_data, out_data, params, event, 1);
        break;
    case kZoneFov:
        DoDragHandlesFov(in_data, out_data, params, event);
        break;
    case kZoneEyezTopLeft:
    case kZoneEyezBottomLeft:
    case kZoneEyezTopRight:
    case kZoneEyezBottomRight:
        DoDragHandlesEyez(in_data, out_data, params, event,
                          static_cast<int>(event->u.do_click.continue_refcon[kSlotZone]) - kZoneEyezTopLeft);
        break;
    default:
        break;
    }
}

}  // namespace

PF_Err HandleEvent(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
                   PF_EventExtra* event) {
    if (!event || !params) return PF_Err_NONE;
    RF_LOG(40, "e_type %d\n", static_cast<int>(event->e_type));
    // At "Original" resolution no overlay is drawn and clicks and drags change nothing.
    const bool original = params[REFRAME_RESOLUTION]->u.pd.value == kResolutionOriginal;
    // A missing context is treated as the effect window, which is above PF_Window_LAYER, so it
    // gets no click or draw handling.
    const PF_WindowType wt = (event->contextH && *event->contextH) ? (*event->contextH)->w_type : PF_Window_EFFECT;
    switch (event->e_type) {
    case PF_Event_NEW_CONTEXT:
        RF_LOG(40, "PF_Event_NEW_CONTEXT\n");
        break;
    case PF_Event_ACTIVATE:
        RF_LOG(40, "PF_Event_ACTIVATE\n");
        break;
    case PF_Event_DO_CLICK:
        RF_LOG(40, "PF_Event_DO_CLICK\n");
        // Clicks and drawing are handled only in the composition and layer windows. Drags are not
        // filtered by window, since they continue a gesture a click started.
        if (!original && wt <= PF_Window_LAYER) {
            DoClickHandles(in_data, out_data, params, event);
            event->evt_out_flags = PF_EO_HANDLED_EVENT;
        }
        break;
    case PF_Event_DRAG:
        RF_LOG(40, "PF_Event_DRAG\n");
        if (!original) DoDrag(in_data, out_data, params, output, event);
        break;
    case PF_Event_DRAW:
        RF_LOG(40, "PF_Event_DRAW\n");
        if (!original && wt <= PF_Window_LAYER) {
            DrawHandles(in_data, out_data, params, event);
            event->evt_out_flags = PF_EO_HANDLED_EVENT;
        }
        break;
    default:
        break;
    }
    return PF_Err_NONE;
}
