// Foundation stand-in: bundles of loaded objects and their identifiers, resources and string
// tables; the string-table reader; string objects; file tests; the system log.
#include "foundation/Foundation.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Resolves symlinks and relative parts, because the bundle paths the tests expect are compared in
// canonical form.
std::string canonicalPath(const std::string& p) { return fs::canonical(p).string(); }

// Creates any missing parent folders first. The temporary stream is destroyed at the end of the
// statement, so the file is closed and complete before the caller reads it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Loads the probe plug-in and the framework library once for the whole suite. The handles are kept
// open, so their objects stay visible to bundle look-ups in every test; a failed load leaves null
// for each test to report.
class LoadedBundles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both objects define probeMarker. RTLD_LOCAL keeps their symbols out of the global scope,
        // and each test looks the marker up through the handle of the object it wants.
        probe_ = dlopen(PROBE_BUNDLE_DIR "/Contents/MacOS/Probe", RTLD_NOW | RTLD_LOCAL);
        kit_ = dlopen(PROBE_FRAMEWORK_DIR "/ProbeKit", RTLD_NOW | RTLD_LOCAL);
    }
    static void* probe_;
    static void* kit_;
};
void* LoadedBundles::probe_ = nullptr;
void* LoadedBundles::kit_ = nullptr;

}  // namespace

TEST_F(LoadedBundles, IdentifierFindsTheLoadedPlugInBundle) {
    ASSERT_NE(probe_, nullptr) << dlerror();
    // Looked up before anything asked for the bundle by address: found among the loaded objects.
    NSBundle* byId = NSBundle::bundleWithIdentifier("com.orbilux.probe");
    ASSERT_NE(byId, nullptr);
    // The plug-in's own function address maps back to the same bundle object that the identifier
    // look-up returned, so one bundle is not represented twice.
    NSBundle* byAddress = NSBundle::bundleForAddress(dlsym(probe_, "probeMarker"));
    EXPECT_EQ(byId, byAddress);
    EXPECT_EQ(byId->bundlePath().str(), canonicalPath(PROBE_BUNDLE_DIR));
    // A plug-in bundle keeps its resources under Contents/Resources, while the framework below
    // keeps them directly in Resources.
    EXPECT_EQ(byId->resourcePath().str(), canonicalPath(PROBE_BUNDLE_DIR) + "/Contents/Resources");
    EXPECT_EQ(byId->bundleIdentifier().str(), "com.orbilux.probe");

    // An unknown identifier and a nil identifier both give null rather than a bundle.
    EXPECT_EQ(NSBundle::bundleWithIdentifier("com.orbilux.nothing"), nullptr);
    EXPECT_EQ(NSBundle::bundleWithIdentifier(NSString()), nullptr);
}

TEST_F(LoadedBundles, FrameworkBundleAndItsResources) {
    ASSERT_NE(kit_, nullptr) << dlerror();
    NSBundle* kit = NSBundle::bundleForAddress(dlsym(kit_, "probeMarker"));
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(kit->bundlePath().str(), canonicalPath(PROBE_FRAMEWORK_DIR));
    EXPECT_EQ(kit->resourcePath().str(), canonicalPath(PROBE_FRAMEWORK_DIR) + "/Resources");
    // The framework bundle reports no identifier, yet its resources are still found.
    EXPECT_TRUE(kit->bundleIdentifier().isNil());
    // pathForResource joins the name and extension with a dot inside the resource folder, and
    // returns nil when no such file exists.
    EXPECT_EQ(kit->pathForResource("default", "metallib").str(),
              canonicalPath(PROBE_FRAMEWORK_DIR) + "/Resources/default.metallib");
    EXPECT_TRUE(kit->pathForResource("missing", "metallib").isNil());
}

