// The product registry and the adapter interface's shared operation (see product_adapter.h).
#include "product_adapter.h"

#include "ProductAdapters.h"

namespace assemble {

Factory factory;

int BaseProductMeta::ConvertToAssemble(ProductMeta& out, const uint8_t* data, int size) {
    Parse(data, size);  // an undecodable sample still yields its frame entry
    return ConvertToAssemble(out);
}

std::unique_ptr<BaseProductMeta> Factory::create(const std::string& key) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _creators.find(key);
    if (it == _creators.end()) return nullptr;
    return it->second();
}

}  // namespace assemble

extern "C" int mltproto_register_zyq410(const char* key) {
    if (key == nullptr || key[0] == '\0') return -1;
    return assemble::factory.registerType<assemble::ZYQ410ProductMeta>(std::string(key));
}

extern "C" int mltproto_register_vmx270(const char* key) {
    if (key == nullptr || key[0] == '\0') return -1;
    return assemble::factory.registerType<assemble::VMX270ProductMeta>(std::string(key));
}
