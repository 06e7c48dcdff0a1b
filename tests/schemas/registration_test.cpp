// Registration of the six schema files, in a program linked with pano_schemas exactly as the
// importer plug-in links it and referencing no generated class or symbol: the files must be in
// the generated pool by their names only because their objects were linked whole (a static
// archive would have dropped the analysis and editing schemas, which nothing references).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Gives the expected shape of one registered file; the message and enum counts cover top-level
// declarations only, and dependencies are listed in import order because they are compared by
// index.
struct FileExpect {
    const char* name;
    const char* package;
    const char* syntax;  // as FileDescriptor::SyntaxName reports it
    int messages;
    int fileEnums;
    std::vector<std::string> deps;
};

const FileExpect kFiles[] = {
    {"qpxn_library.proto", "", "proto3", 138, 3, {}},
    {"assemble.proto", "assemble", "proto3", 10, 0, {"qpxn_library.proto"}},
    {"qpxn_zyq410.proto", "zyq410", "proto3", 8, 0, {"qpxn_library.proto"}},
    {"qpxn_tolva2_vmx270.proto", "vmx270", "proto3", 8, 0, {"qpxn_library.proto"}},
    {"proto/metadata.proto", "metadata", "proto2", 7, 0, {}},
    {"GlenvoMediaMetadata.proto", "cam.playbackcore", "proto3", 9, 15, {}},
};

// Sums the fields of top-level messages only; fields of nested messages are not included, so two
// top-level messages with 3 and 4 fields give 7.
int countFields(const FileDescriptor* f) {
    int n = 0;
    for (int i = 0; i < f->message_type_count(); ++i) n += f->message_type(i)->field_count();
    return n;
}

TEST(Registration, AllSixFilesAreInTheGeneratedPoolByName) {
    // The generated pool holds only files registered by linked generated code, so finding each
    // file here, with nothing referencing its classes, shows that its object was linked whole.
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const FileExpect& e : kFiles) {
        SCOPED_TRACE(e.name);
        const FileDescriptor* f = pool->FindFileByName(e.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->package(), e.package);
        // SyntaxName returns a C string, so STREQ compares the text rather than the pointers.
        EXPECT_STREQ(FileDescriptor::SyntaxName(f->syntax()), e.syntax);
        EXPECT_EQ(f->message_type_count(), e.messages);
        EXPECT_EQ(f->enum_type_count(), e.fileEnums);
        ASSERT_EQ(f->dependency_count(), int(e.deps.size()));
        for (size_t i = 0; i < e.deps.size(); ++i) EXPECT_EQ(f->dependency(int(i))->name(), e.deps[i]);
        // Generated classes, not just descriptors: every message has its compiled prototype.
        for (int i = 0; i < f->message_type_count(); ++i) {
            const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(f->message_type(i));
            ASSERT_NE(proto, nullptr) << f->message_type(i)->full_name();
            EXPECT_EQ(proto->GetDescriptor(), f->message_type(i));
        }
    }
}

