// The two camera models' adapters (see product_adapter.h for the conversion rules).
//
// ZYQ410ProductMeta ("ZORV 360"): clip part with sensor_res/f_number swapped in number, stream
// part without a camera part, frames with camera, IMU, gimbal and e-bike parts. The model's
// camera `aec_ae` is carried too, so the ADRC gain that the metadata store keeps is real.
// VMX270ProductMeta ("DEV EDIVODAZIDO"): stream part with the camera part (where the serial
// that decodes the sensor-shift values travels), frames with camera, IMU and drone parts.
// In both, the model's IMU `IMU_attitude_after_fusion` (a multi-frame attitude) goes into the
// container's `IMU_multi_attitude_after_fusion`.
#pragma once

#include <memory>

#include "product_adapter.h"

namespace zyq410 {
class ProductMeta;
}
namespace vmx270 {
class ProductMeta;
}

namespace assemble {

class ZYQ410ProductMeta : public BaseProductMeta {
public:
    ZYQ410ProductMeta();
    ~ZYQ410ProductMeta() override;
    bool Parse(const uint8_t* data, int size) override;
    int ConvertToAssemble(ProductMeta& out) override;
    using BaseProductMeta::ConvertToAssemble;

private:
    std::shared_ptr<zyq410::ProductMeta> _product;
};

class VMX270ProductMeta : public BaseProductMeta {
public:
    VMX270ProductMeta();
    ~VMX270ProductMeta() override;
    bool Parse(const uint8_t* data, int size) override;
    int ConvertToAssemble(ProductMeta& out) override;
    using BaseProductMeta::ConvertToAssemble;

private:
    std::shared_ptr<vmx270::ProductMeta> _product;
};

}  // namespace assemble
