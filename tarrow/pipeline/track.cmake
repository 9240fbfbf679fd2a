# The provider factory: one row per provider the engine can build.
add_library(tarrow_provider_factory STATIC AsrProviderFactory.cpp)
target_include_directories(tarrow_provider_factory PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarrow_provider_factory PUBLIC tarrow_asr_provider tarrow_provider_fake tarrow_provider_amazon
                      tarrow_provider_watson tarrow_provider_speechmatics tarrow_provider_rev tarrow_provider_assemblyai
                      tarrow_provider_microsoft tarrow_translate vorocpp)

# One recogniser channel: its provider, audio and word road.
add_library(tarrow_asr_track STATIC AsrTrack.cpp)
target_include_directories(tarrow_asr_track PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarrow_asr_track PUBLIC tarrow_provider_factory tarrow_message_processor tarrow_punctuator
                      tarrow_substitution_pass tarrow_numbers tarrow_audio tarrow_unicode vorocpp Boost::headers Boost::date_time)
