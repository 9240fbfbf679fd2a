#pragma once
// The pipeline settings builders: the option map becomes, once at start-up,
// the engine's, the caption track's and the caption formatter's records (and
// through AsrSettings.h the recogniser's), with the substitution file read
// into two trees, the profanity lists chosen by language and the
// speaker-change symbol set. Start-up only (main thread); a rejected
// setting stops the start-up through the context, before any record reaches
// the engine. Every record and tree is kept by the context.

#include "CaptionFormatter.h"
#include "SettingsContext.h"
#include "SingleCaptionTrackInitParams.h"
#include "TarrowInitParams.h"
#include "TarrowOptions.h"
#include "VoroInitParams.h"

// The engine's record; the whole settings tree hangs from it.
[[nodiscard]] TarrowInitParams* get_tarrow_init_params(const TarrowOptions& options, SettingsContext& context);
// Builds the recogniser's record first, then the formatter's.
[[nodiscard]] SingleCaptionTrackInitParams* get_single_caption_track_init_params(const TarrowOptions& options,
                                                                                 SettingsContext& context);
[[nodiscard]] CaptionFormatterInitParams* get_caption_formatter_init_params(const TarrowOptions& options,
                                                                            SettingsContext& context);

// The log-in record: company, user, password, access code and server,
// unchanged (the credentials were checked before).
[[nodiscard]] VoroInitParams get_voro_init_params(const TarrowOptions& options);

// The start-up's settings step: every record, built into a context that
// lives as long as the process. A rejected setting ends the process.
[[nodiscard]] TarrowInitParams* init_settings(const TarrowOptions& options);
// The same, with where synthesised speech goes.
[[nodiscard]] TarrowInitParams* init_settings(const TarrowOptions& options,
                                              send_generated_audio_handler_type speechOutput);
