// PanoCylinder: re-orientation of an equirectangular picture (see Pano_Cylinder.cpp).
#pragma once

#include <memory>

#include "Pano_Sphere.hpp"

class PanoCylinder {
 public:
  // The new renderer with both pipeline states built, or null without a device or queue. The
  // creator sends setupVertex() once right after.
  static std::shared_ptr<PanoCylinder> initWithDevice(MTL::DevicePtr device, MTL::CommandQueuePtr commandQueue);

  void setupPipeline();
  void setupVertex();

  void updateViewportRect(ViewportRect rect);
  void updatePan(float degrees);
  void updateTilt(float degrees);
  void updateRoll(float degrees);

  // Draws the re-oriented picture into `out` (a different texture than `in`; RGBA16Float when
  // is16f, else RGBA32Float). Skips the draw when a pipeline state or grid buffer is missing.
  void renderInTexture(const MTL::TexturePtr& in, const MTL::TexturePtr& out, bool is16f);
  void setupMatrixWithEncoder(const MTL::RenderCommandEncoderPtr& encoder, MTL::UInteger bufferIndex);
  // M = Rx(roll) Ry(tilt + pi) Rz(pan), column-major.
  GLKMatrix3 rotation() const;
  static CylinderRotation Matrix_GLKMatrix3Tofloat3x3(const GLKMatrix3& m);

  MTL::DevicePtr device() const { return _device; }
  MTL::CommandQueuePtr commandQueue() const { return _commandQueue; }
  MTL::RenderPipelineStatePtr pipelineStateF32() const { return _pipelineStateF32; }
  void setPipelineStateF32(MTL::RenderPipelineStatePtr s) { _pipelineStateF32 = std::move(s); }
  MTL::RenderPipelineStatePtr pipelineStateF16() const { return _pipelineStateF16; }
  void setPipelineStateF16(MTL::RenderPipelineStatePtr s) { _pipelineStateF16 = std::move(s); }
  MTL::BufferPtr vertices() const { return _vertices; }
  MTL::BufferPtr textures() const { return _textures; }
  MTL::BufferPtr indices() const { return _indices; }
  uint64_t numIndices() const { return _numIndices; }
  void setNumIndices(uint64_t n) { _numIndices = n; }
  ViewportRect viewportRect() const { return _viewportRect; }
  void setViewportRect(ViewportRect r) { _viewportRect = r; }
  float horizontalDegree() const { return _horizontalDegree; }
  void setHorizontalDegree(float v) { _horizontalDegree = v; }
  float verticalDegree() const { return _verticalDegree; }
  void setVerticalDegree(float v) { _verticalDegree = v; }
  float rollDegree() const { return _rollDegree; }
  void setRollDegree(float v) { _rollDegree = v; }

 private:
  float _horizontalDegree = 0;  // pan, radians
  float _verticalDegree = 0;    // tilt, radians
  float _rollDegree = 0;        // roll, radians
  MTL::DevicePtr _device;
  MTL::RenderPipelineStatePtr _pipelineStateF32;
  MTL::RenderPipelineStatePtr _pipelineStateF16;
  MTL::CommandQueuePtr _commandQueue;
  MTL::BufferPtr _vertices;
  MTL::BufferPtr _textures;
  MTL::BufferPtr _indices;
  uint64_t _numIndices = 0;
  ViewportRect _viewportRect;
};
