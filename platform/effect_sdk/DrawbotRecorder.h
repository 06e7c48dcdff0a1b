// A host-side implementation of the drawing suites (draw, supplier, surface, path), the custom-UI
// suite and the overlay-theme suite that records every call instead of painting pixels, so that a
// host program or a test can read back what an effect drew. One recorder is one drawing context:
// its address is the drawing reference that PF_GetDrawingReference hands out for a PF_Context whose
// `host_draw_ref` points at it.
//
// Failure injection: `failOp` names a call ("GetSurface", "NewPath", "MoveTo", ...) that answers
// A_Err_GENERIC after `failAfter` successful calls of that name.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "effect_sdk/AE_EffectSuites.h"

class DrawbotRecorder {
public:
    struct Call {
        std::string op;             // name of the suite function
        float x = 0, y = 0;         // MoveTo / LineTo point
        DRAWBOT_ColorRGBA color{};  // NewPen
        float size = 0;             // NewPen
        int object = 0;             // the path or pen involved (1-based object number)
        int pen = 0;                // StrokePath
        bool shadow = false;        // StrokeStandardOverlayPath
    };

    DrawbotRecorder() {
        drawSuite_.GetSupplier = &GetSupplier;
        drawSuite_.GetSurface = &GetSurface;
        supplierSuite_.NewPen = &NewPen;
        supplierSuite_.NewPath = &NewPath;
        supplierSuite_.ReleaseObject = &ReleaseObject;
        surfaceSuite_.StrokePath = &StrokePath;
        pathSuite_.MoveTo = &MoveTo;
        pathSuite_.LineTo = &LineTo;
        pathSuite_.Close = &Close;
        customUISuite_.PF_GetDrawingReference = &GetDrawingReference;
        themeSuite_.PF_StrokeStandardOverlayPath = &StrokeStandardOverlayPath;
        self_ = Make(Kind::Draw);
        supplier_ = Make(Kind::Supplier);
        surface_ = Make(Kind::Surface);
    }
    DrawbotRecorder(const DrawbotRecorder&) = delete;
    DrawbotRecorder& operator=(const DrawbotRecorder&) = delete;

    // The suites, by name and version; null for anything else.
    const void* Suite(const std::string& name, A_long version) const {
        if (name == kDRAWBOT_DrawSuite && version == kDRAWBOT_DrawSuite_Version1) return &drawSuite_;
        if (name == kDRAWBOT_SupplierSuite && version == kDRAWBOT_SupplierSuite_Version1) return &supplierSuite_;
        if (name == kDRAWBOT_SurfaceSuite && version == kDRAWBOT_SurfaceSuite_Version2) return &surfaceSuite_;
        if (name == kDRAWBOT_PathSuite && version == kDRAWBOT_PathSuite_Version1) return &pathSuite_;
        if (name == kPFEffectCustomUISuite && version == kPFEffectCustomUISuiteVersion1) return &customUISuite_;
        if (name == kPFEffectCustomUIOverlayThemeSuite && version == kPFEffectCustomUIOverlayThemeSuiteVersion1)
            return &themeSuite_;
        return nullptr;
    }

    DRAWBOT_DrawRef drawRef() const { return self_; }

    std::vector<Call> calls;
    std::string failOp;
    int failAfter = 0;
    bool noDrawingReference = false;  // PF_GetDrawingReference hands out null

    // Forgets the recorded calls and every path and pen made so far, as a host starting a new
    // session with the same drawing context; the draw, supplier and surface references stay valid.
    void clear() {
        calls.clear();
        objects_.resize(3);
        failCount_ = 0;
    }

    // Objects made and not yet released (paths and pens).
    int liveObjects() const {
        int n = 0;
        for (auto& o : objects_)
            if ((o->kind == Kind::Path || o->kind == Kind::Pen) && !o->released) ++n;
        return n;
    }

private:
    enum class Kind { Draw, Supplier, Surface, Path, Pen };
    struct Obj {
        DrawbotRecorder* owner;
        Kind kind;
        int number;
        bool released = false;
    };

    DRAWBOT_ObjectRef Make(Kind k) {
        objects_.push_back(std::make_unique<Obj>(Obj{this, k, static_cast<int>(objects_.size()) + 1}));
        return reinterpret_cast<DRAWBOT_ObjectRef>(objects_.back().get());
    }
    static Obj* O(DRAWBOT_ObjectRef r) { return reinterpret_cast<Obj*>(r); }
    bool Fails(const char* op) {
        if (failOp != op) return false;
        if (failCount_ < failAfter) {
            ++failCount_;
            return false;
        }
        return true;
    }
    A_Err Record(Call c) {
        bool fail = Fails(c.op.c_str());
        if (fail) c.op += "!failed";
        calls.push_back(std::move(c));
        return fail ? A_Err_GENERIC : A_Err_NONE;
    }

