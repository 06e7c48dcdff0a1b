# Upper layer of the GPU render pipeline: the renderer facade, the render pipelines, the client
# wrapper of the stitching library and the rolling-shutter mesh worker with its blocking queue.
# A static library (position-independent) that the importer plug-in links; it builds on the lower
# layer (render_core: context, passes, meshes, utilities), the stabilization wrapper, the metadata
# store and the stitching library.
add_library(render_pipeline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blocking_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RollingShutterHelper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Seamwright.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PanoPipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PanoCylinderPipelines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PanoPlanePipelines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PanoRendererImpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PanoSideCommit.cpp)
target_include_directories(render_pipeline PUBLIC ${PROJECT_SOURCE_DIR})
set_target_properties(render_pipeline PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The stitching library is linked by run path like the importer links it.
target_link_libraries(render_pipeline
  PUBLIC render_core eis_wrapper eis_records metadata_core Seamwright Platform Threads::Threads
  PRIVATE common_log eis)
