// Resources of the GPU stand-in: shader library loading and its errors (a refusal of the system's
// said with its limit), pixel format round trips (stored bytes and the shaders' view), half
// conversion, buffers viewed as textures, blits, and the command buffer's life.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "address_checker.h"
#include "cpu/CpuFeatures.h"
#include "memory/LargeBlock.h"
#include "test_support.h"
#include "thread/ThreadStart.h"

using metal::float4;
using metal_test::Gpu;

namespace {

TEST(MetalLibrary, LoadsByExactPathAndReportsMissingFilesAndFunctions) {
    auto device = MTLCreateSystemDefaultDevice();
    std::string error = "stale";
    auto lib = device->newLibraryWithFile(METAL_TEST_LIBRARY, &error);
    ASSERT_TRUE(lib);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(lib->newFunctionWithName("gridKernel")->functionType(), MTL::FunctionTypeKernel);
    EXPECT_EQ(lib->newFunctionWithName("passVertex")->functionType(), MTL::FunctionTypeVertex);
    EXPECT_EQ(lib->newFunctionWithName("colorFragment")->functionType(), MTL::FunctionTypeFragment);

    EXPECT_FALSE(lib->newFunctionWithName("noSuchFunction", &error));
    EXPECT_NE(error.find("noSuchFunction"), std::string::npos) << error;
    EXPECT_FALSE(lib->newFunctionWithName(""));

    const std::string missing = std::string(PANO_BUILD_DIR) + "/tests/metal/missing.metallib";
    EXPECT_FALSE(device->newLibraryWithFile(missing, &error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(device->newLibraryWithFile("", &error));
    EXPECT_FALSE(error.empty());

    // A file that is not a shared object.
    const std::string text = std::string(PANO_BUILD_DIR) + "/tests/metal/not_a_library.metallib";
    std::ofstream(text) << "not a library\n";
    EXPECT_FALSE(device->newLibraryWithFile(text, &error));
    EXPECT_FALSE(error.empty());

    // A bare name is not looked up on the loader's search path, even when a library of that name
    // exists there.
    EXPECT_FALSE(device->newLibraryWithFile("libc.so.6", &error));
    EXPECT_FALSE(device->newLibraryWithURL("file://" + missing, &error));
    EXPECT_TRUE(device->newLibraryWithURL(std::string("file://") + METAL_TEST_LIBRARY, &error)) << error;
}

// A shader library the system refuses (no descriptor left for its file, `ulimit -n`; no address
// space left for its segments, `ulimit -v`) is said with the limit and noted as a shortage, so that
// the plug-in that asked answers with its memory error and its host names the limit. A copy under a
// name of its own, so that the loader cannot find it among the libraries already loaded.
TEST(MetalLibrary, ALibraryTheSystemRefusesIsSaidWithTheLimit) {
    // The sanitizers' runtimes need descriptors and address space beyond such limits.
    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers cannot run under these limits";
    const std::string copy =
        std::string(PANO_BUILD_DIR) + "/tests/metal/refused_" + std::to_string(::getpid()) + ".metallib";
    std::ifstream in(METAL_TEST_LIBRARY, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    struct Case {
        int resource;
        int shortage;
        const char* said;
    };
    for (const Case c : {Case{RLIMIT_NOFILE, EMFILE, ": too many files open: the process may open "},
                         Case{RLIMIT_AS, ENOMEM, ": not enough memory: the address space is limited to "}}) {
        SCOPED_TRACE(c.said);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto device = MTLCreateSystemDefaultDevice();
            rlimit limit{0, RLIM_INFINITY};
            if (c.resource == RLIMIT_NOFILE) {
                // Every descriptor from the lowest free one on is refused.
                const int lowest = ::dup(0);
                ::close(lowest);
                limit = rlimit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
            } else {
                // No room for one more mapping than the process holds now.
                long pages = 0;
                if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                    std::fclose(statm);
                }
                limit.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE);
            }
            if (limit.rlim_cur == 0 || ::setrlimit(c.resource, &limit) != 0) ::_exit(2);
            std::string error;
            const uint64_t before = platform::shortagesNoted();
            if (device->newLibraryWithFile(copy, &error)) ::_exit(3);
            if (error.find(c.said) == std::string::npos) ::_exit(4);
            ::_exit(platform::shortagesNoted() == before + 1 && platform::lastShortage() == c.shortage ? 0 : 5);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 0) << "2: no limit set; 3: loaded; 4: said otherwise; 5: no shortage noted";
    }
    std::remove(copy.c_str());
}

TEST(MetalLibrary, PipelineCreationChecksFunctionKinds) {
    Gpu gpu;
    std::string error;
    EXPECT_FALSE(
        gpu.device->newComputePipelineStateWithFunction(gpu.library->newFunctionWithName("passVertex"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(gpu.device->newComputePipelineStateWithFunction(nullptr, &error));

    MTL::RenderPipelineDescriptor d;
    d.colorAttachments()[0].setPixelFormat(MTL::PixelFormatBGRA8Unorm);
    EXPECT_FALSE(gpu.device->newRenderPipelineStateWithDescriptor(d, &error));  // no vertex function
    d.setVertexFunction(gpu.library->newFunctionWithName("gridKernel"));
    EXPECT_FALSE(gpu.device->newRenderPipelineStateWithDescriptor(d, &error));
    d.setVertexFunction(gpu.library->newFunctionWithName("quadVertex"));
    d.setFragmentFunction(gpu.library->newFunctionWithName("gridKernel"));
    EXPECT_FALSE(gpu.device->newRenderPipelineStateWithDescriptor(d, &error));
    d.setFragmentFunction(gpu.library->newFunctionWithName("texCoordFragment"));
    EXPECT_TRUE(gpu.device->newRenderPipelineStateWithDescriptor(d, &error)) << error;

    auto k = gpu.kernel("gridKernel");
    EXPECT_EQ(k->threadExecutionWidth(), 32u);
    EXPECT_EQ(k->maxTotalThreadsPerThreadgroup(), 1024u);
}

// ---- formats ----------------------------------------------------------------------------------

struct FormatCase {
    MTL::PixelFormat format;
    uint32_t bytes;
    float4 written;               // what a shader writes
    std::vector<uint8_t> stored;  // the bytes of the texel (empty: not checked)
    float4 read;                  // what a shader reads back
};

std::vector<uint8_t> halfBytes(std::initializer_list<float> v) {
    std::vector<uint8_t> out;
    for (float f : v) {
        const uint16_t h = metal::floatToHalfBits(f);
        out.push_back(uint8_t(h & 0xff));
        out.push_back(uint8_t(h >> 8));
    }
    return out;
}
std::vector<uint8_t> floatBytes(std::initializer_list<float> v) {
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
}

class MetalFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MetalFormat, ShaderWriteStoresBytesAndReadsBack) {
    const FormatCase& c = GetParam();
    Gpu gpu;
    EXPECT_EQ(MTL::bytesPerPixel(c.format), c.bytes);
    auto tex = gpu.texture(c.format, 3, 2);
    ASSERT_TRUE(tex);
    // Shader write of the same value everywhere.
    std::vector<float4> values(6, c.written);
    auto in = gpu.buffer(values);
    auto cb = gpu.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(gpu.kernel("writeTextureKernel"));
    enc->setTexture(tex, 0);
    enc->setBuffer(in, 0, 0);
    enc->dispatchThreads(MTL::Size{3, 2, 1}, MTL::Size{32, 1, 1});
    enc->endEncoding();
    cb->commit();

    std::vector<uint8_t> bytes(6 * c.bytes);
    tex->getBytes(bytes.data(), 3 * c.bytes, MTLRegionMake2D(0, 0, 3, 2), 0);
    if (!c.stored.empty()) {
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + i * c.bytes, bytes.begin() + (i + 1) * c.bytes), c.stored);
    }
    for (const float4& r : metal_test::readBack(gpu, tex))
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r[k], c.read[k]) << "channel " << k;

