// Debug image dumps: a BGRA pixel buffer or a GPU texture written to a PNG file. Nothing in the
// running system calls them; they are for a developer who wants to look at a frame.
//
// Include as "log/debug_dump.h". How they work:
//   - savePixelBuffer(pixelBuffer, path): locks the buffer read-only, takes its BGRA memory with
//     its bytes per row as a picture with premultiplied alpha (as a bitmap context over it would),
//     writes it as PNG (straight alpha, as image files hold it) and unlocks.
//   - saveMTLTexture(texture, path, scale): reads the texture (any format of the GPU stand-in;
//     colours clamped to [0, 1], row 0 at the top), scales it bilinearly to
//     round(width x scale) by round(height x scale) and writes it as PNG.
//   - A failure writes "Failed to write image to <path>" to the system log (standard error);
//     the result says whether the file was written.
#pragma once

#include "corevideo/CoreVideo.h"
#include "metal/Metal.h"

bool savePixelBuffer(CVPixelBufferRef pixelBuffer, const char* path);
bool saveMTLTexture(const MTL::TexturePtr& texture, const char* path, float scale);
