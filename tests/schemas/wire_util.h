// Small helpers of the schema tests: hex text <-> bytes, a message of any registered type by
// its full name (through the generated pool and factory, so the test tables name types as the
// schemas do), and a recursive search for unknown fields.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace schema_test {

inline std::string unhex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(char(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

inline std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName) {
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    if (!desc) return nullptr;
    const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
    return std::unique_ptr<google::protobuf::Message>(proto ? proto->New() : nullptr);
}

// Path of the first message (depth first) that holds unknown fields, or "" when none does.
inline std::string unknownFieldPath(const google::protobuf::Message& m, const std::string& at = "") {
    const auto* refl = m.GetReflection();
    std::string here = at.empty() ? m.GetDescriptor()->full_name() : at;
    if (!refl->GetUnknownFields(m).empty()) return here;
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    refl->ListFields(m, &fields);
    for (const auto* f : fields) {
        if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (f->is_repeated()) {
            for (int i = 0; i < refl->FieldSize(m, f); ++i) {
                auto p = unknownFieldPath(refl->GetRepeatedMessage(m, f, i),
                                          here + "." + f->name() + "[" + std::to_string(i) + "]");
                if (!p.empty()) return p;
            }
        } else {
            auto p = unknownFieldPath(refl->GetMessage(m, f), here + "." + f->name());
            if (!p.empty()) return p;
        }
    }
    return "";
}

}  // namespace schema_test