    // CPU upload of the stored bytes reads the same.
    auto tex2 = gpu.texture(c.format, 3, 2);
    tex2->replaceRegion(MTLRegionMake2D(0, 0, 3, 2), 0, bytes.data(), 3 * c.bytes);
    for (const float4& r : metal_test::readBack(gpu, tex2))
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r[k], c.read[k]) << "channel " << k;
}

const float kH01 = metal::halfBitsToFloat(metal::floatToHalfBits(0.1f));

INSTANTIATE_TEST_SUITE_P(
    SevenFormatsAndExtras, MetalFormat,
    ::testing::Values(
        FormatCase{MTL::PixelFormatR8Unorm, 1, {0.5f, 0.9f, 0.1f, 0.2f}, {128}, {128 / 255.0f, 0, 0, 1}},
        FormatCase{MTL::PixelFormatR32Float, 4, {-2.75f, 1, 1, 1}, floatBytes({-2.75f}), {-2.75f, 0, 0, 1}},
        FormatCase{MTL::PixelFormatRGBA8Unorm,
                   4,
                   {1.0f, 0.5f, 0.25f, 0.75f},
                   {255, 128, 64, 191},
                   {1.0f, 128 / 255.0f, 64 / 255.0f, 191 / 255.0f}},
        // BGRA: stored B, G, R, A; the shader sees RGBA.
        FormatCase{MTL::PixelFormatBGRA8Unorm,
                   4,
                   {1.0f, 0.5f, 0.25f, 0.75f},
                   {64, 128, 255, 191},
                   {1.0f, 128 / 255.0f, 64 / 255.0f, 191 / 255.0f}},
        FormatCase{
            MTL::PixelFormatRG32Float, 8, {3.5f, -1e-3f, 7, 7}, floatBytes({3.5f, -1e-3f}), {3.5f, -1e-3f, 0, 1}},
        FormatCase{MTL::PixelFormatRGBA16Float,
                   8,
                   {0.1f, -2.0f, 65504.0f, 0.5f},
                   halfBytes({0.1f, -2.0f, 65504.0f, 0.5f}),
                   {kH01, -2.0f, 65504.0f, 0.5f}},
        FormatCase{MTL::PixelFormatRGBA32Float,
                   16,
                   {0.1f, -2.0f, 1e30f, 0.5f},
                   floatBytes({0.1f, -2.0f, 1e30f, 0.5f}),
                   {0.1f, -2.0f, 1e30f, 0.5f}},
        // Unorm writes clamp to [0, 1].
        FormatCase{MTL::PixelFormatRGBA8Unorm, 4, {-1.0f, 2.0f, 0.0f, 1.0f}, {0, 255, 0, 255}, {0, 1, 0, 1}},
        FormatCase{MTL::PixelFormatRG8Unorm, 2, {0.2f, 0.4f, 0, 0}, {51, 102}, {0.2f, 0.4f, 0, 1}}));

