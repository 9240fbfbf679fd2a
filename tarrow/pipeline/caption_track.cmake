# The caption track: channels, speaker marks, the read-speed limiter and
# caption output (archive, hold while disconnected, CEA-608 or Newfor).
add_library(tarrow_caption_track STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CaptionArchive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptionHoldBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SingleCaptionTrack.cpp
)
target_include_directories(tarrow_caption_track PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarrow_caption_track PUBLIC tarrow_asr_track tarrow_caption_formatter tarrow_newfor
  tarrow_unicode tarrow_diagnostics voro_scc voro_loggers tarrow_process tarrow_boost Boost::headers Boost::date_time)
