#pragma once
// The recogniser settings builders: the option `engine` chooses one provider
// for every audio channel ("watson" when absent), and its builder makes the
// provider's record, resolves the provider's secrets into their credential
// strings, copies and checks its options and sets the engine's locales from
// the base model. Start-up only (main thread); a rejected setting stops the
// start-up through the context. Records are kept by the context.

#include "AmazonInitParams.h"
#include "AsrProviderInitParams.h"
#include "AssemblyAIInitParams.h"
#include "MicrosoftInitParams.h"
#include "RevInitParams.h"
#include "SettingsContext.h"
#include "SpeechmaticsInitParams.h"
#include "TarrowOptions.h"
#include "WatsonInitParams.h"

// The chosen provider's record, with the audio-event flags.
[[nodiscard]] AsrProviderInitParams* get_asr_init_params(const TarrowOptions& options, SettingsContext& context);

[[nodiscard]] WatsonInitParams* get_watson_init_params(const TarrowOptions& options, SettingsContext& context);
[[nodiscard]] SpeechmaticsInitParams* get_speechmatics_init_params(const TarrowOptions& options,
                                                                   SettingsContext& context);
[[nodiscard]] MicrosoftInitParams* get_microsoft_init_params(const TarrowOptions& options, SettingsContext& context);
[[nodiscard]] AmazonInitParams* get_amazon_transcribe_init_params(const TarrowOptions& options,
                                                                  SettingsContext& context);
[[nodiscard]] RevInitParams* get_rev_init_params(const TarrowOptions& options, SettingsContext& context);
[[nodiscard]] AssemblyAIInitParams* get_assembly_ai_init_params(const TarrowOptions& options, SettingsContext& context);