TEST(MetalHalf, EveryHalfRoundTripsAndFloatsRoundToNearestEven) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float f = metal::halfBitsToFloat(uint16_t(h));
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(metal::halfBitsToFloat(metal::floatToHalfBits(f))));
            continue;
        }
        ASSERT_EQ(metal::floatToHalfBits(f), h) << f;
    }
    auto bits = [](float f) { return metal::floatToHalfBits(f); };
    EXPECT_EQ(bits(1.0f + 1.0f / 2048), 0x3c00);     // tie -> even (1.0)
    EXPECT_EQ(bits(1.0f + 3.0f / 2048), 0x3c02);     // tie -> even (up)
    EXPECT_EQ(bits(1.0f + 1.1f / 2048), 0x3c01);     // above the tie
    EXPECT_EQ(bits(65519.0f), 0x7bff);               // largest finite
    EXPECT_EQ(bits(65520.0f), 0x7c00);               // rounds to infinity
    EXPECT_EQ(bits(std::ldexp(1.0f, -24)), 0x0001);  // smallest subnormal
    EXPECT_EQ(bits(std::ldexp(1.0f, -25)), 0x0000);  // tie with zero -> even (zero)
    EXPECT_EQ(bits(std::ldexp(1.5f, -25)), 0x0001);
    EXPECT_EQ(bits(-0.0f), 0x8000);
}

