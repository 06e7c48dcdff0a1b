// Conformance of the GPU stand-in's rasterizer (see RasterConformanceTest.cpp for more).
#include "TestSupport.hpp"

using metal::float4;
using metal_test::Gpu;

namespace {

TEST(MetalRaster, FullScreenQuadCoversEveryPixelOnce) {
  Gpu gpu;
  const uint32_t W = 37, H = 23;
  auto target = gpu.texture(MTL::PixelFormatRGBA32Float, W, H);
  auto counts = gpu.device->newBufferWithLength(W * H * 4);
  // Two triangles of the strip share the diagonal; a count of exactly 1 everywhere shows its
  // pixels go to only one of them.
  std::vector<float4> pos = {{-1, -1, 0, 1}, {1, -1, 0, 1}, {-1, 1, 0, 1}, {1, 1, 0, 1}};
  std::vector<float4> col(4, float4(1.0f));
  auto cb = gpu.queue->commandBuffer();
  MTL::RenderPassDescriptor pass;
  pass.colorAttachments()[0].setTexture(target);
  pass.colorAttachments()[0].setLoadAction(MTL::LoadActionClear);
  auto enc = cb->renderCommandEncoderWithDescriptor(pass);
  enc->setRenderPipelineState(gpu.pipeline("passVertex", "countFragment", {MTL::PixelFormatRGBA32Float}));
  enc->setVertexBuffer(gpu.buffer(pos), 0, 0);
  enc->setVertexBuffer(gpu.buffer(col), 0, 1);
  enc->setFragmentBuffer(counts, 0, 0);
  // The row width, so the fragment can turn position (x, y) into the count index y * W + x.
  enc->setFragmentBytes(&W, 4, 1);
  enc->drawPrimitives(MTL::PrimitiveTypeTriangleStrip, 0, 4);
  enc->endEncoding();
  cb->commit();
  const auto* c = static_cast<const uint32_t*>(counts->contents());
  // ASSERT stops at the first pixel hit zero or twice, and the streamed i names it.
  for (uint32_t i = 0; i < W * H; ++i) ASSERT_EQ(c[i], 1u) << i;
  const auto px = metal_test::readBack(gpu, target);
  // The colour holds the fragment position at the pixel centre: column 3, row 5 reads 3.5, 5.5.
  EXPECT_EQ(px[5 * W + 3].x, 3.5f);
  EXPECT_EQ(px[5 * W + 3].y, 5.5f);
}

}  // namespace
