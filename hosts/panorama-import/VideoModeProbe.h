// The clip's video mode as the editor would show it in its clip properties (the interface gives
// the editor no selector for it): read from the recording's own atoms.
#pragma once

#include <string>

// -1 when the recording has no (known) mode or cannot be read; an open or a read of it that failed
// on the way (a card that fails to read, no descriptor left) sets *readError to its errno (the
// mode is then not known).
int probeVideoMode(const std::string& path, int* readError = nullptr);