// The vector conversions (SSE2 bit form, the processor's F16C, and the row store that picks one)
// against the scalar one: every half's value, the midpoints between neighbouring halves (ties) and
// the floats next to them, both signs, the overflow and underflow edges, float subnormals, NaN
// payloads, and a sweep over all float bit patterns; with the default MXCSR and with FTZ | DAZ
// set, as the raster sets them while shading. The processor's conversion is an independent truth
// for the scalar one too.
TEST(MetalHalf, VectorConversionsGiveTheScalarBitsForEveryClassOfFloat) {
    auto fromBits = [](uint32_t x) {
        float f;
        std::memcpy(&f, &x, 4);
        return f;
    };
    auto toBits = [](float f) {
        uint32_t x;
        std::memcpy(&x, &f, 4);
        return x;
    };
    std::vector<float> in;
    for (uint32_t h = 0; h < 0x7c00; ++h) {
        const uint32_t x = toBits(metal::halfBitsToFloat(uint16_t(h)));
        const uint32_t mid = h == 0 ? 0x33000000u : (x + toBits(metal::halfBitsToFloat(uint16_t(h + 1)))) / 2;
        for (uint32_t b : {x, x - 1, x + 1, mid, mid - 1, mid + 1})
            for (uint32_t sign : {0u, 0x80000000u}) in.push_back(fromBits(b | sign));
    }
    for (uint32_t b : {0x477fefffu, 0x477ff000u, 0x477ff001u, 0x7f7fffffu, 0x7f800000u, 0x7f800001u, 0x7f801fffu,
                       0x7f802000u, 0x7fbfffffu, 0x7fc00000u, 0x7fffffffu, 0x00000001u, 0x007fffffu, 0x00800000u,
                       0x33000000u, 0x33000001u, 0x32ffffffu, 0x387fffffu, 0x38800000u})
        for (uint32_t sign : {0u, 0x80000000u}) in.push_back(fromBits(b | sign));
    for (uint64_t x = 0; x <= 0xffffffffu; x += 1021) in.push_back(fromBits(uint32_t(x)));
    in.resize((in.size() + 7) / 8 * 8, 1.0f);

    std::vector<uint16_t> want(in.size());
    for (size_t i = 0; i < in.size(); ++i) want[i] = metal::floatToHalfBits(in[i]);
    auto check = [&](const char* form, const std::vector<uint16_t>& got) {
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << form << ": float bits 0x" << std::hex << toBits(in[i]);
    };
    const unsigned saved = _mm_getcsr();
    for (unsigned mode : {saved, saved | 0x8040u}) {
        _mm_setcsr(mode);
        std::vector<uint16_t> got(in.size());
        for (size_t i = 0; i < in.size(); i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&got[i]),
                             metal::floatsToHalves8(_mm_loadu_ps(&in[i]), _mm_loadu_ps(&in[i + 4])));
        check("SSE2", got);
        if (cpu::processorFeatures().f16c) {  // the form itself, whatever the vector level
            std::fill(got.begin(), got.end(), 0);
            metal::floatsToHalvesF16C(in.data(), uint32_t(in.size()), reinterpret_cast<uint8_t*>(got.data()));
            check("F16C", got);
        }
        // The row store over odd lengths and an odd destination address (tails of every length).
        std::vector<uint8_t> bytes(2 * 40 + 1);
        for (uint32_t n = 0; n <= 40; ++n) {
            std::fill(bytes.begin(), bytes.end(), 0xee);
            metal::floatsToHalfRow(in.data() + 12345, n, bytes.data() + 1);
            for (uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(bytes[1 + 2 * i] | bytes[2 + 2 * i] << 8, want[12345 + i]) << "row of " << n << ", " << i;
            EXPECT_EQ(bytes[0], 0xee);
            if (n < 40) {
                EXPECT_EQ(bytes[1 + 2 * n], 0xee) << "row of " << n << " wrote past its end";
            }
        }
    }
    _mm_setcsr(saved);
}

// ---- buffers, textures over buffers, blits ----------------------------------------------------

TEST(MetalTexture, ViewOverBufferUsesItsOwnRowPitchAndOffset) {
    Gpu gpu;
    // 3 x 2 RG32Float texels, 64-byte rows, starting 32 bytes into the buffer.
    auto buf = gpu.device->newBufferWithLength(32 + 64 * 2);
    auto* f = reinterpret_cast<float*>(static_cast<uint8_t*>(buf->contents()) + 32);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            f[y * 16 + 2 * x] = float(x);
            f[y * 16 + 2 * x + 1] = float(y);
        }
    auto desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatRG32Float, 3, 2, false);
    auto tex = buf->newTextureWithDescriptor(desc, 32, 64);
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->buffer(), buf);
    EXPECT_EQ(tex->bufferOffset(), 32u);
    EXPECT_EQ(tex->bufferBytesPerRow(), 64u);
    const auto texels = metal_test::readBack(gpu, tex);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(texels[y * 3 + x].x, float(x));
            EXPECT_EQ(texels[y * 3 + x].y, float(y));
        }
    // Writes through the texture land in the buffer.
    tex->replaceRegion(MTLRegionMake2D(2, 1, 1, 1), 0, std::vector<float>{9.0f, 8.0f}.data(), 8);
    EXPECT_EQ(f[16 + 4], 9.0f);
    // Views that do not fit are refused.
    EXPECT_FALSE(buf->newTextureWithDescriptor(desc, 32, 16));   // rows shorter than a row of texels
    EXPECT_FALSE(buf->newTextureWithDescriptor(desc, 100, 64));  // reaches past the end
}

