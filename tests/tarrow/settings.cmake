# The settings builders, and the binary stopped by settings it refuses.
voro_add_gtest(test_tarrow_settings
  SOURCES AsrSettingsTest.cpp PipelineSettingsTest.cpp SettingsLocaleTest.cpp TranslateSettingsTest.cpp
          VisionSettingsTest.cpp
  LIBS tarrow_settings tarrow_test_support)
voro_add_gtest(test_tarrow_settings_program SOURCES SettingsProgramTest.cpp LIBS tarrow_test_support)
add_dependencies(test_tarrow_settings_program tarrow)
