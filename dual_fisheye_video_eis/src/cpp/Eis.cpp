// The stabilization object behind a handle (everything is inherited from EisBase).
#include "Eis.h"

namespace DARAREZEVARURADEVOV {

static_assert(sizeof(Eis) == sizeof(EisBase), "Eis adds no state of its own");

}  // namespace DARAREZEVARURADEVOV