// Frame-sized blocks are reused once released: whatever the last owner left in them, a new
// buffer or texture of that size reads as zero, and two live ones never share memory.
TEST(MetalResources, ReusedLargeBlocksReadAsFreshAndAreNotShared) {
    Gpu gpu;
    const size_t bytes = (size_t(3) << 20) + 100;  // large enough to be kept for reuse
    auto allZero = [](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (p[i]) return false;
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        auto a = gpu.device->newBufferWithLength(bytes);
        auto b = gpu.device->newBufferWithLength(bytes);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->contents(), b->contents());
        EXPECT_TRUE(allZero(static_cast<const uint8_t*>(a->contents()), bytes)) << "round " << round;
        EXPECT_TRUE(allZero(static_cast<const uint8_t*>(b->contents()), bytes)) << "round " << round;
        std::memset(a->contents(), 0xAB, bytes);
        std::memset(b->contents(), 0xCD, bytes);
    }
    // A texture of the same byte size may take a block a buffer had.
    for (int round = 0; round < 2; ++round) {
        auto t = gpu.texture(MTL::PixelFormatRGBA32Float, 1024, 256);  // 4 MiB
        ASSERT_TRUE(t);
        EXPECT_TRUE(allZero(t->baseAddress(), t->bytesPerRow() * t->height())) << "round " << round;
        std::memset(t->baseAddress(), 0x7F, t->bytesPerRow() * t->height());
        auto buf = gpu.device->newBufferWithLength(size_t(4) << 20);
        EXPECT_TRUE(allZero(static_cast<const uint8_t*>(buf->contents()), size_t(4) << 20));
        std::memset(buf->contents(), 0x11, size_t(4) << 20);
    }
}

// A free block that kIdleRounds requests in a row passed over (a size no longer asked for) goes
// back to the kernel, while the block of the size asked for stays; trimKeptMemory gives back all.
TEST(MetalResources, FreeBlocksOfSizesNoLongerAskedForGoBack) {
    Gpu gpu;
    MTL::trimKeptMemory();
    const size_t once = size_t(8) << 20, usual = size_t(2) << 20;
    const size_t mappedBefore = platform::liveBlockBytes().mapped;
    gpu.device->newBufferWithLength(once).reset();
    EXPECT_EQ(MTL::keptMemory().freeBlockBytes, once);
    for (unsigned i = 0; i < platform::kIdleRounds; ++i) ASSERT_TRUE(gpu.device->newBufferWithLength(usual));
    EXPECT_EQ(MTL::keptMemory().freeBlockBytes, once + usual);
    ASSERT_TRUE(gpu.device->newBufferWithLength(usual));
    EXPECT_EQ(MTL::keptMemory().freeBlockBytes, usual);
    EXPECT_EQ(platform::liveBlockBytes().mapped, mappedBefore + usual);
    MTL::trimKeptMemory();
    EXPECT_EQ(MTL::keptMemory().freeBlockBytes, 0u);
    EXPECT_EQ(platform::liveBlockBytes().mapped, mappedBefore);
}

TEST(MetalTexture, RefusesUnknownFormatsAndSizes) {
    Gpu gpu;
    EXPECT_FALSE(gpu.texture(MTL::PixelFormatInvalid, 4, 4));
    EXPECT_FALSE(gpu.texture(MTL::PixelFormat(999), 4, 4));
    EXPECT_FALSE(gpu.texture(MTL::PixelFormatR8Unorm, 0, 4));
    EXPECT_FALSE(gpu.texture(MTL::PixelFormatR8Unorm, 16385, 4));
    EXPECT_FALSE(gpu.device->newBufferWithLength(0));
}

