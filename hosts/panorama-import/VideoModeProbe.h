// The clip's video mode as the editor would show it in its clip properties (the interface gives
// the editor no selector for it): read from the recording's own atoms.
#pragma once

#include <string>

// -1 when the recording has no (known) mode or cannot be read.
int probeVideoMode(const std::string& path);
