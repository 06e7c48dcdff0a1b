// The plug-in module itself: importer_core is linked into it whole, and this file only keeps
// the host entry referenced so that the module is never linked without it.
#include "importer/SDK_File_Import.h"

namespace {
[[maybe_unused]] const auto kEntry = &xImportEntry;
}  // namespace