TEST(MetalBlit, CopiesBufferToPrivate1DTextureAndBetweenTextures) {
    Gpu gpu;
    // The shape of a curve table upload: 500 floats into a private 1D R32Float texture.
    std::vector<float> curve(500);
    for (int i = 0; i < 500; ++i) curve[i] = 1.0f / (1.0f + std::exp(7.0f * (i / 499.0f - 0.5f)));
    auto staging = gpu.buffer(curve);
    MTL::TextureDescriptor d;
    d.setTextureType(MTL::TextureType1D);
    d.setPixelFormat(MTL::PixelFormatR32Float);
    d.setWidth(500);
    d.setHeight(1);
    d.setStorageMode(MTL::StorageModePrivate);
    d.setUsage(MTL::TextureUsageShaderRead | MTL::TextureUsageShaderWrite | MTL::TextureUsageRenderTarget);
    auto tex = gpu.device->newTextureWithDescriptor(d);
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->textureType(), MTL::TextureType1D);
    EXPECT_EQ(tex->storageMode(), MTL::StorageModePrivate);
    EXPECT_EQ(d.resourceOptions(), MTL::ResourceStorageModePrivate);

    auto cb = gpu.queue->commandBuffer();
    auto blit = cb->blitCommandEncoder();
    blit->copyFromBuffer(staging, 0, 2000, 2000, MTL::Size{500, 1, 1}, tex, 0, 0, MTL::Origin{});
    blit->endEncoding();
    cb->commit();
    const auto texels = metal_test::readBack(gpu, tex);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(texels[i].x, curve[i]);

    // Texture -> texture with a region, clipped to the destination.
    auto a = gpu.texture(MTL::PixelFormatRGBA8Unorm, 4, 4);
    auto b = gpu.texture(MTL::PixelFormatRGBA8Unorm, 3, 3);
    std::vector<uint32_t> pixels(16);
    for (uint32_t i = 0; i < 16; ++i) pixels[i] = i + 1;
    a->replaceRegion(MTLRegionMake2D(0, 0, 4, 4), 0, pixels.data(), 16);
    cb = gpu.queue->commandBuffer();
    blit = cb->blitCommandEncoder();
    blit->copyFromTexture(a, 0, 0, MTL::Origin{1, 1, 0}, MTL::Size{3, 3, 1}, b, 0, 0, MTL::Origin{1, 0, 0});
    blit->endEncoding();
    cb->commit();
    std::vector<uint32_t> got(9);
    b->getBytes(got.data(), 12, MTLRegionMake2D(0, 0, 3, 3), 0);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 6, 7, 0, 10, 11, 0, 14, 15}));

    // The whole of a larger texture into a smaller one: bounded by the smaller.
    cb = gpu.queue->commandBuffer();
    blit = cb->blitCommandEncoder();
    blit->copyFromTexture(a, b);
    auto back = gpu.device->newBufferWithLength(64);
    blit->copyFromTexture(a, 0, 0, MTL::Origin{0, 2, 0}, MTL::Size{4, 2, 1}, back, 0, 16, 32);
    blit->endEncoding();
    cb->commit();
    b->getBytes(got.data(), 12, MTLRegionMake2D(0, 0, 3, 3), 0);
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 9, 10, 11}));
    auto* rows = static_cast<const uint32_t*>(back->contents());
    EXPECT_EQ(std::vector<uint32_t>(rows, rows + 8), (std::vector<uint32_t>{9, 10, 11, 12, 13, 14, 15, 16}));

    // Different pixel formats: nothing is copied.
    auto f = gpu.texture(MTL::PixelFormatR32Float, 4, 4);
    cb = gpu.queue->commandBuffer();
    blit = cb->blitCommandEncoder();
    blit->copyFromTexture(a, f);
    blit->endEncoding();
    cb->commit();
    std::vector<float> zeros(16, 1.0f);
    f->getBytes(zeros.data(), 16, MTLRegionMake2D(0, 0, 4, 4), 0);
    EXPECT_EQ(zeros, std::vector<float>(16, 0.0f));
}

// ---- command buffers --------------------------------------------------------------------------