TEST(Bundle, MainBundleIsTheProgramFolder) {
    NSBundle* main = NSBundle::mainBundle();
    ASSERT_NE(main, nullptr);
    // The main bundle is the folder holding the running executable, found through /proc/self/exe.
    // Any address inside this test program maps to it, and a null address maps to nothing.
    EXPECT_EQ(main->bundlePath().str(), fs::canonical("/proc/self/exe").parent_path().string());
    EXPECT_EQ(NSBundle::bundleForAddress(reinterpret_cast<const void*>(&writeFile)), main);
    EXPECT_EQ(NSBundle::bundleForAddress(nullptr), nullptr);
}

TEST_F(LoadedBundles, LocalizedStringsWithTheDefaultAsFallback) {
    NSBundle* bundle = NSBundle::bundleWithIdentifier("com.orbilux.probe");
    ASSERT_NE(bundle, nullptr);
    struct Case {
        NSString key, value, table;
        const char* expected;
    };
    // The fields are key, default value, table and expected text. A nil table and "Localizable"
    // read the same default table. A missing key gives the default value, or the key itself when
    // the default is nil or empty. A nil key gives the default or an empty string, and a table
    // that does not exist yields the default value.
    const Case cases[] = {
        {"Str_Plain", "default", NSString(), "Plain text"},
        {"Str_Plain", "default", "Localizable", "Plain text"},
        {"Str_Escapes", NSString(), NSString(), "Say \"hi\"\\n\tand\nnew line"},
        {"Str_Same_Line", NSString(), NSString(), "same line"},
        {"Str_Chinese", "Stitching", NSString(), "拼接"},
        {"Str_Spaced", NSString(), NSString(), "no blanks"},
        {"Str_Missing", "Default text", NSString(), "Default text"},
        {"Str_Missing", NSString(), NSString(), "Str_Missing"},  // no default: the key itself
        {"Str_Missing", "", NSString(), "Str_Missing"},
        {NSString(), "Default text", NSString(), "Default text"},
        {NSString(), NSString(), NSString(), ""},
        {"Str_Plain", "default", "OtherTable", "default"},  // a table that does not exist
    };
    for (const Case& c : cases) {
        NSString text = bundle->localizedStringForKey(c.key, c.value, c.table);
        // The result is never nil, even with key, value and table all nil, where it is empty.
        ASSERT_FALSE(text.isNil()) << c.key.str();
        EXPECT_EQ(text.str(), c.expected) << c.key.str();
    }
}

TEST(Bundle, FolderWithoutTableOrInfoGivesDefaults) {
    const scratch::ScratchDir folder("foundation");
    // A folder with only Contents/Resources, and no Info.plist or string table, is still accepted
    // as a bundle.
    fs::create_directories(folder / "Contents" / "Resources");
    NSBundle* bundle = NSBundle::bundleWithPath(folder.path().string());
    ASSERT_NE(bundle, nullptr);
    // A trailing slash gives the same bundle object, so paths are normalised before bundles are
    // shared.
    EXPECT_EQ(NSBundle::bundleWithPath(folder.path().string() + "/"), bundle);
    EXPECT_TRUE(bundle->bundleIdentifier().isNil());
    EXPECT_EQ(bundle->localizedStringForKey("Str_Key", "Default", NSString()).str(), "Default");
    // A folder that does not exist gives no bundle.
    EXPECT_EQ(NSBundle::bundleWithPath((folder / "absent").string()), nullptr);
}

TEST(Bundle, BundleMadeFromPathIsFoundByIdentifier) {
    const scratch::ScratchDir scratch("foundation");
    const fs::path folder = scratch / "Made.bundle";
    // A minimal Info.plist carrying only the identifier is enough for the identifier look-up.
    writeFile(folder / "Contents" / "Info.plist",
              "<plist><dict>\n  <key>CFBundleIdentifier</key>\n  <string>com.orbilux.made</string>\n</dict></plist>\n");
    EXPECT_EQ(NSBundle::bundleWithIdentifier("com.orbilux.made"), nullptr);  // not loaded, not made
    // Making the bundle from its path registers it, so the identifier look-up that missed before
    // now returns this same object.
    NSBundle* made = NSBundle::bundleWithPath(folder.string());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(NSBundle::bundleWithIdentifier("com.orbilux.made"), made);
}