TEST(Registration, LibraryFileAsDeclared) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName("qpxn_library.proto");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(countFields(f), 341);
    EXPECT_EQ(f->message_type(0)->full_name(), "ClipMetaHeader");
    // With 138 messages, index 137 is the last declared message and index 0 the first.
    EXPECT_EQ(f->message_type(137)->full_name(), "AnyAspectRatioExport");
    EXPECT_EQ(f->message_type(113)->full_name(), "DewarpParams");
    EXPECT_EQ(f->enum_type(0)->full_name(), "FCMLevel");
    EXPECT_EQ(f->enum_type(1)->full_name(), "AeMode");
    EXPECT_EQ(f->enum_type(2)->full_name(), "AiMotObjState");

    // 51 enums with 244 values, the nested ones in message order.
    std::vector<const google::protobuf::EnumDescriptor*> enums;
    // Nested enums are collected first, in message order, then the file-level ones; the indices 37
    // and 38 checked below depend on exactly this order.
    for (int i = 0; i < f->message_type_count(); ++i)
        for (int j = 0; j < f->message_type(i)->enum_type_count(); ++j)
            enums.push_back(f->message_type(i)->enum_type(j));
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
    ASSERT_EQ(enums.size(), 51u);
    int values = 0;
    for (const auto* e : enums) values += e->value_count();
    EXPECT_EQ(values, 244);
    EXPECT_EQ(enums[37]->full_name(), "SensorReadDirection.SenorReadDirectionType");
    EXPECT_EQ(enums[38]->full_name(), "EisStatus.EisStatusType");

    google::protobuf::FileDescriptorProto fdp;
    // Copying the file to its descriptor proto exposes declaration-level has_ flags, such as
    // whether a package or options were written at all.
    f->CopyTo(&fdp);
    EXPECT_FALSE(fdp.has_package());
    EXPECT_FALSE(fdp.has_options());
    EXPECT_EQ(fdp.dependency_size(), 0);

    // Names the formats bind, spelled as declared.
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    // Each lookup uses the exact declared spelling, so renaming any of these in a schema breaks
    // the lookup.
    EXPECT_NE(pool->FindFieldByName("ENdSerialNumber.eND_sn"), nullptr);
    EXPECT_NE(pool->FindFieldByName("LensDistortionCoefficients.coeffients"), nullptr);
    EXPECT_NE(pool->FindFieldByName("ITDValue.ITD_value"), nullptr);
    EXPECT_NE(pool->FindFieldByName("assemble.FrameMetaOfIMU.IMU_multi_attitude_after_fusion"), nullptr);
    EXPECT_NE(pool->FindEnumTypeByName("RC_Mode.Rc_Mode_Enum"), nullptr);
}

TEST(Registration, ContainerAndProductFieldCounts) {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    EXPECT_EQ(countFields(pool->FindFileByName("assemble.proto")), 103);
    EXPECT_EQ(countFields(pool->FindFileByName("qpxn_zyq410.proto")), 64);
    EXPECT_EQ(countFields(pool->FindFileByName("qpxn_tolva2_vmx270.proto")), 63);
    EXPECT_EQ(countFields(pool->FindFileByName("GlenvoMediaMetadata.proto")), 43);
    // The container's frames are the only repeated field of the three.
    const auto* frames = pool->FindFieldByName("assemble.ProductMeta.frame_meta");
    ASSERT_NE(frames, nullptr);
    EXPECT_TRUE(frames->is_repeated());
    EXPECT_FALSE(pool->FindFieldByName("zyq410.ProductMeta.frame_meta")->is_repeated());
    EXPECT_FALSE(pool->FindFieldByName("vmx270.ProductMeta.frame_meta")->is_repeated());
}

TEST(Registration, AnalysisAndEditingFilesAsDeclared) {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    const FileDescriptor* md = pool->FindFileByName("proto/metadata.proto");
    ASSERT_NE(md, nullptr);
    // In this proto2 file every field must either be repeated or track presence.
    for (int i = 0; i < md->message_type_count(); ++i)
        for (int j = 0; j < md->message_type(i)->field_count(); ++j)
            EXPECT_TRUE(md->message_type(i)->field(j)->is_repeated() || md->message_type(i)->field(j)->has_presence())
                << md->message_type(i)->field(j)->full_name();

    const FileDescriptor* g = pool->FindFileByName("GlenvoMediaMetadata.proto");
    ASSERT_NE(g, nullptr);
    google::protobuf::FileDescriptorProto fdp;
    g->CopyTo(&fdp);
    EXPECT_EQ(fdp.options().objc_class_prefix(), "CAMPlayback");
    EXPECT_EQ(fdp.options().ByteSizeLong(), 2u + 1u + 11u);  // field 36 alone: tag, length, text
    int values = 0;
    for (int i = 0; i < g->enum_type_count(); ++i) values += g->enum_type(i)->value_count();
    EXPECT_EQ(values, 62);
    EXPECT_EQ(g->enum_type(0)->name(), "SubjectType");
    EXPECT_EQ(g->enum_type(14)->name(), "TemplateCategory");
    // Values share the package scope (looked up once the file is built).
    EXPECT_NE(pool->FindEnumValueByName("cam.playbackcore.SignlePerson"), nullptr);
    EXPECT_NE(pool->FindEnumValueByName("cam.playbackcore.Whatever"), nullptr);
}

}  // namespace
