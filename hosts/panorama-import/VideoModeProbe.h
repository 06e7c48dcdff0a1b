// The clip's video mode as the editor would show it in its clip properties: read from the
// recording's 'dbpm' atom the way the importer's video decoder reads it.
#pragma once

#include <string>

// -1 when the recording has no (known) mode or cannot be read.
int probeVideoMode(const std::string& path);
