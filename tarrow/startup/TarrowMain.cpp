#include "TarrowMain.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "ExitCodes.h"
#include "ExitPath.h"
#include "PipelineSettings.h"
#include "RunLoop.h"
#include "TarrowGlobals.h"
#include "TarrowOptions.h"
#include "TarrowStartup.h"
#include "VisionSettings.h"

int tarrow_main(int argc, char* argv[], const TarrowMainHooks& hooks) {
  install_signal_reactions(boostIOS);
  std::printf("Captioning engine version %s\n", kTarrowVersion);

  const OptionsOutcome outcome = add_all_options(argc, argv);
  if (outcome.action == OptionsOutcome::Action::kVersion) return 0;
  // Read for the whole run by the start-up steps and the settings.
  const TarrowOptions& options = outcome.options;

  // From here on every stop goes through the engine object's shut-down.
  auto engine = std::make_unique<VoroTarrow>(boostIOS, hooks.engine);
  VoroTarrow* tarrow = engine.get();
  pTarrow = std::move(engine);

  copy_image_service_keys(options);
  start_logging(options, outcome.warnings);
  check_voro_credentials(options);
  init_drover_ipc(options, boostIOS);
  // Refusals from here on reach the supervisor as the SHUTDOWN packet.
  check_voro_credentials_not_empty(options);
  check_voro_server(options);

  // The settings, built once (they resolve the chosen engine's secrets and
  // stop the engine on a rejected setting), with the engine object's speech
  // output for translation.
  TarrowInitParams* settings =
      init_settings(options, [tarrow](std::string bytes, unsigned service, unsigned depth, unsigned rate,
                                      unsigned channels) {
        tarrow->sendSpeakingAudioData(std::move(bytes), service, depth, rate, channels);
      });
  if (hooks.adjustSettings) hooks.adjustSettings(*settings);
  // The stills' analyser, when a vision feature is on (stops the start-up
  // without its keys or host).
  if (std::optional<ImageRekognitionSettings> vision = init_vision_settings(options)) {
    tarrow->setImageRecogniser(std::make_unique<ImageRekognition>(boostIOS, std::move(*vision)));
  }
  tarrow->setInitParams(*settings);
  (void)tarrow->startAsyncIO();

  VoroInitParams login = get_voro_init_params(options);
  (void)tarrow->initVoro(login);
  std::printf("initialized voro\n");

  if (!tarrow->initAsr()) {
    std::printf("Failed to init ASR engine, exiting\n");
    exit_program_with_status(255);
  }
  std::printf("did init asr\n");

  RunLoop loop(boostIOS, ExitCodes::processRecord(),
               RunLoop::Hooks{[] { return pTarrow && pTarrow->isActive(); }, cleanup_and_exit});
  loop.runForever();
}