TEST(MetalCommandBuffer, StatusRunsThroughItsSequenceAndWorkRunsAtCommitInOrder) {
    Gpu gpu;
    auto buf = gpu.device->newBufferWithLength(16);
    auto cb = gpu.queue->commandBuffer();
    EXPECT_EQ(cb->status(), MTL::CommandBufferStatusNotEnqueued);
    std::vector<std::string> events;
    cb->addScheduledHandler([&](const MTL::CommandBufferPtr& b) {
        events.push_back("scheduled");
        EXPECT_EQ(b->status(), MTL::CommandBufferStatusScheduled);
    });
    cb->addCompletedHandler([&](const MTL::CommandBufferPtr& b) {
        events.push_back("completed");
        EXPECT_EQ(b->status(), MTL::CommandBufferStatusCompleted);
    });
    auto blit = cb->blitCommandEncoder();
    blit->fillBuffer(buf, MTL::Range{0, 8}, 7);
    blit->endEncoding();
    cb->addCPUCommand([&] { events.push_back(std::to_string(static_cast<uint8_t*>(buf->contents())[7])); });
    cb->enqueue();
    EXPECT_EQ(cb->status(), MTL::CommandBufferStatusEnqueued);
    EXPECT_EQ(static_cast<uint8_t*>(buf->contents())[0], 0);  // nothing runs before commit
    cb->commit();
    cb->waitUntilScheduled();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), MTL::CommandBufferStatusCompleted);
    EXPECT_EQ(events, (std::vector<std::string>{"scheduled", "7", "completed"}));

    // A committed buffer takes no more encoders and a second commit does nothing.
    EXPECT_FALSE(cb->blitCommandEncoder());
    EXPECT_FALSE(cb->computeCommandEncoder());
    cb->commit();
    EXPECT_EQ(events.size(), 3u);

    // A buffer released without commit drops its work.
    {
        auto dropped = gpu.queue->commandBuffer();
        auto b2 = dropped->blitCommandEncoder();
        b2->fillBuffer(buf, MTL::Range{8, 8}, 9);
        b2->endEncoding();
    }
    EXPECT_EQ(static_cast<uint8_t*>(buf->contents())[8], 0);

    // Calls after endEncoding are ignored.
    auto late = gpu.queue->commandBuffer();
    auto b3 = late->blitCommandEncoder();
    b3->endEncoding();
    b3->fillBuffer(buf, MTL::Range{8, 8}, 5);
    late->commit();
    EXPECT_EQ(static_cast<uint8_t*>(buf->contents())[8], 0);
}

TEST(MetalCommandBuffer, HandlersAndCommandsMayCommitOnTheirOwnQueue) {
    Gpu gpu;
    auto buf = gpu.device->newBufferWithLength(4);
    auto* bytes = static_cast<uint8_t*>(buf->contents());
    auto fill = [&](uint8_t value) {
        auto cb = gpu.queue->commandBuffer();
        auto blit = cb->blitCommandEncoder();
        blit->fillBuffer(buf, MTL::Range{value, 1}, value);
        blit->endEncoding();
        return cb;
    };
    auto first = fill(1);
    first->addCompletedHandler([&](const MTL::CommandBufferPtr&) { fill(2)->commit(); });
    first->addCPUCommand([&] { fill(3)->commit(); });
    first->commit();
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 3);
}

TEST(MetalCommandBuffer, RenderEncoderNeedsAnAttachmentTexture) {
    Gpu gpu;
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    EXPECT_FALSE(cb->renderCommandEncoderWithDescriptor(pass));
    pass.colorAttachments()[0].setTexture(gpu.texture(MTL::PixelFormatBGRA8Unorm, 4, 4));
    EXPECT_TRUE(cb->renderCommandEncoderWithDescriptor(pass));
}

TEST(MetalTexture, ExternalMemoryKeepsItsOwnerAndPadding) {
    Gpu gpu;
    auto memory = std::make_shared<std::vector<uint8_t>>(2 * 24, 0);
    (*memory)[24 + 4] = 255;  // texel (1, 1) of an R8 texture with 24-byte rows
    std::weak_ptr<std::vector<uint8_t>> watch = memory;
    auto desc = MTL::TextureDescriptor::texture2DDescriptor(MTL::PixelFormatR8Unorm, 5, 2, false);
    auto tex = gpu.device->newTextureWithDescriptor(desc, memory->data() + 3, 24, memory);
    ASSERT_TRUE(tex);
    memory.reset();
    EXPECT_FALSE(watch.expired());
    const auto texels = metal_test::readBack(gpu, tex);
    EXPECT_EQ(texels[5 + 1].x, 1.0f);
    EXPECT_EQ(texels[1].x, 0.0f);
    tex.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
