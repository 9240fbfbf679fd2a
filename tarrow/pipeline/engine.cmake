# The engine object: the captioner connection, log-in, triggers, standby,
# shut-down, speech contribution and vision.
add_library(tarrow_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/LoginRefusals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpeechContribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TuloCaptionerConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VoroTarrow.cpp
)
target_include_directories(tarrow_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarrow_engine PUBLIC tarrow_caption_track tarrow_process tarrow_options tarrow_drover vorocpp
  PkgConfig::OPUS Boost::headers Boost::date_time)
