#pragma once
// The image service's settings, for the vision features (vision_positioning,
// vision_learning): the key pair from its options or the environment
// variables of the same names in upper case, the host from
// TULO_AMAZON_REKOGNITION_HOST and the region from
// TULO_AMAZON_REKOGNITION_REGION (us-east-1 when unset). A feature asked for
// without a key or the host stops the start-up with status 1 and a line
// that names the setting to fix; no value is ever shown. Start-up only.

#include <optional>

#include "ImageRekognition.h"
#include "SettingsContext.h"
#include "TarrowOptions.h"

// None when neither feature is on.
[[nodiscard]] std::optional<ImageRekognitionSettings> get_vision_settings(const TarrowOptions& options,
                                                                          const SettingsContext& context);
// The start-up's step, with the process's environment.
[[nodiscard]] std::optional<ImageRekognitionSettings> init_vision_settings(const TarrowOptions& options);
