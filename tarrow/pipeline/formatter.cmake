# The caption formatter: recognised words to CEA-608 caption bytes and encoder commands.
add_library(tarrow_caption_formatter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CaptionClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptionCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaptionFormatter.cpp
)
target_include_directories(tarrow_caption_formatter PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarrow_caption_formatter PUBLIC tarrow_data_structures tarrow_unicode tarrow_newfor
  tarrow_diagnostics
  vorocpp Boost::headers Boost::locale Boost::date_time)