TEST(Bundle, PlugInLoadedAfterAMissIsFoundByIdentifier) {
    // A look-up that misses, then a plug-in loaded from a bundle of its own: the next look-up
    // finds it (objects examined by the first look-up are not examined again, new ones are).
    const scratch::ScratchDir scratch("foundation");
    const fs::path folder = scratch / "Late.bundle";
    writeFile(folder / "Contents" / "Info.plist",
              "<plist><dict><key>CFBundleIdentifier</key><string>com.orbilux.late</string></dict></plist>");
    fs::create_directories(folder / "Contents" / "MacOS");
    // Copying the probe's binary into Late.bundle gives a loadable object inside a bundle folder
    // the process has not seen before.
    fs::copy_file(PROBE_BUNDLE_DIR "/Contents/MacOS/Probe", folder / "Contents" / "MacOS" / "Late");
    // This miss must come before dlopen; the look-up after loading then has to examine the newly
    // loaded object.
    EXPECT_EQ(NSBundle::bundleWithIdentifier("com.orbilux.late"), nullptr);
    void* late = dlopen((folder / "Contents" / "MacOS" / "Late").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(late, nullptr) << dlerror();
    NSBundle* found = NSBundle::bundleWithIdentifier("com.orbilux.late");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bundlePath().str(), canonicalPath(folder.string()));
    // A second look-up returns the same bundle, not a new one.
    EXPECT_EQ(NSBundle::bundleWithIdentifier("com.orbilux.late"), found);
    dlclose(late);
}

TEST(StringsFile, ReaderCases) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // Each case is written to the same file, overwriting the previous one. A malformed entry ends
    // reading but keeps the entries before it. A byte order mark is skipped, a later duplicate key
    // replaces the earlier one, an unclosed comment at the end is ignored, and an unknown escape
    // keeps its backslash.
    const Case cases[] = {
        {"empty", "", {}},
        {"byte order mark", "\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
        {"later entry wins", "\"a\" = \"1\";\n\"a\" = \"2\";", {{"a", "2"}}},
        {"comment at the end", "\"a\" = \"1\"; /* end", {{"a", "1"}}},
        {"missing semicolon stops", "\"a\" = \"1\";\n\"b\" = \"2\"\n\"c\" = \"3\";", {{"a", "1"}}},
        {"unterminated text stops", "\"a\" = \"1\";\n\"b\" = \"2", {{"a", "1"}}},
        {"bare word stops", "\"a\" = \"1\";\nb = \"2\";", {{"a", "1"}}},
        {"unknown escape kept", "\"a\" = \"x\\qy\";", {{"a", "x\\qy"}}},
    };
    const scratch::ScratchDir folder("foundation");
    for (const Case& c : cases) {
        writeFile(folder / "t.strings", c.text);
        std::unordered_map<std::string, std::string> table;
        // Malformed text still reads as success; the absent file after the loop is the failing
        // case.
        ASSERT_TRUE(NSReadStringsFile((folder / "t.strings").string(), table)) << c.name;
        EXPECT_EQ(table.size(), c.entries.size()) << c.name;
        // The size check comes first because table[key] inserts an empty value for a missing key.
        for (auto& [key, value] : c.entries) EXPECT_EQ(table[key], value) << c.name;
    }
    std::unordered_map<std::string, std::string> table;
    EXPECT_FALSE(NSReadStringsFile((folder / "absent.strings").string(), table));
}

