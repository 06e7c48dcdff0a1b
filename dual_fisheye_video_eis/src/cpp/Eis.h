// The stabilization object behind a handle: an EisBase that adds nothing of its own.
#pragma once

#include "EisBase.h"

namespace DARAREZEVARURADEVOV {

class Eis : public EisBase {
public:
    using EisBase::EisBase;
};

}  // namespace DARAREZEVARURADEVOV