    static PF_Err GetDrawingReference(PF_ContextH ctx, DRAWBOT_DrawRef* out) {
        *out = nullptr;
        if (!ctx || !*ctx || !(*ctx)->host_draw_ref) return A_Err_GENERIC;
        auto* rec = static_cast<DrawbotRecorder*>((*ctx)->host_draw_ref);
        if (rec->noDrawingReference) return A_Err_NONE;
        if (rec->Record({"GetDrawingReference"}) != A_Err_NONE) return A_Err_GENERIC;
        *out = rec->self_;
        return A_Err_NONE;
    }
    static A_Err GetSupplier(DRAWBOT_DrawRef d, DRAWBOT_SupplierRef* out) {
        auto* rec = O(d)->owner;
        A_Err e = rec->Record({"GetSupplier"});
        *out = e ? nullptr : rec->supplier_;
        return e;
    }
    static A_Err GetSurface(DRAWBOT_DrawRef d, DRAWBOT_SurfaceRef* out) {
        auto* rec = O(d)->owner;
        A_Err e = rec->Record({"GetSurface"});
        *out = e ? nullptr : rec->surface_;
        return e;
    }
    static A_Err NewPen(DRAWBOT_SupplierRef s, const DRAWBOT_ColorRGBA* color, float size, DRAWBOT_PenRef* out) {
        auto* rec = O(s)->owner;
        Call c{"NewPen"};
        c.color = *color;
        c.size = size;
        *out = nullptr;
        DRAWBOT_ObjectRef pen = rec->Make(Kind::Pen);
        c.object = O(pen)->number;
        A_Err e = rec->Record(c);
        if (e) {
            O(pen)->released = true;
            return e;
        }
        *out = pen;
        return e;
    }
    static A_Err NewPath(DRAWBOT_SupplierRef s, DRAWBOT_PathRef* out) {
        auto* rec = O(s)->owner;
        *out = nullptr;
        DRAWBOT_ObjectRef path = rec->Make(Kind::Path);
        Call c{"NewPath"};
        c.object = O(path)->number;
        A_Err e = rec->Record(c);
        if (e) {
            O(path)->released = true;
            return e;
        }
        *out = path;
        return e;
    }
    static A_Err ReleaseObject(DRAWBOT_ObjectRef o) {
        if (!o) return A_Err_GENERIC;
        Call c{"ReleaseObject"};
        c.object = O(o)->number;
        O(o)->released = true;
        return O(o)->owner->Record(c);
    }
    static A_Err StrokePath(DRAWBOT_SurfaceRef s, DRAWBOT_PenRef pen, DRAWBOT_PathRef path) {
        Call c{"StrokePath"};
        c.object = path ? O(path)->number : 0;
        c.pen = pen ? O(pen)->number : 0;
        return O(s)->owner->Record(c);
    }
    static A_Err MoveTo(DRAWBOT_PathRef p, float x, float y) {
        Call c{"MoveTo"};
        c.x = x, c.y = y, c.object = O(p)->number;
        return O(p)->owner->Record(c);
    }
    static A_Err LineTo(DRAWBOT_PathRef p, float x, float y) {
        Call c{"LineTo"};
        c.x = x, c.y = y, c.object = O(p)->number;
        return O(p)->owner->Record(c);
    }
    static A_Err Close(DRAWBOT_PathRef p) {
        Call c{"Close"};
        c.object = O(p)->number;
        return O(p)->owner->Record(c);
    }
    static PF_Err StrokeStandardOverlayPath(DRAWBOT_DrawRef d, DRAWBOT_PathRef path, PF_Boolean shadow) {
        Call c{"StrokeStandardOverlayPath"};
        c.object = path ? O(path)->number : 0;
        c.shadow = shadow != 0;
        return O(d)->owner->Record(c);
    }

    std::deque<std::unique_ptr<Obj>> objects_;
    DRAWBOT_ObjectRef self_ = nullptr, supplier_ = nullptr, surface_ = nullptr;
    int failCount_ = 0;
    DRAWBOT_DrawbotSuite1 drawSuite_{};
    DRAWBOT_SupplierSuite1 supplierSuite_{};
    DRAWBOT_SurfaceSuite2 surfaceSuite_{};
    DRAWBOT_PathSuite1 pathSuite_{};
    PF_EffectCustomUISuite1 customUISuite_{};
    PF_EffectCustomUIOverlayThemeSuite1 themeSuite_{};
};