TEST(String, NilAndPaths) {
    // A nil string differs from an empty one: its UTF8String is null and it equals only another
    // nil, though str() still gives an empty std::string.
    NSString nil;
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.UTF8String(), nullptr);
    EXPECT_EQ(nil.str(), "");
    EXPECT_TRUE(NSString(static_cast<const char*>(nullptr)).isNil());
    EXPECT_FALSE(NSString("").isNil());
    EXPECT_FALSE(nil == NSString(""));
    EXPECT_TRUE(nil == NSString());

    NSString copy;
    const char* text = nullptr;
    {
        NSString original = NSString::stringWithFormat("%s-%d", "x", 3);
        copy = original;
        text = original.UTF8String();
    }
    // The copy returns the very pointer the original gave, and the text stays readable after the
    // original goes out of scope, so copies share one buffer.
    EXPECT_EQ(copy.UTF8String(), text);  // the copy keeps the same text alive
    EXPECT_STREQ(text, "x-3");

    struct Case {
        const char* head;
        const char* tail;
        const char* joined;
    };
    // Joining puts exactly one slash between the parts. A trailing slash on the head and a leading
    // one on the tail collapse into one, a root head gives "/c", an empty head gives the tail
    // alone, and an empty tail leaves the head unchanged.
    for (Case c : {Case{"/a/b", "Contents/Resources", "/a/b/Contents/Resources"}, Case{"/a/b/", "/c", "/a/b/c"},
                   Case{"/", "c", "/c"}, Case{"", "c", "c"}, Case{"/a", "", "/a"}}) {
        EXPECT_EQ(NSString(c.head).stringByAppendingPathComponent(c.tail).str(), c.joined) << c.head;
    }
    EXPECT_TRUE(NSString("Str_Key").hasPrefix("Str_"));
    EXPECT_FALSE(NSString("Key").hasPrefix("Str_"));
    EXPECT_FALSE(nil.hasPrefix("Str_"));
}

TEST(FileManager, ExistsCreatesAndRemoves) {
    NSFileManager* files = NSFileManager::defaultManager();
    const scratch::ScratchDir scratch("foundation");
    const fs::path folder = scratch.path();
    bool isDir = false;
    EXPECT_TRUE(files->fileExistsAtPath(folder.string(), &isDir));
    EXPECT_TRUE(isDir);
    NSString nested = NSString(folder.string()).stringByAppendingPathComponent("x/y");
    std::string error;
    // Without intermediate folders, creating x/y fails because x is missing, and the error text is
    // filled in. With them, both levels are made.
    EXPECT_FALSE(files->createDirectoryAtPath(nested, false, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(files->createDirectoryAtPath(nested, true));
    writeFile(folder / "x" / "y" / "pose.bin", "1234");
    EXPECT_TRUE(files->fileExistsAtPath((folder / "x/y/pose.bin").string(), &isDir));
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(files->removeItemAtPath((folder / "x/y/pose.bin").string()));
    EXPECT_FALSE(files->fileExistsAtPath((folder / "x/y/pose.bin").string()));
    // Removing a file that is already gone fails and fills in the error.
    EXPECT_FALSE(files->removeItemAtPath((folder / "x/y/pose.bin").string(), &error));
    // Removing a folder takes its whole tree, including x/y.
    EXPECT_TRUE(files->removeItemAtPath(folder.string()));
    EXPECT_FALSE(files->fileExistsAtPath(folder.string()));
    EXPECT_FALSE(files->fileExistsAtPath(NSString()));
}

TEST(SystemLog, OneLineOnStandardError) {
    // Flushing first keeps earlier buffered stderr output out of the capture file.
    std::fflush(stderr);
    const scratch::ScratchDir scratch("nslog");
    const std::string name = (scratch / "stderr.txt").string();
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The original stderr is duplicated so it can be put back after the two log calls.
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    NSLog("bundlePath %s", "/x/Seamwright.framework");
    NSLog("Failed to write image to %s\n", "/y.png");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(name);
    std::string first, second, rest;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, rest);
    // Each log line starts with the short program name, "[", and the process ID followed by a
    // colon; the text after the colon is not checked.
    const std::string tag = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + ":";
    EXPECT_NE(first.find(tag), std::string::npos) << first;
    auto endsWith = [](const std::string& line, const std::string& end) {
        return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(endsWith(first, "] bundlePath /x/Seamwright.framework")) << first;
    EXPECT_TRUE(endsWith(second, "] Failed to write image to /y.png")) << second;
    // The second message already ends in a newline and is not given another, so a third read finds
    // nothing.
    EXPECT_TRUE(rest.empty());  // no doubled line end
}
