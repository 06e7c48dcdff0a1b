# Upper layer of the GPU render pipeline: the renderer facade, the render pipelines, the client
# wrapper of the stitching library and the rolling-shutter mesh worker with its blocking queue.
# A static library (position-independent) that the importer plug-in links.
add_library(render_pipeline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blocking_queue.cpp)
target_include_directories(render_pipeline PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(render_pipeline PUBLIC Threads::Threads)
set_target_properties(render_pipeline PROPERTIES POSITION_INDEPENDENT_CODE ON)
